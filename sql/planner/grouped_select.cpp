// Grouped and windowed query blocks, continued from a block whose FROM
// and WHERE are planned.
//
// A grouped block becomes an Aggregate node whose row is the group keys,
// the aggregates and, with grouping sets, "__grouping_id". Its clauses are
// typed over the input row and then rewritten onto that row; what they
// evaluate above the node, subqueries included, reads the aggregate row,
// so a subquery sees the block's relations through their group keys
// alone. A windowed block adds a Window node whose row is its input row
// followed by one value per window call, with QUALIFY, the projection,
// DISTINCT and ORDER BY above it.
//
// An enclosing block's row follows the row of the node an expression is
// evaluated over, so above those nodes it sits past the aggregate and
// window columns, while inside an aggregate call (below the Aggregate
// node) or a window call (below the Window node) it sits where the block's
// input row ends. The number of those columns is known only once the
// clauses are typed: a block that sees enclosing blocks is typed again
// when its first count was wrong, which the second typing cannot change,
// since the calls are typed over rows that do not move.

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/planner/aggregate_collection.h"
#include "sql/planner/aggregate_rewrite.h"
#include "sql/planner/containment.h"
#include "sql/planner/grouping_rewrite.h"
#include "sql/planner/grouping_sets.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"
#include "sql/planner/window_collection.h"
#include "sql/types/internal_names.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace te = typed_expr;

// `expr` with the block's SELECT-list aliases put in: `expr` itself when
// the list has none, which would leave a copy unchanged, else the copy
// kept in `substituted`.
const ast::Expr& with_aliases(const ast::Expr& expr, const planner::ProjectionAliases& aliases,
                              std::optional<ast::Expr>& substituted) {
  if (aliases.empty()) return expr;
  return substituted.emplace(planner::substitute_projection_aliases(expr, aliases));
}

// HAVING and QUALIFY name the variant of a wrong type, unlike WHERE.
PlannerResult<void> require_boolean(const TypedExpr& typed) {
  if (typed.resolved_type.is<ResolvedType::Boolean>()) return {};
  const auto& at = typed.span.start;
  return std::unexpected(PlannerError::type_mismatch("Boolean", typed.resolved_type.type_name(), at.line, at.column));
}

// The width of the block's own row: what its relations cover.
std::size_t own_width(std::span<const ScopedTable> scopes) {
  std::size_t width = 0;
  for (const auto& s : scopes) {
    if (s.depth == 0) width = std::max<std::size_t>(width, s.column_offset + s.table->columns.size());
  }
  return width;
}

bool sees_enclosing_blocks(std::span<const ScopedTable> scopes) {
  return std::ranges::any_of(scopes, [](const ScopedTable& s) { return s.depth > 0; });
}

// `scopes` over a row whose own part is `row_width` columns wide instead
// of `own`: the enclosing blocks' relations move along.
std::vector<ScopedTable> past_own_row(std::span<const ScopedTable> scopes, std::size_t own, std::size_t row_width) {
  const auto shift = static_cast<std::int64_t>(row_width) - static_cast<std::int64_t>(own);
  std::vector<ScopedTable> moved;
  moved.reserve(scopes.size());
  for (const auto& s : scopes) moved.push_back(s.depth == 0 || shift == 0 ? s : s.shifted(shift, 0));
  return moved;
}

// The block's relations over its aggregate row, `row_width` wide: a
// column that is a group key reads the key's column, any other is known
// but not there.
std::vector<ScopedTable> over_aggregate_row(std::span<const ScopedTable> scopes, std::span<const TypedExpr> keys,
                                            std::size_t own, std::size_t row_width) {
  std::vector<ScopedTable> out = past_own_row(scopes, own, row_width);
  for (auto& s : out) {
    if (s.depth != 0) continue;
    auto positions = std::make_shared<ScopedTable::GroupedPositions>(s.table->columns.size());
    // By input position: a DISTINCT block's keys reach its relations'
    // columns under "__literal__". Of two equal keys the later wins, as in
    // the rewrite.
    for (std::size_t p = 0; p < keys.size(); ++p) {
      const auto* ref = std::get_if<te::ColumnRef>(&keys[p].kind);
      if (ref == nullptr || ref->column_index < s.column_offset) continue;
      const std::uint64_t q = ref->column_index - s.column_offset;
      if (q < positions->size()) (*positions)[q] = p;
    }
    s.grouped_positions = std::move(positions);
    s.column_offset = 0;
  }
  return out;
}

