// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_query_body(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_select_kind(const SqlNode& node) { return parse_failure(std::string("unsupported statement node for MessagePack: ") + node_kind_name(node.kind)); }

Parsed<void> DocumentWriter::write_select_fields(const SqlNode&, bool) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_values_kind(const SqlNode& node) { return parse_failure(std::string("unsupported statement node for MessagePack: ") + node_kind_name(node.kind)); }

Parsed<void> DocumentWriter::write_with_clause(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_common_table_expr(const SqlNode&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_select_item(const SqlNode&) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
