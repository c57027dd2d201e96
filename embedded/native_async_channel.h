#pragma once

// NativeAsyncChannel: the bounded queue between an asynchronous stream's
// worker and its consumer. Its slots are all reserved when it is made, so
// a full channel never allocates; a push never waits (the worker waits on
// the stream's own progress signal instead and tries again), and a
// blocking pop waits only for an item or for the channel to close, which
// the worker does as it exits, so that no consumer waits for an item that
// will never come.
//
// Its lock is the innermost one: the worker pushes under the stream's
// state lock and the consumer pops under its receiver lock, and neither
// lock is ever taken under this one.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "embedded/native_async_source.h"
#include "embedded/stream_options.h"

namespace quivel_embedded {

// Spins a few microseconds while `value` still reads `seen`; whether it
// changed. A handover between two running threads is far quicker than a
// sleep and a wake-up, so each side looks for the other's step a short
// while before it sleeps.
bool changes_soon(const std::atomic<std::uint64_t>& value, std::uint64_t seen);

// Takes a lock of the stream, trying for a moment before it sleeps: each is
// held for a few instructions at a time, far less than a sleep and a
// wake-up take.
std::unique_lock<std::mutex> lock_spinning(std::mutex& mutex);
void lock_spinning(std::unique_lock<std::mutex>& lock);

// The end marker: the source has no more payloads.
struct NativeAsyncEnd {};

// Payloads read together and handed over as one item, never empty: the
// consumer takes them one by one without a round trip through the channel.
using NativeAsyncRun = std::vector<NativeAsyncPayload>;

using NativeAsyncItem = std::variant<NativeAsyncRun, NativeAsyncEnd, NativeStreamError>;

class NativeAsyncChannel {
 public:
  enum class Offer : std::uint8_t { Accepted, Full, Closed };

  explicit NativeAsyncChannel(std::size_t capacity);
  NativeAsyncChannel(const NativeAsyncChannel&) = delete;
  NativeAsyncChannel& operator=(const NativeAsyncChannel&) = delete;

  // Takes `item` only when it answers Accepted; otherwise the caller keeps it.
  Offer try_push(NativeAsyncItem& item);
  // The oldest item, waiting while the channel is empty and open; none
  // once it is closed and empty.
  std::optional<NativeAsyncItem> pop();
  // The oldest item, or none at once when there is none.
  std::optional<NativeAsyncItem> try_pop();
  // Refuses every later push and wakes a waiting pop; what is queued still
  // comes out.
  void close();

 private:
  std::optional<NativeAsyncItem> take_locked();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<NativeAsyncItem>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
  // Items queued, or one more once closed: read without the lock while a
  // pop spins.
  std::atomic<std::uint64_t> ready_count_{0};
};

}  // namespace quivel_embedded
