#include "embedded/native_async_bridge.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "core/internal_fault.h"

namespace quivel_embedded {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A worker with nothing to do looks at its stop flag this often.
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
// The longest single wait: the clock's arithmetic stays far from overflow,
// and the loop around each wait asks again anyway.
constexpr auto kLongestWait = std::chrono::hours(1);
// A run stops growing once it holds this many bytes.
constexpr std::uint64_t kRunBytes = 1 << 20;
// How long a consumer waits for a run being read before it gets the rows
// read so far.
constexpr auto kStarvedRun = std::chrono::microseconds(200);

using Received = StreamResult<std::optional<NativeAsyncPayload>>;

Received from_outcome(const BridgeOutcome& outcome) {
  if (outcome.kind == BridgeOutcome::Kind::Failed) return std::unexpected(outcome.failure);
  return std::optional<NativeAsyncPayload>();
}

// An end or an error item as what a consumer call answers.
Received from_item(NativeAsyncItem item) {
  if (auto* error = std::get_if<NativeStreamError>(&item)) return std::unexpected(std::move(*error));
  return std::optional<NativeAsyncPayload>();
}

// The outcome of a worker that stopped without recording one.
NativeStreamError worker_stopped_error() {
  return {"native async stream worker stopped without a terminal outcome", std::string(stream_code::kFailure)};
}

NativeStreamError stopped_error(bool close) {
  if (close) return {"stream is closed", std::string(stream_code::kClosed)};
  return {"stream was cancelled", std::string(stream_code::kCancelled)};
}

// Whole seconds and nanoseconds, as the deadline of a stream's timeout is
// made; a timeout the clock could not reach within its range is held as the
// longest duration.
StreamResult<std::optional<nanoseconds>> idle_timeout_option(std::optional<double> timeout) {
  if (!timeout) return std::optional<nanoseconds>();
  const double seconds = *timeout;
  // Negative zero is not below zero, so it passes as zero.
  if (!std::isfinite(seconds) || seconds < 0.0) {
    return stream_fail(stream_code::kTimeout, "consumer_idle_timeout must be a finite non-negative number of seconds");
  }
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (seconds >= kTwoTo64) return stream_fail(stream_code::kTimeout, "timeout is too large");
  constexpr double kLongestSeconds = 9'000'000'000.0;  // below nanoseconds::max()
  if (seconds >= kLongestSeconds) return std::optional<nanoseconds>(nanoseconds::max());
  const double whole = std::floor(seconds);
  const auto whole_nanos = static_cast<std::int64_t>(whole) * 1'000'000'000;
  return std::optional<nanoseconds>(nanoseconds(whole_nanos + std::llround((seconds - whole) * 1e9)));
}

}  // namespace

StreamResult<NativeAsyncBufferOptions> NativeAsyncBufferOptions::make(std::uint64_t prefetch_batches,
                                                                      std::uint64_t max_buffered_batches,
                                                                      std::optional<double> consumer_idle_timeout) {
  if (max_buffered_batches == 0) {
    return stream_fail(stream_code::kResourceLimit, "max_buffered_batches must be at least one");
  }
  if (max_buffered_batches > kMaxBufferedBatches) {
    return stream_fail(stream_code::kResourceLimit, "max_buffered_batches must be at most 65536");
  }
  if (prefetch_batches > max_buffered_batches) {
    return stream_fail(stream_code::kResourceLimit, "prefetch_batches must be between zero and max_buffered_batches");
  }
  auto timeout = idle_timeout_option(consumer_idle_timeout);
  if (!timeout) return std::unexpected(std::move(timeout).error());
  return NativeAsyncBufferOptions{prefetch_batches, max_buffered_batches, *timeout};
}

// One admitted consumer call: ends its wait once, also when the call
// unwinds, so that an exception leaves the stream usable.
class NativeAsyncBridgeInner::ConsumerCall {
 public:
  explicit ConsumerCall(NativeAsyncBridgeInner& bridge) : bridge_(bridge) {}
  ~ConsumerCall() {
    std::optional<NativeAsyncPayload> none;
    if (!ended_) (void)bridge_.end_consumer_wait(nullptr, none);
  }
  ConsumerCall(const ConsumerCall&) = delete;
  ConsumerCall& operator=(const ConsumerCall&) = delete;

