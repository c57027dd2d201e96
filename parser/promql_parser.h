#pragma once

// The PromQL grammar: one expression by recursive descent, precedence
// climbing for the binary operators, one token of lookahead and no
// backtracking. Nesting is bounded by the 64 expressions that may be in
// progress at once; a chain of left-associative operators is built by a
// loop and costs no depth.

#include <cstdint>
#include <string_view>

#include "parser/parse_error.h"
#include "parser/promql_ast.h"
#include "parser/promql_lexer.h"

namespace quivel_parser {

inline constexpr std::int64_t kMaxPromNesting = 64;

// The tree of the one expression the text holds.
Parsed<PromExprPtr> parse_promql(std::string_view text);

class PromParser {
 public:
  explicit PromParser(std::string_view text) : lexer_(text) {}

  Parsed<PromExprPtr> parse_query();

 private:
  struct MatcherList {
    std::vector<PromMatcher> matchers;
    PromSpan span;  // "{" to "}"
  };
  struct Grouping {
    PromGroupingMode mode = PromGroupingMode::None;
    std::vector<std::string> labels;
    PromSpan span;  // keyword to ")"
  };

  bool check(PromTokenKind kind) const { return current_.kind == kind; }
  Parsed<PromToken> advance();
  Parsed<PromToken> expect(PromTokenKind kind, std::string_view message);
  bool is_label_token() const;
  Parsed<PromToken> expect_label(std::string_view noun);
  std::unexpected<ParseError> fail(std::string_view message) const;

  Parsed<PromExprPtr> parse_expression(int min_precedence);
  Parsed<PromExprPtr> parse_unary();
  Parsed<PromExprPtr> parse_postfix();
  Parsed<PromExprPtr> parse_primary();
  Parsed<PromExprPtr> parse_vector_selector(const PromToken* name);
  Parsed<MatcherList> parse_matchers();
  Parsed<PromExprPtr> parse_aggregate(const PromToken& name);
  Parsed<Grouping> parse_grouping();
  Parsed<PromExprPtr> parse_function(const PromToken& name);
  Parsed<PromDuration> parse_duration(bool sign_allowed);

  PromLexer lexer_;
  PromToken current_;
  std::int64_t depth_ = 0;
};

}  // namespace quivel_parser
