#pragma once

// The window operator: the window calls of a query (OVER clauses) over the
// whole input. It reads every input row when it is made, computes each
// window call over its own sorted copy of the rows, appends one column per
// call ("__window_0", "__window_1", ...) and then hands the rows out in
// input order, whatever the calls' PARTITION BY and ORDER BY. One call's
// copy, sort keys and outputs are held only while that call runs; what it
// holds is counted in the operator's WindowMemory beforehand.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/window_memory.h"
#include "sql/planner/aggregate_expr.h"

namespace quivel_sql::query {

// The estimates the operator charges before it copies and sorts: 48 bytes
// per value slot and 32 per row beside the values' own sizes. Each fails
// with "window materialization byte estimate overflow" past 64 bits.
ExecutorResult<std::uint64_t> estimated_row_payload_bytes(const Row& row);
ExecutorResult<std::uint64_t> estimated_cloned_rows_bytes(std::span<const Row> rows);
// The window's partition keys and ORDER BY keys over every row.
ExecutorResult<std::uint64_t> estimated_sort_key_bytes(std::span<const Row> rows, const WindowExpr& window);

class WindowIterator final : public RowIterator {
 public:
  // Consumes `input`; `windows` is only read while the iterator is made.
  static ExecutorResult<std::unique_ptr<WindowIterator>> create(RowIteratorPtr input,
                                                                std::span<const WindowExpr> windows,
                                                                WindowMemory memory = {});

  // Gives each row's estimated payload back as it leaves.
  RowResult next_row() override;
  const Schema& schema() const override { return schema_; }
  const WindowMemory& memory() const { return memory_; }

 private:
  WindowIterator(Schema schema, WindowMemory memory) : schema_(std::move(schema)), memory_(std::move(memory)) {}

  ExecutorResult<void> read_input(RowIterator& input);
  ExecutorResult<void> add_window(const WindowExpr& window);

  Schema schema_;
  WindowMemory memory_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

}  // namespace quivel_sql::query
