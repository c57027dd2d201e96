#pragma once

// A sort that outgrew its memory budget: buffered entries are written as
// sorted runs (spill_run) and, once the input is exhausted, merged back in
// one pass (ExternalSortState). Keys were evaluated once per row and travel
// with it, in memory and on disk, so neither the run sort nor the merge
// evaluates an expression. Rows with equal keys leave the merge in input
// order: runs are written in input order, each sorted stably, and equal
// keys of different runs come out by run.

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sql/spill.h"
#include "core/sql/stream.h"
#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

using quivel_core::sql::RunFile;

// The values of a row's sort keys, one per key; most sorts have one.
using KeyValues = absl::InlinedVector<SqlValue, 1>;

struct SortEntry {
  Row row;
  KeyValues keys;
};

// The working memory of ordering a buffer and writing it as a run. One sort
// keeps one across all its runs, so that a run allocates nothing large:
// freeing and allocating hundreds of megabytes per run would hand the
// memory back to the system and fault it in again.
struct SortScratch {
  struct Prefixed {
    std::uint64_t bits;  // the first key's prefix, in the key's direction
    std::size_t index;
  };
  // Where one entry's key and row bytes lie in `run_bytes`.
  struct Encoded {
    std::uint64_t row_id;
    std::size_t key_at;
    std::size_t row_at;
    std::size_t end;
  };

  std::vector<std::size_t> order;
  std::vector<Prefixed> prefixed;
  std::vector<std::size_t> nulls;
  std::string run_bytes;
  std::vector<Encoded> encoded;
};

// Positions of `entries` in key order, equal keys in buffer order; the
// result lives in `scratch.order`.
const std::vector<std::size_t>& stable_key_order(const std::vector<SortEntry>& entries,
                                                 std::span<const SortExpr> keys, SortScratch& scratch);
std::vector<std::size_t> stable_key_order(const std::vector<SortEntry>& entries, std::span<const SortExpr> keys);

// The rows of `entries` moved out in key order; `entries` keeps husks.
std::vector<Row> take_rows_in_key_order(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                        SortScratch& scratch);

// A failure of the spill path as the query reports it: "invalid operation:
// sort spill - sort spill: ..." for the spill's own failures, the query
// memory message for a refused allocation, any other core error as itself.
ExecutorError map_core_spill_error(quivel_core::Error error);

// Sorts `entries` by their keys and writes them as one run under the
// policy's spill directory; on success `entries` is emptied and the run is
// the caller's. A failed call leaves `entries` as they were and no file.
ExecutorResult<RunFile> spill_run(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                  const MemoryPolicy& policy, SortScratch& scratch);
ExecutorResult<RunFile> spill_run(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                  const MemoryPolicy& policy);

// One run read back entry by entry; its file goes when the reader does.
class SpillRunReader {
 public:
  static quivel_core::Result<SpillRunReader> open(RunFile file);

  // The next entry into `entry`, or false at the run's end; keys and row
  // values that do not decode fail.
  quivel_core::Result<bool> next_entry(SortEntry& entry);

 private:
  explicit SpillRunReader(quivel_core::sql::RunReader reader) : reader_(std::move(reader)) {}

  quivel_core::sql::RunReader reader_;
  quivel_core::sql::RunEntry raw_;  // buffers reused across entries
  std::vector<SqlValue> keys_;
};

// The k-way merge of the runs of one sort. It holds one decoded entry per
// run that still has rows; a run read to its end is closed and removed at
// once.
class ExternalSortState {
 public:
  // `keys` are borrowed for the state's life. Opens every run in order and
  // reads its first entry; on a failure every run is removed.
  static ExecutorResult<ExternalSortState> open(std::span<const SortExpr> keys, std::vector<RunFile> runs);

  RowResult next_row();

 private:
  explicit ExternalSortState(std::span<const SortExpr> keys) : keys_(keys) {}
  // The heap's order: the smallest keys on top, equal keys by run.
  bool after(std::size_t a, std::size_t b) const;

  std::span<const SortExpr> keys_;
  std::vector<std::optional<SpillRunReader>> readers_;  // none once exhausted
  std::vector<SortEntry> fronts_;   // per run: its current entry
  std::vector<std::size_t> heap_;   // runs whose front is valid
};

}  // namespace quivel_sql::query
