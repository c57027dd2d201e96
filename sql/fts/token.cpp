/*
 * Splits text into words and records the normal form, ordinal and byte range of each. tokenize and
 * tokenize_into share one scan, which finds where a word starts and ends and hands the range to
 * place_token; push_token places a single word whose range the caller already knows. The scan
 * overwrites tokens already in the list and cuts off the surplus at the end, so a scan that stops
 * early can leave old and new words mixed.
 */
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
  // With 65,535 tokens placed one more still fits; with 65,536 it is refused.
  if (count >= kMaxDocumentTokens) return std::unexpected(fmt::format("document exceeds {} tokens", kMaxDocumentTokens));
  return {};
}

// Makes tokens[count] the word document[start, end), reusing what that
// token held; `ascii` when the word is known to be ASCII.
void place_token(const Normalizer& normalizer, std::string_view document, std::size_t start, std::size_t end,
                 bool ascii, TokenList& tokens, std::size_t count) {
  if (start >= end || end > document.size()) quivel_core::internal_fault("full-text word outside its document");
  // count is at most tokens.size(), so the slot either exists or is the next one. The reference is
  // taken after the growth, which may move the tokens.
  if (count == tokens.size()) tokens.emplace_back();
  Token& token = tokens[count];
  const std::string_view word = document.substr(start, end - start);
  if (ascii) {
    normalizer.ascii_into(word, token.term);
  } else {
    normalizer.into(word, token.term);
  }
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
  // Passing false takes the general normalizer path, since the word's bytes were not examined
  // here.
  place_token(Normalizer(config), document, start, end, false, tokens, tokens.size());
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
  const std::size_t n = document.size();
  // Whether the character at `at` is a word character, and its size.
  const auto classify = [&](std::size_t at, std::size_t& size) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for ASCII without this
    // cast.
    const auto byte = static_cast<unsigned char>(document[at]);
    if (byte < 0x80) {  // ASCII needs no decoding
      size = 1;
      return kAsciiWord[byte];
    }
    const unicode::Character ch = unicode::decode_character(document, at);
    size = ch.size;
    return ch.valid && is_word_character(ch.code_point);
  };
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < n) {
    std::size_t size = 0;
    if (!classify(at, size)) {
      at += size;
      continue;
    }
    const std::size_t start = at;
    // A valid one-byte character in UTF-8 is ASCII; a wider one later in the word clears the flag.
    bool ascii = size == 1;
    at += size;
    while (at < n) {
      const auto byte = static_cast<unsigned char>(document[at]);
      if (byte < 0x80) {
        if (!kAsciiWord[byte]) break;
        ++at;
        continue;
      }
      if (!classify(at, size)) break;
      ascii = false;
      at += size;
    }
    // Tested only once a further word is found, so a document of exactly 65,536 words passes even
    // with separators after the last.
    if (count >= kMaxDocumentTokens) [[unlikely]] return check_limit(count);
    place_token(normalizer, document, start, at, ascii, tokens, count);
    ++count;
  }
  // Three words read into a list that held five leave two old tokens, which are dropped here.
  tokens.resize(count);
  return {};
}

}  // namespace quivel_sql::fts
