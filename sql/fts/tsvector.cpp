/*
 * Writes a token list as tsvector text and reads such text back. to_tsvector groups positions by
 * term, which gives up the word order; parse_tsvector splits the entries, undoes the quoting,
 * makes one token per position and restores the order by sorting. Tokens cat, dog, cat at
 * positions 1 to 3 become "'cat':1,3 'dog':2" and return as cat 1, dog 2, cat 3. escape_term and
 * unescape_term must stay inverses for terms to survive the trip.
 */
#include "sql/fts/tsvector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/unicode.h"
#include "sql/types/integer_text.h"

namespace quivel_sql::fts {

namespace {

namespace unicode = quivel_core::unicode;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

std::string escape_term(std::string_view term) {
  std::string out;
  out.reserve(term.size());
  for (const char c : term) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string unescape_term(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    // Keeps the first apostrophe of a pair and skips the second, so "don''t" yields "don't"; a
    // lone one is kept.
    if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  return out;
}


// The entries of `text`: what lies between runs of white space.
std::vector<std::string_view> entries(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_entry = false;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Character ch = unicode::decode_character(text, at);
    // Bytes that do not decode count as entry text, not as space.
    const bool space = ch.valid && unicode::is_white_space(ch.code_point);
    if (!space && !in_entry) start = at;
    if (space && in_entry) out.push_back(text.substr(start, at - start));
    in_entry = !space;
    at += ch.size;
  }
  if (in_entry) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::string to_tsvector(const TokenList& tokens) {
  // The keys are views into the tokens' own strings, which outlive the map; its ordering puts the
  // entries in byte order.
  std::map<std::string_view, std::vector<std::size_t>> by_term;
  for (const Token& t : tokens) by_term[t.term].push_back(t.position);
  std::string out;
  for (const auto& [term, positions] : by_term) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("'{}':{}", escape_term(term), fmt::join(positions, ","));
  }
  return out;
}

Result<TokenList> parse_tsvector(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) return refuse(fmt::format("TSVECTOR exceeds {} bytes", kMaxDocumentBytes));
  TokenList tokens;
  for (const std::string_view entry : entries(text)) {
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return refuse("invalid TSVECTOR entry");
    const std::string_view quoted = entry.substr(0, colon);
    // The length test rejects a lone apostrophe, which would otherwise count as both the opening
    // and the closing quote.
    if (quoted.size() < 2 || !quoted.starts_with('\'') || !quoted.ends_with('\'')) {
      return refuse("invalid TSVECTOR term");
    }
    const std::string term = unescape_term(quoted.substr(1, quoted.size() - 2));
    std::string_view rest = entry.substr(colon + 1);
    // Every comma separates a field, so an empty list or a stray comma
    // leaves an empty field, which is no position.
    while (true) {
      const std::size_t comma = rest.find(',');
      // Counts positions over all entries together, not per entry.
      if (tokens.size() >= kMaxDocumentTokens) {
        return refuse(fmt::format("TSVECTOR exceeds {} positions", kMaxDocumentTokens));
      }
      const auto position = parse_unsigned_decimal(rest.substr(0, comma));
      if (!position) return refuse("invalid TSVECTOR position");
      tokens.push_back(Token{term, static_cast<std::size_t>(*position), 0, 0});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Stable, so terms that share a position keep their order in the text.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const Token& a, const Token& b) { return a.position < b.position; });
  return tokens;
}

}  // namespace quivel_sql::fts
