#pragma once

// ORDER BY ... LIMIT k OFFSET m without sorting the whole input: only the
// first k + m rows in key order are kept, in a heap bounded to that many,
// ordered by the keys and then by input position. A later row that ties
// with the last one held can never enter, so equal keys leave in input
// order, exactly as the stable sort hands them to the LIMIT. Every row's
// keys are evaluated once, in input order, as the sort evaluates them, so
// a key that fails fails at the same row.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

class TopNIterator final : public RowIterator {
 public:
  // Consumes `input`; `keys` are borrowed for the iterator's life and not
  // empty. The rows come out in key order, `count` of them at most.
  static ExecutorResult<std::unique_ptr<TopNIterator>> create(RowIteratorPtr input, std::span<const SortExpr> keys,
                                                              std::uint64_t count);

  RowResult next_row() override;
  std::optional<std::vector<Row>> take_rest() override { return take_rows_from(rows_, next_); }
  const Schema& schema() const override { return schema_; }

 private:
  explicit TopNIterator(Schema schema) : schema_(std::move(schema)) {}

  Schema schema_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

}  // namespace quivel_sql::query
