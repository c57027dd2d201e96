#pragma once

// The pull interface of the query pipeline. Every operator hands out its
// rows one call at a time and owns the operator it pulls from; the query
// entries pull the root until it reports its end. A caller stops at the
// first error. After the end, further calls report the end again.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sql/executor/error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// The columns of the rows an operator returns, in value order.
using Schema = logical_plan::Schema;

// A row, the end (nullopt), or the failure that ends the query.
using RowResult = ExecutorResult<std::optional<Row>>;

class RowIterator {
 public:
  virtual ~RowIterator() = default;
  virtual RowResult next_row() = 0;
  // Fixed for the iterator's life.
  virtual const Schema& schema() const = 0;
};

using RowIteratorPtr = std::unique_ptr<RowIterator>;

// Rows already in hand, moved out front to back.
class VecIterator final : public RowIterator {
 public:
  VecIterator(Schema schema, std::vector<Row> rows) : schema_(std::move(schema)), rows_(std::move(rows)) {}

  RowResult next_row() override {
    if (next_ == rows_.size()) return std::nullopt;
    return std::move(rows_[next_++]);
  }
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

}  // namespace quivel_sql::query
