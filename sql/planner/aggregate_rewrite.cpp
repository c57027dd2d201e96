/*
 * Moves typed expressions of a grouped block from its input row onto its aggregate row, and
 * derives the names and column records of that row. AggregateRowRewrite first lowers GROUPING
 * calls and then hands the tree to OutputRewrite, which works from the root down: at a node it
 * tries the group keys, then the aggregates, and only then goes into the operands. Positions rest
 * on one layout, keys first and aggregates after them, so the key map, the aggregate map and the
 * names given to a rewrite must describe the same block.
 */
#include "sql/planner/aggregate_rewrite.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/try.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/aggregate_descriptor.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/operand_walk.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace planner {

namespace {

namespace af = aggregate_function;
namespace te = typed_expr;

// Types are compared exactly, so K must come without const or reference; with no Named types the
// fold over || is false.
template <class K, class... Named>
constexpr bool is_one_of = (std::is_same_v<K, Named> || ...);

// The kinds whose columns carry their own name; every other aggregate's
// column is "aggregate_{}".
bool names_its_column(const AggregateFunction& function) {
  return std::visit(
      [](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        // `kind` is bound by const reference, so without remove_cvref_t no comparison here would
        // hold and each aggregate would be named "aggregate_{}".
        return is_one_of<K, af::Count, af::Sum, af::Total, af::Avg, af::Min, af::Max, af::GroupConcat,
                         af::StringAgg, af::JsonGroupArray, af::JsonGroupObject, af::JsonbAgg, af::JsonbObjectAgg,
                         af::PercentileDisc>;
      },
      function);
}

// `index` counts among the aggregates, not among the columns of the row: after two group keys, the
// first aggregate being a SUM is named "sum_0" although it sits in column 2.
std::string aggregate_column_name(const AggregateFunction& function, std::size_t index) {
  std::string name(names_its_column(function) ? canonical_name_of(function) : std::string_view("aggregate"));
  name += '_';
  name += std::to_string(index);
  return name;
}

// The walk of rewrite_expr_with_maps over an owned tree, replacing nodes
// in place; a failed rewrite drops the tree whole.
struct OutputRewrite {
  // Borrowed, as are the aggregates and the names, so this object must not outlive them; callers
  // here build one for a single walk or lookup.
  const GroupKeyMap& group_keys;
  const AggregateMap& aggregates;
  std::span<const std::string> names;
  // The aggregate columns follow the group-key columns.
  std::size_t key_count;

  static OutputRewrite over(const GroupKeyMap& group_keys, const AggregateMap& aggregates,
                            std::span<const std::string> names) {
    // Five names and two aggregates give three key columns, so aggregate 1 is column 3 + 1 = 4.
    // This needs one map entry per aggregate column. The comparison keeps the unsigned subtraction
    // from wrapping when there are fewer names than aggregates.
    const std::size_t key_count = names.size() > aggregates.size() ? names.size() - aggregates.size() : 0;
    return OutputRewrite{group_keys, aggregates, names, key_count};
  }

  // Where in the aggregate row the column that stands for `expr` whole
  // is, when `expr` is a group key or an aggregate call, or the error of
  // such a call; none for any other expression, whose parts are rewritten
  // instead. `collected_at` is the call's position when its collection
  // gave it.
  std::optional<PlannerResult<std::size_t>> whole(const TypedExpr& expr,
                                                  std::optional<std::size_t> collected_at) const {
    // Keys are tried before anything else and as whole expressions: under GROUP BY a + b the sum
    // is found here, before the walk could reach a and refuse it as an ungrouped column.
    if (const auto p = group_keys.find(expr)) return *p;
    // A position is given for aggregate calls only.
    if (collected_at) return key_count + *collected_at;
    const auto* call = std::get_if<te::FunctionCall>(&expr.kind);
    // A call with OVER stays a call even when its name is that of an aggregate; only its operands
    // move onto the aggregate row.
    if (call == nullptr || call->over || !is_aggregate_function(call->name)) return std::nullopt;
    // The signature its collection gave it, so the two cannot differ.
    auto parts = aggregate_call_parts(expr);
    // The error leaves inside an optional that has a value, so walk reports it; an empty optional
    // would make walk go into the operands instead.
    if (!parts) return std::unexpected(std::move(parts).error());
    const auto found = aggregates.find(signature_of(parts->view()));
    // The aggregate was not collected for this block, so no column of the row holds its result.
    if (found == aggregates.end()) return invalid("aggregate in expression is not part of plan");
    return key_count + found->second;
  }

