#pragma once

// The pull interface of the query pipeline. Every operator hands out its
// rows one call at a time and owns the operator it pulls from; the query
// entries pull the root until it reports its end. A caller stops at the
// first error. After the end, further calls report the end again.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// The columns of the rows an operator returns, in value order.
using Schema = logical_plan::Schema;

// A row, the end (nullopt), or the failure that ends the query.
using RowResult = ExecutorResult<std::optional<Row>>;

// Whether a row is kept, or the failure that ends the query.
using RowTest = absl::FunctionRef<ExecutorResult<bool>(const Row&)>;

class RowIterator {
 public:
  virtual ~RowIterator() = default;
  virtual RowResult next_row() = 0;
  // The next row that `keep` accepts, those it refuses passed over: the
  // pulls of a filter. A source that reads its rows into reused buffers
  // overrides it, so that a refused row costs no allocation.
  virtual RowResult next_row_if(RowTest keep);
  // Every row not yet handed out, at once, when the iterator holds them in
  // a list already: a drain then takes that list whole instead of moving
  // its rows into another one by one. None by default.
  virtual std::optional<std::vector<Row>> take_rest() { return std::nullopt; }
  // Fixed for the iterator's life.
  virtual const Schema& schema() const = 0;
};

inline RowResult RowIterator::next_row_if(RowTest keep) {
  for (;;) {
    RowResult row = next_row();
    if (!row || !*row) return row;
    const ExecutorResult<bool> kept = keep(**row);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return row;
  }
}

using RowIteratorPtr = std::unique_ptr<RowIterator>;

// The take_rest of an iterator that hands out the rows of a list it holds
// from position `next` on: the rows not yet handed out, leaving the list
// empty and `next` at its start.
inline std::vector<Row> take_rows_from(std::vector<Row>& rows, std::size_t& next) {
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(next));
  next = 0;
  return std::exchange(rows, {});
}

// Rows already in hand, moved out front to back.
class VecIterator final : public RowIterator {
 public:
  VecIterator(Schema schema, std::vector<Row> rows)
      : owned_schema_(std::move(schema)), schema_(&owned_schema_), rows_(std::move(rows)) {}
  // Over columns that outlive the iterator, such as a catalog table's:
  // a lookup of a few rows would otherwise spend more on copying the
  // columns than on the rows.
  static std::unique_ptr<VecIterator> borrowing(const Schema& schema, std::vector<Row> rows) {
    return std::unique_ptr<VecIterator>(new VecIterator(&schema, std::move(rows)));
  }
  VecIterator(const VecIterator&) = delete;
  VecIterator& operator=(const VecIterator&) = delete;

  RowResult next_row() override {
    if (next_ == rows_.size()) return std::nullopt;
    return std::move(rows_[next_++]);
  }
  std::optional<std::vector<Row>> take_rest() override { return take_rows_from(rows_, next_); }
  const Schema& schema() const override { return *schema_; }

 private:
  VecIterator(const Schema* schema, std::vector<Row> rows) : schema_(schema), rows_(std::move(rows)) {}

  Schema owned_schema_;
  const Schema* schema_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

}  // namespace quivel_sql::query
