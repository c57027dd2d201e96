#pragma once

// NativeAsyncBridgeInner: lets an asyncio program consume a stream without
// blocking its event loop. A worker thread reads the source ahead of
// demand into a bounded channel, keeping at most `prefetch_batches` items
// waiting unclaimed (with 0 it reads one payload per consumer request);
// consumer calls come from other threads, one at a time. An item is a run
// of payloads (of one, over a source that says so): the first run holds
// one, each later one twice as many up to the source's bound, so the first
// rows come at once and the rest cost one hand-over a run, and a consumer
// takes the payloads of the run it holds under the state lock alone. The
// bridge owns that read-ahead rule, the consumer idle timeout, the
// single-consumer rule, the stream's outcome and the stopping of the
// worker. Over a database that only its creating thread may use there is
// no worker: each consumer call reads the source itself, on its own thread.
//
// Locks: the state lock guards BridgeState and goes with one condition
// variable, the progress signal, announced to all on every change; the
// worker waits on it with a timeout, so it also rechecks the idle clock and
// the stop flag now and then. The state lock is held across the worker's
// offer to the channel, so the outcome and `ready_ahead` change together
// with the channel's contents, and never while the source is read, while a
// consumer waits in the channel, or while the worker is joined. The
// receiver lock is held by the one consumer taking from the channel, never
// with the state lock. The single-consumer rule rests on
// `consumer_in_flight`, not on the receiver lock. Nothing here touches a
// Python object: the caller releases the interpreter lock around the waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "embedded/native_async_channel.h"
#include "embedded/native_async_source.h"
#include "embedded/stream_options.h"

namespace quivel_embedded {

namespace stream_code {
inline constexpr std::string_view kBusy = "stream_busy";
inline constexpr std::string_view kPending = "stream_pending";
}  // namespace stream_code

// The channel's slots are reserved at creation: this bounds what one
// stream may ask for.
inline constexpr std::uint64_t kMaxBufferedBatches = 65'536;

// The buffer options of an asynchronous stream, checked: the openers check
// them before anything is opened, and the bridge again as it is made.
struct NativeAsyncBufferOptions {
  std::uint64_t prefetch_batches = 1;
  std::uint64_t max_buffered_batches = 1;
  // None: the consumer may stay away for ever. A timeout beyond what the
  // clock can count is held as the longest one, which never elapses.
  std::optional<std::chrono::nanoseconds> consumer_idle_timeout;

  static StreamResult<NativeAsyncBufferOptions> make(std::uint64_t prefetch_batches,
                                                     std::uint64_t max_buffered_batches,
                                                     std::optional<double> consumer_idle_timeout);
};

// The recorded terminal outcome.
struct BridgeOutcome {
  enum class Kind : std::uint8_t { None, Ended, Failed };
  Kind kind = Kind::None;
  NativeStreamError failure;  // Failed only
};

class NativeAsyncBridgeInner {
 public:
  // A bridge over `source`, its worker started unless `inline_reads`. A
  // refused option drops the source. A thread that cannot be made is an
  // internal fault. The worker holds the bridge while it runs, so its
  // owner stops it before letting go.
  static StreamResult<std::shared_ptr<NativeAsyncBridgeInner>> from_source(
      std::shared_ptr<NativeAsyncSource> source, bool inline_reads, std::uint64_t prefetch_batches,
      std::uint64_t max_buffered_batches, std::optional<double> consumer_idle_timeout);

  ~NativeAsyncBridgeInner();
  NativeAsyncBridgeInner(const NativeAsyncBridgeInner&) = delete;
  NativeAsyncBridgeInner& operator=(const NativeAsyncBridgeInner&) = delete;

