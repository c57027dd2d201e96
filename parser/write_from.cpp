// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_from_item(const SqlNode*, bool) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
