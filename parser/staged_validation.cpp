// TEMPORARY STUB: replaced by the real routines.

#include "parser/staged_validation.h"

namespace quivel_parser {

Parsed<void> validate_continuous_aggregate(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
