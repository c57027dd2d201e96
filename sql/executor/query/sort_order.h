#pragma once

// The one order of the query pipeline's ORDER BY-like comparisons: sorting
// and its spilled runs, LIMIT ... WITH TIES, DISTINCT ON, window partitions
// and peers, and the ordered aggregates all compare key values here.
//
// It is a total order in which two values are one key only when they are
// the same value. NULL goes after every value unless the key says NULLS
// FIRST, and DESC does not move it. Numbers compare by their exact value
// whatever their kinds (Integer, BigInt, Float, Double, Decimal); a NaN
// equals a NaN and is above every number. Text and blobs compare bytewise,
// JSON documents by their canonical text, vectors, arrays, maps and structs
// element by element (map entries by key, then value; struct fields by
// name, then value; nested NULLs last) and then the shorter first. Values
// of kinds with no order between them follow the kind order, numbers all
// standing where Integer stands.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {

// One key value against another under the key's two flags.
std::weak_ordering compare_single(const SqlValue& a, const SqlValue& b, bool ascending, bool nulls_first);

// Value i of each list under key i, the first unequal pair deciding. Both
// lists hold at least one value per key.
std::weak_ordering compare_key_values(std::span<const SqlValue> a, std::span<const SqlValue> b,
                                      std::span<const SortExpr> keys);

// An 8-byte image of a non-NULL key value for sorting many values of one
// kind fast: among values of that kind, a smaller image means an earlier
// value in ascending order. Where `exact`, equal images mean equal keys;
// otherwise (text and blobs, by their first 8 bytes) equal images still
// need compare_single. None for kinds without an image.
struct KeyPrefix {
  std::uint64_t bits;
  bool exact;
};
std::optional<KeyPrefix> key_prefix(const SqlValue& value);

}  // namespace quivel_sql::query
