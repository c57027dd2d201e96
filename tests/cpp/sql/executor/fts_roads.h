#pragma once

// Full-text index tests on both roads of a statement and both stores: a
// script's statements in one transaction through the in-transaction entry,
// or each statement in a transaction of its own through the auto-commit
// entry. Each statement is planned against the catalog as the statements
// before it left it. The index entries are read back from the store as
// (term, row id) pairs, so two indexes over the same rows compare equal.

#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dml_script.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {

enum class Road { Script, AutoCommit };

using RoadParam = std::tuple<Backend, Road>;

inline std::vector<RoadParam> all_roads() {
  std::vector<RoadParam> out;
  for (Backend backend : catalog::testing::all_backends()) {
    for (Road road : {Road::Script, Road::AutoCommit}) out.emplace_back(backend, road);
  }
  return out;
}

inline std::string road_name(const ::testing::TestParamInfo<RoadParam>& info) {
  const auto [backend, road] = info.param;
  return std::string(backend == Backend::Memory ? "Memory" : "Disk") + (road == Road::Script ? "Script" : "AutoCommit");
}

// A term entry: its term and row id.
struct TermEntry {
  std::string term;
  std::uint64_t row_id = 0;
  friend bool operator==(const TermEntry&, const TermEntry&) = default;
  friend auto operator<=>(const TermEntry&, const TermEntry&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const TermEntry& e) { return os << e.term << "@" << e.row_id; }

class FtsRoads : public ::testing::TestWithParam<RoadParam> {
 protected:
  FtsRoads() { open_catalog(); }

  Road road() const { return std::get<1>(GetParam()); }

  // Closes and opens the store, and loads the catalog from it again.
  void reopen() {
    shared_.reset();
    store_.reopen();
    open_catalog();
  }

  // The outcome of each statement run, on this test's road; stops at the
  // first failure, which on the script road rolls the script back.
  std::vector<StatementOutcome> run(std::string_view sql) {
    auto statements = Parser::parse_sql(sql);
    if (!statements) {
      ADD_FAILURE() << sql << ": " << SqlError::from(statements.error()).display();
      return {};
    }
    std::vector<StatementOutcome> outcomes;
    const auto next = [&](std::size_t i, const catalog::CatalogOverlay& overlay) -> std::optional<PlanOrError> {
      if (i == statements->size()) return std::nullopt;
      return plan((*statements)[i], overlay);
    };
    road() == Road::Script ? run_script(next, outcomes) : run_each(next, outcomes);
    return outcomes;
  }
  // One plan made beforehand, on this test's road.
  StatementOutcome run_plan(LogicalPlan made) {
    std::vector<StatementOutcome> outcomes;
    const auto next = [&](std::size_t i, const catalog::CatalogOverlay&) -> std::optional<PlanOrError> {
      if (i == 1) return std::nullopt;
      return std::move(made);
    };
    road() == Road::Script ? run_script(next, outcomes) : run_each(next, outcomes);
    return outcomes.empty() ? StatementOutcome{"no statement ran", {}, {}, {}} : outcomes.back();
  }

  // The error of the first failing statement, or "" when all ran.
  std::string error_of(std::string_view sql) {
    const auto outcomes = run(sql);
    return outcomes.empty() ? "no statement ran" : outcomes.back().error;
  }
  void run_ok(std::string_view sql) { ASSERT_EQ(error_of(sql), "") << sql; }
  // The rows of the last statement, which must be reached and succeed.
  Rows rows_of(std::string_view sql) {
    const auto outcomes = run(sql);
    EXPECT_FALSE(outcomes.empty());
    if (outcomes.empty()) return {};
    EXPECT_EQ(outcomes.back().error, "") << sql;
    return row_texts(outcomes.back());
  }

