// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_insert_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_on_conflict(const SqlNode*) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_assignments(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_returning(const SqlNode*) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_update_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_delete_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_merge_kind(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_copy_kind(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
