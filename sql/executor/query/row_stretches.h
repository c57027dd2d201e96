#pragma once

// A row table cut into stretches of row ids that threads read apart. One
// thread reading the stored rows for workers that decode them is held to
// that thread's speed; where the transaction's scans may step on several
// threads at once, each worker opens its own stretch and reads, decodes
// and works on its rows alone. Together the stretches' scans read exactly
// the keys one scan of the whole table reads, so a transaction's commit
// check sees what it would have seen.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kv/kv.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/storage/stored_rows.h"

namespace quivel_sql::query {

using StoredRow = StorageResult<std::optional<StoredRowView>>;

// Whether scans of `kv` may step on several threads at once, once each
// has taken its first step on the calling thread: an in-memory
// transaction whose scans read only its snapshot and its write set, which
// nothing changes while they step. A scan of a transaction that can write
// notes its first key in the transaction at its first step, which must
// find no pending write before it. On disk likewise: a read-only
// transaction, or one with no pending write, whose scans record the reads
// of their later steps under its lock.
bool scans_step_apart(quivel_core::KVTransaction& kv);

// The id of the first row of table `table_id` at or after `from`; none
// past its last row or when the read fails.
std::optional<std::uint64_t> first_row_from(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                            std::uint64_t from);

// The first and last row ids of a table's rows.
struct RowIdSpan {
  std::uint64_t first;
  std::uint64_t last;
};

// The span of the rows of table `table_id`; none when it has no rows, when
// its last row id lies less than `min_width` past its first, or when a read
// fails (a single reader meets the failure again). A caller that has no use
// for a narrow span says so, and a small table then costs two probes.
std::optional<RowIdSpan> row_id_span(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                     std::uint64_t min_width = 0);

// Where each of `count` stretches of about equal spans begins, the first
// at the span's first row; fewer where the span has fewer ids.
std::vector<std::uint64_t> stretch_starts(RowIdSpan span, std::size_t count);

// One stretch of a table's rows: its scan, opened at the stretch's first
// row id and stepped once on the calling thread, the row that step gave,
// and the last row id it hands out.
struct RowStretch {
  quivel_core::KVScanPtr scan;
  StoredRow first;
  std::uint64_t last;
};

// The stretches beginning at `starts`, each ending where the next begins
// and the last at the table's end; none when a scan fails to open.
std::optional<std::vector<RowStretch>> open_stretches(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                                      const std::vector<std::uint64_t>& starts);

// A stretch's rows, decoded one at a time into one row whose buffers the
// next reuses, only the columns `read` marks (all when it is empty) and
// the others left NULL. The row past the stretch's last is read but not
// handed out, so that the stretches' scans, taken together, read from the
// table's first row to its last without a gap.
class StretchRowsIterator final : public ReusedRowIterator {
 public:
  StretchRowsIterator(RowStretch& stretch, std::uint32_t table_id, const Schema& columns,
                      const std::vector<bool>& read)
      : stretch_(&stretch), table_id_(table_id), columns_(&columns), read_(&read) {}

  const Schema& schema() const override { return *columns_; }

  // The stretch's next stored row, none past its last; for a reader that
  // decodes rows itself.
  StoredRow next_stored();

 private:
  ExecutorResult<bool> read_into(Row& row) override;

  RowStretch* stretch_;
  std::uint32_t table_id_;
  const Schema* columns_;
  const std::vector<bool>* read_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace quivel_sql::query
