#pragma once

// The residual filter of a columnar scan, prepared once per scan instead
// of walked afresh for every decoded row: the literals that columns are
// compared with are evaluated once, the comparisons read the row's values
// where they are, and the columns the filter reads are known, so that the
// scan decodes the other columns only for the rows it keeps. It answers
// every row exactly as evaluator::evaluate answers the predicate, errors
// included; whatever it does not prepare it hands to the evaluator. Its
// nodes keep their latest values, so one filter serves one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::columnar_scan {

struct RowGroupRows;

class PreparedFilter {
 public:
  // `predicate` must outlive the filter; `width` is the rows' width.
  PreparedFilter(const TypedExpr& predicate, std::size_t width);
  ~PreparedFilter();
  PreparedFilter(PreparedFilter&&) noexcept;
  PreparedFilter& operator=(PreparedFilter&&) noexcept;

  // The positions the filter reads, ascending.
  const std::vector<std::size_t>& columns() const { return columns_; }

  // Whether the predicate is TRUE over the row; FALSE, NULL and values of
  // other kinds drop it.
  ExecutorResult<bool> keeps(std::span<const SqlValue> row, std::int64_t statement_timestamp) const;

  // Whether each row of a decoded group passes, computed column by column
  // straight from the stored values, for a predicate of comparisons of
  // columns with literals, BETWEEN, IS NULL and LIKE under AND and OR.
  // None when the predicate has another form, reads a column the group
  // lacks, or meets any error: the caller then goes row by row with
  // keeps(), which reports the error where the evaluator would. A row it
  // keeps holds 1, a row it drops 0.
  std::optional<std::vector<std::uint8_t>> select(const RowGroupRows& group) const;

  struct Node;
  struct ColumnTest;

 private:
  std::unique_ptr<Node> root_;
  std::unique_ptr<ColumnTest> columnwise_;
  std::vector<std::size_t> columns_;
};

}  // namespace quivel_sql::columnar_scan
