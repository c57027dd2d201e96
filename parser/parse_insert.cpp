// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_insert() { return error("not built yet"); }

Parsed<std::vector<std::string>> Parser::parse_constraint_columns(std::string_view) { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_assignments() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_returning_clause() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_on_conflict_clause() { return error("not built yet"); }

}  // namespace quivel_parser
