// A commit too large for the log: its versions are written as a table of
// their own, and the live-table record that lists it is the commit. The
// log's ring bounds what one frame may hold, and a load of a large file is
// one transaction; rather than refuse it, or wrap the ring over frames it
// still needs, the write set goes where the log would have sent it anyway
// once flushed. The table is written and synced under a temporary name and
// renamed, then the record is replaced: a crash before that rename of the
// record leaves a table file no record lists, which the next open removes,
// and the commit is not there; after it, the commit is there whole.
//
// Reads look in the memtables before the tables and stop at the first
// version they find there, so the memtables are flushed first: the commit's
// table is then newer than every version the memtables held, and what
// commits after it goes to a fresh memtable above it.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/kv/packed_value.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_kv_internal.h"
#include "core/lsm/sstable_writer.h"
#include "core/lsm/wal_frame_size.h"
#include "core/saturating.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

// A stored key or value takes at most this many bytes: a table's entry
// keeps its lengths in 32 bits.
constexpr std::uint64_t kLargestStoredBytes = std::numeric_limits<std::uint32_t>::max() - 1;

Result<void> check_stored_size(std::string_view what, std::uint64_t size) {
  if (size <= kLargestStoredBytes) return {};
  return fail(Error::InvalidParameter{
      std::string(what), fmt::format("{} bytes is more than the {} bytes the store takes in one", size,
                                     kLargestStoredBytes)});
}

}  // namespace

bool LsmKV::commits_as_table(std::uint64_t frame_size) const {
  return frame_size > wal_.layout().ring_len / kLogShareOfOneCommit;
}

bool LsmKV::commits_as_table_with(const WriteSet& writes, std::uint64_t more_bytes) const {
  const WalEntry entry{0, WalEntry::Batch{{}, &writes}};
  // A batch too large for any frame cannot go through the log either.
  const Result<std::uint64_t> frame_size = wal_frame_size(entry);
  return !frame_size || commits_as_table(saturating_add(*frame_size, more_bytes));
}

Result<std::shared_ptr<const LsmView>> LsmKV::commit_as_table(std::uint64_t commit_seq, WriteSet& writes) {
  for (const auto& [key, value] : writes) {
    QUIVEL_TRY(check_stored_size("key", key.size()));
    if (value) QUIVEL_TRY(check_stored_size("value", value->size()));
  }
  for (const auto& [key, packed] : writes.packed_values()) QUIVEL_TRY(check_stored_size("value", packed->size()));
  seal_active();
  QUIVEL_TRY(persist_frozen_beyond(0));
  refresh_memtable_size_metrics();

  const std::uint64_t id = next_sstable_id_.fetch_add(1);
  const fs::path tmp = with_extension(sstable_path(sst_dir_, id), "sst.tmp");
  const auto remove_tmp = [&] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  TableFile file;
  file.id = id;
  {
    SSTableWriterOptions options = writer_options();
    // A write set's keys are distinct.
    options.distinct_keys = writes.size();
    auto writer = naming_path(SSTableWriter::create(tmp, options), tmp);
    if (!writer) {
      remove_tmp();
      return fail(writer.error());
    }
    // Numbered from 1 in key order, as a commit through the log numbers them.
    std::uint64_t op_index = 0;
    for (const auto& [key, value] : writes) {
      if (op_index == 0) file.first_key = key;
      file.last_key = key;
      if (!value) ++file.deletions;
      // A packed value (a load's change record) is unpacked into the table
      // as it is written, never held whole.
      const auto* packed = writes.has_packed_values() ? writes.packed_value(key) : nullptr;
      auto added =
          packed ? writer->add_packed(key, **packed, commit_seq, ++op_index)
                 : writer->add(key, value ? std::optional<std::string_view>(*value) : std::nullopt, commit_seq,
                               ++op_index);
      if (!added) {
        remove_tmp();
        return fail(naming_path(std::move(added), tmp).error());
      }
    }
    auto layout = naming_path(writer->finish(), tmp);
    if (!layout) {
      remove_tmp();
      return fail(layout.error());
    }
    file.layout = std::move(*layout);
  }

  auto table = install_table(std::move(file));
  if (!table) {
    remove_tmp();
    return fail(table.error());
  }
  const auto v = view();
  auto next = std::make_shared<LsmView>(*v);
  auto levels = std::make_shared<SSTableLevels>(*v->levels);
  (*levels)[0].push_back(std::move(*table));
  if (auto recorded = record_live_tables(*levels); !recorded) {
    std::error_code ignored;
    fs::remove(sstable_path(sst_dir_, id), ignored);
    return fail(recorded.error());
  }
  next->levels = std::move(levels);
  // The table holds the versions now. Let them go before a merge is woken:
  // a merge that takes this table would otherwise hold its blocks beside
  // the whole write set, which the commit's caller drops only on return.
  writes.clear();
  std::shared_ptr<const LsmView> published = next;
  publish(std::move(next));
  dirty_ = true;
  container_current_ = false;
  wake_merges();
  return published;
}

}  // namespace quivel_core
