#pragma once

// ORDER BY and DISTINCT ON of a query block. ORDER BY, DISTINCT ON, HAVING
// and QUALIFY may name a SELECT-list alias: the aliased expression is put
// in its place before typing, so the alias wins over an input column of
// the same name. There are no ordinals: ORDER BY 1 sorts by the constant.
// A DISTINCT ON block sorts once, by its keys and then by every other
// input column, so the row each group keeps does not depend on the order
// in which rows arrive.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/types/planner_error.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// SELECT-list alias to a copy of the expression it names; aliases compare
// byte for byte.
using ProjectionAliases = ScopedTable::NameMap<ast::Expr>;

// The first item with a given alias wins; wildcards and unaliased items
// add nothing.
ProjectionAliases collect_projection_aliases(std::span<const ast::SelectItem> items);

// A copy of `expr` in which every unqualified reference to an alias is the
// aliased expression, at the reference's span. The aliased expression is
// not substituted again, and nothing inside a subquery (nor the tested
// side of IN or a quantified comparison over one) is touched: a subquery
// is a block of its own.
ast::Expr substitute_projection_aliases(const ast::Expr& expr, const ProjectionAliases& aliases);

// Ascending unless DESC was written; nulls first only when NULLS FIRST was.
SortExpr sort_expr_for(TypedExpr expr, const ast::OrderByExpr& item);

// The one sort of a DISTINCT ON block: the ORDER BY keys that match
// DISTINCT ON expressions, then the unmatched DISTINCT ON expressions,
// then the other ORDER BY keys, then the tie-breakers. The first
// `key_count` entries are the DISTINCT ON key.
struct DistinctOnSort {
  std::size_t key_count = 0;
  std::vector<SortExpr> order_by;
};

// Fails with DistinctOnOrderByMismatch when the leading ORDER BY keys and
// the DISTINCT ON expressions disagree. Tie-breakers are plain references
// to every input column that is not already a key by itself, at `span`.
PlannerResult<DistinctOnSort> build_distinct_on_sort(std::span<const TypedExpr> distinct_on,
                                                     std::vector<SortExpr> sort_keys,
                                                     std::span<const catalog::ColumnMetadata> input_columns,
                                                     ast::Span span);

}  // namespace quivel_sql::planner
