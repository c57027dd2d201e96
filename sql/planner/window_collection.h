#pragma once

// The window calls of one query block. Each distinct call is computed once
// by the block's Window node, whose row is its input row followed by one
// value per call in collection order; everything above the node reads the
// values there. The collector gathers the calls of the block's typed
// expressions, the rewriter replaces each call by a reference to its
// column, and ORDER BY keys are then mapped onto the block's projected
// output. Calls are the same when their key texts are (expr_key.h). Every
// walk enters CASE and the tested side of IN (subquery) and of a
// quantified comparison, and never a subquery.


#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_table.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/types/internal_names.h"
#include "sql/types/planner_error.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// A window call's key text to its position in the window list.
using WindowMap = quivel_core::FlatHashMap<std::string, std::size_t>;

// Created empty for a block; list and map grow together and nothing is
// removed, so a window keeps its position once appended.
struct WindowCollection {
  std::vector<WindowExpr> windows;
  WindowMap map;
};

// Appends every window call of `expr` not collected yet, in the order met.
// The arguments of a window call are not searched for further calls. On an
// error what was appended before it stays; the caller drops the block.
PlannerResult<void> collect_windows_from_typed_expr(const TypedExpr& expr, WindowCollection& collection);

// lag and lead: the value, then the offset and the default when given;
// what is absent stays absent for the window operator to supply.
PlannerResult<OffsetWindowFunction> build_offset_window_function(std::string_view name,
                                                                 std::span<const TypedExpr> args);

// "__window_0" .. "__window_{count-1}": the columns of the window values.
std::vector<std::string> hidden_window_names(std::size_t count);

// Each collected call replaced by a "__window__" reference to column
// base + its position, named by `names`; `base` is the width of the Window
// node's input. A window call the map does not hold is refused.
PlannerResult<TypedExpr> rewrite_expr_for_windows(const TypedExpr& expr, const WindowMap& map, std::size_t base,
                                                  std::span<const std::string> names);
// Every column's expression rewritten, aliases kept; a projection of all
// columns passes through.
PlannerResult<Projection> rewrite_projection_for_windows(Projection projection, const WindowMap& map, std::size_t base,
                                                         std::span<const std::string> names);

// An ORDER BY key of a windowed block as a "__project__" reference to the
// first projected column with the same key text (of a projection of all
// columns: the input column it references), described by `output`.
PlannerResult<TypedExpr> rewrite_expr_for_projected_output(const TypedExpr& expr, const Projection& projection,
                                                           std::span<const catalog::ColumnMetadata> output);

}  // namespace quivel_sql::planner
