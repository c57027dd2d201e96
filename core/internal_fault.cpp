#include "core/internal_fault.h"

#include <exception>

namespace quivel_core {

void internal_fault(const std::string& what) { throw InternalFault(what); }

void ready_thread_for_exceptions() {
  // Kept, or the call, declared pure, would be left out.
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
}

}  // namespace quivel_core
