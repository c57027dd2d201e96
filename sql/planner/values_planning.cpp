// VALUES lists wherever a query may stand. Every row is as wide as the
// first, every value is typed before any column type is fixed, and each
// column gets one type across the rows: values of another type are cast
// to it, NULLs stay as they are. The columns are named column1, column2
// and so on, and the list is addressed through one "__literal__" scope.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/planner/containment.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
using RT = ResolvedType;

bool is_integer(const RT& t) { return t.is_any_of<RT::Integer, RT::BigInt>(); }
bool is_float(const RT& t) { return t.is_any_of<RT::Float, RT::Double>(); }

// Wide enough for both: the larger integer part and the larger scale,
// capped at 38 digits as decimal arithmetic caps its results.
RT widened_decimal(const RT::Decimal& a, const RT::Decimal& b) {
  const std::int64_t scale = std::max(a.scale, b.scale);
  const std::int64_t integral = std::max<std::int64_t>(a.precision - a.scale, b.precision - b.scale);
  return RT::capped_decimal(integral + scale, scale);
}

// Typed rows, or the first failure in row order.
PlannerResult<std::vector<lp::Row>> typed_rows(const Planner& planner, const ast::Values& values,
                                               std::span<const ScopedTable> outer_scopes, const CteMap& ctes) {
  const std::size_t width = values.rows.front().size();
  const SourcePosition at{values.span.start.line, values.span.start.column};
  if (width == 0) return std::unexpected(PlannerError::ValuesRowWidthMismatch{1, 1, 0, at});

  std::vector<lp::Row> rows;
  rows.reserve(values.rows.size());
  for (std::size_t r = 0; r < values.rows.size(); ++r) {
    const std::vector<ast::Expr>& row = values.rows[r];
    if (row.size() != width) return std::unexpected(PlannerError::ValuesRowWidthMismatch{r + 1, width, row.size(), at});
    lp::Row typed;
    typed.reserve(width);
    for (const ast::Expr& e : row) {
      if (planner::expr_contains_subquery(e)) {
        return std::unexpected(PlannerError::invalid_expression("VALUES expressions cannot contain subqueries"));
      }
      QUIVEL_TRY_ASSIGN(TypedExpr value, planner.infer_expr_with_scope(e, outer_scopes, ctes));
      if (planner::typed_expr_contains_aggregate(value) || planner::typed_expr_contains_window(value)) {
        return std::unexpected(PlannerError::invalid_expression("VALUES expressions must be scalar"));
      }
      typed.push_back(std::move(value));
    }
    rows.push_back(std::move(typed));
  }
  return rows;
}

}  // namespace

PlannerResult<ResolvedType> planner::common_values_type(const ResolvedType& so_far, const ResolvedType& next,
                                                        std::uint64_t line, std::uint64_t column) {
  if (so_far.is<RT::Null>()) return next;
  if (next.is<RT::Null>() || next == so_far) return so_far;
  if (is_integer(so_far) && is_integer(next)) return RT::BigInt{};
  if ((is_integer(so_far) || is_float(so_far)) && (is_integer(next) || is_float(next))) return RT::Double{};
  const auto* a = so_far.get_if<RT::Decimal>();
  const auto* b = next.get_if<RT::Decimal>();
  if (a != nullptr && b != nullptr) return widened_decimal(*a, *b);
  return std::unexpected(PlannerError::type_mismatch(so_far.type_name(), next.type_name(), line, column));
}

Planner::Relation Planner::plan_values_relation(const ast::Values& values, std::span<const ScopedTable> outer_scopes,
                                                const CteMap& incoming_ctes) const {
  std::optional<CteMap> with_ctes;
  if (values.with) {
    QUIVEL_TRY_ASSIGN(with_ctes, plan_with_clause(values.with, incoming_ctes));
  }
  const CteMap& ctes = with_ctes ? *with_ctes : incoming_ctes;

  std::vector<lp::Row> rows;
  std::vector<catalog::ColumnMetadata> columns;
  if (!values.rows.empty()) {
    QUIVEL_TRY_ASSIGN(rows, typed_rows(*this, values, outer_scopes, ctes));
    const std::size_t width = rows.front().size();
    std::vector<ResolvedType> types(width, RT::Null{});
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t j = 0; j < width; ++j) {
        const ast::Location at = values.rows[r][j].span.start;
        QUIVEL_TRY_ASSIGN(types[j],
                          planner::common_values_type(types[j], rows[r][j].resolved_type, at.line, at.column));
      }
    }
    for (lp::Row& row : rows) {
      for (std::size_t j = 0; j < width; ++j) {
        TypedExpr& value = row[j];
        if (value.resolved_type.is<RT::Null>() || value.resolved_type == types[j]) continue;
        const ast::Span span = value.span;
        value = TypedExpr::cast(std::move(value), types[j], span);
      }
    }
    columns.reserve(width);
    for (std::size_t j = 0; j < width; ++j) {
      columns.push_back(catalog::ColumnMetadata::create(fmt::format("column{}", j + 1), std::move(types[j])));
    }
  }

  // The tail gives the relation its one "__literal__" scope.
  PlannedRelation relation{lp::Values{std::move(rows), columns}, std::move(columns), {}};
  return apply_set_operations_and_tail(std::move(relation), values.set_operations, values.order_by, values.limit,
                                       values.offset, values.limit_with_ties, outer_scopes, ctes);
}

}  // namespace quivel_sql
