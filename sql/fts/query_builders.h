#pragma once

// Queries built from free text rather than the operator syntax: the plain
// form (every word required) and the web-search form (words required,
// "or" between alternatives, "-" to exclude, double quotes around a
// phrase). Both tokenize their text as documents are tokenized, so
// operator characters in it are separators or parts of words, never
// operators; every term they build is exact.

#include <string_view>

#include "sql/fts/query.h"
#include "sql/fts/result.h"

namespace quivel_sql::fts {

// The words of `text` joined by And, folded to the left in text order.
Result<Query> plainto_tsquery(std::string_view config, std::string_view text);

// Items of one "or" branch joined by And, branches joined by Or, both
// folded to the left. A word is the run up to the next white space and
// becomes the And of its tokens; a quoted phrase becomes the Phrase of its
// tokens; "-" negates the item after it.
Result<Query> websearch_to_tsquery(std::string_view config, std::string_view text);

}  // namespace quivel_sql::fts
