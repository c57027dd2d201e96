#pragma once

// The tsvector text: how a token list travels as TEXT between SQL
// functions. One entry per distinct term, "'term':1,4", the term's
// apostrophes doubled, entries in byte order of the terms and separated by
// one space. Reading it back gives the tokens again without their byte
// ranges (start and end are 0), sorted by position.

#include <string>
#include <string_view>

#include "sql/fts/result.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

// The empty text for an empty list.
std::string to_tsvector(const TokenList& tokens);

// Entries split at runs of Unicode white space; the term part ends at the
// entry's last colon, so a term may hold colons. Positions are unsigned
// decimal numbers, a leading "+" allowed, 0 accepted.
Result<TokenList> parse_tsvector(std::string_view text);

}  // namespace quivel_sql::fts
