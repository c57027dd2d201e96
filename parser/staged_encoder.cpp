// TEMPORARY STUB: replaced by the real routines.

#include "parser/staged_encoder.h"

namespace quivel_parser {

Parsed<std::string> encode_staged_statements(const NodeList&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
