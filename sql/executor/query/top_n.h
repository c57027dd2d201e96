#pragma once

// ORDER BY ... LIMIT k OFFSET m without sorting the whole input when k + m
// is small beside it: the rows that may be among the first k + m in key
// order are held, and cut back to that many, by keys and then by input
// position, whenever they grow to twice as many. A later row that ties
// with the last one a cut kept can never enter, so equal keys leave in
// input order, exactly as the stable sort hands them to the LIMIT; the
// rows held at the end are ordered as the sort orders its buffer, so a
// top-N that keeps half its input or more is the whole sort. Every row's
// keys are evaluated once, in input order, as the sort evaluates them, so
// a key that fails fails at the same row.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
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

// The rows a split top-N reads at a time, and so the fewest that are
// decoded on workers: a smaller table is decoded on the calling thread.
inline constexpr std::size_t kParallelTopNBlockRows = 16'384;

// The workers of a split top-N at most where the calling thread reads the
// stored rows for them: that reader bounds the run, and a few workers
// decode them as fast.
inline constexpr std::size_t kParallelTopNMaxWorkers = 4;

// The same where each worker reads stretches of the table itself.
inline constexpr std::size_t kStretchTopNMaxWorkers = 4;

// Whether a top-N over `keys` may run split among workers: every key a
// bare column, whose value cannot fail to read nor differ by thread.
bool top_n_splits(std::span<const SortExpr> keys);

// The rows TopNIterator gives over the scan of every row of `table` (a row
// table) that decodes the columns `read` marks, exactly, on up to
// `worker_count` threads with buffers of their own, whose rows are merged
// by keys and input position. Where the transaction's scans may step apart
// (scans_step_apart), each worker reads stretches of the table's row ids
// itself, a row's id standing for its position; otherwise the calling
// thread reads the rows' stored bytes a block at a time while the workers
// decode blocks. None where a row fails to read or decode, or the threads
// cannot be had: the scan-fed TopNIterator then meets the failure where it
// stands. `keys` pass top_n_splits.
std::optional<std::vector<Row>> top_table_rows(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                               const std::vector<bool>& read, std::span<const SortExpr> keys,
                                               std::uint64_t count, std::size_t worker_count);

}  // namespace quivel_sql::query
