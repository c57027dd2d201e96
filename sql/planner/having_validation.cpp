// HAVING before it is rewritten onto the aggregate row: it may name only
// what the Aggregate node computes, so it gets messages of its own. Group
// columns are recognised by input position alone, whatever qualifier the
// reference was written with.

#include "core/hash_table.h"
#include "core/try.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/aggregate_signature.h"
#include "sql/planner/containment.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/operand_walk.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {

namespace te = typed_expr;
using planner::OperandResult;

struct HavingCheck {
  quivel_core::FlatHashSet<std::uint64_t> group_columns;
  planner::AggregateMap collected;

  bool is_group_column(const TypedExpr& expr) const {
    const auto* ref = std::get_if<te::ColumnRef>(&expr.kind);
    return ref != nullptr && group_columns.contains(ref->column_index);
  }

  OperandResult call(const TypedExpr& expr, const te::FunctionCall& c) {
    // Window calls run above the Aggregate node and HAVING below them.
    if (c.over) return invalid("HAVING cannot contain window functions");
    if (planner::is_grouping_function(c.name)) {
      for (const auto& arg : c.args) {
        if (!is_group_column(arg)) return invalid("arguments to GROUPING must be grouping expressions of the query");
      }
      return {};
    }
    if (is_aggregate_name(c.name)) {
      QUIVEL_TRY_ASSIGN(const planner::AggregateParts parts, planner::aggregate_call_parts(expr));
      if (!collected.contains(planner::signature_of(parts.view()))) return invalid("aggregate in HAVING must appear in plan");
      return {};
    }
    for (const auto& arg : c.args) QUIVEL_TRY(walk(arg));
    return {};
  }

  OperandResult walk(const TypedExpr& expr) {
    if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind)) {
      if (group_columns.contains(ref->column_index)) return {};
      return invalid("column in HAVING must be in GROUP BY or be aggregated");
    }
    if (const auto* c = std::get_if<te::FunctionCall>(&expr.kind)) return call(expr, *c);
    return planner::for_each_operand(expr, [this](const TypedExpr& operand) { return walk(operand); });
  }
};

}  // namespace

TypeChecker::CheckResult TypeChecker::validate_having_expr(const TypedExpr& having,
                                                           std::span<const TypedExpr> group_keys,
                                                           std::span<const AggregateExpr> aggregates) {
  HavingCheck check;
  for (const auto& key : group_keys) {
    if (const auto* ref = std::get_if<te::ColumnRef>(&key.kind)) check.group_columns.insert(ref->column_index);
  }
  check.collected = planner::build_aggregate_map(aggregates);
  return check.walk(having);
}

}  // namespace quivel_sql