  // Parents are handled before their operands, and a node that is replaced is not entered. The
  // input columns inside a collected aggregate's arguments are therefore never seen by the
  // ungrouped-column check below.
  OperandResult walk(TypedExpr& expr, std::optional<std::size_t> collected_at = std::nullopt) {
    if (auto position = whole(expr, collected_at)) {
      if (!*position) return std::unexpected(std::move(*position).error());
      // The old node gives up its type and is overwritten only after the call has returned the
      // finished reference.
      expr = make_output_column_ref(**position, names, std::move(expr.resolved_type), expr.span);
      return {};
    }
    if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind)) {
      // A reference that is already on the aggregate row is kept, so it can be walked again
      // without being refused. Any other reference that gets this far matched no key: with GROUP
      // BY a, the b of a + b fails below.
      if (ref->table == kAggregateQualifier) return {};
      return invalid("column reference must appear in GROUP BY or be aggregated");
    }
    if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind)) {
      // Aggregate calls without OVER were settled by `whole`, so a call without OVER here is not
      // an aggregate and has no use for these modifiers.
      if (!call->over && (call->distinct || call->star)) {
        return invalid("DISTINCT/STAR modifiers are only supported for aggregates");
      }
      // Unlike the check above, this one also covers calls with OVER.
      if (call->filter || !call->order_by.empty()) return invalid("aggregate in expression is not part of plan");
    }
    // Operands are walked without a position, because `collected_at` speaks for the root alone.
    return for_each_operand(expr, [this](TypedExpr& operand) { return walk(operand); });
  }
};

// An empty span, the default for the list methods, leaves aggregate calls to be found by their
// signatures.
AggregateRowRewrite::CollectedAt position_of(std::span<const AggregateRowRewrite::CollectedAt> collected_at,
                                             std::size_t i) {
  return i < collected_at.size() ? collected_at[i] : std::nullopt;
}

}  // namespace

// Relies on aggregate_row_names giving keys first and aggregates after them, since types are
// matched to names by index: with two keys, name 3 takes the type of aggregate 1.
std::vector<catalog::ColumnMetadata> build_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                            std::span<const AggregateExpr> aggregates) {
  std::vector<std::string> names = aggregate_row_names(group_keys, aggregates);
  std::vector<catalog::ColumnMetadata> schema;
  schema.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool is_key = i < group_keys.size();
    // Built in place from the name: a column record is large to move.
    schema.emplace_back(std::move(names[i]),
                        is_key ? group_keys[i].resolved_type : aggregates[i - group_keys.size()].result_type);
  }
  return schema;
}

// Keys a and a + b with a COUNT and a SUM give a, group_1, count_0, sum_1: a computed key is
// numbered by its place among all keys, while the aggregates start again from zero.
std::vector<std::string> aggregate_row_names(std::span<const TypedExpr> group_keys,
                                             std::span<const AggregateExpr> aggregates) {
  std::vector<std::string> names;
  names.reserve(group_keys.size() + aggregates.size());
  for (std::size_t i = 0; i < group_keys.size(); ++i) {
    const auto* ref = std::get_if<te::ColumnRef>(&group_keys[i].kind);
    names.push_back(ref ? ref->column : fmt::format("group_{}", i));
  }
  for (std::size_t j = 0; j < aggregates.size(); ++j) {
    names.push_back(aggregate_column_name(aggregates[j].function, j));
  }
  return names;
}

std::vector<std::string> column_names(std::span<const catalog::ColumnMetadata> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// Runs over the keys twice, first to record their kinds and count the computed ones, so that both
// containers are reserved at their full size, then to fill them.
GroupKeyMap GroupKeyMap::create(std::span<const TypedExpr> group_keys) {
  GroupKeyMap map;
  std::size_t computed = 0;
  for (const auto& key : group_keys) {
    // The kind index must stay below 32, the width of the mask, for this shift to be defined.
    map.kinds |= std::uint32_t{1} << key.kind.index();
    if (!std::holds_alternative<te::ColumnRef>(key.kind)) ++computed;
  }
  map.positions.reserve(computed);
  map.columns.reserve(group_keys.size() - computed);
  for (std::size_t p = 0; p < group_keys.size(); ++p) {
    if (const auto* ref = std::get_if<te::ColumnRef>(&group_keys[p].kind)) {
      // The position is stored with the key because it is the place among all group keys, which
      // the sort below and any computed keys in between would otherwise lose.
      map.columns.push_back(ColumnKey{ref->column_index, ref->table, ref->column, p});
    } else {
      map.positions.insert_or_assign(expr_key(group_keys[p]), p);
    }
  }
  // In key order within one index, so that of equal keys the later one's
  // position is the one kept.
  std::ranges::stable_sort(map.columns, {}, &ColumnKey::column_index);
  // Compacts the sorted array in place. Entries before `kept` are distinct, and those from `run`
  // to `kept` share the current column index. Keys t.a, t.b, t.a with column indexes 0, 1, 0 sort
  // to positions 0, 2, 1; the second t.a overwrites the first one's position, leaving t.a at 2 and
  // t.b at 1.
  std::size_t kept = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < map.columns.size(); ++i) {
    ColumnKey& key = map.columns[i];
    // The first entry of an index is always kept, so the last kept entry shows whether a new index
    // begins.
    if (kept == 0 || map.columns[kept - 1].column_index != key.column_index) run = kept;
    auto same = std::find_if(map.columns.begin() + static_cast<std::ptrdiff_t>(run),
                             map.columns.begin() + static_cast<std::ptrdiff_t>(kept),
                             [&](const ColumnKey& k) { return k.table == key.table && k.column == key.column; });
    if (same != map.columns.begin() + static_cast<std::ptrdiff_t>(kept)) {
      same->position = key.position;
    } else {
      // The test avoids moving an entry onto itself, which could lose its strings.
      if (kept != i) map.columns[kept] = std::move(key);
      ++kept;
    }
  }
  // What remains past `kept` is duplicates and moved-from entries.
  map.columns.erase(map.columns.begin() + static_cast<std::ptrdiff_t>(kept), map.columns.end());
  return map;
}

