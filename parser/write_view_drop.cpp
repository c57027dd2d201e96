// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_create_view_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_drop_kind(const SqlNode&, std::string_view) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_truncate_kind(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
