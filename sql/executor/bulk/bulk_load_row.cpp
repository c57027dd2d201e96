#include "sql/executor/bulk/bulk_load_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/bulk/arrow_value.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/row_writers.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"
#include "sql/storage/table.h"

namespace quivel_sql::bulk {

namespace {

// Rows a worker converts and encodes at a time, into rows it reuses.
constexpr std::int64_t kStretchRows = 1024;

// A stretch of a window's rows, converted at once.
struct Stretch {
  std::int64_t first = 0;
  std::int64_t rows = 0;
};

std::vector<Stretch> stretches_of(const ColumnWindow& window) {
  std::vector<Stretch> out;
  for (std::int64_t at = 0; at < window.rows; at += kStretchRows) {
    out.push_back(Stretch{at, std::min(kStretchRows, window.rows - at)});
  }
  return out;
}

// The failure the batches of the one-by-one road meet first: the source's
// own, or a row's. Only a window that failed to read sends a load here,
// so the rows are read again from the source's start and nothing is
// written; none when they all read this time, and the window's failure
// then stands.
ExecutorResult<void> batch_failure(const catalog::TableMetadata& table, BulkReader& reader) {
  for (;;) {
    QUIVEL_TRY_ASSIGN(std::optional<RowBatch> batch, reader.next_batch(kRowLoadBatchRows));
    if (!batch) return {};
    for (const std::vector<SqlValue>& row : *batch) {
      if (auto valid = TableStorage::validate_row(table.columns, row); !valid) {
        return std::unexpected(map_storage_error(table, std::move(valid).error()));
      }
    }
  }
}

// The writes of new rows under the ids taken for them, their encoded
// values copied on this thread into the transaction's own form, stored as
// one run.
ExecutorResult<void> store_encoded(SqlTxn& txn, const catalog::TableMetadata& table, const NewRowIds& ids,
                                   std::span<const std::string_view> values,
                                   std::vector<quivel_core::PreparedWrite>& run) {
  run.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    run[i].key = KeyEncoder::row_key(table.table_id, ids.id(i));
    run[i].value = quivel_core::WriteValue(values[i]);
  }
  return store_prepared_rows(txn, table, run);
}

// A window's rows converted, checked and encoded on the workers, each
// thread a contiguous run of its stretches in order into a buffer of its
// own, end to end.
class WindowEncoding {
 public:
  WindowEncoding(const catalog::TableMetadata& table, const ColumnWindow& window, NewRowIds ids,
                 std::size_t processors)
      : table_(table), window_(&window), ids_(ids), stretches_(stretches_of(window)) {
    threads_ = std::min(processors, stretches_.size());
    buffers_.resize(threads_);
    failed_.resize(threads_);
    values_.resize(static_cast<std::size_t>(window.rows));
  }

  std::size_t parts() const { return threads_; }

  void encode(std::size_t part) {
    const std::size_t first = aggregate::chunk_start(part, threads_, stretches_.size());
    const std::size_t end = aggregate::chunk_start(part + 1, threads_, stretches_.size());
    const std::size_t width = table_.columns.size();
    std::string& buffer = buffers_[part];
    std::vector<std::size_t> ends;
    RowBatch batch;
    for (std::size_t s = first; s < end; ++s) {
      const Stretch& stretch = stretches_[s];
      const auto n = static_cast<std::size_t>(stretch.rows);
      if (batch.size() < n) batch.resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        batch[r].clear();
        batch[r].reserve(width);
      }
      append_window_rows(*window_, table_.columns, stretch.first, stretch.rows, batch);
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = static_cast<std::size_t>(stretch.first) + r;
        if (auto id = ids_.checked_id(table_, i, batch[r]); !id) {
          failed_[part] = std::move(id).error();
          return;
        }
        RowCodec::encode_into(batch[r], buffer);
        ends.push_back(buffer.size());
      }
    }
    // The buffer grows no more: its rows' values are views of it now.
    if (first == end) return;
    std::size_t row = static_cast<std::size_t>(stretches_[first].first);
    for (std::size_t k = 0; k < ends.size(); ++k, ++row) {
      const std::size_t from = k == 0 ? 0 : ends[k - 1];
      values_[row] = std::string_view(buffer).substr(from, ends[k] - from);
    }
  }

  // The failure of the window's first failing row.
  ExecutorResult<void> result() {
    for (std::optional<ExecutorError>& failure : failed_) {
      if (failure) return std::unexpected(std::move(*failure));
    }
    window_ = nullptr;
    return {};
  }

  ExecutorResult<void> store(SqlTxn& txn, std::vector<quivel_core::PreparedWrite>& run) const {
    return store_encoded(txn, table_, ids_, values_, run);
  }

 private:
  const catalog::TableMetadata& table_;
  const ColumnWindow* window_;  // while its rows are encoded
  const NewRowIds ids_;
  std::vector<Stretch> stretches_;
  std::size_t threads_ = 0;
  std::vector<std::string> buffers_;
  std::vector<std::string_view> values_;
  std::vector<std::optional<ExecutorError>> failed_;
};

