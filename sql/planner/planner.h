#pragma once

// Planner: one parsed statement to one logical plan against a catalog
// view, or the first PlannerError. It reads the catalog and never writes
// it; it keeps no state and no cache, so planning a statement twice over
// the same catalog state gives the same plan (the embedded layer does so
// for the routing record). Query bodies recurse: a block plans its FROM
// list, whose derived tables are blocks again, and every subquery of an
// expression comes back through the callback of infer_expr_with_scope.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/types/planner_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/order_by.h"
#include "sql/planner/plan_time.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql {

// The common table expressions in force for a block, by name. Each
// definition is planned once and never changed after: a WITH clause
// returns a new map that shares the outer entries' plans, and only a
// reference copies a plan, into the tree that embeds it.
using CteMap = std::map<std::string, std::shared_ptr<const PlannedRelation>, std::less<>>;

// Tables and columns by exact name, as planning sees them: only tables of
// catalog and namespace "default" resolve.
class NameResolver {
 public:
  explicit NameResolver(const catalog::Catalog& catalog) : catalog_(catalog) {}

  PlannerResult<const catalog::TableMetadata*> resolve_table(std::string_view name, std::uint64_t line,
                                                             std::uint64_t column) const;
  static PlannerResult<const catalog::ColumnMetadata*> resolve_column(const catalog::TableMetadata& table,
                                                                      std::string_view name, std::uint64_t line,
                                                                      std::uint64_t column);

 private:
  const catalog::Catalog& catalog_;
};

class Planner {
 public:
  using Relation = PlannerResult<PlannedRelation>;

  // `evaluation` fixes the values planning needs, such as LIMIT counts.
  Planner(const catalog::Catalog& catalog, const PlanTimeEvaluation& evaluation)
      : catalog_(catalog), evaluation_(evaluation), names_(catalog), checker_(catalog, evaluation) {}

  PlannerResult<LogicalPlan> plan(const ast::Statement& statement) const;

  const catalog::Catalog& catalog() const { return catalog_; }
  const NameResolver& name_resolver() const { return names_; }
  const TypeChecker& type_checker() const { return checker_; }

  // ---- query blocks ----

  Relation plan_select_relation(const ast::Select& select, std::span<const ScopedTable> outer_scopes,
                                const CteMap& ctes) const;
  Relation plan_values_relation(const ast::Values& values, std::span<const ScopedTable> outer_scopes,
                                const CteMap& ctes) const;

  // ---- WITH, set operations and query bodies ----

  // The map a block plans under: `ctes` plus the clause's expressions,
  // each planned once; without a clause a copy of `ctes`.
  PlannerResult<CteMap> plan_with_clause(const std::optional<ast::WithClause>& with, const CteMap& ctes) const;
  // Everything after a body's first operand: the UNION, INTERSECT and
  // EXCEPT links folded left to right (a long run of one UNION or
  // INTERSECT balanced), then ORDER BY, LIMIT and OFFSET
  // over the whole result, addressed through one "__literal__" scope.
  Relation apply_set_operations_and_tail(PlannedRelation relation, std::span<const ast::SetOperation> links,
                                         std::span<const ast::OrderByExpr> order_by,
                                         const std::optional<ast::Expr>& limit, const std::optional<ast::Expr>& offset,
                                         bool limit_with_ties, std::span<const ScopedTable> outer_scopes,
                                         const CteMap& ctes) const;
  // A whole SELECT or VALUES body that sees no enclosing block.
  Relation plan_query_body_relation(const ast::QueryBody& body, const CteMap& ctes) const;
  // A body with outer scopes: a set-operation operand or a subquery.
  Relation plan_query_body(const ast::QueryBody& body, std::span<const ScopedTable> outer_scopes,
                           const CteMap& ctes) const;

  // ---- FROM ----

  // The FROM list left-deep; an empty list is the column-less
  // "__literal__" relation scanned once.
  Relation plan_from_items(std::span<const ast::FromItem> items, std::span<const ScopedTable> outer_scopes,
                           const CteMap& ctes) const;
  // One item whose first column sits at `column_offset` of the FROM row;
  // `lateral_scopes` are what a LATERAL item or table function may see.
  Relation plan_from_item(const ast::FromItem& item, std::size_t column_offset,
                          std::span<const ScopedTable> outer_scopes, std::span<const ScopedTable> lateral_scopes,
                          const CteMap& ctes) const;

  // ---- the SELECT list ----

