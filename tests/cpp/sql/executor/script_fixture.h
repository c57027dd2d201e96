#pragma once

// Running SQL scripts the way a session runs them: one KV transaction for
// the whole script, each statement planned against the shared catalog as
// the transaction's overlay changes it and run through the executor's
// in-transaction entry; the first failing statement rolls the script back,
// otherwise it commits and the overlay reaches the shared catalog.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../catalog/catalog_test_util.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"

namespace quivel_sql::testing {

using catalog::testing::Backend;
using quivel_core::TxnMode;

// Every statement's result as text: "ok", "rows N", the query's column
// names and rows, or "error: " and the message.
struct StatementOutcome {
  std::string error;
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  std::optional<std::uint64_t> affected;

  bool ok() const { return error.empty(); }
  // The one value of a one-row, one-column result.
  const SqlValue& value() const {
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.empty() ? 0 : rows.front().size(), 1u);
    return rows.front().front();
  }
};

class ScriptFixture : public ::testing::TestWithParam<Backend> {
 protected:
  ScriptFixture() { open_catalog(); }

  void open_catalog() {
    auto opened = catalog::PersistentCatalog::open(store_.kv());
    ASSERT_TRUE(opened) << opened.error().message();
    shared_ = std::make_shared<SharedCatalog>(std::move(*opened));
  }

  // Closes and opens the store, and loads the catalog from it again.
  void reopen() {
    shared_.reset();
    store_.reopen();
    open_catalog();
  }

  Executor executor() { return Executor(store_.kv(), shared_); }

  std::expected<std::vector<ast::Statement>, std::string> parse(std::string_view sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed) return std::unexpected("parse: " + SqlError::from(parsed.error()).display());
    return std::move(*parsed);
  }

  static StatementOutcome outcome_of(ExecutorResult<ExecutionResult> r) {
    StatementOutcome out;
    if (!r) {
      out.error = r.error().message();
      return out;
    }
    if (const auto* affected = r->get_if<ExecutionResult::RowsAffected>()) out.affected = affected->count;
    if (const QueryResult* q = r->query()) {
      for (const auto& c : q->columns) out.columns.push_back(c.name);
      out.rows = q->rows;
    }
    return out;
  }

  // A statement planned against the shared catalog seen through `overlay`.
  std::expected<LogicalPlan, std::string> plan_alone(std::string_view sql, const catalog::CatalogOverlay& overlay) {
    auto statements = parse(sql);
    if (!statements) return std::unexpected(statements.error());
    if (statements->size() != 1) return std::unexpected("not one statement");
    return plan_statement(statements->front(), overlay);
  }

  // Runs every statement of `sql` in one transaction of `mode`, each
  // planned after the ones before it ran; stops at the first failure and
  // rolls back, else commits. One outcome per statement run.
  std::vector<StatementOutcome> script(std::string_view sql, TxnMode mode = TxnMode::ReadWrite) {
    auto statements = parse(sql);
    if (!statements) {
      ADD_FAILURE() << sql << ": " << statements.error();
      return {};
    }
    return run_script(mode, [&](std::size_t i, const catalog::CatalogOverlay& overlay)
                                -> std::optional<std::expected<LogicalPlan, std::string>> {
      if (i == statements->size()) return std::nullopt;
      return plan_statement((*statements)[i], overlay);
    });
  }

  // The same with plans made beforehand.
  std::vector<StatementOutcome> run_plans(std::vector<LogicalPlan> plans, TxnMode mode = TxnMode::ReadWrite) {
    return run_script(mode, [&](std::size_t i, const catalog::CatalogOverlay&)
                                -> std::optional<std::expected<LogicalPlan, std::string>> {
      if (i == plans.size()) return std::nullopt;
      return std::move(plans[i]);
    });
  }

  // The last statement's outcome of a script that must reach it.
  StatementOutcome last(std::string_view sql, TxnMode mode = TxnMode::ReadWrite) {
    auto outcomes = script(sql, mode);
    const std::size_t statements = parse(sql).value_or(std::vector<ast::Statement>{}).size();
    EXPECT_EQ(outcomes.size(), statements) << sql << ": stopped early: "
                                           << (outcomes.empty() ? "" : outcomes.back().error);
    return outcomes.empty() ? StatementOutcome{"no statement ran", {}, {}, {}} : outcomes.back();
  }

  // The error of the script's first failing statement, or "" when it ran.
  std::string error_of(std::string_view sql, TxnMode mode = TxnMode::ReadWrite) {
    auto outcomes = script(sql, mode);
    return outcomes.empty() ? "no statement ran" : outcomes.back().error;
  }

  void run_ok(std::string_view sql) {
    const std::string error = error_of(sql);
    ASSERT_EQ(error, "") << sql;
  }

  catalog::testing::TestStore store_{GetParam()};
  std::shared_ptr<SharedCatalog> shared_;

 private:
  std::expected<LogicalPlan, std::string> plan_statement(const ast::Statement& statement,
                                                         const catalog::CatalogOverlay& overlay) {
    std::shared_lock lock(shared_->lock);
    catalog::TxnCatalogView view(shared_->catalog, overlay);
    Planner planner(view, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(statement);
    if (!planned) return std::unexpected("plan: " + planned.error().message());
    return std::move(*planned);
  }

  // `next` gives the plan of statement i (none past the last one).
  template <class Next>
  std::vector<StatementOutcome> run_script(TxnMode mode, Next next) {
    std::vector<StatementOutcome> outcomes;
    auto kv = store_.kv().begin(mode);
    catalog::CatalogOverlay overlay;
    Executor exec = executor();
    bool failed = false;
    {
      BorrowedSqlTransaction txn(kv, overlay, mode);
      for (std::size_t i = 0;; ++i) {
        auto plan = next(i, overlay);
        if (!plan) break;
        if (!*plan) {
          outcomes.push_back(StatementOutcome{plan->error(), {}, {}, {}});
          failed = true;
          break;
        }
        outcomes.push_back(outcome_of(exec.execute_in_txn(std::move(**plan), txn)));
        if (!outcomes.back().ok()) {
          failed = true;
          break;
        }
      }
    }
    if (failed) {
      EXPECT_TRUE(kv.rollback_self());
      return outcomes;
    }
    auto committed = kv.commit_self();
    EXPECT_TRUE(committed) << committed.error().message();
    std::unique_lock lock(shared_->lock);
    shared_->catalog.apply_overlay(std::move(overlay));
    return outcomes;
  }
};

}  // namespace quivel_sql::testing
