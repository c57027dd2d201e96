// Merging the store's tables (merge_policy.h says which and why): the
// merge reads tables no one writes, beside commits and reads, and only its
// install takes the commit lock, for as long as a flush's install does.
// Every step is crash-safe: the new table is written and synced under a
// temporary name and renamed, the live-table record that lists it in place
// of its inputs is the moment the merge happens, and the inputs' files go
// only after that, once no view lists them. A crash before the record
// leaves a table no record lists; after it, inputs no record lists; the
// next open removes either.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_kv_internal.h"
#include "core/lsm/merge_policy.h"
#include "core/lsm/table_merge.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

// Whether `v` holds, outside the tables at `merged` of its first level, a
// version of `key` older than `seq`: a deletion that hides one must stay.
// Memtables are asked exactly; tables from memory (key range, filter,
// sequence range), which may answer yes for a key they lack.
bool older_outside(const LsmView& v, const std::vector<std::size_t>& merged, std::string_view key,
                   std::uint64_t seq) {
  if (seq == 0) return false;
  if (v.active->get(key, seq - 1)) return true;
  for (const FrozenMemTable& f : v.frozen) {
    if (f.table->get(key, seq - 1)) return true;
  }
  const auto hashes = BloomFilter::hashes(key);
  for (std::size_t level = 0; level < v.levels->size(); ++level) {
    const auto& tables = (*v.levels)[level];
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (level == 0 && std::binary_search(merged.begin(), merged.end(), i)) continue;
      if (tables[i].layout->may_hold(key, hashes, seq - 1)) return true;
    }
  }
  return false;
}

}  // namespace

Result<bool> LsmKV::merge_once(const std::atomic<bool>& stop) {
  std::lock_guard merging(merge_mu_);
  const auto v = view();
  const auto& tables = (*v->levels)[0];
  std::vector<MergeCandidate> candidates;
  candidates.reserve(tables.size());
  for (const auto& t : tables) {
    candidates.push_back(
        {t.meta.file_size, t.layout->header.entry_count, t.deletions, t.meta.first_key, t.meta.last_key});
  }
  const std::vector<std::size_t> picked = pick_merge(candidates);
  if (picked.empty()) return false;

  std::vector<std::shared_ptr<const SSTableReader>> inputs;
  inputs.reserve(picked.size());
  for (std::size_t i : picked) {
    QUIVEL_TRY_ASSIGN(auto reader, sstable_reader(tables[i]));
    inputs.push_back(std::move(reader));
  }
  // Every reader registered now reads at this sequence or above, and one
  // that registers later at the newest commit, which the inputs are below.
  const std::uint64_t keep_from = snapshots_.oldest(visible_sequence());
  std::uint64_t id = 0;
  {
    // Flushes hand out ids under the commit lock.
    std::lock_guard lock(commit_mu_);
    id = next_sstable_id_.fetch_add(1);
  }
  const fs::path path = sstable_path(sst_dir_, id);
  const TableMergeOptions options{
      keep_from,
      writer_options(),
      &stop};
  QUIVEL_TRY_ASSIGN(auto merged, merge_tables(inputs, with_extension(path, "sst.tmp"), options,
                                              [&](std::string_view key, std::uint64_t seq) {
                                                return older_outside(*v, picked, key, seq);
                                              }));
  if (merged.kind == TableMergeOutcome::Kind::Stopped) return false;

  std::optional<LiveSSTable> output;
  if (merged.kind == TableMergeOutcome::Kind::Written) {
    TableFile file{id, std::move(merged.layout), std::move(merged.first_key), std::move(merged.last_key),
                   merged.deletions_out};
    QUIVEL_TRY_ASSIGN(auto installed, install_table(std::move(file)));
    output = std::move(installed);
  }

  std::lock_guard lock(commit_mu_);
  const auto current = view();
  auto next = std::make_shared<LsmView>(*current);
  auto levels = std::make_shared<SSTableLevels>(*current->levels);
  auto& list = (*levels)[0];
  // Only merges take tables out of the list, one at a time; flushes and
  // large commits only add at its end, so the inputs are where they were.
  std::vector<LiveSSTable> retired;
  for (std::size_t n = picked.size(); n-- > 0;) {
    const std::size_t at = picked[n];
    if (at >= list.size() || list[at].meta.id != tables[at].meta.id) {
      internal_fault("lsm merge input moved in the table list");
    }
    retired.push_back(std::move(list[at]));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (output) list.insert(list.begin() + static_cast<std::ptrdiff_t>(picked.front()), *output);
  if (auto recorded = record_live_tables(*levels); !recorded) {
    if (output) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return fail(recorded.error());
  }
  next->levels = std::move(levels);
  publish(std::move(next));
  for (const auto& t : retired) {
    t.file->retire();
    readers_.erase(t.meta.id);
  }
  dirty_ = true;
  container_current_ = false;
  metrics_->compaction_count += 1;
  if (output) metrics_->compaction_bytes_written += output->meta.file_size;
  return true;
}

Result<void> LsmKV::settle_merges() {
  if (auto fault = merges_.take_fault()) std::rethrow_exception(fault);
  const std::atomic<bool> never{false};
  for (;;) {
    QUIVEL_TRY_ASSIGN(const bool more, merge_once(never));
    if (!more) return {};
  }
}

}  // namespace quivel_core
