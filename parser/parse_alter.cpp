// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_alter() { return error("not built yet"); }

}  // namespace quivel_parser
