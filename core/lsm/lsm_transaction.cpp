// The plain transaction over the store: reads at the sequence it began
// at, writes buffered until commit, scans that merge the committed walk
// with the pending writes and record what they pass for the commit's
// conflict check, and the before-images of the pending writes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kv/memory_scan.h"
#include "core/lsm/committed_walk.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_kv_internal.h"
#include "core/try.h"

namespace quivel_core {

LsmTransaction LsmKV::begin(TxnMode mode) { return LsmTransaction(shared_from_this(), mode); }

std::uint64_t LsmKV::begin_read() {
  next_sequence_.fetch_add(1);
  return snapshots_.register_at(visible_seq_);
}

void LsmKV::end_read(std::uint64_t read_seq) { snapshots_.release(read_seq); }

LsmTransaction::LsmTransaction(std::shared_ptr<LsmKV> store, TxnMode mode)
    : store_(std::move(store)), mode_(mode), state_(std::make_shared<State>()) {
  read_seq_ = store_->begin_read();
  txn_id_ = store_->next_txn_id();
}

LsmTransaction::LsmTransaction(LsmTransaction&& other) noexcept
    : store_(std::move(other.store_)),
      mode_(other.mode_),
      read_seq_(other.read_seq_),
      txn_id_(other.txn_id_),
      state_(std::move(other.state_)),
      released_(std::exchange(other.released_, 0)) {}

LsmTransaction::~LsmTransaction() {
  end();
  return_freed_memory(released_);
}

void LsmTransaction::end() {
  if (!is_open()) return;
  state_->open = false;
  store_->end_read(read_seq_);
  state_->reads.clear();
  state_->writes.clear();
  state_->cursor.reset();
  ++state_->shape;
  state_->sequencers.clear();
}

Result<std::optional<std::string>> LsmTransaction::get(std::string_view key) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (auto it = state_->cursor.find(state_->writes, key); it != state_->writes.end()) return it->second.to_optional();
  // Only a commit that writes validates reads.
  if (mode_ == TxnMode::ReadWrite) state_->reads.emplace(key);
  QUIVEL_TRY_ASSIGN(auto found, store_->get_visible_at(key, read_seq_));
  if (!found) return std::optional<std::string>();
  return std::move(found->value);
}

Result<void> LsmTransaction::put(std::string key, std::string value) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  if (is_hnsw_key(key)) ++state_->hnsw_writes;
  if (state_->cursor.assign(state_->writes, std::move(key), std::move(value))) ++state_->shape;
  return {};
}

Result<void> LsmTransaction::del(std::string key) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  if (is_hnsw_key(key)) ++state_->hnsw_writes;
  if (state_->cursor.assign(state_->writes, std::move(key), std::nullopt)) ++state_->shape;
  return {};
}

Result<void> LsmTransaction::write_prepared_run(std::span<PreparedWrite> writes) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  for (PreparedWrite& write : writes) {
    if (is_hnsw_key(write.key)) ++state_->hnsw_writes;
    if (state_->cursor.assign_value(state_->writes, std::move(write.key), std::move(write.value))) ++state_->shape;
  }
  return {};
}

namespace {

// A plain transaction's scan: the store's snapshot cursor merged with the
// transaction's pending writes, one step at a time. The pending side is
// taken as it stands at every step, since the transaction may write while
// the scan is open.
class LsmTransactionScan final : public KVScan {
 public:
  LsmTransactionScan(CommittedWalkPtr committed, std::shared_ptr<LsmTransaction::State> state, ScanBounds bounds,
                     bool record_reads)
      : committed_(std::move(committed)),
        state_(std::move(state)),
        bounds_(std::move(bounds)),
        record_reads_(record_reads) {}

  Result<std::optional<KVPair>> next() override {
    QUIVEL_TRY_ASSIGN(const std::optional<KVView> view, next_view());
    if (!view) return std::optional<KVPair>();
    return std::optional<KVPair>(KVPair{std::string(view->key), std::string(view->value)});
  }

  // The pair as views into the committed side's source or into the write set.
  Result<std::optional<KVView>> next_view() override {
    for (;;) {
      // Asked before the committed side steps, while the position, which
      // may be the key it yielded last, is sure to be readable. An empty
      // write set has nothing ahead, and its cursor searches afresh once a
      // key joins it, so the position is copied only for a set to search.
      const WriteSet::value_type* pending = nullptr;
      if (!state_->writes.empty()) {
        if (has_position_) held_position_.assign(position_);
        pending = pending_.after(state_->writes, state_->shape, bounds_, has_position_ ? &held_position_ : nullptr);
      }
      if (!has_head_ && !committed_done_) {
        QUIVEL_TRY_ASSIGN(has_head_, committed_->next_view(head_));
        committed_done_ = !has_head_;
        // Whatever this transaction makes of the key, its commit must fail
        // if another commit changes the version it read.
        if (has_head_ && record_reads_ && state_->open) record_read(head_.key);
      }
      if (!has_head_ && !pending) return std::optional<KVView>();

      has_position_ = true;
      if (pending && (!has_head_ || std::string_view(pending->first) <= head_.key)) {
        if (has_head_ && head_.key == std::string_view(pending->first)) has_head_ = false;
        // Copied: the transaction may write before the next step.
        pending_key_.assign(pending->first);
        position_ = pending_key_;
        if (pending->second) return std::optional<KVView>(KVView{position_, *pending->second});
        continue;
      }
      position_ = head_.key;
      has_head_ = false;
      if (head_.value) return std::optional<KVView>(KVView{position_, *head_.value});
    }
  }