// The load of a source read as columns, into a table of no index and no
// CHECK or FOREIGN KEY: each window's rows are converted, checked and
// encoded on the workers while this thread stores the window before as
// one run in row order, so that the store, which takes one thread,
// waits on nothing else. A failing row fails the load where the batches
// would, at the first failing row; a source that fails to read is read
// again batch by batch for the failure they meet first.
ExecutorResult<std::uint64_t> load_columns(SqlTxn& txn, const catalog::TableMetadata& table, BulkReader& reader,
                                           std::size_t window_rows) {
  const std::size_t processors = std::max<std::size_t>(1, quivel_core::usable_processors().value_or(1));
  std::vector<quivel_core::PreparedWrite> run;
  // The window encoded before the one being encoded, to be stored.
  std::unique_ptr<WindowEncoding> encoded;
  std::uint64_t loaded = 0;
  for (;;) {
    auto read = reader.next_columns(window_rows);
    if (!read) {
      QUIVEL_TRY(batch_failure(table, reader));
      return std::unexpected(std::move(read).error());
    }
    ExecutorResult<void> stored;
    const auto store = [&] {
      if (encoded) stored = encoded->store(txn, run);
    };
    if (!*read) {
      store();
      QUIVEL_TRY(stored);
      break;
    }
    const ColumnWindow& window = **read;
    if (window.columns.size() != table.columns.size()) {
      quivel_core::internal_fault("a column window of another width than its table");
    }
    QUIVEL_TRY_ASSIGN(const NewRowIds ids, NewRowIds::take(txn, table, static_cast<std::size_t>(window.rows)));
    auto encoding = std::make_unique<WindowEncoding>(table, window, ids, processors);
    quivel_core::run_parts_beside(encoding->parts(), [&](std::size_t part) { encoding->encode(part); }, store);
    QUIVEL_TRY(stored);
    QUIVEL_TRY(encoding->result());
    encoded = std::move(encoding);
    loaded += static_cast<std::uint64_t>(window.rows);
  }
  return loaded;
}

// The load of a source that prepares its rows, into a table of no index
// and no CHECK or FOREIGN KEY: the source reads and encodes the next rows
// on the workers while this thread stores those before, under the ids it
// takes for them, each row failing where the batches would fail it.
ExecutorResult<std::uint64_t> load_prepared(SqlTxn& txn, const catalog::TableMetadata& table, BulkReader& reader,
                                            std::size_t window_rows) {
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  const auto read = [&] { return reader.next_prepared(window_rows, kRowLoadBatchRows); };
  ExecutorResult<std::optional<PreparedRows>> next = read();
  std::vector<quivel_core::PreparedWrite> run;
  std::uint64_t loaded = 0;
  for (;;) {
    QUIVEL_TRY_ASSIGN(std::optional<PreparedRows> rows, std::move(next));
    if (!rows) break;
    const std::size_t n = rows->values.size();
    QUIVEL_TRY_ASSIGN(const NewRowIds ids, NewRowIds::take(txn, table, n));
    const std::size_t checked = rows->refused ? rows->refused->row : n;
    for (std::size_t i = 0; i < checked; ++i) {
      if (ids.collides(i)) {
        return std::unexpected(
            map_storage_error(table, StorageError::PrimaryKeyViolation{table.table_id, ids.id(i)}));
      }
    }
    if (rows->refused) return std::unexpected(map_storage_error(table, std::move(rows->refused->error)));
    ExecutorResult<void> stored;
    quivel_core::run_beside(
        [&] {
          const auto statement = evaluator::context::begin_statement_at(timestamp);
          next = read();
        },
        [&] { stored = store_encoded(txn, table, ids, rows->values, run); });
    QUIVEL_TRY(stored);
    loaded += n;
  }
  return loaded;
}

}  // namespace

ExecutorResult<std::uint64_t> bulk_load_row(SqlTxn& txn, const catalog::Catalog& catalog,
                                            const catalog::TableMetadata& table, BulkReader& reader,
                                            std::size_t window_rows) {
  const std::size_t width = table.columns.size();
  // Asked once: most tables have neither a CHECK nor a FOREIGN KEY.
  const bool constrained = has_row_constraints(table);
  if (!constrained && catalog.get_indexes_for_table(table.name).empty()) {
    if (reader.reads_columns()) return load_columns(txn, table, reader, window_rows);
    if (reader.prepares_rows()) return load_prepared(txn, table, reader, window_rows);
  }
  std::uint64_t loaded = 0;
  for (;;) {
    QUIVEL_TRY_ASSIGN(std::optional<RowBatch> batch, reader.next_batch(kRowLoadBatchRows));
    if (!batch) break;
    if (batch->empty()) continue;
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const std::vector<SqlValue>& row = (*batch)[i];
      if (row.size() != width) {
        return std::unexpected(
            ExecutorError::BulkLoad{fmt::format("row has {} columns, expected {}", row.size(), width)});
      }
      // The batch's earlier rows are not stored yet: a row referencing one
      // of them finds it among these.
      if (constrained) QUIVEL_TRY(validate_row(txn, catalog, table, row, std::span(batch->data(), i)));
    }
    loaded += batch->size();
    QUIVEL_TRY_ASSIGN(std::vector<TableRow> stored, write_new_rows(txn, table, std::move(*batch)));
    QUIVEL_TRY(add_index_entries(txn, catalog, table, stored));
  }
  // An empty source still stages an empty batch into each vector index, so
  // a load that would fail on an index fails without rows too.
  if (loaded == 0) QUIVEL_TRY(add_index_entries(txn, catalog, table, {}));
  return loaded;
}

}  // namespace quivel_sql::bulk
