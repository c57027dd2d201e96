// Table functions in FROM. The planner fixes what each call returns (its
// output columns and their types) from the types of its arguments; the
// rows come from the pipeline. A call reads the relations to its left, so
// its arguments are typed in the lateral scopes the FROM planner hands in.
// The checks run in a fixed order, the argument count before any argument
// is typed, so that a call with the wrong count reports the count and not
// a bad column inside one of its arguments.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
using Kind = TableFunctionKind::Kind;
using Columns = std::vector<catalog::ColumnMetadata>;

struct FunctionShape {
  std::string_view sql_name;      // as messages spell it
  std::string_view default_name;  // the relation's name without an alias
  std::size_t min_args;
  std::size_t max_args;
  std::string_view takes;  // the argument counts, as the count message says them
};

// By kind, in the kinds' order; both UNNEST kinds share their name.
constexpr std::array<FunctionShape, 6> kShapes = {{
    {"UNNEST", "unnest", 1, 1, "exactly 1 argument"},
    {"UNNEST", "unnest", 1, 1, "exactly 1 argument"},
    {"GENERATE_SERIES", "generate_series", 2, 3, "2 or 3 arguments"},
    {"JSON_EACH", "json_each", 1, 2, "1 or 2 arguments"},
    {"JSON_TREE", "json_tree", 1, 2, "1 or 2 arguments"},
    {"FTS_SEARCH", "fts_search", 3, 4, "3 or 4 arguments"},
}};

constexpr std::string_view kSeriesTypes = "INTEGER/BIGINT or (TIMESTAMP, TIMESTAMP, INTERVAL)";

std::unexpected<PlannerError> mismatch(std::string_view expected, const TypedExpr& typed, const ast::Expr& arg) {
  return std::unexpected(PlannerError::type_mismatch(expected, typed.resolved_type.to_string(), arg.span.start.line,
                                                     arg.span.start.column));
}

catalog::ColumnMetadata column(std::string_view name, ResolvedType type) {
  return catalog::ColumnMetadata::create(name, std::move(type));
}

Columns json_rows_columns() {
  return {column("key", ResolvedType::Text{}),     column("value", ResolvedType::Text{}),
          column("type", ResolvedType::Text{}),    column("atom", ResolvedType::Text{}),
          column("id", ResolvedType::BigInt{}),    column("parent", ResolvedType::BigInt{}),
          column("fullkey", ResolvedType::Text{}), column("path", ResolvedType::Text{})};
}

// The element type of what UNNEST spreads into rows; vectors hold 32-bit
// floats, and a NULL argument spreads into nothing of type NULL.
PlannerResult<ResolvedType> unnest_element(const TypedExpr& typed, const ast::Expr& arg) {
  const ResolvedType& type = typed.resolved_type;
  if (const auto* array = type.get_if<ResolvedType::Array>()) return *array->element;
  if (type.is<ResolvedType::Vector>()) return ResolvedType::Float{};
  if (type.is<ResolvedType::Null>()) return ResolvedType::Null{};
  return mismatch("ARRAY or VECTOR", typed, arg);
}

bool is_null(const TypedExpr& e) { return e.resolved_type.is<ResolvedType::Null>(); }

// Timestamps stepped by an interval, when all three arguments allow it and
// one of them is not NULL; integers otherwise, widened to BIGINT by any
// BIGINT argument.
PlannerResult<ResolvedType> series_type(std::span<const TypedExpr> typed, std::span<const ast::Expr> args) {
  const auto timestamp_or_null = [](const TypedExpr& e) {
    return e.resolved_type.is_any_of<ResolvedType::Timestamp, ResolvedType::Null>();
  };
  if (typed.size() == 3 && timestamp_or_null(typed[0]) && timestamp_or_null(typed[1]) &&
      typed[2].resolved_type.is_any_of<ResolvedType::Interval, ResolvedType::Null>() &&
      !(is_null(typed[0]) && is_null(typed[1]) && is_null(typed[2]))) {
    return ResolvedType::Timestamp{};
  }
  ResolvedType series = ResolvedType::Integer{};
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const ResolvedType& type = typed[i].resolved_type;
    if (type.is<ResolvedType::BigInt>()) {
      series = ResolvedType::BigInt{};
    } else if (!type.is_any_of<ResolvedType::Integer, ResolvedType::Null>()) {
      return mismatch(kSeriesTypes, typed[i], args[i]);
    }
  }
  return series;
}

}  // namespace

