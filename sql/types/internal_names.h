#pragma once

// The names the engine makes up for itself: the relation of a query
// without FROM, the qualifiers of the planner's own scopes and columns,
// and the prefix of the calls the type checker writes. Each is spelled
// here once. None is a table of its own: plans mark the one-row relation
// apart from its name, so a user table that happens to share a name reads
// like any other.

#include <string_view>

namespace quivel_sql {

// The one-row relation of a SELECT without FROM, and the scope through
// which a set operation's, a VALUES list's or a grouped block's output is
// addressed; the error texts and plan texts show it.
inline constexpr std::string_view kLiteralRelation = "__literal__";

namespace planner {

// The scopes a grouped block and its window calls are rewritten over.
inline constexpr std::string_view kAggregateQualifier = "__agg__";
inline constexpr std::string_view kGroupingIdColumn = "__grouping_id";
inline constexpr std::string_view kWindowQualifier = "__window__";
inline constexpr std::string_view kProjectQualifier = "__project__";
inline constexpr std::string_view kOrderedQualifier = "__ordered__";

}  // namespace planner

// Calls the type checker makes up (row comparisons, IS TRUE and the like)
// carry names beginning with this.
inline constexpr std::string_view kInternalCallPrefix = "__quivel_";

}  // namespace quivel_sql
