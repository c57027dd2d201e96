#include "core/internal_fault.h"

namespace quivel_core {

void internal_fault(const std::string& what) { throw InternalFault(what); }

}  // namespace quivel_core
