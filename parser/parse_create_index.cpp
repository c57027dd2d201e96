// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_create_index(const Token&) { return error("not built yet"); }

}  // namespace quivel_parser
