// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_create_table_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_column_def(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_column_constraint(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_table_constraint(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_index_options(const SqlNode*) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_index_option(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_create_index_kind(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
