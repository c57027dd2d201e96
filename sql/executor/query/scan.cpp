#include "sql/executor/query/scan.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/try.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/rows.h"

namespace quivel_sql::query {

namespace {

// The table's range scan, each row decoded into the one row the base holds.
class TableScanIteratorRows final : public ReusedRowIterator {
 public:
  // The table's columns are borrowed: the statement's catalog outlives
  // the scan.
  TableScanIteratorRows(TableScanIterator scan, const Schema& schema) : scan_(std::move(scan)), schema_(&schema) {}

  const Schema& schema() const override { return *schema_; }

 private:
  ExecutorResult<bool> read_into(Row& row) override {
    if (done_) return false;
    auto found = scan_.next_into(row);
    if (!found) return std::unexpected(ExecutorError::storage(std::move(found).error()));
    done_ = !*found;
    return *found;
  }

  TableScanIterator scan_;
  const Schema* schema_;
  bool done_ = false;
};

}  // namespace

ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  return open_table_scan(txn, table, {});
}

ExecutorResult<RowIteratorPtr> open_table_scan(SqlTxn& txn, const catalog::TableMetadata& table,
                                               std::vector<bool> read) {
  auto scan = TableStorage(table, txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  scan->decode_only(std::move(read));
  return std::make_unique<TableScanIteratorRows>(std::move(*scan), table.columns);
}

ExecutorResult<std::vector<Row>> execute_scan(SqlTxn& txn, const catalog::TableMetadata& table) {
  QUIVEL_TRY_ASSIGN(auto scan, open_table_scan(txn, table));
  return drain_rows(std::move(scan));
}

}  // namespace quivel_sql::query
