// The commit of a transaction's write set, in its steps under the commit
// lock: check for conflicts with what committed since the transaction
// began, work out the commit-time sequencers' writes, write the batch to
// the log while the memtable fills beside it, then publish the commit by
// moving the visible sequence past it. A commit that fails at any step
// leaves no trace: neither readers nor a restart see a part of it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kv/packed_value.h"
#include "core/kv/range_guard.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_kv_internal.h"
#include "core/lsm/wal_frame_size.h"
#include "core/parallel.h"
#include "core/saturating.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// A commit of this many writes at least fills the memtable on one thread
// while another writes its log frame, the two longest steps of a large
// commit; the memtable takes the operations in runs of kFilledOps. A
// statement of a thousand rows with one index (two thousand writes)
// already saves more than the thread costs.
constexpr std::size_t kLogBesideMemtableOps = 1024;
constexpr std::size_t kFilledOps = 1024;

// Whether a version of `key` newer than start_seq is committed in `v`.
Result<bool> committed_after(const LsmKV& store, const LsmView& v, std::string_view key, std::uint64_t start_seq) {
  // A table holds a version newer than start_seq only when it took a
  // commit after it: after a load, or with one writer, most hold none, and
  // the key is looked up in none of them. Where one has, it is asked for
  // its newest version of the key, which is newer exactly when the newest
  // version of all is.
  if (v.active->max_seq() > start_seq) {
    if (auto found = v.active->get(key, kMaxSequence)) return found->seq > start_seq;
  }
  for (auto it = v.frozen.rbegin(); it != v.frozen.rend(); ++it) {
    if (it->table->max_seq().value_or(0) <= start_seq) continue;
    if (auto found = it->table->get(key, kMaxSequence)) return found->seq > start_seq;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> key_hashes;
  for (const auto& level : *v.levels) {
    for (const LiveSSTable& t : level) {
      if (t.layout->footer.max_seq <= start_seq) continue;
      if (!key_hashes) key_hashes = BloomFilter::hashes(key);
      if (!t.layout->may_hold(key, *key_hashes, kMaxSequence)) continue;
      QUIVEL_TRY_ASSIGN(auto reader, store.sstable_reader(t));
      QUIVEL_TRY_ASSIGN(auto entry,
                        reader->get_cached(store.buffer_pool(), store.metrics(), t.meta.id, key, kMaxSequence));
      if (entry && entry->seq > start_seq) return true;
    }
  }
  return false;
}

bool only_stretches(const CommitSequencers& sequencers) {
  return sequencers.short_guards().empty() &&
         std::all_of(sequencers.others().begin(), sequencers.others().end(),
                     [](const CommitSequencer& s) { return s.target<ScannedStretch>() != nullptr; });
}

// Whether a memtable or table of `v` took a commit since start_seq.
bool took_commit_since(const LsmView& v, std::uint64_t start_seq) {
  if (v.active->max_seq() > start_seq) return true;
  for (const FrozenMemTable& f : v.frozen) {
    if (f.table->max_seq().value_or(0) > start_seq) return true;
  }
  for (const auto& level : *v.levels) {
    for (const LiveSSTable& t : level) {
      if (t.layout->footer.max_seq > start_seq) return true;
    }
  }
  return false;
}

// The memtables and tables of `v` that took a commit since start_seq, the
// only ones that can hold a version newer than it; null when there are none,
// as after a load, or with one writer.
std::shared_ptr<const LsmView> committed_since(const LsmView& v, std::uint64_t start_seq) {
  if (!took_commit_since(v, start_seq)) return nullptr;
  auto newer = std::make_shared<LsmView>();
  newer->active = v.active->max_seq() > start_seq ? v.active : std::make_shared<MemTable>();
  for (const FrozenMemTable& f : v.frozen) {
    if (f.table->max_seq().value_or(0) > start_seq) newer->frozen.push_back(f);
  }
  auto levels = std::make_shared<SSTableLevels>();
  for (const auto& level : *v.levels) {
    auto& kept = levels->emplace_back();
    for (const LiveSSTable& t : level) {
      if (t.layout->footer.max_seq > start_seq) kept.push_back(t);
    }
  }
  newer->levels = std::move(levels);
  return newer;
}

// Whether a commit since start_seq changed a key of `range` that the
// snapshot at start_seq held, a deletion included: exactly the keys a scan
// records, and for each the answer committed_after gives. `newer` holds
// what committed_since found; its newest version of a key is newer than
// start_seq exactly when the newest of all is.
Result<bool> stretch_changed(const LsmKV& store, std::shared_ptr<const LsmView> newer, const ReadRange& range,
                             std::uint64_t start_seq) {
  // [first, last]: the end is the first key after `last`.
  std::string end = range.last;
  end.push_back('\0');
  LsmSnapshotScan scan(store.shared_from_this(), std::move(newer), ScanBounds::for_range(range.first, end),
                       kMaxSequence);
  SSTableEntry entry;
  for (;;) {
    QUIVEL_TRY_ASSIGN(bool more, scan.next_into(entry));
    if (!more) return false;
    if (entry.seq <= start_seq) continue;
    QUIVEL_TRY_ASSIGN(auto held, store.get_visible_at(entry.key, start_seq));
    if (held) return true;
  }
}

// How far the log has encoded a batch, for the memtable filling beside it:
// each operation's value is moved into the memtable only once the log has
// encoded it. It ends at kLogEnded, failed or not.
class LogProgress {
 public:
  static constexpr std::size_t kLogEnded = std::numeric_limits<std::size_t>::max();

  void encoded(std::size_t ops) {
    encoded_.store(ops, std::memory_order_release);
    encoded_.notify_one();
  }
  void end(bool failed) {
    failed_.store(failed, std::memory_order_relaxed);
    encoded_.store(kLogEnded, std::memory_order_release);
    encoded_.notify_one();
  }
  // Returns once the log has encoded `ops` operations, or ended.
  void wait_encoded(std::size_t ops) const {
    for (std::size_t seen = encoded_.load(std::memory_order_acquire); seen < ops;
         seen = encoded_.load(std::memory_order_acquire)) {
      encoded_.wait(seen, std::memory_order_acquire);
    }
  }
  void wait_end() const {
    for (std::size_t seen = encoded_.load(std::memory_order_acquire); seen != kLogEnded;
         seen = encoded_.load(std::memory_order_acquire)) {
      encoded_.wait(seen, std::memory_order_acquire);
    }
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> encoded_{0};
  std::atomic<bool> failed_{false};
};

// Puts a batch's versions into the active memtable as the log encodes it,
// above the published sequence, and can take them out again.
class MemTableFill {
 public:
  MemTableFill(MemTable& active, WriteSet& writes, std::uint64_t commit_seq)
      : active_(active),
        writes_(writes),
        commit_seq_(commit_seq),
        op_count_(writes.size()),
        // A commit far larger than the memtable (a load's) is merged with it
        // beside it and put in place whole, so that nothing placed is taken back.
        merged_(op_count_ >= kLogBesideMemtableOps && MemTable::CommitMerge::worth_it(active, op_count_)) {}

  // What fails is kept for fault(), as the fill may run on a thread of its own.
  void run(const LogProgress& log) {
    try {
      std::optional<MemTable::CommitMerge> merge;
      if (merged_) merge.emplace(active_, commit_seq_);
      std::size_t start = 0;
      WriteSet::iterator at = writes_.begin();
      while (start < op_count_ && !log.failed()) {
        const std::size_t end = std::min(op_count_, start + kFilledOps);
        log.wait_encoded(end);
        if (merge) {
          merge->add(at, end - start, start + 1, kWalStraightValueBytes, lent_);
        } else {
          std::size_t run = 0;
          try {
            active_.insert_commit(at, end - start, commit_seq_, start + 1, run, kWalStraightValueBytes, lent_);
          } catch (...) {
            placed_ += run;
            throw;
          }
          placed_ += run;
        }
        start = end;
      }
      if ((merge || !lent_.empty()) && start == op_count_) {
        // In place, and the lent values taken over, only once the log has
        // ended, and only if it took the batch: a log failing after it
        // would find nothing to take back.
        log.wait_end();
        if (!log.failed()) {
          if (merge) {
            merge->install(lent_);
          } else {
            active_.adopt_lent(lent_);
          }
        }
      }
    } catch (...) {
      fault_ = std::current_exception();
    }
  }

  // Takes the versions placed so far out of the memtable again.
  void take_back() {
    std::size_t i = 0;
    for (auto w = writes_.begin(); i < placed_; ++w) active_.erase_entry(w->first, commit_seq_, ++i);
  }

  std::exception_ptr fault() const { return fault_; }

 private:
  MemTable& active_;
  WriteSet& writes_;
  std::uint64_t commit_seq_;
  std::size_t op_count_;
  bool merged_;
  // The values the log writes from their own bytes, last: the memtable
  // points at them where they lie, lists them here as it does, and takes
  // them over once the log ends.
  std::vector<std::string*> lent_;
  std::size_t placed_ = 0;
  std::exception_ptr fault_;
};

}  // namespace

Result<void> LsmKV::commit_write_set(std::uint64_t start_seq, const ReadSet& reads, const ReadRanges& stretches,
                                     WriteSet writes, CommitSequencers sequencers, std::uint64_t txn_id,
                                     std::uint64_t hnsw_writes) {
  // What the scans read is validated only with something to commit, as
  // read keys are.
  if (writes.empty() && only_stretches(sequencers)) return {};
  std::lock_guard lock(commit_mu_);
  retry_log_cut();
  if (failed_) return fail(*failed_);
  QUIVEL_TRY(check_conflicts(start_seq, reads, stretches, writes, sequencers));
  // Values put packed stay so until the commit's road is known: a table
  // takes them packed, the log unpacked.
  QUIVEL_TRY(run_sequencers(
      sequencers.others(), writes,
      [&](std::string_view key) -> Result<std::optional<std::string>> {
        QUIVEL_TRY_ASSIGN(auto found, get_visible_at(key, kMaxSequence));
        return found ? std::move(found->value) : std::nullopt;
      },
      /*keeps_packed=*/true));
  if (writes.empty()) return {};

  const std::uint64_t commit_seq = next_sequence_.fetch_add(1);
  QUIVEL_TRY_ASSIGN(const auto v, log_and_insert(commit_seq, writes));
  publish_commit(commit_seq, start_seq, txn_id, hnsw_writes);
  flush_if_full(*v->active);
  return {};
}

Result<void> LsmKV::check_conflicts(std::uint64_t start_seq, const ReadSet& reads, const ReadRanges& stretches,
                                    const WriteSet& writes, const CommitSequencers& sequencers) {
  const auto current = view();
  // With nothing committed since our start, as after a load or with one
  // writer, no key can conflict: committed_after would look in no table.
  const auto newer = committed_since(*current, start_seq);
  if (!newer) return {};
  auto conflicts = [&](std::string_view key) { return committed_after(*this, *current, key, start_seq); };
  for (const auto& key : reads) {
    QUIVEL_TRY_ASSIGN(bool c, conflicts(key));
    if (c) return fail(Error::TxnConflict{});
  }
  for (const ReadRange& stretch : stretches) {
    QUIVEL_TRY_ASSIGN(bool c, stretch_changed(*this, newer, stretch, start_seq));
    if (c) return fail(Error::TxnConflict{});
  }
  for (const CommitSequencer& sequencer : sequencers.others()) {
    const auto* stretch = sequencer.target<ScannedStretch>();
    if (stretch == nullptr) continue;
    QUIVEL_TRY_ASSIGN(bool c, stretch_changed(*this, newer, *stretch->range, start_seq));
    if (c) return fail(Error::TxnConflict{});
  }
  for (const auto& [key, value] : writes) {
    QUIVEL_TRY_ASSIGN(bool c, conflicts(key));
    if (c) return fail(Error::TxnConflict{});
  }
  // A guarded stretch fails on any commit under a key in it since our
  // start, keys our snapshot did not hold included. Such a version is
  // only where a commit since our start went: a load's guard a row costs
  // nothing with no other writer.
  return for_each_range_guard(sequencers, [&](std::string_view prefix) -> Result<void> {
    QUIVEL_TRY_ASSIGN(auto scan, open_snapshot_scan(ScanBounds::for_prefix(prefix), kMaxSequence));
    for (;;) {
      QUIVEL_TRY_ASSIGN(auto entry, scan->next());
      if (!entry) break;
      if (entry->seq > start_seq) return fail(Error::TxnConflict{});
    }
    return {};
  });
}

Result<std::shared_ptr<const LsmView>> LsmKV::log_and_insert(std::uint64_t commit_seq, WriteSet& writes) {
  // The log encodes the write set where it lies, and the memtable takes its
  // values from it: none is copied on the way.
  WalEntry entry{commit_seq, WalEntry::Batch{{}, &writes}};
  const std::size_t op_count = writes.size();
  // Counted, not encoded: the writer encodes the frame as it appends it.
  QUIVEL_TRY_ASSIGN(std::uint64_t frame_size, wal_frame_size(entry));
  if (writes.has_packed_values()) {
    // Counted at their empty stand-ins so far.
    std::uint64_t packed_bytes = 0;
    for (const auto& [key, packed] : writes.packed_values()) {
      packed_bytes = saturating_add(packed_bytes, packed->size());
    }
    if (commits_as_table(saturating_add(frame_size, packed_bytes))) return commit_as_table(commit_seq, writes);
    writes.unpack_values();
    QUIVEL_TRY_ASSIGN(frame_size, wal_frame_size(entry));
  }
  if (commits_as_table(frame_size)) return commit_as_table(commit_seq, writes);
  QUIVEL_TRY(make_log_room_for(frame_size));
  // After any flush for room: the memtable the versions go into.
  const auto v = view();

  // The memtable is filled while the log is written, each operation's
  // value moved in once the log has encoded it; a long one, which the log
  // writes from its own bytes after the rest, is pointed at where it lies
  // and taken over once the log has ended. The versions lie above
  // the published sequence, where no reader looks, until both are done. A
  // log that fails has them taken out again; a memtable that runs out of
  // memory part-way, each insert allocating, has the batch cut off the log
  // too, so that the commit fails whole, neither published by the next
  // commit nor replayed after a restart (cut_log_tail says what becomes of
  // a cut that cannot be made). A small batch is logged first and alone: a
  // thread would cost it more than it saves.
  LogProgress progress;
  Result<std::uint64_t> logged = 0;
  std::exception_ptr log_fault;
  const auto write_log = [&] {
    try {
      logged = append_batch(entry, frame_size, [&](std::size_t ops_encoded) { progress.encoded(ops_encoded); });
    } catch (...) {
      log_fault = std::current_exception();
    }
    progress.end(log_fault || !logged);
  };
  MemTableFill fill(*v->active, writes, commit_seq);
  if (op_count >= kLogBesideMemtableOps) {
    // The memtable fills here: its blocks come from this thread's heap,
    // where the values it takes from the write set are freed.
    run_beside(write_log, [&] { fill.run(progress); });
  } else {
    write_log();
    if (!progress.failed()) fill.run(progress);
  }
  if (log_fault || !logged) {
    fill.take_back();
    refresh_memtable_size_metrics();
    if (log_fault) std::rethrow_exception(log_fault);
    return fail(logged.error());
  }
  dirty_ = true;
  container_current_ = false;
  if (fill.fault()) {
    fill.take_back();
    refresh_memtable_size_metrics();
    // What the write set holds goes first, so that the cut finds memory to
    // write the log's header with.
    writes.clear();
    cut_log_tail(*logged);
    std::rethrow_exception(fill.fault());
  }
  return v;
}

void LsmKV::publish_commit(std::uint64_t commit_seq, std::uint64_t start_seq, std::uint64_t txn_id,
                           std::uint64_t hnsw_writes) {
  hnsw_commits_.record(commit_seq, start_seq, txn_id, hnsw_writes);
  visible_seq_.store(commit_seq, std::memory_order_release);
  refresh_memtable_size_metrics();
}

}  // namespace quivel_core
