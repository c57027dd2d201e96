/*
 * Folds a list of types from left to right into one that can hold them all, or fails; an empty
 * list gives NULL.
 */
#include "sql/scalar/nested_type.h"

namespace quivel_sql::scalar {

namespace {

// 0 Integer, 1 BigInt, 2 Float, 3 Double; -1 for every other type.
int numeric_rank(const ResolvedType& t) { return t.index() <= 3 ? static_cast<int>(t.index()) : -1; }

std::optional<ResolvedType> widen(const ResolvedType& a, const ResolvedType& b) {
  int x = numeric_rank(a), y = numeric_rank(b);
  if (x < 0 || y < 0) return std::nullopt;
  if (x > y) std::swap(x, y);
  // BigInt with Float gives Double, while Integer with Float stays Float. Two Integers would come
  // out as BigInt, so the caller must test equality first.
  if (y == 3 || (x == 1 && y == 2)) return ResolvedType::Double{};
  return y == 2 ? ResolvedType(ResolvedType::Float{}) : ResolvedType(ResolvedType::BigInt{});
}

}  // namespace

PlannerResult<ResolvedType> common_nested_type(std::span<const ResolvedType> types) {
  ResolvedType acc = ResolvedType::Null{};
  for (const auto& next : types) {
    if (acc.is<ResolvedType::Null>()) {
      acc = next;
    } else if (next.is<ResolvedType::Null>() || next == acc) {
      continue;
    } else if (auto wide = widen(acc, next)) {
      acc = std::move(*wide);
    } else {
      return std::unexpected(PlannerError::invalid_expression("nested values require a common element type"));
    }
  }
  return acc;
}

}  // namespace quivel_sql::scalar
