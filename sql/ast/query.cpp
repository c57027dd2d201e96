/*
 * Debug-renders the four query unions by visiting the active alternative and passing it to debug
 * as its concrete type, adding no wrapper.
 */
#include "sql/ast/query.h"

#include "sql/ast/ast.h"

namespace quivel_sql::ast {

namespace {

template <class V>
void debug_variant(DebugWriter& w, const V& v) {
  std::visit([&](const auto& alt) { debug(w, alt); }, v);
}

// Reordering a union's alternatives but not its names array, or adding to one side alone, stops
// the build here.
static_assert(variant_names_match<QueryBody>());
static_assert(variant_names_match<SelectItem>());
static_assert(variant_names_match<FromItem>());
static_assert(variant_names_match<GroupByItem>());

}  // namespace

void debug(DebugWriter& w, const QueryBody& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const SelectItem& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const FromItem& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const GroupByItem& v) { debug_variant(w, v); }

}  // namespace quivel_sql::ast
