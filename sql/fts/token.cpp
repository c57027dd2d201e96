#include "sql/fts/token.h"

#include <fmt/format.h>

#include "core/internal_fault.h"
#include "core/try.h"
#include "core/unicode.h"
#include "sql/fts/config.h"

namespace quivel_sql::fts {

namespace unicode = quivel_core::unicode;

bool is_word_character(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return unicode::is_alphabetic(c) || unicode::is_number(c);
}

Result<void> push_token(std::string_view config, std::string_view document, std::size_t start, std::size_t end,
                        TokenList& tokens) {
  if (start >= end || end > document.size()) quivel_core::internal_fault("full-text word outside its document");
  if (tokens.size() >= kMaxDocumentTokens) {
    return std::unexpected(fmt::format("document exceeds {} tokens", kMaxDocumentTokens));
  }
  tokens.push_back(Token{normalize(config, document.substr(start, end - start)), tokens.size() + 1, start, end});
  return {};
}

Result<TokenList> tokenize(std::string_view config, std::string_view document) {
  QUIVEL_TRY(validate_config(config));
  if (document.size() > kMaxDocumentBytes) {
    return std::unexpected(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  }
  TokenList tokens;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < document.size();) {
    const unicode::Character ch = unicode::decode_character(document, at);
    const bool word = ch.valid && is_word_character(ch.code_point);
    if (word && !in_word) {
      word_start = at;
    } else if (!word && in_word) {
      QUIVEL_TRY(push_token(config, document, word_start, at, tokens));
    }
    in_word = word;
    at += ch.size;
  }
  if (in_word) QUIVEL_TRY(push_token(config, document, word_start, document.size(), tokens));
  return tokens;
}

}  // namespace quivel_sql::fts
