#include "sql/executor/query/scan.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/try.h"
#include "sql/executor/query/rows.h"

namespace quivel_sql::query {

namespace {

// Each row is decoded into the one it holds; a row it hands out is moved
// out, one a filter refuses stays and lends its buffers to the next.
class TableScanIteratorRows final : public RowIterator {
 public:
  // The table's columns are borrowed: the statement's catalog outlives
  // the scan.
  TableScanIteratorRows(TableScanIterator scan, const Schema& schema) : scan_(std::move(scan)), schema_(&schema) {}

  RowResult next_row() override {
    QUIVEL_TRY_ASSIGN(const bool found, read());
    if (!found) return std::nullopt;
    return std::move(row_);
  }

  RowResult next_row_if(RowTest keep) override {
    for (;;) {
      QUIVEL_TRY_ASSIGN(const bool found, read());
      if (!found) return std::nullopt;
      QUIVEL_TRY_ASSIGN(const bool kept, keep(row_));
      if (kept) return std::move(row_);
    }
  }

  const Schema& schema() const override { return *schema_; }

 private:
  ExecutorResult<bool> read() {
    if (done_) return false;
    auto found = scan_.next_into(row_);
    if (!found) return std::unexpected(ExecutorError::storage(std::move(found).error()));
    done_ = !*found;
    return *found;
  }

  TableScanIterator scan_;
  const Schema* schema_;
  Row row_;
  bool done_ = false;
};

}  // namespace

ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  auto scan = TableStorage(table, txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  return std::make_unique<TableScanIteratorRows>(std::move(*scan), table.columns);
}

ExecutorResult<std::vector<Row>> execute_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  QUIVEL_TRY_ASSIGN(auto scan, open_table_scan(txn, table));
  return drain_rows(std::move(scan));
}

}  // namespace quivel_sql::query