  // RETURNING: the items over the target table alone.
  PlannerResult<Projection> build_projection(const catalog::TableMetadata& table,
                                             std::span<const ast::SelectItem> items) const;
  PlannerResult<Projection> build_projection_with_scope(std::span<const ast::SelectItem> items,
                                                        std::span<const catalog::ColumnMetadata> input_columns,
                                                        std::span<const ScopedTable> scopes, const CteMap& ctes) const;
  // The same with the typing context given whole: wildcards list
  // ctx.scopes.
  PlannerResult<Projection> build_projection_with_scope(std::span<const ast::SelectItem> items,
                                                        std::span<const catalog::ColumnMetadata> input_columns,
                                                        const ScopeContext& ctx) const;
  // The SELECT list of a plain DISTINCT block: every item a column, a
  // wildcard expanded.
  PlannerResult<std::vector<ProjectedColumn>> build_projected_columns_for_distinct_with_scope(
      std::span<const ast::SelectItem> items, std::span<const catalog::ColumnMetadata> input_columns,
      std::span<const ScopedTable> scopes, const CteMap& ctes) const;

  // ---- grouped blocks ----

  // The SELECT list of a grouped block, typed over its input; a wildcard
  // is refused, since the Aggregate node's row has no input columns.
  PlannerResult<std::vector<ProjectedColumn>> build_projected_columns_for_aggregate_with_scope(
      std::span<const ast::SelectItem> items, std::span<const ScopedTable> scopes, const CteMap& ctes) const;
  PlannerResult<std::vector<ProjectedColumn>> build_projected_columns_for_aggregate_with_scope(
      std::span<const ast::SelectItem> items, const ScopeContext& ctx) const;

  // Types one expression; its subqueries are planned here with `scopes` as
  // their outer scopes and `ctes` in force.
  PlannerResult<TypedExpr> infer_expr_with_scope(const ast::Expr& expr, std::span<const ScopedTable> scopes,
                                                 const CteMap& ctes) const;
  // The subquery planner of infer_expr_with_scope: a SELECT or VALUES
  // planned with the scopes it is handed as its outer scopes, under
  // `ctes`, which must outlive it; any other statement is refused.
  SubqueryPlanner subquery_planner(const CteMap& ctes) const;

  // ---- grouped and windowed blocks ----
  //
  // They continue from a block whose FROM and WHERE are planned: `scopes`
  // is its scope list (own relations, then the enclosing blocks'),
  // `aliases` its SELECT-list aliases and `input` its plan so far.

  // What a windowed block hands on once its window calls are collected
  // and every expression is rewritten onto the Window node's row.
  struct WindowedParts {
    Projection projection;
    std::optional<TypedExpr> qualify;
    // The Window node's input.
    LogicalPlan input;
    std::vector<WindowExpr> windows;
    // In ORDER BY order.
    std::vector<SortExpr> order_by;
    // The input's columns, then one per window.
    std::vector<catalog::ColumnMetadata> schema;
  };

  // A block with window calls and grouping: its Aggregate node first, then
  // the windows over the aggregate row.
  Relation plan_grouped_window_select(const ast::Select& select, const CteMap& ctes,
                                      std::span<const ScopedTable> scopes,
                                      const planner::ProjectionAliases& aliases, LogicalPlan input) const;
  // Everything above a block's window calls: Window, QUALIFY, the
  // projection with hidden ORDER BY columns where a key is not selected,
  // DISTINCT, Sort, pagination and the Project that drops the hidden
  // columns again. The block is read for DISTINCT, pagination and its span.
  Relation finish_window_select(const ast::Select& select, WindowedParts parts) const;

  // ---- table, index and view DDL, PRAGMA and the catalog listings ----
  //
  // DDL plans carry what the executor needs to carry the change out; the
  // planner only checks names against the catalog view. A PRAGMA is a
  // setting the executor applies, or a catalog listing planned here as
  // literal rows.

  PlannerResult<LogicalPlan> plan_create_table(const ast::CreateTable& create) const;
  PlannerResult<LogicalPlan> plan_drop_table(const ast::DropTable& drop) const;
  PlannerResult<LogicalPlan> plan_alter_table(const ast::AlterTable& alter) const;
  PlannerResult<LogicalPlan> plan_create_index(const ast::CreateIndex& create) const;
  PlannerResult<LogicalPlan> plan_drop_index(const ast::DropIndex& drop) const;
  PlannerResult<LogicalPlan> plan_drop_view(const ast::DropView& drop) const;
  PlannerResult<LogicalPlan> plan_pragma(std::string_view name, const std::optional<ast::PragmaValue>& value) const;