Planner::Relation Planner::plan_table_function(const ast::from_item::Function& item, std::size_t column_offset,
                                               std::span<const ScopedTable> scopes, const CteMap& ctes) const {
  const ast::Location at = item.span.start;
  const std::optional<TableFunctionKind> named = TableFunctionKind::from_name(item.name);
  if (!named) return std::unexpected(PlannerError::TableFunctionNotFound{item.name, SourcePosition{at.line, at.column}});
  Kind kind = named->kind();
  if (item.with_ordinality) {
    if (kind != Kind::Unnest) {
      return std::unexpected(PlannerError::invalid_expression("WITH ORDINALITY is supported only for UNNEST"));
    }
    kind = Kind::UnnestWithOrdinality;
  }
  const FunctionShape& shape = kShapes[kind];
  const std::size_t count = item.args.size();
  if (count < shape.min_args || count > shape.max_args) {
    return std::unexpected(PlannerError::invalid_expression(
        fmt::format("table function {} takes {}, found {}", shape.sql_name, shape.takes, count)));
  }

  std::vector<TypedExpr> args;
  args.reserve(count);
  Columns columns;
  switch (kind) {
    case Kind::Unnest:
    case Kind::UnnestWithOrdinality: {
      QUIVEL_TRY_ASSIGN(TypedExpr typed, infer_expr_with_scope(item.args[0], scopes, ctes));
      QUIVEL_TRY_ASSIGN(ResolvedType element, unnest_element(typed, item.args[0]));
      args.push_back(std::move(typed));
      columns.push_back(column("unnest", std::move(element)));
      if (kind == Kind::UnnestWithOrdinality) columns.push_back(column("ordinality", ResolvedType::BigInt{}));
      break;
    }
    case Kind::GenerateSeries: {
      // The timestamp form is told apart by all three types together.
      for (const ast::Expr& arg : item.args) {
        QUIVEL_TRY_ASSIGN(TypedExpr typed, infer_expr_with_scope(arg, scopes, ctes));
        args.push_back(std::move(typed));
      }
      QUIVEL_TRY_ASSIGN(ResolvedType series, series_type(args, item.args));
      columns.push_back(column("generate_series", std::move(series)));
      break;
    }
    case Kind::JsonEach:
    case Kind::JsonTree:
    case Kind::FtsSearch: {
      // Each argument is checked before the next is typed. A JSON value is
      // refused: the document is read from its text.
      for (const ast::Expr& arg : item.args) {
        QUIVEL_TRY_ASSIGN(TypedExpr typed, infer_expr_with_scope(arg, scopes, ctes));
        if (!typed.resolved_type.is_any_of<ResolvedType::Text, ResolvedType::Null>()) {
          return mismatch("TEXT", typed, arg);
        }
        args.push_back(std::move(typed));
      }
      if (kind == Kind::FtsSearch) {
        columns = {column("row_id", ResolvedType::BigInt{}), column("document", ResolvedType::Text{}),
                   column("rank", ResolvedType::Double{}), column("headline", ResolvedType::Text{})};
      } else {
        columns = json_rows_columns();
      }
      break;
    }
  }

  const std::string relation_name = item.alias ? *item.alias : std::string(shape.default_name);
  QUIVEL_TRY(planner::apply_alias_columns(relation_name, item.columns, columns, at.line, at.column));
  LogicalPlan plan = lp::TableFunction{kind, std::move(args), columns};
  std::vector<ScopedTable> relation_scopes;
  relation_scopes.push_back(ScopedTable::create(catalog::TableMetadata::create(relation_name, columns), column_offset));
  return PlannedRelation{std::move(plan), std::move(columns), std::move(relation_scopes)};
}

}  // namespace quivel_sql
