#pragma once

// The identity of a typed expression. Typed expressions define no
// equality: the planner recognises one expression written twice (a group
// key in the SELECT list, an ORDER BY key, one aggregate call) by equal
// key texts. The key is a compact structural text of the expression's kind
// (every field, tagged and self-delimiting, never shown), which holds the
// types and spans of every nested expression but not the expression's own,
// so a column reference has one key wherever it stands.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

enum class SpanMode : bool { Keep, Omit };

std::string expr_key(const TypedExpr& expr, SpanMode spans = SpanMode::Keep);
std::vector<std::string> expr_keys(std::span<const TypedExpr> exprs, SpanMode spans = SpanMode::Keep);

// "{key}|{asc}|{nulls_first}" per key, joined by ","; none for no keys.
std::optional<std::string> sort_exprs_key(std::span<const SortExpr> keys);

// The whole expression, its own type included, without any span: equal
// for expressions that differ only in where they were written.
std::string distinct_on_expr_signature(const TypedExpr& expr);

}  // namespace quivel_sql::planner
