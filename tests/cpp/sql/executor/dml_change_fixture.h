#pragma once

// Running one planned UPDATE, DELETE or MERGE through its handler over a
// transaction that counts the range scans of each key prefix, so tests can
// tell how a statement read its rows (in batches, or through the key).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dml_script.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {

// Every call goes to the wrapped transaction; range scans are counted by
// the table of the row keys they start at.
class ScanCountingTxn final : public quivel_core::KVTransaction {
 public:
  explicit ScanCountingTxn(quivel_core::KVTransaction& inner) : inner_(&inner) {}

  quivel_core::Result<std::optional<std::string>> get(std::string_view key) override { return inner_->get(key); }
  quivel_core::Result<void> put(std::string key, std::string value) override {
    return inner_->put(std::move(key), std::move(value));
  }
  quivel_core::Result<void> del(std::string key) override { return inner_->del(std::move(key)); }
  quivel_core::Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    return inner_->scan_prefix(prefix);
  }
  quivel_core::Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    ++range_scans_[std::string(start.substr(0, 5))];
    return inner_->scan_range(start, end);
  }
  quivel_core::Result<void> commit_self() override { return inner_->commit_self(); }
  quivel_core::Result<void> rollback_self() override { return inner_->rollback_self(); }
  quivel_core::Result<quivel_core::PendingWrites> journal_pending_writes() override {
    return inner_->journal_pending_writes();
  }

  // Range scans that began among the rows of `table_id`.
  int row_scans(std::uint32_t table_id) const {
    const auto it = range_scans_.find(KeyEncoder::table_prefix(table_id));
    return it == range_scans_.end() ? 0 : it->second;
  }

 private:
  quivel_core::KVTransaction* inner_;
  std::map<std::string, int> range_scans_;
};

class DmlChangeScript : public DmlScript {
 protected:
  std::uint32_t table_id(std::string_view name) {
    const auto* t = shared_->catalog.get_table(name);
    EXPECT_NE(t, nullptr) << name;
    return t ? t->table_id : 0;
  }

  // Plans `sql` and runs `handler` (the statement's plan, its transaction
  // and catalog view) over a counting transaction, committed on success.
  // Gives the result or the error's text, and the row scans of `table`.
  template <class Handler>
  std::pair<ExecutorResult<ExecutionResult>, int> run_counted(std::string_view sql, std::string_view table,
                                                              Handler handler) {
    const catalog::CatalogOverlay overlay;
    auto plan = plan_alone(sql, overlay);
    EXPECT_TRUE(plan) << sql << ": " << (plan ? "" : plan.error());
    if (!plan) return {std::unexpected(ExecutorError::UnsupportedOperation{"not planned"}), 0};
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadWrite);
    ScanCountingTxn counting(kv);
    HnswEntryMap hnsw;
    BorrowedSqlTxn txn(counting, hnsw, true);
    const catalog::TxnCatalogView view(shared_->catalog, overlay);
    ExecutorResult<ExecutionResult> result = handler(*plan, txn, view);
    const int scans = counting.row_scans(table_id(table));
    if (result) {
      EXPECT_TRUE(kv.commit_self());
    } else {
      EXPECT_TRUE(kv.rollback_self());
    }
    return {std::move(result), scans};
  }

  // The row ids stored for a table, in order.
  std::vector<std::uint64_t> row_ids(std::string_view name) {
    std::vector<std::uint64_t> ids;
    for (const auto& pair : store_.scan(KeyEncoder::table_prefix(table_id(name)))) {
      std::uint64_t id = 0;
      for (std::size_t i = pair.key.size() - 8; i < pair.key.size(); ++i) {
        id = id << 8 | static_cast<unsigned char>(pair.key[i]);
      }
      ids.push_back(id);
    }
    return ids;
  }

  // INSERT INTO name VALUES (1, 1), ..., (n, n).
  void fill(std::string_view name, int n) {
    std::string sql = "INSERT INTO " + std::string(name) + " VALUES ";
    for (int i = 1; i <= n; ++i) sql += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
    run_ok(sql);
  }
};

}  // namespace quivel_sql::testing
