#pragma once

// Rows read from real tables for the operator tests: tables are made in a
// persistent catalog over an in-memory store, filled through table storage
// and scanned back, and queries over them are planned from SQL text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../planner/planning_fixture.h"
#include "core/kv/any.h"
#include "sql/executor/row.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/table.h"

namespace quivel_sql::testing {

using Columns = std::vector<std::pair<std::string, ResolvedType>>;
using Values = std::vector<SqlValue>;

// Shorthands for the values of test rows.
inline const SqlValue N;
inline SqlValue I(std::int32_t v) { return SqlValue::integer(v); }
inline SqlValue T(std::string v) { return SqlValue::text(std::move(v)); }

class TableRows : public planning::Planning {
 public:
  // Creates the table and stores `rows` under row ids 10, 20, 30, ..., so
  // that stored ids never look like output positions.
  void fill(const std::string& name, const Columns& columns, const std::vector<Values>& rows) {
    std::vector<catalog::ColumnMetadata> cols;
    for (const auto& [n, t] : columns) cols.push_back(catalog::ColumnMetadata::create(n, t));
    auto meta = catalog::TableMetadata::create(name, std::move(cols));
    meta.table_id = ++last_table_id_;
    auto made = shared.create_table(meta);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    TableStorage storage(meta, txn_);
    std::uint64_t id = 0;
    for (const auto& values : rows) {
      auto put = storage.insert(id += 10, values);
      ASSERT_TRUE(put.has_value()) << put.error().message();
    }
  }

  // The table's rows in row-id order, as a scan hands them to an operator.
  std::vector<Row> rows(std::string_view name) {
    std::vector<Row> out;
    const catalog::TableMetadata* meta = shared.get_table(name);
    EXPECT_NE(meta, nullptr) << name;
    if (meta == nullptr) return out;
    TableStorage storage(*meta, txn_);
    auto scan = storage.scan();
    EXPECT_TRUE(scan.has_value());
    if (!scan) return out;
    while (true) {
      auto next = scan->next();
      EXPECT_TRUE(next.has_value()) << next.error().message();
      if (!next || !*next) break;
      out.push_back(Row{(*next)->row_id, std::move((*next)->values)});
    }
    return out;
  }

  // The kind and condition of the first join node of the planned query,
  // found below its single-input nodes.
  struct PlannedJoin {
    logical_plan::JoinType join_type = logical_plan::JoinType::Inner;
    std::optional<TypedExpr> condition;
  };
  PlannedJoin join_of(std::string_view sql) {
    auto planned = plan(sql);
    EXPECT_TRUE(planned.has_value()) << sql << ": " << (planned ? "" : planned.error().message());
    if (!planned) return {};
    const LogicalPlan* node = &*planned;
    while (node != nullptr && !node->is<logical_plan::Join>()) {
      if (const auto* p = node->get_if<logical_plan::Project>()) {
        node = &*p->input;
      } else if (const auto* f = node->get_if<logical_plan::Filter>()) {
        node = &*f->input;
      } else {
        node = nullptr;
      }
    }
    EXPECT_NE(node, nullptr) << sql << ": no join in\n" << planned->explain_text();
    if (node == nullptr) return {};
    const auto& join = *node->get_if<logical_plan::Join>();
    return {join.join_type, join.condition};
  }

 private:
  quivel_core::AnyKVTransaction txn_ = store.kv().begin(quivel_core::TxnMode::ReadWrite);
  std::uint32_t last_table_id_ = 0;
};

}  // namespace quivel_sql::testing
