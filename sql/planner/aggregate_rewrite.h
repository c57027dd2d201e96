#pragma once

// A grouped block above its Aggregate node. The node's row is the group
// keys, then the collected aggregates, then "__grouping_id" when the block
// has grouping sets; everything evaluated above it (the SELECT list,
// HAVING, ORDER BY, a window stage) reads that row, so its expressions are
// rewritten onto it: a group key or a collected aggregate call becomes an
// "__agg__" reference to its column, and any other column of the input
// row is refused. The tested side of IN (subquery) and of a quantified
// comparison is rewritten like any operand. A subquery is left as it was
// planned: the statement planner gives the subqueries of a grouped block
// the aggregate row as their outer row.


#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hash_table.h"
#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/aggregate_signature.h"
#include "sql/types/planner_error.h"
#include "sql/planner/grouping_rewrite.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// One column per group key (named by its column, else "group_{i}"), then
// one per aggregate, named by its kind and numbered among the aggregates
// ("count_0", "sum_1", "aggregate_2"). Names are not made unique.
std::vector<catalog::ColumnMetadata> build_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                            std::span<const AggregateExpr> aggregates);

// The names of those columns alone, for a block that needs no column
// records of its aggregate row.
std::vector<std::string> aggregate_row_names(std::span<const TypedExpr> group_keys,
                                             std::span<const AggregateExpr> aggregates);

std::vector<std::string> column_names(std::span<const catalog::ColumnMetadata> columns);

// The group keys by key text; of two keys with one text the later wins.
struct GroupKeyMap {
  quivel_core::FlatHashMap<std::string, std::size_t> positions;
  // Column-reference keys, the common case, by their fields instead:
  // their key text is their three fields, so comparing the fields finds
  // the same key without rendering a text. Ordered by column index, one
  // entry per distinct key; a block has few, and one array of them costs
  // one allocation.
  struct ColumnKey {
    std::uint64_t column_index = 0;
    std::string table;
    std::string column;
    std::size_t position = 0;
  };
  std::vector<ColumnKey> columns;
  // Bit i is set when a key is of the i-th typed kind, so that a node of
  // another kind is not rendered to be looked up.
  std::uint32_t kinds = 0;

  static GroupKeyMap create(std::span<const TypedExpr> group_keys);
  std::optional<std::size_t> find(const TypedExpr& expr) const;
};

// Column `position` of the aggregate row, under its name (or "col_{}"
// past the names), typed and placed as the expression it stands for.
TypedExpr make_output_column_ref(std::size_t position, std::span<const std::string> names,
                                 ResolvedType resolved_type, ast::Span span);

// `names` are the group-key and aggregate column names, without
// "__grouping_id"; the aggregates sit after the first
// names.size() - aggregates.size() columns. GROUPING calls must have been
// lowered already.
PlannerResult<TypedExpr> rewrite_expr_with_maps(TypedExpr expr, const GroupKeyMap& group_keys,
                                                const AggregateMap& aggregates, std::span<const std::string> names);

// One block's rewrite onto its aggregate row, its maps built once for
// every expression of the block. `aggregates` maps each collected
// signature to its position (the collection's own map serves) and, like
// `names` and `grouping`, must outlive the rewrite.
class AggregateRowRewrite {
 public:
  AggregateRowRewrite(std::span<const TypedExpr> group_keys, const AggregateMap& aggregates,
                      std::span<const std::string> names, const GroupingRewrite& grouping);

  // For an item that is itself an aggregate call holding no GROUPING
  // call, the position its collection gave it
  // (collect_aggregates_from_item), the one its signature would find
  // again; none for any other item, and for the items of a list past the
  // end of the positions given.
  using CollectedAt = std::optional<std::size_t>;

  // GROUPING calls lowered, then the rest rewritten onto the row.
  PlannerResult<TypedExpr> operator()(TypedExpr expr, CollectedAt collected_at = std::nullopt) const;
  // The same for an expression that stays as it is, as the block's base
  // projection does: equal to the rewrite of a copy of it.
  PlannerResult<TypedExpr> of(const TypedExpr& expr, CollectedAt collected_at = std::nullopt) const;
  // Each item's expression, aliases, directions and null orders kept.
  PlannerResult<std::vector<ProjectedColumn>> each(std::vector<ProjectedColumn> columns,
                                                   std::span<const CollectedAt> collected_at = {}) const;
  PlannerResult<std::vector<ProjectedColumn>> each_of(std::span<const ProjectedColumn> columns,
                                                      std::span<const CollectedAt> collected_at = {}) const;
  PlannerResult<std::vector<SortExpr>> each(std::vector<SortExpr> keys,
                                            std::span<const CollectedAt> collected_at = {}) const;

 private:
  // The rewrite of an owned expression in its place.
  PlannerResult<void> rewrite_in_place(TypedExpr& expr, CollectedAt collected_at) const;

  GroupKeyMap group_keys_;
  const AggregateMap& aggregates_;
  std::span<const std::string> names_;
  const GroupingRewrite& grouping_;
};

// The rewrites of one expression, list or key list, each with its own
// maps.
PlannerResult<TypedExpr> rewrite_expr_for_aggregate(TypedExpr expr, std::span<const TypedExpr> group_keys,
                                                    std::span<const AggregateExpr> aggregates,
                                                    std::span<const std::string> names,
                                                    const GroupingRewrite& grouping);

// Every column rewritten as by rewrite_expr_for_aggregate, aliases kept.
PlannerResult<Projection> build_aggregate_projection(std::vector<ProjectedColumn> columns,
                                                     std::span<const TypedExpr> group_keys,
                                                     std::span<const AggregateExpr> aggregates,
                                                     std::span<const std::string> names,
                                                     const GroupingRewrite& grouping);

// ORDER BY keys onto the aggregate row, direction and null order kept.
PlannerResult<std::vector<SortExpr>> rewrite_sort_exprs_for_aggregate(std::vector<SortExpr> keys,
                                                                      std::span<const TypedExpr> group_keys,
                                                                      std::span<const AggregateExpr> aggregates,
                                                                      std::span<const std::string> names,
                                                                      const GroupingRewrite& grouping);

}  // namespace quivel_sql::planner
