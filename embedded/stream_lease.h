#pragma once

// StreamLease: the registration of one live SQL row stream with its
// database. It owns what the stream reads (the storage cursor) and what
// keeps that readable (a read session of the stream's own, or the lease on
// an explicit transaction's session), and records how the stream ended,
// once. Either side may end it: the stream when it is exhausted, closed,
// cancelled, timed out or failed; the database's close for every stream
// still registered, which the stream then observes on its next operation.
//
// Everything a lease holds sits behind its one lock, the cursor is read
// only under it, and the first finish takes the cursor and the storage hold
// out under it: a finish racing a read waits for the read, and a read after
// a finish finds no cursor. Closing the cursor and giving the hold back
// happen after the lock is released. Nothing here touches Python objects,
// so any thread may run it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/kv/kv.h"
#include "core/kv/owned.h"
#include "embedded/stream_options.h"

namespace quivel_embedded {

// How a lease ended; a timeout ends it as cancelled, a byte-limit breach as
// failed. The order is that of the read session's outcomes.
enum class LeaseOutcome : std::uint8_t { Exhausted = 0, Closed = 1, Cancelled = 2, Failed = 3 };

// The database's side of the check made before every cursor read: none
// when the database is open and usable from the calling thread, otherwise
// the code saying why not ("thread_mode_violation", "stream_closed", or
// "stream_failure" when its state cannot be read).
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  virtual std::optional<std::string_view> ensure_open_for_native_worker() const = 0;
};

// A stream over a database: the read session it opened for itself.
struct ReadHold {
  std::shared_ptr<quivel_core::OwnedReadInner> session;
  quivel_core::OwnedReadLease lease;
};
// A stream inside an explicit transaction: that transaction's session.
struct TransactionHold {
  quivel_core::OwnedTransactionSession session;
  quivel_core::OwnedTransactionLease lease;
};
using CoreLease = std::variant<ReadHold, TransactionHold>;

struct StreamLeaseInner {
  std::shared_ptr<const StreamControl> control;
  std::mutex mutex;  // the lease lock
  std::optional<CoreLease> core;
  quivel_core::OwnedKVScanPtr cursor;
  std::optional<LeaseOutcome> outcome;  // set once
  // Set with `outcome`: a stream asks whether its lease has ended before
  // every row it hands out, and a live lease answers without its lock.
  std::atomic<bool> ended{false};

  StreamLeaseInner(std::shared_ptr<const StreamControl> c, quivel_core::OwnedKVScanPtr scan, CoreLease hold)
      : control(std::move(c)), core(std::move(hold)), cursor(std::move(scan)) {}
  // The last handle gone while live: the stream ends as closed.
  ~StreamLeaseInner();
  StreamLeaseInner(const StreamLeaseInner&) = delete;
  StreamLeaseInner& operator=(const StreamLeaseInner&) = delete;
};

class StreamLease;

// One database's live streams, by weak reference: the registry never keeps
// a stream alive, and every registration drops the entries of streams that
// are gone, so the list stays as long as the streams alive.
class StreamRegistry {
 public:
  // Strong handles on the streams still alive, in registration order; the
  // dead entries are dropped.
  std::vector<StreamLease> live();
  // Entries held, and how many of them still reach a live stream.
  std::pair<std::size_t, std::size_t> counts();

 private:
  friend class StreamLease;
  void enter(const std::shared_ptr<StreamLeaseInner>& inner);

  std::mutex mutex_;  // the registry lock
  std::vector<std::weak_ptr<StreamLeaseInner>> entries_;
};

class StreamLease {
 public:
  // A live lease over `cursor` and `hold`, entered in `registry`.
  static StreamLease register_lease(std::shared_ptr<const StreamControl> control, StreamRegistry& registry,
                                    quivel_core::OwnedKVScanPtr cursor, CoreLease hold);

  // Ends the lease with `outcome`: the first finish wins and does the work,
  // later ones succeed without doing anything. The cursor is closed, then
  // the hold given back (a transaction's session committable again only
  // after exhaustion); a failure of either is reported by this call alone.
  StreamResult<void> finish_native(LeaseOutcome outcome) const;

  // The recorded outcome, none while live; no database check, so a stream
  // learns how it ended also after its database closed.
  StreamResult<std::optional<LeaseOutcome>> terminal_without_access_check_native() const;

  // The database check before a cursor read.
  StreamResult<void> ensure_native_open() const { return ensure_native_open(*inner_->control); }
  static StreamResult<void> ensure_native_open(const StreamControl& control);

  // How a read of several entries stopped: with as many as asked, at the
  // cursor's end, at a lease already ended, or at a storage error.
  enum class ReadStop : std::uint8_t { Full, CursorEnd, Ended, Failed };
  struct EntriesRead {
    ReadStop stop = ReadStop::Full;
    std::optional<NativeStreamError> failure;  // Failed only
    std::size_t count = 0;                     // the entries read, first in `out`
  };
  // Under one hold of the lease lock, up to `most` entries into the first
  // places of `out`, whose strings the cursor writes over (it grows as
  // needed; the places past `count` hold nothing to read). It ends
  // nothing: the caller finishes the lease once it reaches the end or the
  // failure, after the entries read before them.
  EntriesRead read_entries(std::size_t most, std::vector<quivel_core::KVPair>& out) const;

  std::weak_ptr<StreamLeaseInner> weak() const { return inner_; }

 private:
  friend class StreamRegistry;
  explicit StreamLease(std::shared_ptr<StreamLeaseInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<StreamLeaseInner> inner_;
};

}  // namespace quivel_embedded
