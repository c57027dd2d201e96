/*
 * Renders the alternatives of Literal and WindowFrameBound: those with a value go through one
 * helper as a name around the value, the others are their bare name.
 */
#include "sql/ast/expr.h"

namespace quivel_sql::ast {

namespace {

template <class T>
void tuple(DebugWriter& w, std::string_view name, const T& payload) {
  w.begin_tuple(name);
  debug(w, payload);
  w.end_tuple();
}

}  // namespace

// The value is a string and so comes out quoted: 42 gives Number("42"). Preceding holds an
// integer, so 42 there gives Preceding(42).
void debug(DebugWriter& w, const literal::Number& v) { tuple(w, "Number", v.value); }
void debug(DebugWriter& w, const literal::String& v) { tuple(w, "String", v.value); }
void debug(DebugWriter& w, const literal::Boolean& v) { tuple(w, "Boolean", v.value); }
void debug(DebugWriter& w, const literal::Null&) { w.raw("Null"); }
void debug(DebugWriter& w, const literal::Interval& v) { tuple(w, "Interval", v.value); }
void debug(DebugWriter& w, const frame_bound::UnboundedPreceding&) { w.raw("UnboundedPreceding"); }
void debug(DebugWriter& w, const frame_bound::Preceding& v) { tuple(w, "Preceding", v.value); }
void debug(DebugWriter& w, const frame_bound::CurrentRow&) { w.raw("CurrentRow"); }
void debug(DebugWriter& w, const frame_bound::Following& v) { tuple(w, "Following", v.value); }
void debug(DebugWriter& w, const frame_bound::UnboundedFollowing&) { w.raw("UnboundedFollowing"); }

}  // namespace quivel_sql::ast
