#pragma once

// Session-owned transactions: the long-lived transactions that Python
// Transaction objects, SQL sessions and streaming results hold across calls.
// Their end is decided by a session record, not by whichever step happens
// to run, and steps take exclusive leases on the session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/forwarding.h"
#include "core/kv/kv.h"
#include "core/kv/search.h"

namespace quivel_core {

class OwnedTransactionCore;

// A cursor of a session-owned transaction. While it is open its
// transaction refuses writes, savepoints, commit, rollback and a second
// cursor; releasing it without close() finishes it all the same.
class OwnedKVScan {
 public:
  virtual ~OwnedKVScan() = default;
  // The next live entry in ascending key order; nullopt at the end.
  virtual Result<std::optional<KVPair>> next_entry() = 0;
  virtual Result<void> close() = 0;
  // next_entry into `slot`, false at the end: a scan may write over the
  // strings of the slot a reader hands back entry after entry instead of
  // allocating its own.
  virtual Result<bool> next_entry_into(KVPair& slot) {
    auto entry = next_entry();
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) return false;
    slot = std::move(**entry);
    return true;
  }
};

using OwnedKVScanPtr = std::unique_ptr<OwnedKVScan>;

// The start of one statement in a session-owned transaction; see
// OwnedKVTransaction::mark_statement.
struct StatementMark {
  std::uint64_t id = 0;
};

class OwnedKVTransaction : public KVTransactionBase {
 public:
  virtual std::uint64_t id() const = 0;
  virtual TxnMode mode() const = 0;
  virtual Result<std::uint64_t> create_savepoint() = 0;
  virtual Result<void> rollback_to_savepoint(std::uint64_t id) = 0;
  virtual Result<void> release_savepoint(std::uint64_t id) = 0;
  // A mark at the start of one statement: rolling back to it undoes the
  // writes and commit-time sequencers added since, so that a statement that
  // fails leaves none of its own changes behind. Each mark is released or
  // rolled back to before the next is taken; a rollback to a savepoint and
  // the end of the transaction drop it. These defaults make it a savepoint,
  // whose copy of the pending writes grows with the transaction; a backend
  // replaces them with a log of the statement's own writes.
  virtual Result<StatementMark> mark_statement();
  // Undoes everything since the mark and drops it.
  virtual Result<void> rollback_to_statement_mark(StatementMark mark);
  // Drops the mark, keeping the statement's changes.
  virtual Result<void> release_statement_mark(StatementMark mark);
  virtual Result<OwnedKVScanPtr> scan_prefix(std::string_view prefix) = 0;
  virtual Result<OwnedKVScanPtr> scan_range(std::string_view start, std::string_view end) = 0;
  virtual Result<OwnedKVScanPtr> scan_from(std::string_view start) = 0;
  // One page of the visible keys matching a glob or pattern; both backends
  // share the one search over their cursors.
  virtual Result<KeySearchPage> search_keys(const KeySearchRequest& request) {
    return quivel_core::search_keys(*this, request);
  }
  virtual Result<KeySearchPage> search_keys_with_cancellation(const KeySearchRequest& request,
                                                              const CancellationToken& cancel) {
    return quivel_core::search_keys_with_cancellation(*this, request, cancel);
  }
  // Commit and rollback end the transaction whatever they return; the
  // holder drops it afterwards.
  virtual Result<void> commit() = 0;
  virtual Result<void> rollback() = 0;

  // The transaction as the stores' own owned transactions are, where it is
  // one: a call where a cast would search the class hierarchy, on each
  // statement.
  virtual OwnedTransactionCore* core() { return nullptr; }
};

using OwnedKVTransactionPtr = std::unique_ptr<OwnedKVTransaction>;

// The session record shared by a session and its leases. A transaction still
// held when the last handle goes is rolled back.
struct OwnedReadInner {
  std::mutex mutex;
  OwnedKVTransactionPtr transaction;
  std::uint8_t state = 0;

  explicit OwnedReadInner(OwnedKVTransactionPtr txn, std::uint8_t initial_state)
      : transaction(std::move(txn)), state(initial_state) {}
  ~OwnedReadInner();
  OwnedReadInner(const OwnedReadInner&) = delete;
  OwnedReadInner& operator=(const OwnedReadInner&) = delete;
};

enum class OwnedSessionState : std::uint8_t {
  Idle = 0,
  Leased = 1,
  StepSucceeded = 2,
  StepFailed = 3,
  Committed = 4,
  RolledBack = 5,
  Finishing = 6,
};

