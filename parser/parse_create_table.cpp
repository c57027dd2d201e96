// TEMPORARY STUB: replaced by the real routines.

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_create() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_create_table(const Token&, bool) { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_column_def() { return error("not built yet"); }

Parsed<void> Parser::parse_reference_tail(SqlNode*) { return error("not built yet"); }

Parsed<std::string> Parser::parse_referential_action() { return error("not built yet"); }

Parsed<SqlNode*> Parser::parse_with_options() { return error("not built yet"); }

Parsed<Token> Parser::expect_option_value() { return error("not built yet"); }

}  // namespace quivel_parser
