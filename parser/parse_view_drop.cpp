// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_create_view(const Token&) { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_drop() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_truncate() { return error("not built yet"); }

}  // namespace quivel_parser
