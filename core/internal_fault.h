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

}  // namespace quivel_core