// How a grouped block's clauses are typed. Column references are typed
// over the input row wherever they stand, as the rewrite onto the
// aggregate row expects; subqueries are planned over the row their
// expression is evaluated over: the input row inside an aggregate's
// arguments, the aggregate row in HAVING and inside window calls, and in
// a windowed block the Window node's row everywhere else.
class GroupedTyping {
 public:
  GroupedTyping(const Planner& planner, const CteMap& ctes, std::span<const ScopedTable> scopes,
                std::span<const TypedExpr> keys, std::size_t aggregate_width, std::size_t window_count)
      : scopes_(scopes),
        keys_(keys),
        aggregate_width_(aggregate_width),
        window_count_(window_count),
        input_(planner.subquery_planner(ctes)),
        aggregate_planner_(forward(false)),
        window_planner_(forward(true)),
        arguments_{scopes, input_},
        aggregate_row_{scopes, aggregate_planner_, &arguments_},
        window_row_{scopes, window_planner_, &arguments_, &aggregate_row_} {}
  GroupedTyping(const GroupedTyping&) = delete;
  GroupedTyping& operator=(const GroupedTyping&) = delete;

  // HAVING, and the window calls of a windowed block.
  const ScopeContext& aggregate_row() const { return aggregate_row_; }
  // The SELECT list, QUALIFY and ORDER BY.
  const ScopeContext& above() const { return window_row_; }

 private:
  // The type checker hands a subquery the block's scopes; it is planned
  // over the scopes of the row it is evaluated over instead, made when the
  // first subquery asks: most blocks have none.
  SubqueryPlanner forward(bool above_windows) const {
    return [this, above_windows](const ast::Statement& subquery, std::span<const ScopedTable>) {
      return input_(subquery, above_windows && window_count_ > 0 ? over_windows() : over_aggregate());
    };
  }
  const std::vector<ScopedTable>& over_aggregate() const {
    if (!over_aggregate_) over_aggregate_ = over_aggregate_row(scopes_, keys_, own_width(scopes_), aggregate_width_);
    return *over_aggregate_;
  }
  const std::vector<ScopedTable>& over_windows() const {
    if (!over_windows_) {
      over_windows_ = over_aggregate_row(scopes_, keys_, own_width(scopes_), aggregate_width_ + window_count_);
    }
    return *over_windows_;
  }

  std::span<const ScopedTable> scopes_;
  std::span<const TypedExpr> keys_;
  std::size_t aggregate_width_;
  std::size_t window_count_;
  SubqueryPlanner input_;
  mutable std::optional<std::vector<ScopedTable>> over_aggregate_;
  mutable std::optional<std::vector<ScopedTable>> over_windows_;
  SubqueryPlanner aggregate_planner_;
  SubqueryPlanner window_planner_;
  ScopeContext arguments_;
  ScopeContext aggregate_row_;
  ScopeContext window_row_;
};

// A grouped block's clauses typed and rewritten onto the aggregate row,
// and in a windowed block onto the Window node's row over it.
struct GroupedParts {
  planner::AggregateCollection collected;
  // The width of the aggregate row, "__grouping_id" included. Its column
  // records are built only where a node lists them (aggregate_row_schema):
  // a record is large, and a grouped projection names its own columns.
  std::size_t width = 0;
  Projection projection;
  std::optional<TypedExpr> having;
  std::optional<TypedExpr> qualify;
  std::vector<SortExpr> order_by;
  planner::WindowCollection windows;
};

// The SELECT list typed over the block's input already: borrowed, when
// the caller needs it afterwards, read and left as it is; owned, taken
// apart by the rewrite. Neither: typed here.
struct GivenColumns {
  const std::vector<ProjectedColumn>* borrowed = nullptr;
  std::optional<std::vector<ProjectedColumn>> owned;
};

