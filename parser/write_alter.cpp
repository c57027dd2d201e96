// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_alter_table_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_alter_table_action(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
