#pragma once

// What a query hands back: its result columns and its rows of values, and
// the row that flows between the operators of the query pipeline.

#include <string>
#include <vector>

#include "sql/executor/row.h"
#include "sql/planner/types.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// One result column.
struct ColumnInfo {
  std::string name;
  ResolvedType type;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// A query's whole result; its rows carry no row ids.
struct QueryResult {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<SqlValue>> rows;
};

}  // namespace quivel_sql