PlannerResult<GroupedParts> type_grouped_parts(const Planner& planner, const ast::Select& select,
                                               const planner::ProjectionAliases& aliases,
                                               const planner::ExpandedGroupBy& grouping, const GroupedTyping& typing,
                                               bool windowed, GivenColumns given) {
  const TypeChecker& checker = planner.type_checker();
  GroupedParts parts;
  auto& collected = parts.collected;
  auto collect = [&](const TypedExpr& e) { return planner::collect_aggregates_from_typed_expr(e, collected); };

  std::vector<ProjectedColumn> owned;
  if (given.owned) {
    owned = std::move(*given.owned);
  } else if (given.borrowed == nullptr) {
    QUIVEL_TRY_ASSIGN(owned,
                      planner.build_projected_columns_for_aggregate_with_scope(select.projection, typing.above()));
  }
  const std::vector<ProjectedColumn>& columns = given.borrowed != nullptr ? *given.borrowed : owned;
  // Mostly one call per column and key, so room for that many: growing
  // would move every aggregate and hash every signature again.
  const std::size_t expected_calls = columns.size() + select.order_by.size() + 1;
  collected.aggregates.reserve(expected_calls);
  collected.signatures.reserve(expected_calls);
  // Where an item is an aggregate call, where it was collected, so that
  // its rewrite need not find it again.
  using CollectedAt = planner::AggregateRowRewrite::CollectedAt;
  auto collect_item = [&](const TypedExpr& e) { return planner::collect_aggregates_from_item(e, collected); };
  // Kept inline: a block has few items, and these live only here.
  absl::InlinedVector<CollectedAt, 16> column_calls;
  for (const auto& c : columns) {
    QUIVEL_TRY_ASSIGN(CollectedAt at, collect_item(c.expr));
    column_calls.push_back(at);
  }

  if (select.having) {
    std::optional<ast::Expr> substituted;
    const ast::Expr& having = with_aliases(*select.having, aliases, substituted);
    if (planner::expr_contains_window(having)) return invalid("HAVING cannot contain window functions");
    QUIVEL_TRY_ASSIGN(TypedExpr typed, checker.infer_type_with_scope(having, typing.aggregate_row()));
    QUIVEL_TRY(require_boolean(typed));
    QUIVEL_TRY(collect(typed));
    parts.having = std::move(typed);
  }
  if (windowed && select.qualify) {
    std::optional<ast::Expr> substituted;
    const ast::Expr& qualify = with_aliases(*select.qualify, aliases, substituted);
    QUIVEL_TRY_ASSIGN(TypedExpr typed, checker.infer_type_with_scope(qualify, typing.above()));
    QUIVEL_TRY(require_boolean(typed));
    QUIVEL_TRY(collect(typed));
    parts.qualify = std::move(typed);
  }
  parts.order_by.reserve(select.order_by.size());
  absl::InlinedVector<CollectedAt, 8> key_calls;
  for (const auto& item : select.order_by) {
    std::optional<ast::Expr> substituted;
    const ast::Expr& key = with_aliases(item.expr, aliases, substituted);
    QUIVEL_TRY_ASSIGN(TypedExpr typed, checker.infer_type_with_scope(key, typing.above()));
    QUIVEL_TRY_ASSIGN(CollectedAt at, collect_item(typed));
    key_calls.push_back(at);
    parts.order_by.push_back(planner::sort_expr_for(std::move(typed), item));
  }

  const auto& keys = grouping.keys;
  const auto& aggregates = collected.aggregates;
  if (parts.having) QUIVEL_TRY(TypeChecker::validate_having_expr(*parts.having, keys, aggregates));

  const std::vector<std::string> names = planner::aggregate_row_names(keys, aggregates);
  const auto grouping_rewrite = planner::GroupingRewrite::create(keys, aggregates.size(), grouping.grouping_sets);
  parts.width = names.size() + (grouping.grouping_sets ? 1 : 0);
  // One rewrite for the whole block, over the collection's own signatures.
  const planner::AggregateRowRewrite rewrite(keys, collected.signatures, names, grouping_rewrite);
  std::vector<ProjectedColumn> rewritten;
  if (given.borrowed != nullptr) {
    QUIVEL_TRY_ASSIGN(rewritten, rewrite.each_of(*given.borrowed, column_calls));
  } else {
    QUIVEL_TRY_ASSIGN(rewritten, rewrite.each(std::move(owned), column_calls));
  }
  parts.projection = projection::Columns{std::move(rewritten)};
  if (parts.having) {
    QUIVEL_TRY_ASSIGN(parts.having, rewrite(std::move(*parts.having)));
  }
  QUIVEL_TRY_ASSIGN(parts.order_by, rewrite.each(std::move(parts.order_by), key_calls));
  if (parts.qualify) {
    QUIVEL_TRY_ASSIGN(parts.qualify, rewrite(std::move(*parts.qualify)));
  }
  if (!windowed) return parts;

  // The window calls over the aggregate row: the SELECT list first, then
  // ORDER BY, then QUALIFY, which fixes their columns.
  auto& windows = parts.windows;
  if (const auto* explicit_columns = std::get_if<projection::Columns>(&parts.projection)) {
    for (const auto& c : explicit_columns->columns)
      QUIVEL_TRY(planner::collect_windows_from_typed_expr(c.expr, windows));
  }
  for (const auto& k : parts.order_by) QUIVEL_TRY(planner::collect_windows_from_typed_expr(k.expr, windows));
  if (parts.qualify) QUIVEL_TRY(planner::collect_windows_from_typed_expr(*parts.qualify, windows));

  const std::vector<std::string> window_names = planner::hidden_window_names(windows.windows.size());
  const std::size_t base = parts.width;
  QUIVEL_TRY_ASSIGN(parts.projection, planner::rewrite_projection_for_windows(std::move(parts.projection), windows.map,
                                                                              base, window_names));
  for (auto& k : parts.order_by) {
    QUIVEL_TRY_ASSIGN(k.expr, planner::rewrite_expr_for_windows(k.expr, windows.map, base, window_names));
  }
  if (parts.qualify) {
    QUIVEL_TRY_ASSIGN(parts.qualify,
                      planner::rewrite_expr_for_windows(*parts.qualify, windows.map, base, window_names));
  }
  return parts;
}