// The exclusive right to run one step on a session's transaction. Released
// without finish(), it marks the step failed.
class OwnedTransactionLease {
 public:
  explicit OwnedTransactionLease(std::shared_ptr<OwnedReadInner> session) : session_(std::move(session)) {}
  OwnedTransactionLease(OwnedTransactionLease&& other) noexcept = default;
  OwnedTransactionLease& operator=(OwnedTransactionLease&&) = delete;
  ~OwnedTransactionLease();

  // Ends the step; returns the session's new state.
  Result<OwnedSessionState> finish(bool step_failed);

  // Runs one step on the transaction under the session mutex.
  template <class F>
  auto run(F&& step) -> std::invoke_result_t<F&, OwnedKVTransaction&> {
    std::lock_guard lock(session_->mutex);
    if (finished_ || session_->state != static_cast<std::uint8_t>(OwnedSessionState::Leased) ||
        !session_->transaction) {
      return fail(Error::TxnClosed{});
    }
    return step(*session_->transaction);
  }

 private:
  std::shared_ptr<OwnedReadInner> session_;
  bool finished_ = false;
};

// The owner's handle on a transaction session.
class OwnedTransactionSession {
 public:
  explicit OwnedTransactionSession(OwnedKVTransactionPtr txn);

  Result<OwnedTransactionLease> acquire_lease();
  Result<void> release_savepoint(std::uint64_t savepoint_id);
  // Commits (true) or rolls back (false); returns Committed or RolledBack.
  Result<OwnedSessionState> finish_transaction(bool commit);
  OwnedSessionState status() const;

 private:
  std::shared_ptr<OwnedReadInner> record_;
};

// Read sessions: a streaming read over a read-only owned transaction. State
// 0 while open, 2 + outcome once finished. Outcomes: 0 exhausted, 1 closed or
// dropped, 2 cancelled or timed out, 3 failed.
std::shared_ptr<OwnedReadInner> new_read_session(OwnedKVTransactionPtr txn);
Result<std::uint8_t> finish_read_session(OwnedReadInner& record, std::uint8_t outcome);

// A holder's handle on a read session; released unfinished, it finishes
// the session with outcome 1.
class OwnedReadLease {
 public:
  explicit OwnedReadLease(std::shared_ptr<OwnedReadInner> session) : session_(std::move(session)) {}
  OwnedReadLease(OwnedReadLease&& other) noexcept = default;
  OwnedReadLease& operator=(OwnedReadLease&&) = delete;
  ~OwnedReadLease();

  Result<std::uint8_t> finish(std::uint8_t outcome);

  template <class F>
  auto run(F&& step) -> std::invoke_result_t<F&, OwnedKVTransaction&> {
    std::lock_guard lock(session_->mutex);
    if (finished_ || session_->state >= 2 || !session_->transaction) return fail(Error::TxnClosed{});
    return step(*session_->transaction);
  }

 private:
  std::shared_ptr<OwnedReadInner> session_;
  bool finished_ = false;
};

// Lets a borrowed owned transaction serve where a KVTransaction is
// expected. Its commit and rollback are refused: only the session ends it.
class OwnedKVTransactionAdapter final : public KVTransactionForwarding<OwnedKVTransactionAdapter> {
 public:
  explicit OwnedKVTransactionAdapter(OwnedKVTransaction& txn);

  Result<void> rewrite(std::string key, Rewrite next) override;
  Result<KVScanPtr> scan_prefix(std::string_view prefix) override;
  Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) override;
  Result<bool> read_first(std::string_view start, std::string_view end,
                          absl::FunctionRef<void(const KVView& pair, bool more)> read) override;
  bool range_surely_empty(std::string_view start, std::string_view end) override;
  Result<void> commit_self() override;
  Result<void> rollback_self() override;

  OwnedKVTransaction& owned() const { return *txn_; }

  // Reads a cursor to its end and closes it.
  static Result<std::vector<KVPair>> collect_cursor(OwnedKVScanPtr cursor);

 private:
  friend class KVTransactionForwarding<OwnedKVTransactionAdapter>;
  OwnedKVTransaction& inner() { return *txn_; }

  OwnedKVTransaction* txn_;
  // The same transaction where it reads as the stores' own do, found once:
  // a statement's each row reads through it.
  OwnedTransactionCore* core_;
};

}  // namespace quivel_core
