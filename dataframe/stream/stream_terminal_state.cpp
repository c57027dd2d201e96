/*
 * Holds the ending in one variant that finish replaces only while it is still Open.
 */
#include "dataframe/stream/stream_terminal_state.h"

#include "core/internal_fault.h"

namespace quivel_dataframe {

StreamTerminalState::State StreamTerminalState::status() const {
  std::lock_guard lock(mutex_);
  return state_;
}

StreamTerminalState::State StreamTerminalState::finish(State next) {
  if (std::holds_alternative<Open>(next)) quivel_core::internal_fault("a stream cannot finish as open");
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<Open>(state_)) state_ = next;
  // Read under the same lock, so a caller that lost the race receives the winning ending.
  return state_;
}

}  // namespace quivel_dataframe
