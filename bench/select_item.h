#pragma once

// The one item of "SELECT <expr> FROM <table>", parsed and typed through the
// front end and the type checker against that one table, as a planned
// statement carries it. A benchmark that cannot plan its expression stops
// with the reason on stderr.

#include <string>

#include "sql/catalog/metadata.h"
#include "sql/planner/logical_plan.h"

namespace quivel_bench {

quivel_sql::TypedExpr typed_select_item(const std::string& expr, const quivel_sql::catalog::TableMetadata& table);

}  // namespace quivel_bench
