// Query statements as subqueries of expressions. The query grammar is not
// part of the library yet; until it is, a subquery fails at its first token.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_select_stmt() { return error("query expressions are not available yet"); }

Parsed<SqlNode*> Parser::parse_with_query_stmt() { return error("query expressions are not available yet"); }

}  // namespace quivel_parser
