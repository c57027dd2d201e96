// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_create_continuous_aggregate(const Token&) { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_continuous_aggregate_options() { return error("not built yet"); }

}  // namespace quivel_parser
