#pragma once

// Row helpers of the pipeline builder: draining an iterator, the widening
// of rows with the outer values that a correlated operator evaluates over
// and their narrowing back, and a finished result served as a pipeline
// stage again.

#include <cstddef>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"

namespace quivel_sql::query {

// All, over the names of `schema` in order.
Projection all_columns(const Schema& schema);

// Every row of `iterator`, in order, or its first error; the iterator is
// destroyed either way.
ExecutorResult<std::vector<Row>> drain_rows(RowIteratorPtr iterator);

// A copy of `row` with the outer values appended to its values.
Row combine_outer_for_eval(const Row& row, OuterValues outer);

// drain_rows, each row with `outer` appended.
ExecutorResult<std::vector<Row>> widen_rows_with_outer(RowIteratorPtr iterator, std::span<const SqlValue> outer);

// Takes the last `n` values off every row (a shorter row becomes empty).
void narrow_rows_from_outer(std::vector<Row>& rows, std::size_t n);

// The result's rows, numbered 0, 1, 2, ..., behind the projection All of
// its column names, with a column of each result column's name and type.
QueryPipeline materialize_query_result(QueryResult result);

}  // namespace quivel_sql::query