  std::optional<BridgeOutcome> end(NativeAsyncRun* run, std::optional<NativeAsyncPayload>& first) {
    ended_ = true;
    return bridge_.end_consumer_wait(run, first);
  }

 private:
  NativeAsyncBridgeInner& bridge_;
  bool ended_ = false;
};

NativeAsyncBridgeInner::NativeAsyncBridgeInner(std::shared_ptr<NativeAsyncSource> source, bool inline_reads,
                                               const NativeAsyncBufferOptions& options)
    : source_(std::move(source)),
      prefetch_batches_(options.prefetch_batches),
      idle_timeout_(options.consumer_idle_timeout),
      inline_reads_(inline_reads),
      channel_(static_cast<std::size_t>(options.max_buffered_batches)) {}

StreamResult<std::shared_ptr<NativeAsyncBridgeInner>> NativeAsyncBridgeInner::from_source(
    std::shared_ptr<NativeAsyncSource> source, bool inline_reads, std::uint64_t prefetch_batches,
    std::uint64_t max_buffered_batches, std::optional<double> consumer_idle_timeout) {
  if (!source) quivel_core::internal_fault("native async stream without a source");
  auto options = NativeAsyncBufferOptions::make(prefetch_batches, max_buffered_batches, consumer_idle_timeout);
  if (!options) return std::unexpected(std::move(options).error());
  std::shared_ptr<NativeAsyncBridgeInner> bridge(new NativeAsyncBridgeInner(std::move(source), inline_reads, *options));
  if (!inline_reads) start_worker(bridge);
  return bridge;
}

