/*
 * Recursive walks over a query tree: one prints it with parentheses placed by precedence, the
 * others count its terms, gather its exact terms and look for a negation. Each visits the node's
 * variant, and outside the printer one generic branch serves AND, OR and phrase alike through
 * their left and right children.
 */
#include "sql/fts/query.h"

#include <fmt/format.h>

namespace quivel_sql::fts {

namespace {

using quivel_core::Overloaded;

// A larger number binds tighter; only the order of the four matters.
constexpr int kOr = 1;
constexpr int kAnd = 2;
constexpr int kPhrase = 3;
constexpr int kNot = 4;

std::string binary(const Query& left, const Query& right, std::string_view op, int own, int parent) {
  std::string text = fmt::format("{} {} {}", format_query_precedence(left, own), op,
                                 format_query_precedence(right, own));
  // An OR under an AND has 1 < 2 and prints as (a | b) & c, while an AND under an OR prints bare
  // as a & b | c. Equal precedence adds no parentheses.
  return own < parent ? fmt::format("({})", text) : text;
}

}  // namespace

// A `parent` of 1 or less leaves the outermost operator bare.
std::string format_query_precedence(const Query& query, int parent) {
  return std::visit(
      Overloaded{
          [](const Query::Term& t) { return fmt::format("{}{}", t.text, t.prefix ? ":*" : ""); },
          [](const Query::Not& n) { return "!" + format_query_precedence(*n.child, kNot); },
          [&](const Query::And& b) { return binary(*b.left, *b.right, "&", kAnd, parent); },
          [&](const Query::Or& b) { return binary(*b.left, *b.right, "|", kOr, parent); },
          [&](const Query::Phrase& b) { return binary(*b.left, *b.right, "<->", kPhrase, parent); },
      },
      query.node);
}

// Counts occurrences, negated ones included: a & !a gives 2.
std::size_t query_term_count(const Query& query) {
  return std::visit(Overloaded{
                        [](const Query::Term&) -> std::size_t { return 1; },
                        [](const Query::Not& n) { return query_term_count(*n.child); },
                        [](const auto& b) { return query_term_count(*b.left) + query_term_count(*b.right); },
                    },
                    query.node);
}

// True only when every term is exact and nothing is negated. On false, `terms` may already hold
// part of the query: a & b:* inserts a before it fails. The result does not tell AND from OR.
bool index_terms(const Query& query, std::set<std::string>& terms) {
  return std::visit(Overloaded{
                        [&](const Query::Term& t) {
                          // A prefix stands for an open set of terms, so there is no single one to
                          // insert.
                          if (t.prefix) return false;
                          terms.insert(t.text);
                          return true;
                        },
                        [](const Query::Not&) { return false; },
                        [&](const auto& b) { return index_terms(*b.left, terms) && index_terms(*b.right, terms); },
                    },
                    query.node);
}

bool holds_negation(const Query& query) {
  return std::visit(Overloaded{
                        [](const Query::Term&) { return false; },
                        [](const Query::Not&) { return true; },
                        [](const auto& b) { return holds_negation(*b.left) || holds_negation(*b.right); },
                    },
                    query.node);
}

}  // namespace quivel_sql::fts
