#include "sql/executor/query/scan.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/try.h"
#include "sql/executor/query/rows.h"

namespace quivel_sql::query {

namespace {

class TableScanIteratorRows final : public RowIterator {
 public:
  TableScanIteratorRows(TableScanIterator scan, Schema schema) : scan_(std::move(scan)), schema_(std::move(schema)) {}

  RowResult next_row() override {
    if (done_) return std::nullopt;
    auto row = scan_.next();
    if (!row) return std::unexpected(ExecutorError::storage(std::move(row).error()));
    if (!*row) done_ = true;
    return std::move(*row);
  }
  const Schema& schema() const override { return schema_; }

 private:
  TableScanIterator scan_;
  Schema schema_;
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
