// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_continuous_aggregate_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_continuous_aggregate_option(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_continuous_aggregate_query(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
