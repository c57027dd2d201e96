#pragma once

// A document as a list of positioned, normalised words: the form that
// matching, ranking, headlines and the full-text index all work on. Each
// token keeps the byte range of the word as written, so a headline can mark
// the original text rather than its normal form.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/result.h"

namespace quivel_sql::fts {

// Bounds on what one document may cost: its text, and its token count.
inline constexpr std::size_t kMaxDocumentBytes = 1'048'576;
inline constexpr std::size_t kMaxDocumentTokens = 65'536;

struct Token {
  // The normalised word; never empty in a list that `tokenize` made.
  std::string term;
  // 1-based ordinal in the document, without gaps.
  std::size_t position;
  // The word's bytes in the document: [start, end).
  std::size_t start;
  std::size_t end;

  friend bool operator==(const Token&, const Token&) = default;
};

// In ascending position.
using TokenList = std::vector<Token>;

// ASCII letters and digits, the underscore, and every character with the
// Alphabetic property or of general category N. Everything else (spaces,
// punctuation, symbols, the apostrophe and the hyphen among them)
// separates words.
bool is_word_character(char32_t c);

// Validates the configuration, then splits `document` into maximal runs of
// word characters and normalises each. Fails as a whole: no partial list.
Result<TokenList> tokenize(std::string_view config, std::string_view document);

// The same into `tokens`, whose tokens' storage it reuses: a caller
// tokenizing row after row allocates only for longer words. After a
// failure `tokens` holds no list to use.
Result<void> tokenize_into(std::string_view config, std::string_view document, TokenList& tokens);

// Appends the word document[start, end) as the next token; refuses the
// token past the limit.
Result<void> push_token(std::string_view config, std::string_view document, std::size_t start, std::size_t end,
                        TokenList& tokens);

}  // namespace quivel_sql::fts
