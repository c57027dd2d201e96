// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_pragma() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_show() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_describe() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_explain() { return error("not built yet"); }

}  // namespace quivel_parser