// The result is a place among the group keys and also the column in the aggregate row, since the
// keys come first there.
std::optional<std::size_t> GroupKeyMap::find(const TypedExpr& expr) const {
  // A key text begins with its kind's tag, so no other kind can match.
  if ((kinds >> expr.kind.index() & 1U) == 0) return std::nullopt;
  if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind)) {
    // Needs the order by column index that create leaves. References with one index can still
    // differ in table or column name, so the whole run of that index is checked.
    auto it = std::ranges::lower_bound(columns, ref->column_index, {}, &ColumnKey::column_index);
    for (; it != columns.end() && it->column_index == ref->column_index; ++it) {
      if (it->table == ref->table && it->column == ref->column) return it->position;
    }
    return std::nullopt;
  }
  // Renders the text of the whole subtree, which is why the kind test comes first.
  const auto it = positions.find(expr_key(expr));
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

// The position is stored in the reference as its column index, whatever the name; with three
// names, position 3 is called "col_3".
TypedExpr make_output_column_ref(std::size_t position, std::span<const std::string> names,
                                 ResolvedType resolved_type, ast::Span span) {
  std::string column = position < names.size() ? names[position] : fmt::format("col_{}", position);
  return TypedExpr{TypedExprKind(std::in_place_type<te::ColumnRef>, std::string(kAggregateQualifier), std::move(column),
                                 position),
                   std::move(resolved_type), span};
}

// Passes no collected position, so an aggregate call at the root is found by its signature.
PlannerResult<TypedExpr> rewrite_expr_with_maps(TypedExpr expr, const GroupKeyMap& group_keys,
                                                const AggregateMap& aggregates, std::span<const std::string> names) {
  QUIVEL_TRY(OutputRewrite::over(group_keys, aggregates, names).walk(expr));
  return expr;
}

// The key map holds its own strings and positions, so `group_keys` itself is not needed after
// construction.
AggregateRowRewrite::AggregateRowRewrite(std::span<const TypedExpr> group_keys, const AggregateMap& aggregates,
                                         std::span<const std::string> names, const GroupingRewrite& grouping)
    : group_keys_(GroupKeyMap::create(group_keys)), aggregates_(aggregates), names_(names), grouping_(grouping) {}

// On an error `expr` may be left partly rewritten, because nodes are replaced as the walk goes;
// the callers own the tree and return the error in its place.
PlannerResult<void> AggregateRowRewrite::rewrite_in_place(TypedExpr& expr, CollectedAt collected_at) const {
  // An item collected with its position holds no GROUPING call.
  if (!collected_at && typed_expr_contains_grouping(expr)) {
    QUIVEL_TRY_ASSIGN(expr, rewrite_grouping_calls(expr, grouping_));
  }
  return OutputRewrite::over(group_keys_, aggregates_, names_).walk(expr, collected_at);
}

PlannerResult<TypedExpr> AggregateRowRewrite::operator()(TypedExpr expr, CollectedAt collected_at) const {
  QUIVEL_TRY(rewrite_in_place(expr, collected_at));
  return expr;
}

// An expression with a GROUPING call skips the shortcut, since it must be lowered before it is
// looked up; the copy made at the end goes through both steps in order.
PlannerResult<TypedExpr> AggregateRowRewrite::of(const TypedExpr& expr, CollectedAt collected_at) const {
  // A group key or an aggregate call becomes its column without a copy
  // of what it holds; anything else is copied and rewritten in place. An
  // item collected with its position holds no GROUPING call.
  if (collected_at || !typed_expr_contains_grouping(expr)) {
    if (auto position = OutputRewrite::over(group_keys_, aggregates_, names_).whole(expr, collected_at)) {
      if (!*position) return std::unexpected(std::move(*position).error());
      // `expr` is const here, so its type is copied where the walk would move it.
      return make_output_column_ref(**position, names_, expr.resolved_type, expr.span);
    }
  }
  return (*this)(TypedExpr(expr), collected_at);
}

