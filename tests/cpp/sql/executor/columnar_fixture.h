#pragma once

// Columnar tables in tests: made and queried through SQL like any table,
// and loaded either by COPY or straight through the bulk loader from rows
// in memory under storage options made by hand (row groups of a few rows,
// which CREATE TABLE refuses); their stored records are read back as the
// loader wrote them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bulk/scratch_dir.h"
#include "core/columnar/column_segment_v2.h"
#include "core/columnar/key_layout.h"
#include "core/columnar/segment_records.h"
#include "dml_script.h"
#include "sql/columnar/statistics.h"
#include "sql/executor/bulk/bulk_load_columnar.h"
#include "sql/executor/query/columnar_scan.h"

namespace quivel_sql::testing {

namespace key_layout = quivel_core::columnar::key_layout;
using quivel_core::columnar::ColumnSegmentV2;
using ValueRows = std::vector<std::vector<SqlValue>>;

// Rows in memory as a COPY source, handed out in batches of the size the
// loader asks for. An empty batch can come before each one, and the batch
// numbered `fail_at` (from 0) can fail instead.
class RowsReader final : public bulk::BulkReader {
 public:
  explicit RowsReader(ValueRows rows, bool empty_batches = false, std::optional<std::size_t> fail_at = std::nullopt)
      : rows_(std::move(rows)), empty_batches_(empty_batches), fail_at_(fail_at) {}

  const std::vector<bulk::CopyField>& schema() const override { return fields_; }

  ExecutorResult<std::optional<bulk::RowBatch>> next_batch(std::size_t max_rows) override {
    if (empty_batches_ && !empty_given_) {
      empty_given_ = true;
      return std::optional<bulk::RowBatch>(bulk::RowBatch{});
    }
    empty_given_ = false;
    if (fail_at_ && batches_ == *fail_at_) {
      return std::unexpected(ExecutorError(ExecutorError::BulkLoad{"source failed"}));
    }
    if (next_ == rows_.size()) return std::optional<bulk::RowBatch>();
    const std::size_t n = std::min(max_rows, rows_.size() - next_);
    bulk::RowBatch batch(rows_.begin() + static_cast<std::ptrdiff_t>(next_),
                         rows_.begin() + static_cast<std::ptrdiff_t>(next_ + n));
    next_ += n;
    ++batches_;
    return std::optional<bulk::RowBatch>(std::move(batch));
  }

 private:
  ValueRows rows_;
  std::vector<bulk::CopyField> fields_;
  bool empty_batches_;
  bool empty_given_ = false;
  std::optional<std::size_t> fail_at_;
  std::size_t next_ = 0;
  std::size_t batches_ = 0;
};

inline std::vector<SqlValue> values(std::initializer_list<SqlValue> v) { return v; }

class ColumnarScript : public DmlScript {
 protected:
  // The committed metadata of a table made through SQL.
  catalog::TableMetadata table_of(std::string_view name) {
    const auto* table = shared_->catalog.get_table(name);
    EXPECT_NE(table, nullptr) << name;
    return table ? *table : catalog::TableMetadata{};
  }

  // The table as the loader and the scan see it, with row groups of `rows`.
  catalog::TableMetadata with_groups(std::string_view name, std::uint32_t rows,
                                     catalog::RowIdMode mode = catalog::RowIdMode::Direct) {
    catalog::TableMetadata table = table_of(name);
    table.storage_options.row_group_size = rows;
    table.storage_options.row_id_mode = mode;
    return table;
  }

  // Runs the loader in a transaction of its own, committed when it succeeds.
  ExecutorResult<std::uint64_t> load(const catalog::TableMetadata& table, bulk::BulkReader& reader) {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    ExecutorResult<std::uint64_t> loaded = std::uint64_t{0};
    {
      BorrowedSqlTransaction scope(kv);
      BorrowedSqlTxn txn = scope.txn(true);
      loaded = bulk::bulk_load_columnar(txn, shared_->catalog, table, reader);
    }
    if (loaded) {
      EXPECT_TRUE(kv.commit_self());
    } else {
      EXPECT_TRUE(kv.rollback_self());
    }
    return loaded;
  }
  ExecutorResult<std::uint64_t> load(const catalog::TableMetadata& table, ValueRows rows) {
    RowsReader reader(std::move(rows));
    return load(table, reader);
  }
  void load_ok(const catalog::TableMetadata& table, ValueRows rows) {
    const std::size_t n = rows.size();
    auto loaded = load(table, std::move(rows));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, n);
  }
  std::string load_error(const catalog::TableMetadata& table, ValueRows rows) {
    auto loaded = load(table, std::move(rows));
    return loaded ? "" : loaded.error().message();
  }

  // The scan in a read-only transaction of its own.
  ExecutorResult<std::vector<Row>> scan(const catalog::TableMetadata& table, const columnar_scan::ColumnarScan& s) {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    BorrowedSqlTransaction scope(kv, TxnMode::ReadOnly);
    BorrowedSqlTxn txn = scope.txn(false);
    return columnar_scan::execute_columnar_scan(txn, table, s);
  }
  std::vector<Row> scan_ok(const catalog::TableMetadata& table, const columnar_scan::ColumnarScan& s = {}) {
    auto rows = scan(table, s);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<Row>{};
  }

  std::vector<std::uint64_t> segment_index(std::uint32_t table_id) {
    const auto stored = store_.get(key_layout::segment_index_key(table_id));
    if (!stored) return {};
    return quivel_core::columnar::decode_segment_index(*stored).value();
  }
  ColumnSegmentV2 segment(std::uint32_t table_id, std::uint64_t segment_id) {
    const auto stored = store_.get(key_layout::column_segment_key(table_id, segment_id));
    EXPECT_TRUE(stored) << "segment " << segment_id;
    return stored ? ColumnSegmentV2::decode_record(*stored).value() : ColumnSegmentV2{};
  }
  std::vector<RowGroupStatistics> statistics(std::uint32_t table_id, std::uint64_t segment_id) {
    const auto stored = store_.get(key_layout::row_group_stats_key(table_id, segment_id));
    EXPECT_TRUE(stored) << "statistics " << segment_id;
    return stored ? RowGroupStatistics::decode_list(*stored).value() : std::vector<RowGroupStatistics>{};
  }
  // Every key of the table's segments, records and list.
  std::size_t columnar_keys(std::uint32_t table_id) {
    std::size_t n = 0;
    for (const std::uint8_t family : {key_layout::kSegmentFamily, key_layout::kSegmentIndexFamily,
                                      key_layout::kStatisticsFamily, key_layout::kRowGroupStatsFamily}) {
      n += store_.scan(key_layout::table_prefix(family, table_id)).size();
    }
    return n;
  }

  ScratchDir dir_;
};

}  // namespace quivel_sql::testing