  // A read-only relation describing the catalog as this planner's view
  // shows it: "describe", "show_tables", "show_indexes" or one of the four
  // "information_schema." relations, as a Values plan read now, so that
  // running it never reads the catalog again. `line` and `column` only
  // position a table-not-found error. Any other name is an internal fault:
  // callers pass only names they have recognised.
  PlannerResult<LogicalPlan> metadata_values(std::string_view relation, std::optional<std::string_view> table,
                                             std::uint64_t line, std::uint64_t column) const;

  // ---- data-changing statements ----
  // INSERT, UPDATE, DELETE, MERGE and TRUNCATE into their write nodes. Every
  // value stored into a column is typed, checked against the column's type
  // and cast where the column needs it; expressions address the target's
  // row, followed by the second table's or the proposed row's where there
  // is one. Their subqueries are statements of their own.

  // Refuses a view; `operation` is the statement's keyword (CREATE INDEX
  // among them).
  static PlannerResult<void> ensure_writable_table(const catalog::TableMetadata& table, std::string_view operation,
                                                   std::uint64_t line, std::uint64_t column);
  static PlannerResult<void> validate_resolved_type_assignment(const ResolvedType& value_type,
                                                               const ResolvedType& column_type, std::uint64_t line,
                                                               std::uint64_t column);
  // The value, or a cast of it to a column type that needs one.
  static TypedExpr coerce_assignment_value(TypedExpr value, const ResolvedType& column_type, ast::Span span);

  PlannerResult<LogicalPlan> plan_insert(const ast::Insert& insert) const;
  // The query road of INSERT once its source is planned: the source's
  // values reach the executor uncast.
  PlannerResult<LogicalPlan> finish_insert_query(const ast::Insert& insert, const catalog::TableMetadata& table,
                                                 std::vector<std::string> columns, PlannedRelation source,
                                                 std::optional<Projection> returning) const;
  PlannerResult<std::optional<OnConflictPlan>> plan_on_conflict(const std::optional<ast::OnConflict>& clause,
                                                                const catalog::TableMetadata& table) const;
  PlannerResult<LogicalPlan> plan_update(const ast::Update& update) const;
  PlannerResult<LogicalPlan> plan_delete(const ast::Delete& del) const;
  PlannerResult<LogicalPlan> plan_truncate(const ast::Truncate& truncate) const;
  PlannerResult<LogicalPlan> plan_merge(const ast::Merge& merge) const;

  // ---- ORDER BY, DISTINCT ON and pagination ----

  // The ORDER BY items as sort keys, aliases substituted before typing.
  PlannerResult<std::vector<SortExpr>> build_sort_exprs_with_scope(std::span<const ast::OrderByExpr> order_by,
                                                                   std::span<const ScopedTable> scopes,
                                                                   const planner::ProjectionAliases& aliases,
                                                                   const CteMap& ctes) const;
  // Nothing to do: `plan` unchanged. Otherwise a Limit over it with the
  // counts resolved; WITH TIES ties on `tie_keys` when handed in, else on
  // the keys of a Sort at the top of `plan`.
  PlannerResult<LogicalPlan> apply_pagination_with_tie_keys(LogicalPlan plan, const std::optional<ast::Expr>& limit,
                                                            const std::optional<ast::Expr>& offset, bool with_ties,
                                                            std::optional<std::vector<SortExpr>> tie_keys) const;
  // One count as a constant: none for an absent or NULL count; `clause`
  // ("LIMIT" or "OFFSET") names it in messages.
  PlannerResult<std::optional<std::uint64_t>> resolve_pagination_count(const std::optional<ast::Expr>& count,
                                                                       std::string_view clause) const;

  // ---- views, table functions and COPY ----
  //
  // A view keeps its query as text and is planned afresh from it at every
  // reference, in a context of its own: no enclosing block and no common
  // table expression of the referring query reaches into it. A table
  // function is a lateral FROM item whose arguments are typed in `scopes`
  // (the relations to its left, then the enclosing blocks); its rows come
  // from the pipeline. COPY fixes the path and the source and leaves the
  // options and the files to the executor.

