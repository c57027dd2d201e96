#pragma once

// The full-text query tree, and the walks over it that need no document:
// its canonical text, its term count, and the terms an index lookup would
// use. A query travels between SQL functions as its canonical text and is
// parsed again by every consumer, so the text form is the contract.

#include <cstddef>
#include <set>
#include <string>
#include <variant>

#include "core/box.h"
#include "core/variant_util.h"

namespace quivel_sql::fts {

struct Query;
using QueryBox = quivel_core::Box<Query>;

struct Query {
  // A normalised term; with `prefix` it matches every term beginning with
  // `text`, the term itself included.
  struct Term {
    std::string text;
    bool prefix = false;
    friend bool operator==(const Term&, const Term&) = default;
  };
  struct Not {
    QueryBox child;
    friend bool operator==(const Not&, const Not&) = default;
  };
  struct And {
    QueryBox left;
    QueryBox right;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    QueryBox left;
    QueryBox right;
    friend bool operator==(const Or&, const Or&) = default;
  };
  // `right` immediately follows `left`.
  struct Phrase {
    QueryBox left;
    QueryBox right;
    friend bool operator==(const Phrase&, const Phrase&) = default;
  };
  using Variant = std::variant<Term, Not, And, Or, Phrase>;

  Variant node;

  template <quivel_core::AlternativeOf<Variant> V>
  Query(V&& v) : node(std::forward<V>(v)) {}  // NOLINT: implicit from a case value

  friend bool operator==(const Query&, const Query&) = default;
};

// Precedences of the canonical text: Or 1, And 2, Phrase 3, Not 4. Binary
// operators are written "{} & {}", "{} | {}", "{} <-> {}" and wrapped in
// parentheses only when weaker than `parent`; "!" stands directly before
// its operand and is never wrapped. Callers start at parent 0.
std::string format_query_precedence(const Query& query, int parent);

// The number of Term leaves.
std::size_t query_term_count(const Query& query);

// Adds the query's terms to `terms` and tells whether the query is made of
// exact terms only (no negation, no prefix), so that an index lookup of
// those terms finds every match. After false, `terms` is not to be used.
bool index_terms(const Query& query, std::set<std::string>& terms);
// Whether the query holds a negation: without one, the rows holding an
// index entry of each term it needs (for a prefix, of a term that begins
// with it) take in every match.
bool holds_negation(const Query& query);

}  // namespace quivel_sql::fts
