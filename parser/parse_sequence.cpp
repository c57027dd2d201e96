// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_create_sequence(const Token&) { return error("not built yet"); }

Parsed<std::vector<SequenceOption>> Parser::parse_sequence_options() { return error("not built yet"); }

Parsed<std::string> Parser::parse_sequence_number() { return error("not built yet"); }

}  // namespace quivel_parser
