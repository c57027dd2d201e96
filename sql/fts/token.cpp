#include "sql/fts/token.h"

#include <fmt/format.h>

#include <array>

#include "core/internal_fault.h"
#include "core/try.h"
#include "core/unicode.h"
#include "sql/fts/config.h"

namespace quivel_sql::fts {

namespace unicode = quivel_core::unicode;

namespace {

// The ASCII word characters, looked up by byte.
constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return table;
}();

// Refuses a token past the limit, `count` being those before it.
Result<void> check_limit(std::size_t count) {
  if (count >= kMaxDocumentTokens) return std::unexpected(fmt::format("document exceeds {} tokens", kMaxDocumentTokens));
  return {};
}

// Makes tokens[count] the word document[start, end), reusing what that
// token held.
void place_token(const Normalizer& normalizer, std::string_view document, std::size_t start, std::size_t end,
                 TokenList& tokens, std::size_t count) {
  if (start >= end || end > document.size()) quivel_core::internal_fault("full-text word outside its document");
  if (count == tokens.size()) tokens.emplace_back();
  Token& token = tokens[count];
  normalizer.into(document.substr(start, end - start), token.term);
  token.position = count + 1;
  token.start = start;
  token.end = end;
}

}  // namespace

bool is_word_character(char32_t c) {
  if (c < 0x80) return kAsciiWord[c];
  return unicode::is_alphabetic(c) || unicode::is_number(c);
}

Result<void> push_token(std::string_view config, std::string_view document, std::size_t start, std::size_t end,
                        TokenList& tokens) {
  if (start >= end || end > document.size()) quivel_core::internal_fault("full-text word outside its document");
  QUIVEL_TRY(check_limit(tokens.size()));
  place_token(Normalizer(config), document, start, end, tokens, tokens.size());
  return {};
}

Result<TokenList> tokenize(std::string_view config, std::string_view document) {
  TokenList tokens;
  QUIVEL_TRY(tokenize_into(config, document, tokens));
  return tokens;
}

Result<void> tokenize_into(std::string_view config, std::string_view document, TokenList& tokens) {
  QUIVEL_TRY(validate_config(config));
  if (document.size() > kMaxDocumentBytes) {
    return std::unexpected(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  }
  const Normalizer normalizer(config);
  std::size_t count = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  const auto end_word = [&](std::size_t at) -> Result<void> {
    QUIVEL_TRY(check_limit(count));
    place_token(normalizer, document, word_start, at, tokens, count);
    ++count;
    return {};
  };
  for (std::size_t at = 0; at < document.size();) {
    const auto byte = static_cast<unsigned char>(document[at]);
    bool word = false;
    std::size_t size = 1;
    // ASCII needs no decoding.
    if (byte < 0x80) {
      word = kAsciiWord[byte];
    } else {
      const unicode::Character ch = unicode::decode_character(document, at);
      word = ch.valid && is_word_character(ch.code_point);
      size = ch.size;
    }
    if (word && !in_word) {
      word_start = at;
    } else if (!word && in_word) {
      QUIVEL_TRY(end_word(at));
    }
    in_word = word;
    at += size;
  }
  if (in_word) QUIVEL_TRY(end_word(document.size()));
  tokens.resize(count);
  return {};
}

}  // namespace quivel_sql::fts
