/*
 * Prepares ORDER BY and DISTINCT ON in two stages. On the untyped tree, SELECT-list aliases are
 * gathered into a map and references to them are replaced in a copy of each expression. The copies
 * are then typed and paired with their direction and null placement. For DISTINCT ON, the typed
 * keys are regrouped into one sort whose order carries meaning: the DISTINCT ON keys come first,
 * and key_count marks where they end. A conflict between the two clauses is returned as an error,
 * not resolved by reordering what the user wrote.
 */
#include "sql/planner/order_by.h"


#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hash_table.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace {

namespace ek = ast::expr_kind;

// Declared ahead because the two list helpers and the walk call each other.
void substitute_in_place(ast::Expr& expr, const planner::ProjectionAliases& aliases);

void substitute_all(std::vector<ast::Expr>& list, const planner::ProjectionAliases& aliases) {
  for (auto& e : list) substitute_in_place(e, aliases);
}

void substitute_order(std::vector<ast::OrderByExpr>& list, const planner::ProjectionAliases& aliases) {
  for (auto& o : list) substitute_in_place(o.expr, aliases);
}

// The walk changes a copy, so every node it passes keeps its span; only a
// replaced reference takes the aliased expression with the reference's
// span.
void substitute_in_place(ast::Expr& expr, const planner::ProjectionAliases& aliases) {
  // The visitor hands back a pointer and leaves the assignment until the visit is over: assigning
  // to expr inside it would destroy the alternative the lambda still refers to. Composite kinds
  // rewrite their children in place and return null, so only a matching column reference is
  // replaced as a whole.
  const ast::Expr* replacement = std::visit(
      quivel_core::Overloaded{
          [&](ek::ColumnRef& r) -> const ast::Expr* {
            // A qualified name never means an alias: with x standing for a + 1, the key x + t.x
            // becomes (a + 1) + t.x.
            if (r.table) return nullptr;
            const auto it = aliases.find(r.column);
            return it == aliases.end() ? nullptr : &it->second;
          },
          [&](ek::BinaryOp& e) -> const ast::Expr* {
            substitute_in_place(*e.left, aliases);
            substitute_in_place(*e.right, aliases);
            return nullptr;
          },
          [&](ek::IsDistinctFrom& e) -> const ast::Expr* {
            substitute_in_place(*e.left, aliases);
            substitute_in_place(*e.right, aliases);
            return nullptr;
          },
          [&](ek::UnaryOp& e) -> const ast::Expr* {
            substitute_in_place(*e.operand, aliases);
            return nullptr;
          },
          [&](ek::Cast& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            return nullptr;
          },
          [&](ek::TryCast& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            return nullptr;
          },
          [&](ek::IsNull& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            return nullptr;
          },
          [&](ek::TruthPredicate& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            return nullptr;
          },
          [&](ek::Between& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            substitute_in_place(*e.low, aliases);
            substitute_in_place(*e.high, aliases);
            return nullptr;
          },
          [&](ek::Like& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            substitute_in_place(*e.pattern, aliases);
            if (e.escape) substitute_in_place(**e.escape, aliases);
            return nullptr;
          },
          [&](ek::InList& e) -> const ast::Expr* {
            substitute_in_place(*e.expr, aliases);
            substitute_all(e.list, aliases);
            return nullptr;
          },
          [&](ek::Row& e) -> const ast::Expr* {
            substitute_all(e.items, aliases);
            return nullptr;
          },
          [&](ek::Case& e) -> const ast::Expr* {
            if (e.operand) substitute_in_place(**e.operand, aliases);
            for (auto& b : e.branches) {
              substitute_in_place(b.when, aliases);
              substitute_in_place(b.then, aliases);
            }
            if (e.else_expr) substitute_in_place(**e.else_expr, aliases);
            return nullptr;
          },
          [&](ek::FunctionCall& c) -> const ast::Expr* {
            // A call holds expressions in several places besides its arguments: its own ordering,
            // WITHIN GROUP, FILTER and the window. An expression field added to the node has to be
            // walked here too, or aliases in it stay unreplaced.
            substitute_all(c.args, aliases);
            substitute_order(c.order_by, aliases);
            substitute_order(c.within_group, aliases);
            if (c.filter) substitute_in_place(**c.filter, aliases);
            if (c.over) {
              substitute_all(c.over->partition_by, aliases);
              substitute_order(c.over->order_by, aliases);
            }
            return nullptr;
          },
          // Literals, parameters and subqueries (with the operand they
          // test) stay as written.
          [](auto&) -> const ast::Expr* { return nullptr; },
      },
      expr.kind);
  if (replacement != nullptr) {
    // The assignment overwrites the whole node, so the span is saved first. The inserted
    // expression is not walked again; for a + 1 AS a, walking it would find a inside its own
    // replacement and never end.
    const ast::Span at = expr.span;
    expr = *replacement;
    expr.span = at;
  }
}

PlannerError distinct_on_mismatch(ast::Span at) {
  return PlannerError::DistinctOnOrderByMismatch{SourcePosition{at.start.line, at.start.column}};
}

}  // namespace

