// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_select_stmt() { return error("query expressions are not available yet"); }

Parsed<SqlNode*> Parser::parse_with_query_stmt() { return error("query expressions are not available yet"); }

Parsed<SqlNode*> Parser::parse_query_stmt() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_intersect_term() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_query_core() { return error("not built yet"); }

Parsed<void> Parser::parse_limit_offset_fetch(SqlNode*) { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_fetch_count() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_select_core() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_values_core() { return error("not built yet"); }

Parsed<NodeList> Parser::parse_select_list() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_select_item() { return error("not built yet"); }

}  // namespace quivel_parser
