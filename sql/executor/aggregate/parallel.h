#pragma once

// Large aggregations on several threads. The input is read into memory,
// cut into contiguous chunks, one per usable processor, and each chunk is
// folded into partial-state rows by a thread of its own, which reads its
// rows in place; the caller waits for every thread, concatenates the
// partial rows in chunk order and merges them into the final groups. The
// threads share only two counters: the groups made (so that the group
// limit counts every chunk's groups) and the bytes of partial rows. Every
// thread evaluates at the caller's statement instant, so now() reads one
// moment on every thread.
//
// Because a key present in several chunks counts once per chunk, the
// parallel run can pass the group limit while the true number of groups
// does not; when the input holds more rows than the limit (or a memory
// policy is given), running out of groups or memory redoes the aggregation
// on the calling thread over the same rows, which decides with the true
// count.

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel.h"
#include "sql/executor/aggregate/hash_aggregate.h"

namespace quivel_sql::aggregate {

// Fewer input rows than this are aggregated on the calling thread.
inline constexpr std::size_t kParallelAggregateMinRows = 65'536;

using quivel_core::usable_processors;

// Where chunk k of n over `total` rows starts: at floor(k * total / n), so
// that chunks are contiguous and within one row of equal size.
std::size_t chunk_start(std::size_t k, std::size_t n, std::size_t total);

// The chunks the roads below cut `total` input rows into for
// `worker_count` workers, one where they aggregate on the calling thread.
inline std::size_t chunk_count(std::size_t total, std::size_t worker_count) {
  return worker_count < 2 || total < kParallelAggregateMinRows ? 1 : std::min(total, worker_count);
}

// `work` over `total` rows split into `n` contiguous chunks in order, each
// on a worker of the pool as the aggregates' chunks run: a chunk the pool
// has no worker for runs on the calling thread. What the lowest chunk to
// throw threw is raised again once all have ended.
void run_chunks_on_threads(std::size_t n, std::size_t total,
                           absl::FunctionRef<void(std::size_t chunk, std::size_t first, std::size_t count)> work);

// Whether a node's aggregation may run on several threads: no grouping
// sets and every call splittable.
bool parallel_aggregate_eligible(std::span<const AggregateExpr> aggregates, bool has_grouping_sets);

// Whether every call's value is the same wherever its input is cut: a
// count, or a sum, minimum or maximum of whole numbers. A sum of floating
// numbers rounds as its parts are added, so the runs that fold one keep
// the cut of rows they have.
bool cut_free(std::span<const AggregateExpr> aggregates);

// The result rows of a Complete aggregation of `input` without grouping
// sets, on up to `worker_count` threads. Below two workers, below
// kParallelAggregateMinRows rows or with a call that cannot be split it
// runs on the calling thread.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_rows_with_policy(
    RowIteratorPtr input, const TypedExpr* having, std::span<const TypedExpr> group_keys,
    std::span<const AggregateExpr> aggregates, const Schema& output_schema, std::optional<MemoryPolicy> memory,
    std::size_t worker_count);

// The same over rows the caller keeps, read in place: they are neither
// moved in nor freed here, and a rerun reads them again. Below two
// workers, below kParallelAggregateMinRows rows or with a call that cannot
// be split the calling thread aggregates them.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_rows(
    std::span<const Row> rows, const TypedExpr* having, std::span<const TypedExpr> group_keys,
    std::span<const AggregateExpr> aggregates, const Schema& output_schema, std::optional<MemoryPolicy> memory,
    std::size_t worker_count);

// The stored rows of a row table, undecoded: every row's RowCodec bytes,
// one after another, and where each ends.
struct EncodedRows {
  std::string bytes;
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.size(); }
  std::string_view row(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

// The same over a table's stored rows, which each worker decodes for its
// own chunk as it folds them: the calling thread only reads the bytes, so
// the decoding, the costliest part of a scan, is spread too. `columns` are
// the table's. Below two workers or kParallelAggregateMinRows rows the
// calling thread decodes and aggregates them. A row that fails to decode
// fails the run where the calling thread would have met it. With a
// `predicate` (over the table's columns, without subqueries) only the rows
// it holds TRUE for are folded: each worker filters its own chunk, and a
// failure of the predicate fails the run as a row that fails to decode.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_encoded(
    const EncodedRows& rows, const Schema& columns, const TypedExpr* having, std::span<const TypedExpr> group_keys,
    std::span<const AggregateExpr> aggregates, const Schema& output_schema, std::size_t worker_count,
    const TypedExpr* predicate = nullptr);