// Column `i` of a block's output, under `qualifier`, placed at the block.
TypedExpr output_ref(std::string_view qualifier, std::span<const catalog::ColumnMetadata> output, std::size_t i,
                     ast::Span span) {
  return TypedExpr{te::ColumnRef{std::string(qualifier), output[i].name, i}, output[i].data_type, span};
}

// One row per distinct combination of the output's values.
LogicalPlan distinct_over_output(LogicalPlan plan, std::span<const catalog::ColumnMetadata> output, ast::Span span) {
  std::vector<TypedExpr> keys;
  keys.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) keys.push_back(output_ref(kLiteralRelation, output, i, span));
  return lp::Aggregate{PlanBox(std::move(plan)), std::move(keys), {}, std::nullopt,
                       projection::All{planner::column_names(output)}, std::nullopt};
}

// The window columns after `columns`, one per window.
std::vector<catalog::ColumnMetadata> window_stage_schema(std::vector<catalog::ColumnMetadata> columns,
                                                         std::span<const WindowExpr> windows) {
  const std::vector<std::string> names = planner::hidden_window_names(windows.size());
  columns.reserve(columns.size() + windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    columns.emplace_back(names[i], windows[i].result_type);
  }
  return columns;
}

// The aggregate row's columns, "__grouping_id" last with grouping sets.
std::vector<catalog::ColumnMetadata> aggregate_row_schema(const planner::ExpandedGroupBy& grouping,
                                                          std::span<const AggregateExpr> aggregates) {
  std::vector<catalog::ColumnMetadata> row = planner::build_aggregate_schema(grouping.keys, aggregates);
  if (grouping.grouping_sets) {
    row.push_back(catalog::ColumnMetadata::create(planner::kGroupingIdColumn, ResolvedType::BigInt{}));
  }
  return row;
}

