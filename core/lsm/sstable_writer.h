#pragma once

// Writes one SSTable file from entries in key order. A flush runs it once
// per frozen memtable; the file is never changed afterwards.

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/lsm/entry.h"
#include "core/lsm/sstable_format.h"
#include "core/storage/compression.h"

namespace quivel_core {

class PackedValue;
struct SSTableLayout;

// The store settings that shape a file.
struct SSTableWriterOptions {
  CompressionV2 compression = CompressionV2::none();
  std::uint64_t block_size = 4096;
  bool bloom_enabled = true;
  double bloom_false_positive_rate = 0.01;
  // How many distinct keys the file gets, where the writer's caller knows
  // (a commit that goes in as a table): the filter is then made at once
  // and filled as the keys come, where the hashes of every key would
  // otherwise be held until the end, 8 bytes a key.
  std::optional<std::uint64_t> distinct_keys;
};

// Builds a file block by block: entries go into the current block until it
// would outgrow the block size, then the block is compressed, checksummed
// and written. Only the current block, the index and the bloom hashes stay
// in memory. Used from one thread.
class SSTableWriter {
 public:
  // Creates (or truncates) the file and its parent directories and writes a
  // provisional header. A failure after the file exists leaves it behind.
  static Result<SSTableWriter> create(const std::filesystem::path& path, const SSTableWriterOptions& options);

  SSTableWriter(SSTableWriter&& other) noexcept;
  SSTableWriter& operator=(SSTableWriter&&) = delete;
  SSTableWriter(const SSTableWriter&) = delete;
  ~SSTableWriter();

  // Entries come in key order, newest version first within a key (an older
  // version stays while a snapshot may still read it).
  Result<void> add(std::string_view key, std::optional<std::string_view> value, std::uint64_t seq,
                   std::uint64_t op_index);
  // The same of a packed value (a load's change record, the size of the
  // load): in a file stored uncompressed it is unpacked a chunk at a time
  // straight into the file, never held whole.
  Result<void> add_packed(std::string_view key, const PackedValue& value, std::uint64_t seq, std::uint64_t op_index);
  // The same of a value of `value_size` bytes that `value` hands to its
  // sink piece by piece (a merge's long value, read from its table).
  using BlockPieceSink = absl::FunctionRef<Result<void>(std::string_view piece)>;
  using ValuePieces = absl::FunctionRef<Result<void>(const BlockPieceSink& put)>;
  Result<void> add_pieces(std::string_view key, std::uint64_t value_size, std::uint64_t seq, std::uint64_t op_index,
                          ValuePieces value);
  Result<void> add(const SSTableEntry& entry);
  Result<void> add(const SSTableEntryView& entry);
  // Writes the last block, the index, the filter, the final header and the
  // footer, then syncs the file's data. The writer is closed afterwards,
  // whether it succeeded or not. Gives the file's layout as written, which
  // is what SSTableReader::open would read back and check.
  Result<std::shared_ptr<SSTableLayout>> finish();

 private:
  SSTableWriter(std::filesystem::path path, int fd, std::unique_ptr<Compressor> compressor,
                const SSTableWriterOptions& options);

  // Checks an entry's order and lengths and counts it in the filter and
  // the key and sequence bounds, finishing the current block first when
  // the entry would outgrow it.
  Result<void> admit(std::string_view key, std::uint64_t value_size, std::uint64_t seq, std::uint64_t op_index);
  // Whether an entry is written as a block of its own, from where its
  // bytes lie: one past the block size in a file stored uncompressed.
  bool fills_a_block_alone(std::uint64_t key_size, std::uint64_t value_size) const;
  Result<void> finish_block();
  // Writes one block whose payload is `parts` end to end, `encoded_size`
  // bytes before any compression, and lists it in the index.
  Result<void> write_block(std::span<const std::string_view> parts, std::uint64_t encoded_size);
  // The same of a payload of `payload_size` bytes that `pieces` hands to
  // its sink piece by piece.
  Result<void> write_block(std::uint64_t payload_size, std::uint64_t encoded_size, ValuePieces pieces);
  Result<void> write(std::string_view bytes);
  Result<void> flush_buffer();

  std::filesystem::path path_;
  int fd_ = -1;
  std::unique_ptr<Compressor> compressor_;
  SSTableWriterOptions options_;
  std::uint64_t pos_ = 0;   // the file's logical end, buffered bytes included
  std::string out_buffer_;  // bytes not yet written to the file

  std::string block_;  // encoded entries of the current block
  std::uint32_t block_entries_ = 0;
  std::string block_first_key_;
  std::string block_last_key_;
  std::vector<SSTableIndexEntry> index_;

  std::uint64_t entry_count_ = 0;
  std::uint32_t min_key_len_ = 0;
  std::uint32_t max_key_len_ = 0;
  std::uint64_t min_seq_ = 0;
  std::uint64_t max_seq_ = 0;
  std::optional<std::string> prev_key_;
  std::uint64_t prev_seq_ = 0;
  std::uint64_t prev_op_ = 0;
  // The filter's input: hashes of each distinct key, not the keys themselves.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bloom_hashes_;
  std::optional<BloomFilter> filling_;  // made at once, for distinct_keys
  std::uint64_t distinct_seen_ = 0;
  bool closed_ = false;
};

// Writes and syncs a whole file from `entries` (key order, newest version
// first within a key); its layout as SSTableWriter::finish gives it.
Result<std::shared_ptr<SSTableLayout>> write_sstable(const std::filesystem::path& path,
                                                     std::span<const SSTableEntry> entries,
                                                     const SSTableWriterOptions& options);
Result<std::shared_ptr<SSTableLayout>> write_sstable(const std::filesystem::path& path,
                                                     std::span<const SSTableEntryView> entries,
                                                     const SSTableWriterOptions& options);

}  // namespace quivel_core
