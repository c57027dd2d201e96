/*
 * Evaluates a query tree against a document's tokens in two separate walks. One builds position
 * sets from the leaves up, and a non-empty set at the root means a match. The other asks of a
 * single token whether some term outside a negation accepts it, whatever the rest of the query
 * says. The rank needs both: the first walk decides whether it is zero, the second supplies the
 * hits it counts.
 */
#include "sql/fts/match.h"

#include <algorithm>
#include <iterator>

#include "core/variant_util.h"

namespace quivel_sql::fts {

namespace {

using quivel_core::Overloaded;

// Exact, or for a prefix term any term that begins with its text.
bool term_matches(const Query::Term& q, std::string_view term) {
  return q.prefix ? term.starts_with(q.text) : term == q.text;
}

PositionSet term_positions(const TokenList& tokens, const Query::Term& q) {
  PositionSet out;
  for (const Token& t : tokens) {
    if (term_matches(q, t.term)) out.push_back(t.position);
  }
  // Token lists are in position order already; a list read back from a
  // tsvector text may repeat a position.
  std::sort(out.begin(), out.end());
  // Removing duplicates this way works only after the sort, and the union and the binary search
  // further down rely on both.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

PositionSet positions(const TokenList& tokens, const Query& query) {
  return std::visit(
      Overloaded{
          [&](const Query::Term& t) { return term_positions(tokens, t); },
          [&](const Query::Not& n) { return positions(tokens, *n.child).empty() ? PositionSet{0} : PositionSet{}; },
          [&](const Query::And& b) {
            // The right side only decides whether there is a match; its positions are dropped, so
            // a phrase around this node sees the left side's alone.
            PositionSet left = positions(tokens, *b.left);
            if (left.empty() || positions(tokens, *b.right).empty()) return PositionSet{};
            return left;
          },
          [&](const Query::Or& b) {
            const PositionSet left = positions(tokens, *b.left);
            const PositionSet right = positions(tokens, *b.right);
            PositionSet out;
            // Merges two sorted sets and keeps a shared position once: {1, 3} and {3, 5} give {1,
            // 3, 5}.
            std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
            return out;
          },
          [&](const Query::Phrase& b) {
            const PositionSet left = positions(tokens, *b.left);
            const PositionSet right = positions(tokens, *b.right);
            PositionSet out;
            for (const std::size_t p : right) {
              // The p >= 1 test keeps a negation's 0 from wrapping in p - 1. Left {1, 4} and right
              // {2, 6} give {2}, as 5 is not in the left set.
              if (p >= 1 && std::binary_search(left.begin(), left.end(), p - 1)) out.push_back(p);
            }
            return out;
          },
      },
      query.node);
}

bool matches_query(const TokenList& tokens, const Query& query) { return !positions(tokens, query).empty(); }

bool positive_token_match(const Query& query, std::string_view term) {
  return std::visit(Overloaded{
                        [&](const Query::Term& t) { return term_matches(t, term); },
                        [](const Query::Not&) { return false; },
                        [&](const auto& b) {
                          // AND and phrase are treated like OR here, so for a & b a document
                          // holding only a still has its a marked.
                          return positive_token_match(*b.left, term) || positive_token_match(*b.right, term);
                        },
                    },
                    query.node);
}

double rank(const TokenList& tokens, const Query& query) {
  if (tokens.empty() || positions(tokens, query).empty()) return 0.0;
  std::vector<char> marks;
  hit_marks(tokens, query, marks);
  return rank_of_match(marks);
}

void hit_marks(const TokenList& tokens, const Query& query, std::vector<char>& marks) {
  // Old contents need no clearing, since the loop overwrites every element.
  marks.resize(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) marks[i] = positive_token_match(query, tokens[i].term) ? 1 : 0;
}

double rank_of_match(const std::vector<char>& marks) {
  // Avoids dividing zero by zero.
  if (marks.empty()) return 0.0;
  const auto hits = std::count(marks.begin(), marks.end(), char{1});
  return static_cast<double>(hits) / static_cast<double>(marks.size());
}

}  // namespace quivel_sql::fts