  const catalog::IndexMetadata* index(std::string_view name) {
    std::shared_lock lock(shared_->lock);
    return shared_->catalog.get_index(name);
  }
  // The committed entries of the index, in key order.
  std::vector<TermEntry> entries(std::string_view index_name) {
    const catalog::IndexMetadata* found = index(index_name);
    EXPECT_NE(found, nullptr) << index_name;
    if (found == nullptr) return {};
    std::vector<TermEntry> out;
    for (const auto& key : store_.keys(KeyEncoder::index_prefix(found->index_id))) {
      out.push_back(TermEntry{term_of(key), index_entry_row_id(key)});
    }
    return out;
  }
  // The key of the entry of `term` and `row_id` in the index.
  std::string entry_key(std::string_view index_name, std::string_view term, std::uint64_t row_id) {
    const catalog::IndexMetadata* found = index(index_name);
    EXPECT_NE(found, nullptr) << index_name;
    return found ? KeyEncoder::index_key(found->index_id, SqlValue::text(std::string(term)), row_id).value() : "";
  }
  // Puts `index` into the shared catalog as it stands, bypassing CREATE
  // INDEX and its checks.
  void register_index(catalog::IndexMetadata made) {
    std::unique_lock lock(shared_->lock);
    const catalog::TableMetadata* table = shared_->catalog.get_table(made.table);
    ASSERT_NE(table, nullptr) << made.table;
    made.index_id = ++shared_->catalog.cache().last_index_id;
    made.column_indices = {table->get_column_index(made.columns.front()).value()};
    catalog::CatalogOverlay overlay;
    catalog::IndexFqn key = catalog::IndexFqn::from(made);
    overlay.add_index(std::move(key), std::move(made));
    shared_->catalog.apply_overlay(std::move(overlay));
  }

  catalog::testing::TestStore store_{std::get<0>(GetParam())};
  std::shared_ptr<SharedCatalog> shared_;

 private:
  using PlanOrError = std::expected<LogicalPlan, std::string>;

  void open_catalog() {
    auto opened = catalog::PersistentCatalog::open(store_.kv());
    ASSERT_TRUE(opened) << opened.error().message();
    shared_ = std::make_shared<SharedCatalog>(std::move(*opened));
  }

  // The term of an entry key: a TEXT key value is its tag, its bytes and
  // a closing NUL, between the index prefix and the row id.
  static std::string term_of(std::string_view key) {
    return std::string(key.substr(kIndexPrefixLength + 1, key.size() - kIndexPrefixLength - 1 - 1 - 8));
  }

  PlanOrError plan(const ast::Statement& statement, const catalog::CatalogOverlay& overlay) {
    std::shared_lock lock(shared_->lock);
    const catalog::TxnCatalogView view(shared_->catalog, overlay);
    auto planned = Planner(view, evaluator::plan_time_evaluation()).plan(statement);
    if (!planned) return std::unexpected("plan: " + planned.error().message());
    return std::move(*planned);
  }

  // Statement outcomes as the script fixture reports them.
  struct Outcomes : ScriptFixture {
    static StatementOutcome of(ExecutorResult<ExecutionResult> r) { return outcome_of(std::move(r)); }
  };
  static StatementOutcome outcome(ExecutorResult<ExecutionResult> r) { return Outcomes::of(std::move(r)); }

  template <class Next>
  void run_each(Next next, std::vector<StatementOutcome>& outcomes) {
    const catalog::CatalogOverlay none;
    for (std::size_t i = 0;; ++i) {
      auto made = next(i, none);
      if (!made) return;
      outcomes.push_back(*made ? outcome(Executor(store_.kv(), shared_).execute(std::move(**made)))
                               : StatementOutcome{made->error(), {}, {}, {}});
      if (!outcomes.back().ok()) return;
    }
  }

  template <class Next>
  void run_script(Next next, std::vector<StatementOutcome>& outcomes) {
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadWrite);
    catalog::CatalogOverlay overlay;
    bool failed = false;
    {
      BorrowedSqlTransaction txn(kv, overlay, quivel_core::TxnMode::ReadWrite);
      Executor exec(store_.kv(), shared_);
      for (std::size_t i = 0; !failed; ++i) {
        auto made = next(i, overlay);
        if (!made) break;
        outcomes.push_back(*made ? outcome(exec.execute_in_txn(std::move(**made), txn))
                                 : StatementOutcome{made->error(), {}, {}, {}});
        failed = !outcomes.back().ok();
      }
    }
    if (failed) {
      EXPECT_TRUE(kv.rollback_self());
      return;
    }
    auto committed = kv.commit_self();
    ASSERT_TRUE(committed) << committed.error().message();
    std::unique_lock lock(shared_->lock);
    shared_->catalog.apply_overlay(std::move(overlay));
  }
};

}  // namespace quivel_sql::testing
