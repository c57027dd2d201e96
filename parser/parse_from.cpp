// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_from_clause() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_from_item() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_optional_alias(SqlNode*) { return error("not built yet"); }

Parsed<std::vector<std::string>> Parser::parse_using_clause() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_table_function(const Token&, bool) { return error("not built yet"); }

}  // namespace quivel_parser