PlannedRelation block_relation(LogicalPlan plan, std::vector<catalog::ColumnMetadata> output) {
  std::vector<ScopedTable> scopes = planner::literal_scope(output);
  return PlannedRelation{std::move(plan), std::move(output), std::move(scopes)};
}

// The input position of each column a projection of all columns lists,
// as projection_schema types it: in order when it lists them all,
// otherwise the first column of the name.
std::size_t listed_position(const projection::All& all, std::size_t i,
                            std::span<const catalog::ColumnMetadata> input) {
  if (all.columns.size() == input.size()) return i;
  for (std::size_t p = 0; p < input.size(); ++p) {
    if (input[p].name == all.columns[i]) return p;
  }
  return i;
}

}  // namespace

Planner::Relation Planner::plan_grouped_block(const ast::Select& select, const CteMap& ctes,
                                              std::span<const ScopedTable> scopes,
                                              const planner::ProjectionAliases& aliases, LogicalPlan input,
                                              GroupedRoad road,
                                              std::optional<std::vector<ProjectedColumn>> columns) const {
  const bool windowed = road == GroupedRoad::Windowed;
  planner::ExpandedGroupBy grouping;
  if (road == GroupedRoad::Distinct) {
    // DISTINCT groups on exactly the selected expressions.
    if (!columns) quivel_core::internal_fault("a DISTINCT block's SELECT list is typed before its road");
    grouping.keys.reserve(columns->size());
    for (const auto& c : *columns) grouping.keys.push_back(c.expr);
  } else {
    const SubqueryPlanner subqueries = subquery_planner(ctes);
    QUIVEL_TRY_ASSIGN(grouping, planner::expand_group_by_items(checker_, select, ScopeContext{scopes, subqueries}));
  }

  // First guess: no aggregates and no windows.
  const bool enclosed = sees_enclosing_blocks(scopes);
  std::size_t aggregate_width = grouping.keys.size() + (grouping.grouping_sets ? 1 : 0);
  std::size_t window_count = 0;
  std::optional<GroupedParts> parts;
  // The grouped road's list becomes the base projection of the input's
  // Scan once read, and a second typing reads it again.
  const bool installs_columns = road == GroupedRoad::Grouped && columns.has_value();
  for (;;) {
    const GroupedTyping typing(*this, ctes, scopes, grouping.keys, aggregate_width, window_count);
    GivenColumns given;
    if (columns && (enclosed || installs_columns)) {
      given.borrowed = &*columns;
    } else if (columns) {
      given.owned = std::move(columns);
    }
    QUIVEL_TRY_ASSIGN(parts, type_grouped_parts(*this, select, aliases, grouping, typing, windowed, std::move(given)));
    const std::size_t typed_width = parts->width;
    const std::size_t typed_windows = parts->windows.windows.size();
    if (!enclosed || (typed_width == aggregate_width && typed_windows == window_count)) break;
    aggregate_width = typed_width;
    window_count = typed_windows;
  }

  std::vector<AggregateExpr>& aggregates = parts->collected.aggregates;
  if (windowed) {
    std::vector<catalog::ColumnMetadata> row = aggregate_row_schema(grouping, aggregates);
    LogicalPlan aggregate = lp::Aggregate{PlanBox(std::move(input)),
                                          std::move(grouping.keys),
                                          std::move(aggregates),
                                          std::move(parts->having),
                                          projection::All{planner::column_names(row)},
                                          std::move(grouping.grouping_sets)};
    std::vector<catalog::ColumnMetadata> schema = window_stage_schema(std::move(row), parts->windows.windows);
    return finish_window_select(select, WindowedParts{std::move(parts->projection), std::move(parts->qualify),
                                                      std::move(aggregate), std::move(parts->windows.windows),
                                                      std::move(parts->order_by), std::move(schema)});
  }

  // The projection lists its columns, typed, so no input record types
  // them.
  if (!std::holds_alternative<projection::Columns>(parts->projection)) {
    quivel_core::internal_fault("a grouped block's projection lists its columns");
  }
  std::vector<catalog::ColumnMetadata> output = planner::projection_schema(parts->projection, {});
  std::vector<SortExpr> order_by = std::move(parts->order_by);
  // SELECT DISTINCT over a grouped block removes duplicate output rows as
  // a windowed block's does: once more grouped, on the visible output,
  // with ORDER BY mapped onto it.
  const bool distinct_output = road == GroupedRoad::Grouped && select.distinct;
  if (distinct_output) {
    for (auto& k : order_by) {
      QUIVEL_TRY_ASSIGN(k.expr, planner::rewrite_expr_for_projected_output(k.expr, parts->projection, output));
    }
  }
  if (installs_columns) planner::install_base_projection(input, projection::Columns{std::move(*columns)});
  LogicalPlan plan = lp::Aggregate{PlanBox(std::move(input)),      std::move(grouping.keys),
                                   std::move(aggregates),          std::move(parts->having),
                                   std::move(parts->projection),   std::move(grouping.grouping_sets)};
  if (distinct_output) plan = distinct_over_output(std::move(plan), output, select.span);
  if (!order_by.empty()) plan = lp::Sort{PlanBox(std::move(plan)), std::move(order_by)};
  QUIVEL_TRY_ASSIGN(plan, apply_pagination_with_tie_keys(std::move(plan), select.limit, select.offset,
                                                         select.limit_with_ties, std::nullopt));
  return block_relation(std::move(plan), std::move(output));
}

