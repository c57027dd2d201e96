#pragma once

// A query against one document's tokens: which positions satisfy it,
// whether it matches, which tokens count as hits, and the rank. Position 0
// stands for "satisfied without any token" and only negation yields it, so
// a query that is only a negation matches a document lacking the term, but
// nothing in the document is a hit.

#include <cstddef>
#include <string_view>
#include <vector>

#include "sql/fts/query.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

// Ascending and distinct.
using PositionSet = std::vector<std::size_t>;

// Term: the positions of the tokens it matches. Not: {0} when the child
// has none, else none. And: the left side's set when both sides have one
// (the right side is looked at only when the left has). Or: the union.
// Phrase: the right side's positions that directly follow a left one.
PositionSet positions(const TokenList& tokens, const Query& query);

bool matches_query(const TokenList& tokens, const Query& query);

// `term` satisfies a term of the query outside every negation.
bool positive_token_match(const Query& query, std::string_view term);

// The share of tokens that are hits, over all the document's tokens, when
// the query matches; 0 otherwise and for an empty document.
double rank(const TokenList& tokens, const Query& query);

// Whether each token, in order, is a hit (positive_token_match of its
// term), into `marks`, whose storage it reuses: the headline and the rank
// of one document read the same marks.
void hit_marks(const TokenList& tokens, const Query& query, std::vector<char>& marks);
// rank() of a document the query matches, from its tokens' hit marks.
double rank_of_match(const std::vector<char>& marks);

}  // namespace quivel_sql::fts
