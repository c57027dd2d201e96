#pragma once

// The parser library's one internal-fault type: a broken invariant of the
// library itself, never a property of the input. The C entry reports it
// with the defect prefix; nothing else catches it.

#include <stdexcept>
#include <string>

namespace quivel_parser {

class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void internal_fault(const std::string& what) { throw InternalFault(what); }

}  // namespace quivel_parser
