#pragma once

// Projection, the last step of a query: the rows the pipeline produced
// become the result's columns and value lists under the plan's Projection.
// RETURNING lists name and compute their rows with the same operations,
// over the table's columns.

#include <cstddef>
#include <span>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// The alias when there is one (an empty one too); else a column
// reference's column name; else the name of a coalesce over references to
// columns of one name (a merged USING or NATURAL column); else
// "col_{position}". The type is the expression's.
ColumnInfo column_info_from_projection(const ProjectedColumn& column, std::size_t position);

// The result columns. All names its columns from its list: by position when
// the list is as long as the input, else each by the first input column of
// exactly that name.
ExecutorResult<std::vector<ColumnInfo>> projected_columns(const Projection& projection, const Schema& input_columns);

// One row's projected values: Columns evaluates its expressions over the
// row, All copies values by position or by name.
ExecutorResult<std::vector<SqlValue>> project_row_values(std::span<const SqlValue> row, const Projection& projection,
                                                         const Schema& input_columns);

// The whole result; the rows are consumed and their ids dropped.
ExecutorResult<QueryResult> execute_project(std::vector<Row> rows, const Projection& projection,
                                            const Schema& input_columns);

// A projection of many rows costs its evaluation alone, which threads can
// share where every column reads only its row. Parts take at least this
// many rows each, so that a thread's start is repaid.
inline constexpr std::size_t kProjectedRowsPerPart = 4096;
inline constexpr std::size_t kMaxProjectionWorkers = 8;

// How many threads execute_project_in_parts may project `projection` on:
// one unless it lists columns, each a plain column or literal or an
// expression the evaluator's direct road runs whatever the row (which
// reads its row alone, a tree of a few levels); else the processors this
// process may use, kMaxProjectionWorkers at most.
std::size_t projection_workers(const Projection& projection);

// The same result as execute_project, failures included: `rows` split into
// contiguous parts of kProjectedRowsPerPart rows at least, on up to
// `workers` threads (projection_workers), each under the statement's
// clock. Fewer rows, or a projection no thread but this may run, are
// projected here, and take the rows. Projected in parts, the rows are
// left as they were, for the caller to free on the thread whose heap they
// came from.
ExecutorResult<QueryResult> execute_project_in_parts(std::vector<Row>&& rows, const Projection& projection,
                                                     const Schema& input_columns, std::size_t workers);

}  // namespace quivel_sql::query
