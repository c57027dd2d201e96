/*
 * Renders each of the five tagged unions of the data-changing statements by visiting its active
 * alternative and calling the debug overload for that type, so the union adds no text of its own.
 */
#include "sql/ast/dml.h"

#include "sql/ast/ast.h"

namespace quivel_sql::ast {

namespace {

template <class V>
void debug_variant(DebugWriter& w, const V& v) {
  std::visit([&](const auto& alt) { debug(w, alt); }, v);
}

// Evaluated at compile time: a false result stops the build.
static_assert(variant_names_match<InsertSource>());
static_assert(variant_names_match<OnConflictAction>());
static_assert(variant_names_match<MergeAction>());
static_assert(variant_names_match<CopySource>());
static_assert(variant_names_match<CopyTarget>());

}  // namespace

void debug(DebugWriter& w, const InsertSource& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const OnConflictAction& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const MergeAction& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const CopySource& v) { debug_variant(w, v); }
void debug(DebugWriter& w, const CopyTarget& v) { debug_variant(w, v); }

}  // namespace quivel_sql::ast