NativeAsyncBridgeInner::~NativeAsyncBridgeInner() {
  // The worker holds the bridge while it runs, so here it has finished its
  // loop; it may be the one destroying it, as it lets go last.
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void NativeAsyncBridgeInner::start_worker(const std::shared_ptr<NativeAsyncBridgeInner>& bridge) {
  std::lock_guard lock(bridge->worker_mutex_);
  try {
    bridge->worker_ = std::thread([self = bridge]() mutable {
      quivel_core::ready_thread_for_exceptions();
      try {
        self->run_worker();
      } catch (...) {
        // Whatever stopped the loop, the exit below records an outcome.
      }
      self->exit_worker();
      self.reset();
    });
  } catch (const std::system_error&) {
    quivel_core::internal_fault("failed to spawn thread");
  }
}

bool NativeAsyncBridgeInner::idle_expired_locked() const {
  if (!idle_timeout_ || !state_.idle_since || state_.consumer_in_flight) return false;
  // A clock that went backwards counts as no time gone.
  const nanoseconds elapsed = std::max(nanoseconds(0), Clock::now() - *state_.idle_since);
  return elapsed >= *idle_timeout_;
}

void NativeAsyncBridgeInner::expire_locked() {
  state_.stop_requested = true;
  stopping_.store(true, std::memory_order_relaxed);
  state_.outcome_forced = true;
  state_.outcome = {BridgeOutcome::Kind::Failed,
                    {"stream consumer idle timeout elapsed", std::string(stream_code::kTimeout)}};
  announce_locked();
}

void NativeAsyncBridgeInner::announce_locked() {
  progress_epoch_.fetch_add(1, std::memory_order_relaxed);
  progress_.notify_all();
}

void NativeAsyncBridgeInner::wait_for_progress(std::unique_lock<std::mutex>& lock) {
  nanoseconds wait = kIdlePoll;
  if (idle_timeout_ && state_.idle_since) {
    const nanoseconds elapsed = std::max(nanoseconds(0), Clock::now() - *state_.idle_since);
    if (elapsed < *idle_timeout_) wait = std::min<nanoseconds>(*idle_timeout_ - elapsed, kLongestWait);
  }
  progress_.wait_for(lock, wait);
}

void NativeAsyncBridgeInner::read_run(NativeAsyncRun& run, std::optional<NativeAsyncItem>& last) {
  // With prefetch 0 each request asks for one payload.
  const std::size_t most = prefetch_batches_ == 0 ? 1 : run_length_;
  std::uint64_t bytes = 0;
  std::optional<Clock::time_point> started;
  while (run.size() < most && bytes < kRunBytes) {
    if (!run.empty() && stopping_.load(std::memory_order_relaxed)) break;
    // A consumer waiting for this run gets it once it has waited a while:
    // at once, it would take the rows one hand-over each while it is the
    // faster side.
    if (!run.empty() && starving_.load(std::memory_order_relaxed)) {
      if (!started) {
        started = Clock::now();
      } else if (Clock::now() - *started >= kStarvedRun) {
        break;
      }
    }
    auto read = source_->next();
    if (!read) {
      last.emplace(std::in_place_type<NativeStreamError>, std::move(read).error());
      break;
    }
    if (!*read) {
      last.emplace(NativeAsyncEnd{});
      break;
    }
    bytes += payload_bytes(**read);
    run.push_back(std::move(**read));
  }
  if (most == run_length_) run_length_ = std::min(run_length_ * 2, std::max<std::size_t>(source_->max_run(), 1));
}

bool NativeAsyncBridgeInner::hand_over_locked(std::unique_lock<std::mutex>& lock, NativeAsyncItem& item) {
  // A full channel is waited out on the progress signal, never in the
  // channel.
  for (;;) {
    if (state_.stop_requested) return false;
    const NativeAsyncChannel::Offer offer = channel_.try_push(item);
    if (offer == NativeAsyncChannel::Offer::Closed) return false;
    if (offer == NativeAsyncChannel::Offer::Accepted) return true;
    if (idle_expired_locked()) {
      expire_locked();
      return false;
    }
    wait_for_progress(lock);
  }
}

void NativeAsyncBridgeInner::run_worker() {
  auto lock = lock_spinning(state_mutex_);
  for (;;) {
    if (state_.stop_requested) return;
    // Wait for a reason to read: a request with prefetch 0, otherwise room
    // among the payloads waiting unclaimed. A consumer at work usually
    // gives one within microseconds: the first wait spins for it.
    bool spun = false;
    for (;;) {
      if (prefetch_batches_ == 0) {
        if (state_.demand > 0) {
          --state_.demand;
          break;
        }
      } else if (state_.ready_ahead < prefetch_batches_) {
        break;
      }
      if (idle_expired_locked()) {
        expire_locked();
        return;
      }
      if (spun) {
        wait_for_progress(lock);
      } else {
        spun = true;
        const std::uint64_t seen = progress_epoch_.load(std::memory_order_relaxed);
        lock.unlock();
        (void)changes_soon(progress_epoch_, seen);
        lock_spinning(lock);
      }
      if (state_.stop_requested) return;
    }
    NativeAsyncRun spent = std::move(state_.spent);
    state_.spent.clear();
    lock.unlock();
    if (!spent.empty()) source_->reuse(std::move(spent));
    NativeAsyncRun run;
    std::optional<NativeAsyncItem> last;
    read_run(run, last);
    lock_spinning(lock);
    // The payloads read go first, then the end or the error that stopped
    // the run.
    if (!run.empty()) {
      NativeAsyncItem item(std::move(run));
      if (!hand_over_locked(lock, item)) return;
      ++state_.ready_ahead;
      // Only an idle timeout reads the clock.
      if (idle_timeout_ && !state_.idle_since) state_.idle_since = Clock::now();
      announce_locked();
    }
    if (!last) continue;
    // What the outcome needs, kept before the channel takes the item.
    std::optional<NativeStreamError> failure;
    if (const auto* error = std::get_if<NativeStreamError>(&*last)) failure = *error;
    if (!hand_over_locked(lock, *last)) return;
    if (failure) {
      state_.outcome = {BridgeOutcome::Kind::Failed, std::move(*failure)};
    } else {
      state_.outcome.kind = BridgeOutcome::Kind::Ended;
    }
    announce_locked();
    return;
  }
}

void NativeAsyncBridgeInner::exit_worker() {
  try {
    bool cancel = false;
    {
      auto lock = lock_spinning(state_mutex_);
      cancel = state_.stop_requested && !state_.stopper_owns_source;
      if (state_.outcome.kind == BridgeOutcome::Kind::None) {
        // A worker that stopped for any other reason (its loop threw) still
        // leaves an outcome, and lets go of the source itself.
        state_.outcome = {BridgeOutcome::Kind::Failed, worker_stopped_error()};
        cancel = !state_.stopper_owns_source;
      }
    }
    if (cancel) (void)source_->cancel();
  } catch (...) {
    // The source's cancel is best effort on this road.
  }
  {
    auto lock = lock_spinning(state_mutex_);
    state_.worker_exited = true;
    announce_locked();
  }
  // A consumer waiting in the channel learns that nothing more will come.
  channel_.close();
}

StreamResult<NativeAsyncBridgeInner::Admission> NativeAsyncBridgeInner::begin_consumer_wait() {
  auto lock = lock_spinning(state_mutex_);
  if (state_.consumer_in_flight) return stream_fail(stream_code::kBusy, "only one __anext__ call may be in flight");
  // Waiting payloads come before an outcome that is not forced.
  const bool waiting = !state_.outcome_forced && state_.ready_ahead > 0;
  if (waiting || state_.outcome.kind == BridgeOutcome::Kind::None) {
    state_.consumer_in_flight = true;
    if (!inline_reads_ && prefetch_batches_ == 0 && state_.demand != std::numeric_limits<std::uint64_t>::max()) {
      ++state_.demand;
    }
    announce_locked();
    return Admission::Admitted;
  }
  if (state_.outcome.kind == BridgeOutcome::Kind::Ended) return Admission::Ended;
  return std::unexpected(state_.outcome.failure);
}

std::optional<BridgeOutcome> NativeAsyncBridgeInner::end_consumer_wait(NativeAsyncRun* run,
                                                                       std::optional<NativeAsyncPayload>& first) {
  auto lock = lock_spinning(state_mutex_);
  state_.consumer_in_flight = false;
  if (run != nullptr) {
    if (state_.ready_ahead <= 1) state_.idle_since.reset();
    if (state_.ready_ahead > 0) --state_.ready_ahead;
    if (!state_.outcome_forced) {
      first = std::move(run->front());
      state_.taken = std::move(*run);
      state_.taken_at = 1;
    }
    if (state_.taken_at >= state_.taken.size()) drop_taken_locked();
  }
  std::optional<BridgeOutcome> forced;
  if (state_.outcome_forced) forced = state_.outcome;
  announce_locked();
  return forced;
}

void NativeAsyncBridgeInner::drop_taken_locked() {
  state_.taken.clear();
  state_.taken_at = 0;
}

std::optional<Received> NativeAsyncBridgeInner::take_ready() {
  // Asked before the state lock, which is never held around the source.
  std::optional<NativeStreamError> outside = source_->ended_outside();
  auto lock = lock_spinning(state_mutex_);
  if (state_.taken.empty()) return std::nullopt;
  if (state_.consumer_in_flight) return stream_fail(stream_code::kBusy, "only one __anext__ call may be in flight");
  if (state_.outcome_forced) {
    drop_taken_locked();
    return from_outcome(state_.outcome);
  }
  if (outside) {
    // Nothing more comes: the worker stops, and lets go of the source.
    drop_taken_locked();
    state_.stop_requested = true;
    stopping_.store(true, std::memory_order_relaxed);
    state_.outcome_forced = true;
    state_.outcome = {BridgeOutcome::Kind::Failed, *outside};
    announce_locked();
    return std::unexpected(std::move(*outside));
  }
  Received out(std::in_place, std::move(state_.taken[state_.taken_at++]));
  if (state_.taken_at == state_.taken.size()) drop_taken_locked();
  // A consumer taking the payloads it holds is not idle: the clock of an
  // item waiting behind them starts again.
  if (idle_timeout_ && state_.ready_ahead > 0) state_.idle_since = Clock::now();
  return out;
}

StreamResult<std::optional<NativeAsyncPayload>> NativeAsyncBridgeInner::after_channel_closed() {
  const BridgeOutcome ended = outcome();
  if (ended.kind != BridgeOutcome::Kind::None) return from_outcome(ended);
  return std::unexpected(worker_stopped_error());
}

StreamResult<std::optional<NativeAsyncPayload>> NativeAsyncBridgeInner::receive(bool wait) {
  if (std::optional<Received> ready = take_ready()) return std::move(*ready);
  auto admitted = begin_consumer_wait();
  if (!admitted) return std::unexpected(std::move(admitted).error());
  std::optional<NativeAsyncPayload> first;
  if (inline_reads_) {
    ConsumerCall call(*this);
    Received read = source_->next();
    if (std::optional<BridgeOutcome> forced = call.end(nullptr, first)) return from_outcome(*forced);
    return read;
  }
  if (*admitted == Admission::Ended) {
    // Only the end marker can still be in the channel: a consumer never
    // waits on a stream that has ended.
    (void)channel_.try_pop();
    return std::optional<NativeAsyncPayload>();
  }
  ConsumerCall call(*this);
  std::optional<NativeAsyncItem> item;
  {
    auto receiving = lock_spinning(receiver_mutex_);
    if (wait) {
      // The worker hands the run it reads over as it stands.
      starving_.store(true, std::memory_order_relaxed);
      item = channel_.pop();
      starving_.store(false, std::memory_order_relaxed);
    } else {
      item = channel_.try_pop();
    }
  }
  NativeAsyncRun* run = item ? std::get_if<NativeAsyncRun>(&*item) : nullptr;
  if (std::optional<BridgeOutcome> forced = call.end(run, first)) return from_outcome(*forced);
  if (run != nullptr) return first;
  if (item) return from_item(std::move(*item));
  // A waiting receive finds nothing only once the worker has gone.
  if (wait) return after_channel_closed();
  if (outcome().kind == BridgeOutcome::Kind::Ended) return std::optional<NativeAsyncPayload>();
  return stream_fail(stream_code::kPending, "native async stream has no ready payload");
}

StreamResult<void> NativeAsyncBridgeInner::stop(bool close) {
  const NativeStreamError error = stopped_error(close);
  {
    auto lock = lock_spinning(state_mutex_);
    // A stream that ended or failed by itself is left alone once nothing
    // waits; payloads still waiting (runs read ahead to the end) are not
    // delivered after a stop.
    const BridgeOutcome::Kind kind = state_.outcome.kind;
    const bool waiting = state_.ready_ahead > 0 || !state_.taken.empty();
    if (!waiting &&
        (kind == BridgeOutcome::Kind::Ended || (kind == BridgeOutcome::Kind::Failed && !state_.outcome_forced))) {
      return {};
    }
    state_.stop_requested = true;
    stopping_.store(true, std::memory_order_relaxed);
    state_.stopper_owns_source = true;
    state_.outcome_forced = true;
    state_.outcome = {BridgeOutcome::Kind::Failed, error};
    announce_locked();
  }
  std::thread worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker = std::move(worker_);
  }
  // A worker inside a source read finishes it first, then finds the stop
  // and drops what it read.
  if (worker.joinable()) worker.join();
  StreamResult<void> released = close ? source_->close() : source_->cancel();
  {
    // Wakes a consumer waiting in the channel; a full channel has none.
    NativeAsyncItem wake(std::in_place_type<NativeStreamError>, error);
    auto lock = lock_spinning(state_mutex_);
    (void)channel_.try_push(wake);
  }
  return released;
}

void NativeAsyncBridgeInner::give_back(NativeAsyncRun spent) {
  // Without a worker the consumer's thread is the one that reads.
  if (inline_reads_) {
    source_->reuse(std::move(spent));
    return;
  }
  auto lock = lock_spinning(state_mutex_);
  // A worker gone reads nothing more: what it would take is dropped.
  if (state_.worker_exited) return;
  if (state_.spent.empty()) {
    state_.spent = std::move(spent);
  } else {
    std::ranges::move(spent, std::back_inserter(state_.spent));
  }
}

BridgeOutcome NativeAsyncBridgeInner::outcome() const {
  auto lock = lock_spinning(state_mutex_);
  return state_.outcome;
}

}  // namespace quivel_embedded
