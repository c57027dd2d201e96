#pragma once

// A broken invariant of the engine. It is never an expected outcome of bad
// input; it ends the call and reaches Python as its own exception type.

#include <stdexcept>
#include <string>

namespace quivel_core {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void internal_fault(const std::string& what);

// Exhausted memory is no fault: std::bad_alloc (and std::length_error, an
// allocation too large to ask for) unwinds the statement like any other
// exception and reaches the caller as itself. The C library allocates a
// thread's share of the thread-local storage of a library loaded at run
// time (the C++ runtime's, which every throw uses) at its first touch, and
// ends the process when it finds no memory for it. A thread about to do
// work that may exhaust memory calls this first, so that its throw finds
// the share there.
void ready_thread_for_exceptions();

}  // namespace quivel_core
