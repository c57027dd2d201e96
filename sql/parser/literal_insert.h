#pragma once

// The bulk load's commonest text, one INSERT ... VALUES of plain literal
// rows, made into its statement straight from the library's own tokens.
// Through the library the same rows are lexed, built into its tree, written
// as a document and read back, each literal four times over; here they are
// lexed once by the same lexer and given the values and spans the library's
// road gives them. Any other text, and any text the library would refuse,
// is left to that road.

#include <optional>
#include <string_view>
#include <vector>

#include "sql/ast/statement.h"

namespace quivel_sql::parser_bridge {

// What the linked library gives for `sql` when it is one INSERT INTO name
// VALUES of rows whose values are
// each NULL, TRUE, FALSE, a quoted text or a number with or without a
// minus, with semicolons after it at most; none for every other text, for
// a value the library would refuse, and while a test has put another
// library in the linked one's place.
std::optional<std::vector<Statement>> parse_literal_insert(std::string_view sql);

// Whether the text's first word, past blanks, is INSERT in any case: the
// only texts worth lexing for parse_literal_insert.
bool starts_with_insert(std::string_view sql);

}  // namespace quivel_sql::parser_bridge
