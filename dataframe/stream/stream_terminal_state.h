#pragma once

// How a stream ended. Closing, cancelling and a failure may race (a close
// from one thread while a pull fails on another); the first ending wins and
// every later one is ignored, so a stream keeps reporting the same ending.
// The check and the change are one critical section under the state's own
// mutex.

#include <mutex>
#include <string_view>
#include <variant>

#include "dataframe/stream_failure_class.h"

namespace quivel_dataframe {

class StreamTerminalState {
 public:
  struct Open {
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Exhausted {
    friend bool operator==(const Exhausted&, const Exhausted&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // `code` is one of the stable failure codes, a static text.
  struct Failed {
    StreamFailureClass failure_class;
    std::string_view code;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using State = std::variant<Open, Exhausted, Closed, Cancelled, Failed>;

  State status() const;

  // Moves an open state to `next` (a terminal state; Open is a fault) and
  // returns the state after the call, whichever ending it holds.
  State finish(State next);

 private:
  mutable std::mutex mutex_;
  State state_ = Open{};
};

}  // namespace quivel_dataframe