Planner::Relation Planner::plan_grouped_window_select(const ast::Select& select, const CteMap& ctes,
                                                      std::span<const ScopedTable> scopes,
                                                      const planner::ProjectionAliases& aliases,
                                                      LogicalPlan input) const {
  return plan_grouped_block(select, ctes, scopes, aliases, std::move(input), GroupedRoad::Windowed, std::nullopt);
}

Planner::Relation Planner::plan_window_select(const ast::Select& select, const CteMap& ctes,
                                              std::span<const ScopedTable> scopes,
                                              const planner::ProjectionAliases& aliases, LogicalPlan input,
                                              std::span<const catalog::ColumnMetadata> input_columns,
                                              Projection projection) const {
  const std::size_t own = input_columns.size();
  const SubqueryPlanner subqueries = subquery_planner(ctes);
  // Window calls are evaluated over the input row.
  const ScopeContext in_windows{scopes, subqueries};
  const bool enclosed = sees_enclosing_blocks(scopes);

  planner::WindowCollection windows;
  std::vector<SortExpr> order_by;
  std::optional<TypedExpr> qualify;
  for (std::size_t window_count = 0;;) {
    // Above the Window node the enclosing rows follow the window columns.
    std::vector<ScopedTable> moved;
    std::span<const ScopedTable> above = scopes;
    if (window_count > 0) {
      moved = past_own_row(scopes, own, own + window_count);
      above = moved;
    }
    const ScopeContext ctx{above, subqueries, nullptr, &in_windows};
    if (window_count > 0) {
      QUIVEL_TRY_ASSIGN(projection, build_projection_with_scope(select.projection, input_columns, ctx));
    }
    windows = {};
    order_by.clear();
    qualify.reset();
    if (const auto* columns = std::get_if<projection::Columns>(&projection)) {
      for (const auto& c : columns->columns) QUIVEL_TRY(planner::collect_windows_from_typed_expr(c.expr, windows));
    }
    order_by.reserve(select.order_by.size());
    for (const auto& item : select.order_by) {
      std::optional<ast::Expr> substituted;
      const ast::Expr& key = with_aliases(item.expr, aliases, substituted);
      QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(key, ctx));
      QUIVEL_TRY(planner::collect_windows_from_typed_expr(typed, windows));
      order_by.push_back(planner::sort_expr_for(std::move(typed), item));
    }
    if (select.qualify) {
      std::optional<ast::Expr> substituted;
      const ast::Expr& predicate = with_aliases(*select.qualify, aliases, substituted);
      QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(predicate, ctx));
      QUIVEL_TRY(require_boolean(typed));
      QUIVEL_TRY(planner::collect_windows_from_typed_expr(typed, windows));
      qualify = std::move(typed);
    }
    if (!enclosed || windows.windows.size() == window_count) break;
    window_count = windows.windows.size();
  }

  const std::vector<std::string> names = planner::hidden_window_names(windows.windows.size());
  QUIVEL_TRY_ASSIGN(projection,
                    planner::rewrite_projection_for_windows(std::move(projection), windows.map, own, names));
  for (auto& k : order_by) {
    QUIVEL_TRY_ASSIGN(k.expr, planner::rewrite_expr_for_windows(k.expr, windows.map, own, names));
  }
  if (qualify) {
    QUIVEL_TRY_ASSIGN(qualify, planner::rewrite_expr_for_windows(*qualify, windows.map, own, names));
  }
  std::vector<catalog::ColumnMetadata> schema = window_stage_schema(
      std::vector<catalog::ColumnMetadata>(input_columns.begin(), input_columns.end()), windows.windows);
  return finish_window_select(select, WindowedParts{std::move(projection), std::move(qualify), std::move(input),
                                                    std::move(windows.windows), std::move(order_by),
                                                    std::move(schema)});
}

