#pragma once

// GROUPING(...) and GROUPING_ID(...) become BigInt arithmetic over the
// grouping id the aggregate operator writes into each row: argument i of
// n contributes bit K-1-p_i of the id, shifted to bit n-i of the result.
// Without grouping sets every key is grouped in the one set, so the value
// is the constant 0.


#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hash_table.h"
#include "sql/ast/ast.h"
#include "sql/types/internal_names.h"
#include "sql/types/planner_error.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// One per grouped block, read-only once built.
struct GroupingRewrite {
  // Key text to position; of two keys with one text the later wins.
  quivel_core::FlatHashMap<std::string, std::size_t> key_positions;
  std::size_t key_count = 0;
  // After the keys and the aggregate columns of the Aggregate node.
  std::size_t grouping_id_column = 0;
  bool has_grouping_sets = false;

  static GroupingRewrite create(std::span<const TypedExpr> keys, std::size_t aggregate_count,
                                const std::optional<std::vector<std::uint64_t>>& grouping_sets);
};

// A copy of `expr` with every grouping call outside subqueries lowered.
// Aggregate calls are copied whole; a grouping call inside one is refused.
PlannerResult<TypedExpr> rewrite_grouping_calls(const TypedExpr& expr, const GroupingRewrite& rewrite);

PlannerResult<TypedExpr> lower_grouping_call(std::span<const TypedExpr> args, const GroupingRewrite& rewrite,
                                             ast::Span span);

TypedExpr bigint_binary_op(TypedExpr left, ast::BinaryOp op, TypedExpr right, ast::Span span);

}  // namespace quivel_sql::planner