namespace planner {

ProjectionAliases collect_projection_aliases(std::span<const ast::SelectItem> items) {
  ProjectionAliases aliases;
  for (const auto& item : items) {
    const auto* e = std::get_if<ast::select_item::Expr>(&item);
    // try_emplace leaves an existing entry alone, so a AS x, b AS x maps x to a.
    if (e != nullptr && e->alias) aliases.try_emplace(*e->alias, e->expr);
  }
  return aliases;
}

ast::Expr substitute_projection_aliases(const ast::Expr& expr, const ProjectionAliases& aliases) {
  ast::Expr copy = expr;
  if (!aliases.empty()) substitute_in_place(copy, aliases);
  return copy;
}

// Null placement does not follow the direction: DESC alone still puts nulls last.
SortExpr sort_expr_for(TypedExpr expr, const ast::OrderByExpr& item) {
  return SortExpr{std::move(expr), item.asc.value_or(true), item.nulls_first.value_or(false)};
}

// For input columns a, b, c, d, DISTINCT ON (a, b) ORDER BY b DESC, c fails, because a is missing
// ahead of c. ORDER BY b DESC, a, c gives b DESC, a, c, d with key_count 2. ORDER BY b DESC alone
// gives b DESC, a, c, d, also with key_count 2, where a is added as a key and c and d as
// tie-breakers.
PlannerResult<DistinctOnSort> build_distinct_on_sort(std::span<const TypedExpr> distinct_on,
                                                     std::vector<SortExpr> sort_keys,
                                                     std::span<const catalog::ColumnMetadata> input_columns,
                                                     ast::Span span) {
  std::vector<std::string> signatures;
  signatures.reserve(distinct_on.size());
  for (const auto& e : distinct_on) signatures.push_back(distinct_on_expr_signature(e));
  std::vector<bool> covered(distinct_on.size(), false);

  std::vector<SortExpr> leading;
  std::vector<SortExpr> trailing;
  bool unmatched_seen = false;
  for (auto& key : sort_keys) {
    std::optional<std::size_t> match;
    // Without DISTINCT ON expressions nothing can match, so every key goes to trailing and
    // key_count ends up 0.
    if (!signatures.empty()) {
      const std::string signature = distinct_on_expr_signature(key.expr);
      for (std::size_t i = 0; i < signatures.size() && !match; ++i) {
        if (signatures[i] == signature) match = i;
      }
    }
    if (!match) {
      trailing.push_back(std::move(key));
      unmatched_seen = true;
      continue;
    }
    // A DISTINCT ON key after a key that is none would sort the groups
    // apart from each other.
    if (unmatched_seen) return std::unexpected(distinct_on_mismatch(key.expr.span));
    // A key repeated in ORDER BY matches the same expression again and stays in leading, so
    // key_count can exceed the number of DISTINCT ON expressions.
    covered[*match] = true;
    leading.push_back(std::move(key));
  }

  DistinctOnSort sort;
  sort.order_by = std::move(leading);
  for (std::size_t i = 0; i < distinct_on.size(); ++i) {
    if (covered[i]) continue;
    // This expression would have to be sorted ahead of an ORDER BY key that is already outside the
    // DISTINCT ON list, which would change the order the user asked for. The error points at the
    // expression left out.
    if (unmatched_seen) return std::unexpected(distinct_on_mismatch(distinct_on[i].span));
    sort.order_by.push_back(SortExpr{distinct_on[i], true, false});
  }
  // Taken before the trailing keys are appended; any later and they would count as part of the
  // group key.
  sort.key_count = sort.order_by.size();
  for (auto& key : trailing) sort.order_by.push_back(std::move(key));

  // Only bare column references count as covering a column. A key such as a * a leaves -1 and 1
  // tied, so a still needs its own tie-breaker. The indexes are compared with positions in
  // input_columns, so both must number the same row.
  quivel_core::FlatHashSet<std::uint64_t> plain;
  for (const auto& key : sort.order_by) {
    if (const auto* ref = std::get_if<typed_expr::ColumnRef>(&key.expr.kind)) plain.insert(ref->column_index);
  }
  for (std::size_t p = 0; p < input_columns.size(); ++p) {
    if (plain.contains(p)) continue;
    const auto& column = input_columns[p];
    sort.order_by.push_back(
        SortExpr{TypedExpr{typed_expr::ColumnRef{"", column.name, p}, column.data_type, span}, true, false});
  }
  return sort;
}

}  // namespace planner

// Returns one key per ORDER BY item, in the written order, and stops at the first item that fails
// to type. Substitution touches only the expression, so direction and null placement still come
// from the original item.
PlannerResult<std::vector<SortExpr>> Planner::build_sort_exprs_with_scope(std::span<const ast::OrderByExpr> order_by,
                                                                          std::span<const ScopedTable> scopes,
                                                                          const planner::ProjectionAliases& aliases,
                                                                          const CteMap& ctes) const {
  std::vector<SortExpr> keys;
  keys.reserve(order_by.size());
  for (const auto& item : order_by) {
    const ast::Expr expr = planner::substitute_projection_aliases(item.expr, aliases);
    QUIVEL_TRY_ASSIGN(TypedExpr typed, infer_expr_with_scope(expr, scopes, ctes));
    keys.push_back(planner::sort_expr_for(std::move(typed), item));
  }
  return keys;
}

}  // namespace quivel_sql