// The list is owned and changed item by item; the first error returns at once and the partly
// rewritten list is dropped.
PlannerResult<std::vector<ProjectedColumn>> AggregateRowRewrite::each(std::vector<ProjectedColumn> columns,
                                                                      std::span<const CollectedAt> collected_at) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    QUIVEL_TRY(rewrite_in_place(columns[i].expr, position_of(collected_at, i)));
  }
  return columns;
}

// The input stays untouched, so aliases are copied, and an item that is a key or an aggregate call
// avoids a copy of its tree.
PlannerResult<std::vector<ProjectedColumn>> AggregateRowRewrite::each_of(
    std::span<const ProjectedColumn> columns, std::span<const CollectedAt> collected_at) const {
  std::vector<ProjectedColumn> rewritten;
  rewritten.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto expr = of(columns[i].expr, position_of(collected_at, i));
    if (!expr) return std::unexpected(std::move(expr).error());
    rewritten.emplace_back(std::move(*expr), columns[i].alias);
  }
  return rewritten;
}

PlannerResult<std::vector<SortExpr>> AggregateRowRewrite::each(std::vector<SortExpr> keys,
                                                               std::span<const CollectedAt> collected_at) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    QUIVEL_TRY(rewrite_in_place(keys[i].expr, position_of(collected_at, i)));
  }
  return keys;
}

PlannerResult<TypedExpr> rewrite_expr_for_aggregate(TypedExpr expr, std::span<const TypedExpr> group_keys,
                                                    std::span<const AggregateExpr> aggregates,
                                                    std::span<const std::string> names,
                                                    const GroupingRewrite& grouping) {
  // The rewrite keeps a reference to this map and is a temporary that ends before the map does.
  // Both maps are built anew on each call, so for several expressions of one block a single
  // AggregateRowRewrite does less work.
  const AggregateMap map = build_aggregate_map(aggregates);
  return AggregateRowRewrite(group_keys, map, names, grouping)(std::move(expr));
}

PlannerResult<Projection> build_aggregate_projection(std::vector<ProjectedColumn> columns,
                                                     std::span<const TypedExpr> group_keys,
                                                     std::span<const AggregateExpr> aggregates,
                                                     std::span<const std::string> names,
                                                     const GroupingRewrite& grouping) {
  // No collected positions are passed on, so aggregate calls in the columns are matched by
  // signature against this map.
  const AggregateMap map = build_aggregate_map(aggregates);
  QUIVEL_TRY_ASSIGN(std::vector<ProjectedColumn> rewritten,
                    AggregateRowRewrite(group_keys, map, names, grouping).each(std::move(columns)));
  return projection::Columns{std::move(rewritten)};
}

PlannerResult<std::vector<SortExpr>> rewrite_sort_exprs_for_aggregate(std::vector<SortExpr> keys,
                                                                      std::span<const TypedExpr> group_keys,
                                                                      std::span<const AggregateExpr> aggregates,
                                                                      std::span<const std::string> names,
                                                                      const GroupingRewrite& grouping) {
  const AggregateMap map = build_aggregate_map(aggregates);
  return AggregateRowRewrite(group_keys, map, names, grouping).each(std::move(keys));
}

}  // namespace planner

// `subqueries` is a local that stays alive until the inner call has returned, as the context
// passed to it is built from it.
PlannerResult<std::vector<ProjectedColumn>> Planner::build_projected_columns_for_aggregate_with_scope(
    std::span<const ast::SelectItem> items, std::span<const ScopedTable> scopes, const CteMap& ctes) const {
  const SubqueryPlanner subqueries = subquery_planner(ctes);
  return build_projected_columns_for_aggregate_with_scope(items, ScopeContext{scopes, subqueries});
}

// Only types the items in the given scope; nothing here moves them onto the aggregate row. Items
// keep their order, and the first one that fails ends the build.
PlannerResult<std::vector<ProjectedColumn>> Planner::build_projected_columns_for_aggregate_with_scope(
    std::span<const ast::SelectItem> items, const ScopeContext& ctx) const {
  std::vector<ProjectedColumn> columns;
  columns.reserve(items.size());
  for (const auto& item : items) {
    const auto* e = std::get_if<ast::select_item::Expr>(&item);
    // Null for an item of any other kind, which has no single expression to type.
    if (e == nullptr) {
      return std::unexpected(
          PlannerError::invalid_expression("wildcard projection not supported with GROUP BY/aggregate"));
    }
    QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(e->expr, ctx));
    columns.push_back(ProjectedColumn{std::move(typed), e->alias});
  }
  return columns;
}

}  // namespace quivel_sql
