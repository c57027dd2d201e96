#pragma once

// The operator syntax of full-text queries: terms joined by "&", "|" and
// "<->", negated by "!", grouped by parentheses, a term optionally followed
// by ":*" for a prefix match. Terms are normalised under the configuration
// as they are read, so they meet document terms in the same form; reading a
// canonical text again normalises it again.
//
// Limits keep every tree small and every walk over it shallow: 4,096
// bytes of text, 1,024 terms, and a grammar depth of 64.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/fts/query.h"
#include "sql/fts/result.h"

namespace quivel_sql::fts {

inline constexpr std::size_t kMaxQueryBytes = 4'096;
inline constexpr std::size_t kMaxQueryTerms = 1'024;
inline constexpr int kMaxQueryDepth = 64;

struct QueryToken {
  struct Term {
    std::string text;  // normalised
    bool prefix = false;
  };
  struct And {};
  struct Or {};
  struct Not {};
  struct FollowedBy {};
  struct LParen {};
  struct RParen {};
  using Variant = std::variant<Term, And, Or, Not, FollowedBy, LParen, RParen>;

  Variant kind;
};

// Recursive descent over the lexed tokens, lowest precedence first; every
// binary level folds to the left. `depth` grows by one per level and per
// "!", so the bound on it bounds the recursion.
class QueryParser {
 public:
  explicit QueryParser(std::vector<QueryToken> tokens) : tokens_(std::move(tokens)) {}

  Result<Query> parse_or(int depth);
  Result<Query> parse_and(int depth);
  Result<Query> parse_phrase(int depth);
  Result<Query> parse_unary(int depth);

  // The index of the next unread token.
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == tokens_.size(); }

 private:
  // Consumes the next token when it is of the alternative `kind` (its
  // index in QueryToken::Variant).
  bool take(std::size_t kind);

  std::vector<QueryToken> tokens_;
  std::size_t pos_ = 0;
};

// Checks in order: the configuration, the byte limit, lexing, emptiness,
// the term limit, the grammar, and that nothing is left over.
Result<Query> parse_tsquery(std::string_view config, std::string_view text);

}  // namespace quivel_sql::fts
