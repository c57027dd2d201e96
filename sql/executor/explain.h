#pragma once

// The report of EXPLAIN and EXPLAIN ANALYZE: one text column and one row,
// the plan tree as text or the EXPLAIN document as JSON.

#include <cstdint>
#include <optional>
#include <string>

#include "sql/ast/statement.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql {

inline constexpr std::string_view kExplainTextColumn = "QUERY PLAN";
inline constexpr std::string_view kExplainJsonColumn = "query_plan";

// `elapsed_ns` and `rows` are given by EXPLAIN ANALYZE only; the access
// path is that of a nearest-neighbour query.
QueryResult explain_result(const LogicalPlan& plan, std::optional<std::string> access_path, bool analyze,
                           ast::ExplainFormat format, std::optional<std::uint64_t> elapsed_ns,
                           std::optional<std::uint64_t> rows);

}  // namespace quivel_sql
