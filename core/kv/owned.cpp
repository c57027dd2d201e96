/*
 * Keeps the end of a long-lived transaction in a mutex-guarded record that sessions and leases
 * share through a shared_ptr. A step takes a lease, runs under the record's mutex and reports its
 * result, and that result decides whether another lease or a commit is accepted. Ending a session
 * moves the transaction out of the record under the lock and then commits or rolls back outside
 * it, so the record's state is what turns others away meanwhile. The adapter at the end lends a
 * transaction to code written for KVTransaction without handing over the right to end it.
 */
#include "core/kv/owned.h"

#include "core/kv/owned_core.h"

namespace quivel_core {

namespace {

constexpr std::uint8_t to_u8(OwnedSessionState s) { return static_cast<std::uint8_t>(s); }

// States whose value has bit 0 or bit 2 set refuse a new lease: Leased,
// StepFailed, Committed, RolledBack and Finishing.
constexpr bool refuses_lease(std::uint8_t state) { return (state & 0b101) != 0; }

constexpr std::uint8_t kReadFinished = 2;

}  // namespace

OwnedReadInner::~OwnedReadInner() {
  // Finishing a session moves the transaction out, so this acts only on one nobody ended. A
  // destructor has no way to report the result.
  if (transaction) (void)transaction->rollback();
}

// ---- transaction sessions ----

OwnedTransactionSession::OwnedTransactionSession(OwnedKVTransactionPtr txn)
    : record_(std::make_shared<OwnedReadInner>(std::move(txn), to_u8(OwnedSessionState::Idle))) {}

Result<OwnedTransactionLease> OwnedTransactionSession::acquire_lease() {
  std::lock_guard lock(record_->mutex);
  // Idle (0b000) and StepSucceeded (0b010) pass. StepFailed (0b011) does not, so after a failed
  // step only a rollback is accepted.
  if (refuses_lease(record_->state) || !record_->transaction) return fail(Error::TxnClosed{});
  record_->state = to_u8(OwnedSessionState::Leased);
  return OwnedTransactionLease(record_);
}

Result<OwnedSessionState> OwnedTransactionLease::finish(bool step_failed) {
  if (finished_) return fail(Error::TxnClosed{});
  // Set before the state check, so a lease gets one attempt even if that attempt is refused.
  finished_ = true;
  std::lock_guard lock(session_->mutex);
  if (session_->state != to_u8(OwnedSessionState::Leased)) return fail(Error::TxnClosed{});
  auto next = step_failed ? OwnedSessionState::StepFailed : OwnedSessionState::StepSucceeded;
  session_->state = to_u8(next);
  return next;
}

OwnedTransactionLease::~OwnedTransactionLease() {
  // A moved-from lease has a null session_ and must leave the state to the lease that took over.
  if (!session_ || finished_) return;
  std::lock_guard lock(session_->mutex);
  if (session_->state == to_u8(OwnedSessionState::Leased)) session_->state = to_u8(OwnedSessionState::StepFailed);
}

Result<void> OwnedTransactionSession::release_savepoint(std::uint64_t savepoint_id) {
  auto lease = acquire_lease();
  if (!lease) return std::unexpected(lease.error());
  Result<void> step = lease->run([&](OwnedKVTransaction& txn) { return txn.release_savepoint(savepoint_id); });
  // Finishes as succeeded even when the step returned an error: an unknown savepoint id is
  // reported to the caller but leaves the session usable. run has let go of the mutex by now,
  // which finish locks again.
  auto finished = lease->finish(false);
  if (!finished) return std::unexpected(finished.error());
  return step;
}

Result<OwnedSessionState> OwnedTransactionSession::finish_transaction(bool commit) {
  OwnedKVTransactionPtr txn;
  {
    std::lock_guard lock(record_->mutex);
    const auto state = static_cast<OwnedSessionState>(record_->state);
    // A commit refused after StepFailed leaves the state untouched, so the caller can still roll
    // back.
    const bool accepted = state == OwnedSessionState::Idle || state == OwnedSessionState::StepSucceeded ||
                          (!commit && state == OwnedSessionState::StepFailed);
    if (!accepted) return fail(Error::TxnClosed{});
    record_->state = to_u8(OwnedSessionState::Finishing);
    txn = std::move(record_->transaction);
    if (!txn) return fail(Error::TxnClosed{});
  }
  // The taken transaction is out of reach of every other request, and
  // Finishing refuses them meanwhile.
  Result<void> ended = commit ? txn->commit() : txn->rollback();
  // Destroyed before the lock is taken, so the transaction's destructor does not run under the
  // session mutex.
  txn.reset();
  std::lock_guard lock(record_->mutex);
  if (!ended) {
    // Finishing is terminal here: it refuses leases (6 is 0b110, bit 2 set) and is not accepted
    // above, so a failed commit cannot be retried.
    record_->state = to_u8(OwnedSessionState::Finishing);
    return std::unexpected(ended.error());
  }
  auto final_state = commit ? OwnedSessionState::Committed : OwnedSessionState::RolledBack;
  record_->state = to_u8(final_state);
  return final_state;
}

OwnedSessionState OwnedTransactionSession::status() const {
  std::lock_guard lock(record_->mutex);
  return static_cast<OwnedSessionState>(record_->state);
}

// ---- read sessions ----

std::shared_ptr<OwnedReadInner> new_read_session(OwnedKVTransactionPtr txn) {
  return std::make_shared<OwnedReadInner>(std::move(txn), 0);
}

Result<std::uint8_t> finish_read_session(OwnedReadInner& record, std::uint8_t outcome) {
  OwnedKVTransactionPtr txn;
  const std::uint8_t finished_state = static_cast<std::uint8_t>(kReadFinished + outcome);
  {
    std::lock_guard lock(record.mutex);
    // The first finisher decides. After outcome 1 stored state 3, a later call with outcome 0 gets
    // 3 back and rolls nothing back.
    if (record.state >= kReadFinished) return record.state;
    txn = std::move(record.transaction);
    // Visible before the rollback below has run, so a concurrent caller may see the finished state
    // early.
    record.state = finished_state;
  }
  if (txn && !txn->rollback()) {
    txn.reset();
    std::lock_guard lock(record.mutex);
    // 2 + outcome 3, failed; it replaces the outcome the caller asked for.
    record.state = 5;
    return fail(Error::TxnClosed{});
  }
  return finished_state;
}

Result<std::uint8_t> OwnedReadLease::finish(std::uint8_t outcome) {
  if (finished_) return fail(Error::TxnClosed{});
  finished_ = true;
  return finish_read_session(*session_, outcome);
}

OwnedReadLease::~OwnedReadLease() {
  // Leaves state 3 (2 + 1) unless the session was finished already.
  if (session_ && !finished_) (void)finish_read_session(*session_, 1);
}

// ---- adapter ----

Result<std::vector<KVPair>> OwnedKVTransactionAdapter::collect_cursor(OwnedKVScanPtr cursor) {
  std::vector<KVPair> out;
  for (;;) {
    auto entry = cursor->next_entry();
    if (!entry) return std::unexpected(entry.error());
    // The outer Result carries a read error; the empty optional inside it marks the end.
    if (!*entry) break;
    out.push_back(std::move(**entry));
  }
  // A failed close discards the pairs already read.
  if (auto closed = cursor->close(); !closed) return std::unexpected(closed.error());
  return out;
}

namespace {

Result<KVScanPtr> collected(Result<OwnedKVScanPtr> cursor) {
  if (!cursor) return std::unexpected(cursor.error());
  // The cursor is closed by the time the pairs come back, so the transaction accepts writes again
  // while the returned scan is being read.
  auto pairs = OwnedKVTransactionAdapter::collect_cursor(std::move(*cursor));
  if (!pairs) return std::unexpected(pairs.error());
  return std::make_unique<VectorScan>(std::move(*pairs));
}

Error adapter_refusal() {
  return Error::InvalidParameter{"owned_transaction_adapter", "terminal ownership belongs to OwnedTransactionSession"};
}

}  // namespace

// Borrows the transaction, which must outlive the adapter. core_ stays null for a transaction that
// does not override core(), and the methods below then take their generic path.
OwnedKVTransactionAdapter::OwnedKVTransactionAdapter(OwnedKVTransaction& txn)
    : txn_(&txn), core_(txn.core()) {}

Result<void> OwnedKVTransactionAdapter::rewrite(std::string key, Rewrite next) {
  if (core_ != nullptr) return core_->rewrite(std::move(key), next);
  return KVTransaction::rewrite(std::move(key), next);
}

// The owned cursor refuses the transaction's writes while it is open, so
// an adapter scan is a snapshot of its range: read as it goes where the
// transaction keeps such scans, copied when it opens elsewhere.
Result<KVScanPtr> OwnedKVTransactionAdapter::scan_prefix(std::string_view prefix) {
  if (core_ != nullptr) return core_->snapshot_scan(ScanBounds::for_prefix(prefix));
  return collected(txn_->scan_prefix(prefix));
}

Result<KVScanPtr> OwnedKVTransactionAdapter::scan_range(std::string_view start, std::string_view end) {
  if (core_ != nullptr) return core_->snapshot_scan(ScanBounds::for_range(start, end));
  return collected(txn_->scan_range(start, end));
}

Result<bool> OwnedKVTransactionAdapter::read_first(std::string_view start, std::string_view end,
                                                   absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  if (core_ != nullptr) return core_->read_first(start, end, read);
  return KVTransaction::read_first(start, end, read);
}

bool OwnedKVTransactionAdapter::range_surely_empty(std::string_view start, std::string_view end) {
  // False means unknown, not that the range holds keys; without a core it is the only answer.
  return core_ != nullptr && core_->surely_empty(start, end);
}

Result<StatementMark> OwnedKVTransaction::mark_statement() {
  auto id = create_savepoint();
  if (!id) return std::unexpected(std::move(id).error());
  return StatementMark{*id};
}

Result<void> OwnedKVTransaction::rollback_to_statement_mark(StatementMark mark) {
  // The savepoint is released separately because a mark is used up by its rollback. If the
  // rollback fails, the release is skipped and the error returned.
  if (auto undone = rollback_to_savepoint(mark.id); !undone) return undone;
  return release_savepoint(mark.id);
}

Result<void> OwnedKVTransaction::release_statement_mark(StatementMark mark) { return release_savepoint(mark.id); }

// Neither refusal touches txn_, so the transaction stays open and the session record still matches
// it.
Result<void> OwnedKVTransactionAdapter::commit_self() { return fail(adapter_refusal()); }
Result<void> OwnedKVTransactionAdapter::rollback_self() { return fail(adapter_refusal()); }

}  // namespace quivel_core
