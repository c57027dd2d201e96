#pragma once

// Joins of two materialised row lists: inner, left, right, full and cross.
// One equality between a left and a right column runs as a hash join over
// the right input (over the smaller left one, for an inner join of number
// keys); every other condition, and a cross join, runs as a
// nested loop that evaluates the condition over each combined row. Both
// strategies give the same rows in the same order: left-input order, each
// left row followed by its partners in right-input order (or padded with
// NULLs where it keeps an unmatched row), then the unmatched right rows.
// Output rows are numbered 0, 1, 2, ...; input row ids are not kept.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/executor/query/stored_row_blocks.h"
#include "sql/executor/row.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {

// One output row to be, as positions into the two inputs; kNone marks the
// side padded with NULLs.
struct JoinPair {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t left = kNone;
  std::size_t right = kNone;
};

// The key columns of a hash join, each a position within its own side's
// row.
struct HashJoinKeys {
  std::size_t left = 0;
  std::size_t right = 0;
  friend bool operator==(const HashJoinKeys&, const HashJoinKeys&) = default;
};

// The hash strategy's keys when the join is not a cross join and its
// condition is `=` between two column references of which one lies below
// `left_width` and the other at or above it, in either order; none for the
// nested loop.
std::optional<HashJoinKeys> hash_join_keys(logical_plan::JoinType join_type, const std::optional<TypedExpr>& condition,
                                           std::size_t left_width);

// `condition` reads the combined row: positions below `left_width` are the
// left row's, the rest the right row's. The widths also fix how many NULLs
// pad an unmatched row. Both inputs are consumed. A hash key column past
// the end of a row fails with the invalid column reference of its position
// within that side; an error of the condition fails the join unchanged.
ExecutorResult<std::vector<Row>> execute_join_with_widths(std::vector<Row> left, std::vector<Row> right,
                                                          logical_plan::JoinType join_type,
                                                          const std::optional<TypedExpr>& condition,
                                                          std::size_t left_width, std::size_t right_width);
// The same when the reader of the joined rows reads only the positions
// `read` marks (one flag per combined position): the others are left NULL
// instead of copied. An empty `read` reads every position.
ExecutorResult<std::vector<Row>> execute_join_reading(std::vector<Row> left, std::vector<Row> right,
                                                      logical_plan::JoinType join_type,
                                                      const std::optional<TypedExpr>& condition,
                                                      std::size_t left_width, std::size_t right_width,
                                                      const std::vector<bool>& read);

// Appends the hash join's key of `value` to `out`, or returns false for
// NULL, which meets nothing. Integer, BigInt, Timestamp, Float, Double and
// Decimal values meet by number: an integral value within the 64-bit range
// by that integer, any other by its 64-bit float (all NaNs one key). A
// decimal that is not integral takes its nearest double, as `=` compares a
// decimal with a double, so 2.50 meets 2.5 and 1.00 meets 1. Every other
// kind meets only itself, by its group-key bytes.
ExecutorResult<bool> hash_key(const SqlValue& value, std::string& out);

// The output rows of `pairs` in order, numbered from 0: both sides
// combined, or one side followed or preceded by the other side's width of
// NULLs.
std::vector<Row> materialize_join_pairs(std::span<const JoinPair> pairs, std::span<const Row> left,
                                        std::span<const Row> right, std::size_t left_width, std::size_t right_width);

// The same from inputs the caller gives up: each input row's values go
// into the last output row that holds them and are copied only into the
// others, so a row with one partner is never copied.
std::vector<Row> take_join_pairs(std::span<const JoinPair> pairs, std::vector<Row>& left, std::vector<Row>& right,
                                 std::size_t left_width, std::size_t right_width, const std::vector<bool>& read = {});

// The hash join of `keys` as an operator: the same rows in the same order,
// numbered alike, as execute_join_reading gives for the drained inputs,
// the unread positions of `read` also left NULL. Only the right input is
// held: the first pull reads it whole, keeping each row's values (only
// those `read` marks) in their stored encoding and its key typed where it
// is a number; the left rows then stream through one at a time, each
// joined row made as it is pulled, so neither the left input nor the
// output is ever held. Its failures are the list join's, each raised at
// the pull that meets it; so an input whose pulls can fail, which the list
// join would drain before the other, is no input for it.
RowIteratorPtr stream_hash_join(RowIteratorPtr left, RowIteratorPtr right, logical_plan::JoinType join_type,
                                HashJoinKeys keys, std::size_t left_width, std::size_t right_width,
                                std::vector<bool> read, Schema schema);

// The right side of stream_hash_join read whole, for probes of left rows
// on several threads: once built it is only read.
class JoinTable;

// `right` read to its end as stream_hash_join reads it at its first pull,
// with its failures.
ExecutorResult<std::shared_ptr<const JoinTable>> build_join_table(RowIterator& right, HashJoinKeys keys,
                                                                  std::size_t left_width, std::size_t right_width,
                                                                  const std::vector<bool>& read);

// The same from a row table's stored rows, as the table's scan with
// `columns` would hand them to build_join_table; `failed` is the failure
// that ended their reading, raised after those of the rows read. The rows
// are decoded for their keys on up to `worker_count` threads.
ExecutorResult<std::shared_ptr<const JoinTable>> build_stored_join_table(
    StoredRowBlocks rows, std::optional<ExecutorError> failed, std::vector<bool> columns, HashJoinKeys keys,
    std::size_t left_width, std::size_t right_width, const std::vector<bool>& read, std::size_t worker_count);

// The same read straight from a row table's `scan`, which it reads to its
// end: the rows, the table and the failures of read_stored_rows followed
// by build_stored_join_table, each block of rows keyed on another thread
// while the next ones are read.
ExecutorResult<std::shared_ptr<const JoinTable>> build_join_table_from_scan(
    TableScanIterator& scan, std::vector<bool> columns, HashJoinKeys keys, std::size_t left_width,
    std::size_t right_width, const std::vector<bool>& read, std::size_t worker_count);

// The same from a row table's `stretches` (their rows decoded with
// `decoding`, as the table's scan would decode them), each read and keyed
// on a thread of its own: the table their rows in stretch order give. None
// where a stretch fails to read or a row of it to key, or the rows are too
// many: the single reader then meets the failure again.
std::optional<std::shared_ptr<const JoinTable>> build_join_table_from_stretches(
    std::span<RowStretch> stretches, std::uint32_t table_id, const Schema& columns, std::vector<bool> decoding,
    HashJoinKeys keys, std::size_t left_width, std::size_t right_width, const std::vector<bool>& read);

// stream_hash_join of `left` over a table built beforehand: the same rows
// in the same order, failures and numbering as its pulls give once its
// right input is read. An inner or left join only, since the rows a right
// join keeps depend on every probe.
RowIteratorPtr probe_join_table(RowIteratorPtr left, std::shared_ptr<const JoinTable> table,
                                logical_plan::JoinType join_type, HashJoinKeys keys, std::size_t left_width,
                                std::size_t right_width, std::vector<bool> read, Schema schema);

}  // namespace quivel_sql::query