// The same over stored rows read in parts, each part's rows after the
// part before's: the chunks are cut over all of them in that order, as
// over the rows read into one.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_encoded(
    std::span<const EncodedRows> parts, const Schema& columns, const TypedExpr* having,
    std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates, const Schema& output_schema,
    std::size_t worker_count, const TypedExpr* predicate = nullptr);

// The same over `total` rows that `read(first, count)` hands out a chunk
// at a time, in order: each worker folds its own chunk through a reader it
// makes on its own thread, so that `read` runs on several threads at once;
// the calling thread reads them all through one below two workers or
// kParallelAggregateMinRows rows, and when it redoes the run.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_chunks(
    std::size_t total, absl::FunctionRef<RowIteratorPtr(std::size_t first, std::size_t count)> read,
    const TypedExpr* having, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const Schema& output_schema, std::size_t worker_count);

// The same where the caller folds each chunk itself: `fold(first, count)`
// gives the partial-state rows a Partial aggregation of rows `first` ..
// `first + count - 1` gives, on the worker the chunk runs on. The chunks
// are those the other roads cut the input into, or the whole input as one
// where they aggregate it on the calling thread (a Complete aggregation's
// results are those of its one chunk's states merged). Nothing is redone:
// any failure is the caller's to meet on another road.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_folds(
    std::size_t total, absl::FunctionRef<ExecutorResult<std::vector<Row>>(std::size_t first, std::size_t count)> fold,
    const TypedExpr* having, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const Schema& output_schema, std::size_t worker_count);

// The same over `count` stretches of the input, which in stretch order
// are every input row in order: `read(k)` hands out stretch k's rows and
// is called on the worker that folds it. Up to `worker_count` workers
// take the stretches in turn, each the next one left, so that a worker
// the system holds back leaves its share to the others. The stretches'
// partial rows merge in stretch order, which makes the groups and their
// states those of one fold over the whole input. Nothing is redone here:
// any failure, running out of groups included, is the caller's to meet
// by aggregating the input on its own road, which decides as the serial
// aggregation does.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_stretches(
    std::size_t count, absl::FunctionRef<RowIteratorPtr(std::size_t k)> read, const TypedExpr* having,
    std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates, const Schema& output_schema,
    std::size_t worker_count);

// The same where the caller folds each stretch itself: `fold(k)` gives the
// partial-state rows a Partial aggregation of stretch k's rows gives, on
// the worker that takes it.
ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_stretch_folds(
    std::size_t count, absl::FunctionRef<ExecutorResult<std::vector<Row>>(std::size_t k)> fold,
    const TypedExpr* having, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const Schema& output_schema, std::size_t worker_count);

// Rows already read, then the rest of the input passed through unchanged.
class ChainRowIterator final : public RowIterator {
 public:
  ChainRowIterator(std::vector<Row> head, RowIteratorPtr rest, Schema schema)
      : head_(std::move(head)), rest_(std::move(rest)), schema_(std::move(schema)) {}

  RowResult next_row() override;
  const Schema& schema() const override { return schema_; }

 private:
  std::vector<Row> head_;
  std::size_t next_ = 0;
  RowIteratorPtr rest_;
  Schema schema_;
};

// What tests watch of a parallel run. `worker_started` is called on each
// worker's own thread before it aggregates, with its chunk's index, first
// row and row count (a worker that takes stretches in turn, whose rows are
// not known before they are read: its own index and zeros); `rerun` when the aggregation is redone on the calling
// thread after the parallel run ran out of groups or memory; `spawning` on
// the calling thread just before it hands a chunk to a worker, and what it
// throws is taken as the making of the worker's thread failing so.
struct ParallelAggregateHooks {
  std::function<void(std::size_t chunk, std::size_t first_row, std::size_t row_count)> worker_started;
  std::function<void()> rerun;
  std::function<void(std::size_t chunk)> spawning;
};

// Installs the hooks for the runs that start afterwards; empty hooks
// remove them. For tests only.
void set_parallel_aggregate_hooks(ParallelAggregateHooks hooks);

}  // namespace quivel_sql::aggregate
