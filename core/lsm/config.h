#pragma once

// The settings of one LSM store, copied into it at open and never changed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "core/lsm/wal_format.h"
#include "core/storage/compression.h"

namespace quivel_core {

// How the single-file container of a store is found.
struct ContainerMode {
  struct Off {};
  // Derived from the data directory's name: "x.quivel.d" pairs with "x.quivel".
  struct Auto {};
  struct Explicit {
    std::filesystem::path path;
  };
  std::variant<Off, Auto, Explicit> mode = Auto{};

  static ContainerMode off() { return {Off{}}; }
  static ContainerMode automatic() { return {Auto{}}; }
  static ContainerMode explicit_path(std::filesystem::path p) { return {Explicit{std::move(p)}}; }
};

struct LsmConfig {
  WalConfig wal;
  ContainerMode container;
  CompressionV2 compression = CompressionV2::none();
  std::uint64_t block_size = 4096;
  double bloom_false_positive_rate = 0.01;
  bool bloom_enabled = true;
  std::uint64_t memtable_flush_threshold = 64ull << 20;
  std::uint64_t max_immutable_memtables = 4;
  std::uint64_t level_count = 7;
  std::uint64_t buffer_pool_capacity = 128ull << 20;
  std::uint64_t buffer_pool_ttl_ms = 0;
  bool remove_workdir_on_close = true;
  // The store merges its tables on a thread of its own as flushes add
  // them. Without, only a close (or LsmKV::settle_merges) merges: tests
  // that need to know when a merge happens.
  bool background_merges = true;

  // Settings kept for compatibility with stored configurations; the engine
  // reads none of them.
  std::uint64_t reserved_target_file_size = 64ull << 20;
  std::uint64_t reserved_compaction_interval_ms = 60'000;
  std::uint64_t reserved_level0_trigger = 4;
  std::uint64_t reserved_level_multiplier = 10;
  std::uint64_t reserved_level_base_bytes = 64ull << 20;
  std::uint64_t reserved_max_concurrent = 10;
  std::uint64_t reserved_max_level_bytes = 64ull << 20;
  double reserved_ratio = 0.7;
  bool reserved_flag = false;
};

// The container paired with a data directory, if any.
std::optional<std::filesystem::path> container_path_for(const std::filesystem::path& data_dir,
                                                        const ContainerMode& mode);

}  // namespace quivel_core