 private:
  // The first keys go into the read set one by one: a short scan, a lookup
  // of one row say, then costs no stretch. The scan passes every committed
  // key in its bounds in order, so the keys it read past them are those of
  // the stretch from the next one to its latest, which is the scan's own.
  void record_read(std::string_view key) {
    if (stretch_) {
      stretch_->last.assign(key);
      return;
    }
    std::lock_guard lock(state_->recording);
    if (keys_recorded_ < kKeysBeforeStretch) {
      state_->reads.insert(std::string(key));
      ++keys_recorded_;
      return;
    }
    auto range = std::make_shared<ReadRange>(ReadRange{std::string(key), std::string(key)});
    state_->sequencers.push_back(ScannedStretch{range});
    stretch_ = std::move(range);
  }

  CommittedWalkPtr committed_;
  std::shared_ptr<LsmTransaction::State> state_;
  ScanBounds bounds_;
  bool record_reads_;
  SSTableEntryView head_;  // the committed side's next key, when has_head_
  bool has_head_ = false;
  bool committed_done_ = false;
  // The key yielded or passed last, once has_position_: the committed
  // side's last key, or pending_key_.
  std::string_view position_;
  bool has_position_ = false;
  std::string pending_key_;
  std::string held_position_;  // the position as the write set's cursor takes it
  PendingCursor pending_;
  // The stretch this scan records into, held by the transaction's sequencers.
  std::shared_ptr<ReadRange> stretch_;
  std::size_t keys_recorded_ = 0;  // into the read set
};

}  // namespace

Result<KVScanPtr> LsmTransaction::scan_prefix(std::string_view prefix) { return scan(ScanBounds::for_prefix(prefix)); }

Result<KVScanPtr> LsmTransaction::scan_range(std::string_view start, std::string_view end) {
  if (end <= start) return KVScanPtr(std::make_unique<VectorScan>(std::vector<KVPair>{}));
  return scan(ScanBounds::for_range(start, end));
}

bool LsmTransaction::range_surely_empty(std::string_view start, std::string_view end) {
  if (!is_open() || !(start < end)) return false;
  State& s = *state_;
  const auto at = s.cursor.lower_bound(s.writes, start);
  if (at != s.writes.end() && std::string_view(at->first) < end) return false;
  {
    std::lock_guard lock(s.empty_mutex);
    if (s.empty.cover(start, end)) return true;
  }
  std::optional<std::string> stored_to;
  if (!committed_walk_surely_empty(*store_, ScanBounds::for_range(start, end), read_seq_, &stored_to)) return false;
  std::lock_guard lock(s.empty_mutex);
  s.empty.note(start, end, std::move(stored_to));
  return true;
}

Result<bool> LsmTransaction::read_first(std::string_view start, std::string_view end,
                                        absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  if (range_surely_empty(start, end)) return false;
  return KVTransaction::read_first(start, end, read);
}

Result<KVScanPtr> LsmTransaction::scan(ScanBounds bounds) {
  if (!is_open()) return fail(Error::TxnClosed{});
  return KVScanPtr(std::make_unique<LsmTransactionScan>(open_committed_walk(*store_, bounds, read_seq_), state_,
                                                        std::move(bounds), mode_ == TxnMode::ReadWrite));
}

Result<void> LsmTransaction::commit_self() {
  if (!is_open()) return fail(Error::TxnClosed{});
  Result<void> r;
  State& s = *state_;
  released_ = freed_bytes_of(s.writes);
  if (!s.writes.empty() || !s.sequencers.empty()) {
    r = store_->commit_write_set(read_seq_, s.reads, {}, std::move(s.writes), std::move(s.sequencers), txn_id_,
                                 s.hnsw_writes);
  }
  end();
  return_freed_memory(released_);
  return r;
}

Result<void> LsmTransaction::rollback_self() {
  if (!is_open()) return fail(Error::TxnClosed{});
  released_ = freed_bytes_of(state_->writes);
  end();
  return_freed_memory(released_);
  return {};
}

Result<void> LsmTransaction::sequence_at_commit(CommitSequencer sequencer) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  state_->sequencers.push_back(std::move(sequencer));
  return {};
}

Result<PendingWrites> LsmTransaction::journal_pending_writes() {
  if (!is_open()) return fail(Error::TxnClosed{});
  return copied_pending_writes(state_->writes.size(), [&](PendingWriteVisitor visit) {
    return visit_images(WriteRun(state_->writes.begin(), state_->writes.end()), visit);
  });
}

Result<bool> LsmTransaction::visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) {
  if (!is_open()) return fail(Error::TxnClosed{});
  QUIVEL_TRY(visit_images(writes_in(state_->writes, stretch), visit));
  return true;
}

Result<void> LsmTransaction::visit_images(WriteRun writes, PendingWriteVisitor visit) {
  std::vector<EmptyStretches::View> known;
  {
    // Nothing notes a stretch while the writes are walked: they view it.
    std::lock_guard lock(state_->empty_mutex);
    known = state_->empty.joined();
  }
  return visit_known_empty(known, writes, visit,
                           [&](WriteRun run) { return store_->visit_with_images(read_seq_, run, visit); });
}

}  // namespace quivel_core
