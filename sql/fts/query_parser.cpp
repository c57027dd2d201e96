/*
 * Turns the operator text of a full-text query into a Query tree in two passes. lex reads the
 * whole text into tokens first, so a bad character late in the text is refused before a grammar
 * error earlier in it. The parser then descends from parse_or through parse_and and parse_phrase
 * to parse_unary, which calls parse_or again inside parentheses. All four advance the shared pos_,
 * and term text is moved out of tokens_, so a parser can read its tokens only once.
 */
#include "sql/fts/query_parser.h"

#include <fmt/format.h>

#include "core/try.h"
#include "core/unicode.h"
#include "sql/fts/config.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

namespace {

namespace unicode = quivel_core::unicode;
using quivel_core::alternative_index;
using Tok = QueryToken;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

Result<std::vector<QueryToken>> lex(std::string_view config, std::string_view text) {
  std::vector<QueryToken> tokens;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Character ch = unicode::decode_character(text, at);
    // Bytes that do not decode are not skipped as space; they fall through to the refusal below.
    if (ch.valid && unicode::is_white_space(ch.code_point)) {
      at += ch.size;
      continue;
    }
    switch (text[at]) {
      case '!': tokens.push_back({Tok::Not{}}); ++at; continue;
      case '&': tokens.push_back({Tok::And{}}); ++at; continue;
      case '|': tokens.push_back({Tok::Or{}}); ++at; continue;
      case '(': tokens.push_back({Tok::LParen{}}); ++at; continue;
      case ')': tokens.push_back({Tok::RParen{}}); ++at; continue;
      case '<':
        // A "<" that does not begin "<->" leaves the switch and is refused below, as it is no word
        // character.
        if (text.substr(at, 3) == "<->") {
          tokens.push_back({Tok::FollowedBy{}});
          at += 3;
          continue;
        }
        break;
      default: break;
    }
    if (!ch.valid || !is_word_character(ch.code_point)) {
      return refuse(fmt::format("TSQUERY contains unsupported character '{}'", text.substr(at, ch.size)));
    }
    const std::size_t start = at;
    while (at < text.size()) {
      const unicode::Character c = unicode::decode_character(text, at);
      if (!c.valid || !is_word_character(c.code_point)) break;
      at += c.size;
    }
    Tok::Term term{normalize(config, text.substr(start, at - start)), false};
    // The marker must touch its word: "cat:*" is one prefix term, while in "cat :*" the ":" stands
    // alone and is refused. At the end of the text substr gives an empty view, so no bounds check
    // is needed.
    if (text.substr(at, 2) == ":*") {
      term.prefix = true;
      at += 2;
    }
    tokens.push_back({std::move(term)});
  }
  return tokens;
}

Query term_query(Tok::Term& t) { return Query::Term{std::move(t.text), t.prefix}; }

}  // namespace

bool QueryParser::take(std::size_t kind) {
  if (pos_ >= tokens_.size() || tokens_[pos_].kind.index() != kind) return false;
  ++pos_;
  return true;
}

Result<Query> QueryParser::parse_or(int depth) {
  QUIVEL_TRY_ASSIGN(Query left, parse_and(depth + 1));
  // "a | b & c" gives Or{a, And{b, c}}: parse_and has consumed the "&" before this loop looks for
  // another "|".
  while (take(alternative_index<Tok::Or, Tok::Variant>)) {
    QUIVEL_TRY_ASSIGN(Query right, parse_and(depth + 1));
    left = Query::Or{std::move(left), std::move(right)};
  }
  return left;
}

Result<Query> QueryParser::parse_and(int depth) {
  QUIVEL_TRY_ASSIGN(Query left, parse_phrase(depth + 1));
  while (take(alternative_index<Tok::And, Tok::Variant>)) {
    QUIVEL_TRY_ASSIGN(Query right, parse_phrase(depth + 1));
    left = Query::And{std::move(left), std::move(right)};
  }
  return left;
}

Result<Query> QueryParser::parse_phrase(int depth) {
  QUIVEL_TRY_ASSIGN(Query left, parse_unary(depth + 1));
  while (take(alternative_index<Tok::FollowedBy, Tok::Variant>)) {
    QUIVEL_TRY_ASSIGN(Query right, parse_unary(depth + 1));
    left = Query::Phrase{std::move(left), std::move(right)};
  }
  return left;
}

Result<Query> QueryParser::parse_unary(int depth) {
  // Every cycle of the recursion passes through here, so this one check bounds all four methods. A
  // term outside parentheses is read at depth 3 and each enclosing pair adds 4: 15 nested pairs
  // reach 63, and a sixteenth, at 67, is refused.
  if (depth > kMaxQueryDepth) return refuse(fmt::format("TSQUERY exceeds nesting depth {}", kMaxQueryDepth));
  // Must come before the read of tokens_[pos_] below, which has no bounds check.
  if (at_end()) return refuse("TSQUERY expects a term");
  if (take(alternative_index<Tok::Not, Tok::Variant>)) {
    QUIVEL_TRY_ASSIGN(Query child, parse_unary(depth + 1));
    return Query::Not{std::move(child)};
  }
  if (auto* term = std::get_if<Tok::Term>(&tokens_[pos_].kind)) {
    ++pos_;
    return term_query(*term);
  }
  if (take(alternative_index<Tok::LParen, Tok::Variant>)) {
    QUIVEL_TRY_ASSIGN(Query inner, parse_or(depth + 1));
    if (!take(alternative_index<Tok::RParen, Tok::Variant>)) return refuse("TSQUERY is missing ')'");
    return inner;
  }
  return refuse("TSQUERY expects a term");
}

Result<Query> parse_tsquery(std::string_view config, std::string_view text) {
  QUIVEL_TRY(validate_config(config));
  if (text.size() > kMaxQueryBytes) return refuse(fmt::format("TSQUERY exceeds {} bytes", kMaxQueryBytes));
  QUIVEL_TRY_ASSIGN(std::vector<QueryToken> tokens, lex(config, text));
  if (tokens.empty()) return refuse("TSQUERY is empty");
  std::size_t terms = 0;
  for (const QueryToken& t : tokens) terms += std::holds_alternative<Tok::Term>(t.kind) ? 1 : 0;
  if (terms > kMaxQueryTerms) return refuse(fmt::format("TSQUERY exceeds {} terms", kMaxQueryTerms));
  QueryParser parser(std::move(tokens));
  QUIVEL_TRY_ASSIGN(Query query, parser.parse_or(0));
  // parse_or stops at the first token it cannot use: "a b" stops at b, and "a)" at the
  // parenthesis.
  if (!parser.at_end()) return refuse("TSQUERY contains an unexpected token");
  return query;
}

}  // namespace quivel_sql::fts
