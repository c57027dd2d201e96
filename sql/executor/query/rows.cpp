/*
 * Converts between pulled iterators and whole row lists. Widening drains an iterator and puts the
 * outer values behind each row's own, so the row's column positions stay valid, and narrowing cuts
 * the same number off the end again. A finished result goes the other way, wrapped in an iterator
 * that serves its rows from memory.
 */
#include "sql/executor/query/rows.h"

#include <utility>

#include "core/try.h"

namespace quivel_sql::query {

Projection all_columns(const Schema& schema) {
  projection::All all;
  all.columns.reserve(schema.size());
  for (const auto& c : schema) all.columns.push_back(c.name);
  return all;
}

namespace {

constexpr std::size_t kFirstRows = 16;

}  // namespace

ExecutorResult<std::vector<Row>> drain_rows(RowIteratorPtr iterator) {
  // An empty list still counts as an answer and returns here; only an iterator that offers no list
  // is pulled row by row.
  if (auto rest = iterator->take_rest()) return std::move(*rest);
  std::vector<Row> rows;
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, iterator->next_row());
    if (!row) return rows;
    // Room for a short result at once: the common few rows of a lookup or
    // a LIMIT would otherwise grow the list four times.
    if (rows.empty()) rows.reserve(kFirstRows);
    rows.push_back(std::move(*row));
  }
}

Row combine_outer_for_eval(const Row& row, OuterValues outer) {
  Row combined{row.row_id, {}};
  combined.values.reserve(row.values.size() + (outer ? outer->size() : 0));
  combined.values.assign(row.values.begin(), row.values.end());
  if (outer) combined.values.insert(combined.values.end(), outer->begin(), outer->end());
  return combined;
}

ExecutorResult<std::vector<Row>> widen_rows_with_outer(RowIteratorPtr iterator, std::span<const SqlValue> outer) {
  QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(iterator)));
  for (auto& row : rows) row.values.insert(row.values.end(), outer.begin(), outer.end());
  return rows;
}

void narrow_rows_from_outer(std::vector<Row>& rows, std::size_t n) {
  // The comparison keeps the unsigned subtraction from wrapping: 5 values less 2 leave 3, while 1
  // value less 2 leaves none.
  for (auto& row : rows) row.values.resize(row.values.size() > n ? row.values.size() - n : 0);
}

QueryPipeline materialize_query_result(QueryResult result) {
  Schema schema;
  schema.reserve(result.columns.size());
  for (auto& c : result.columns) schema.push_back(catalog::ColumnMetadata::create(c.name, std::move(c.type)));
  std::vector<Row> rows;
  rows.reserve(result.rows.size());
  for (std::size_t i = 0; i < result.rows.size(); ++i) rows.push_back(Row{i, std::move(result.rows[i])});
  // The names are read and the iterator gets its own copy of the schema before the last line moves
  // the schema into the pipeline; moving it earlier would leave both without columns.
  Projection all = all_columns(schema);
  auto iterator = std::make_unique<VecIterator>(schema, std::move(rows));
  return QueryPipeline::owning(std::move(iterator), std::move(all), std::move(schema));
}

}  // namespace quivel_sql::query