Planner::Relation Planner::finish_window_select(const ast::Select& select, WindowedParts parts) const {
  LogicalPlan plan = lp::Window{PlanBox(std::move(parts.input)), std::move(parts.windows)};
  if (parts.qualify) plan = lp::Filter{PlanBox(std::move(plan)), std::move(*parts.qualify)};

  Projection& projection = parts.projection;
  std::vector<catalog::ColumnMetadata> output = planner::projection_schema(projection, parts.schema);
  const std::size_t visible = output.size();

  // ORDER BY onto the projected output; a key that is not selected is
  // computed as a hidden column after the visible ones, unless DISTINCT
  // needs every key among what it compares.
  std::vector<ProjectedColumn> hidden;
  for (auto& key : parts.order_by) {
    auto mapped = planner::rewrite_expr_for_projected_output(key.expr, projection, output);
    if (mapped) {
      key.expr = std::move(*mapped);
      continue;
    }
    if (select.distinct) return std::unexpected(std::move(mapped).error());
    const std::size_t k = hidden.size();
    std::string name = fmt::format("__order_{}", k);
    ResolvedType type = key.expr.resolved_type;
    const ast::Span span = key.expr.span;
    hidden.push_back(ProjectedColumn{std::move(key.expr), name});
    key.expr = TypedExpr{te::ColumnRef{std::string(planner::kProjectQualifier), std::move(name), visible + k},
                         std::move(type), span};
  }
  if (!hidden.empty()) {
    if (const auto* all = std::get_if<projection::All>(&projection)) {
      projection::Columns spelled;
      spelled.columns.reserve(visible + hidden.size());
      for (std::size_t i = 0; i < visible; ++i) {
        const std::size_t p = listed_position(*all, i, parts.schema);
        spelled.columns.push_back(ProjectedColumn{
            TypedExpr{te::ColumnRef{std::string(planner::kWindowQualifier), output[i].name, p}, output[i].data_type,
                      select.span},
            std::nullopt});
      }
      projection = std::move(spelled);
    }
    auto& columns = std::get<projection::Columns>(projection).columns;
    for (auto& c : hidden) columns.push_back(std::move(c));
  }
  plan = lp::Project{PlanBox(std::move(plan)), std::move(projection)};
  if (select.distinct) plan = distinct_over_output(std::move(plan), output, select.span);
  if (!parts.order_by.empty()) plan = lp::Sort{PlanBox(std::move(plan)), std::move(parts.order_by)};
  QUIVEL_TRY_ASSIGN(plan, apply_pagination_with_tie_keys(std::move(plan), select.limit, select.offset,
                                                         select.limit_with_ties, std::nullopt));
  if (!hidden.empty()) {
    projection::Columns visible_columns;
    visible_columns.columns.reserve(visible);
    for (std::size_t i = 0; i < visible; ++i) {
      visible_columns.columns.push_back(
          ProjectedColumn{output_ref(planner::kOrderedQualifier, output, i, select.span), output[i].name});
    }
    plan = lp::Project{PlanBox(std::move(plan)), std::move(visible_columns)};
  }
  return block_relation(std::move(plan), std::move(output));
}

}  // namespace quivel_sql
