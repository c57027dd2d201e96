#pragma once

// The whole document with every hit marked: each word that satisfies a
// positive term of the query is wrapped in "<b>" and "</b>" as written, not
// in its normal form. Hits are marked whether or not the query as a whole
// matches. The document is copied unescaped: it is text, and markup in it
// stays markup.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/query.h"
#include "sql/fts/result.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

inline constexpr std::size_t kMaxHeadlineBytes = 1'048'576;

// The tokenizer's failures, or "headline exceeds 1048576 bytes" when the
// marks push the text over the limit.
Result<std::string> headline(std::string_view config, std::string_view document, const Query& query);
// The same over the tokens `tokenize` made of `document`, for a caller
// that holds them already.
Result<std::string> headline(std::string_view document, const TokenList& tokens, const Query& query);
// The same with each token's hit mark worked out already (hit_marks).
Result<std::string> headline(std::string_view document, const TokenList& tokens, const std::vector<char>& marks);

}  // namespace quivel_sql::fts