  PlannerResult<LogicalPlan> plan_create_view(const ast::CreateView& create) const;
  // The FROM item `item` that the catalog resolved to the view `view`.
  Relation plan_view_reference(const catalog::TableMetadata& view, const ast::from_item::Table& item,
                               std::size_t column_offset) const;
  Relation plan_table_function(const ast::from_item::Function& item, std::size_t column_offset,
                               std::span<const ScopedTable> scopes, const CteMap& ctes) const;
  PlannerResult<LogicalPlan> plan_copy(const ast::CopyStatement& copy) const;

 private:
  enum class GroupedRoad { Grouped, Distinct, Windowed };
  // The grouped road, the plain DISTINCT road and the grouped windowed
  // road share one routine. `columns` is the SELECT list typed over the
  // input where it is typed already: the DISTINCT road's group keys, or a
  // grouped list without subqueries (whose typing would not change). On
  // the grouped road that list is the block's base projection, which is
  // installed on `input` here, after the list is read.
  Relation plan_grouped_block(const ast::Select& select, const CteMap& ctes, std::span<const ScopedTable> scopes,
                              const planner::ProjectionAliases& aliases, LogicalPlan input, GroupedRoad road,
                              std::optional<std::vector<ProjectedColumn>> columns) const;
  // A block with window calls and no grouping; `projection` is its SELECT
  // list typed over its input.
  Relation plan_window_select(const ast::Select& select, const CteMap& ctes, std::span<const ScopedTable> scopes,
                              const planner::ProjectionAliases& aliases, LogicalPlan input,
                              std::span<const catalog::ColumnMetadata> input_columns, Projection projection) const;

  const catalog::Catalog& catalog_;
  const PlanTimeEvaluation& evaluation_;
  NameResolver names_;
  TypeChecker checker_;
  // The views whose stored queries are being planned, outermost first: a
  // view met again among them, or a chain too deep, ends planning instead
  // of the stack. Only plan_view_reference changes it, and it leaves it as
  // it found it.
  mutable std::vector<std::string> expanding_views_;
};

namespace planner {

// ---- scopes ----

// A block's own scopes as outer scopes of expressions evaluated over (own
// row, then outer row): offsets and merged positions moved by `shift`,
// one level deeper.
std::vector<ScopedTable> offset_scope(std::span<const ScopedTable> scopes, std::size_t shift);
// The scopes a LATERAL item sees: the left side's moved down by `lower`,
// then the outer scopes moved up by `raise`; depths unchanged.
std::vector<ScopedTable> lateral_outer_scope(std::span<const ScopedTable> scopes, std::size_t lower,
                                             std::size_t raise, std::span<const ScopedTable> outer_scopes);

// ---- joins ----

struct JoinShape {
  std::vector<catalog::ColumnMetadata> columns;
  std::vector<ScopedTable> scopes;
};
// Left then right; the merged names of USING and NATURAL mark the right
// side's columns hidden and record the positions to coalesce with.
JoinShape combine_join_shape(const PlannedRelation& left, const PlannedRelation& right,
                             const std::optional<std::vector<std::string>>& merged_names);
PlannedRelation combine_join_relation(PlannedRelation left, PlannedRelation right, logical_plan::JoinType join_type,
                                      std::optional<TypedExpr> condition,
                                      const std::optional<std::vector<std::string>>& merged_names);
PlannedRelation combine_lateral_join_relation(PlannedRelation left, PlannedRelation right,
                                              logical_plan::JoinType join_type, std::optional<TypedExpr> condition,
                                              const std::optional<std::vector<std::string>>& merged_names);

// Renames `columns` in place by an alias column list: every FROM kind and
// CREATE VIEW's column list.
PlannerResult<void> apply_alias_columns(std::string_view relation_name, std::span<const std::string> alias_columns,
                                        std::vector<catalog::ColumnMetadata>& columns, std::uint64_t line,
                                        std::uint64_t column);

// ---- the SELECT list ----

// Puts the projection on the Scan below any Filters; any other top node
// is left alone.
void install_base_projection(LogicalPlan& plan, Projection projection);
// The columns a `*` lists: the block's own relations, hidden merged
// columns left out.
std::vector<std::string> visible_wildcard_columns(std::span<const catalog::ColumnMetadata> input_columns,
                                                  std::span<const ScopedTable> scopes);
std::vector<catalog::ColumnMetadata> projection_schema(const Projection& projection,
                                                       std::span<const catalog::ColumnMetadata> input_columns);

// ---- subqueries ----

bool select_contains_subquery(const ast::Select& select);
bool from_item_contains_subquery(const ast::FromItem& item);
bool values_contains_subquery(const ast::Values& values);

}  // namespace planner

}  // namespace quivel_sql