  // The next payload, none at the end, or the stream's error; waits until
  // one of them is there.
  StreamResult<std::optional<NativeAsyncPayload>> next_native() { return receive(true); }
  // The same without waiting for the worker: "stream_pending" when nothing
  // is ready. Without a worker it reads the source like next_native.
  StreamResult<std::optional<NativeAsyncPayload>> poll_native() { return receive(false); }
  // The next payload of the run the consumer holds, none when it holds
  // none: what a consumer call answers without touching the channel, and
  // so without waiting.
  std::optional<StreamResult<std::optional<NativeAsyncPayload>>> take_ready();
  // Payloads delivered and done with, for the worker to hand to the source
  // to build in again: what the worker allocated stays with its thread,
  // where a consumer freeing it would contend with the worker's
  // allocations, row after row. Without a worker they go to the source at
  // once; after the worker has gone they are dropped.
  void give_back(NativeAsyncRun spent);
  // Closes (true) or cancels the stream: records the outcome unless the
  // stream has ended or failed by itself, waits for the worker, and
  // releases the source, whose failure is the result.
  StreamResult<void> stop(bool close);

  BridgeOutcome outcome() const;

 private:
  struct BridgeState {
    BridgeOutcome outcome;
    // When a payload became ready while none was waiting unclaimed.
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    std::uint64_t ready_ahead = 0;  // items handed to the channel, not yet taken
    std::uint64_t demand = 0;       // outstanding requests, with prefetch 0 only
    bool stop_requested = false;
    bool stopper_owns_source = false;  // a close or cancel releases the source
    bool outcome_forced = false;       // the outcome goes before what still waits
    bool consumer_in_flight = false;
    bool worker_exited = false;
    // The run the consumer took, from `taken_at` on not yet delivered.
    // The idle clock counts items in the channel; each payload taken from
    // here restarts it.
    NativeAsyncRun taken;
    std::size_t taken_at = 0;
    NativeAsyncRun spent;  // given back, not yet freed
  };
  enum class Admission : std::uint8_t { Admitted, Ended };
  class ConsumerCall;

  NativeAsyncBridgeInner(std::shared_ptr<NativeAsyncSource> source, bool inline_reads,
                         const NativeAsyncBufferOptions& options);

  static void start_worker(const std::shared_ptr<NativeAsyncBridgeInner>& bridge);
  void run_worker();
  void exit_worker();
  bool idle_expired_locked() const;
  void expire_locked();
  void wait_for_progress(std::unique_lock<std::mutex>& lock);
  // Announces a change of the state to the progress signal's waiters.
  void announce_locked();

  StreamResult<Admission> begin_consumer_wait();
  // Ends a consumer call; `run` is the run it took, whose first payload
  // moves to `first` and the rest to the state. The outcome when it is
  // forced (the run then dropped).
  std::optional<BridgeOutcome> end_consumer_wait(NativeAsyncRun* run, std::optional<NativeAsyncPayload>& first);
  // Hands `item` to the channel, waiting out a full one; false when the
  // worker must exit instead (the item dropped).
  bool hand_over_locked(std::unique_lock<std::mutex>& lock, NativeAsyncItem& item);
  // Reads the next run; an end or an error that stopped it goes to `last`.
  void read_run(NativeAsyncRun& run, std::optional<NativeAsyncItem>& last);
  void drop_taken_locked();
  StreamResult<std::optional<NativeAsyncPayload>> after_channel_closed();
  // One consumer call: without a worker it reads the source; otherwise it
  // takes from the channel, waiting for an item or not.
  StreamResult<std::optional<NativeAsyncPayload>> receive(bool wait);

  const std::shared_ptr<NativeAsyncSource> source_;
  const std::uint64_t prefetch_batches_;
  const std::optional<std::chrono::nanoseconds> idle_timeout_;
  const bool inline_reads_;
  NativeAsyncChannel channel_;
  std::mutex receiver_mutex_;  // the receiver lock
  mutable std::mutex state_mutex_;  // the state lock
  std::condition_variable progress_;
  // Counts the announcements, for the worker to spin on before it waits.
  std::atomic<std::uint64_t> progress_epoch_{0};
  // Read by the worker between the reads of a run, without the state lock:
  // a stop, or a consumer waiting in the channel, hands the run over as it
  // stands.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> starving_{false};
  std::size_t run_length_ = 1;  // the worker's alone
  BridgeState state_;
  std::mutex worker_mutex_;  // the worker lock
  std::thread worker_;
};

}  // namespace quivel_embedded
