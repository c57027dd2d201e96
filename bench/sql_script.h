/*
 * Runs SQL strings against an in-memory store or an in-memory SQLite connection. On the store
 * side, each statement is planned through a view of the shared catalog and the transaction's
 * overlay, then executed before the next is planned, so later statements can build on earlier
 * ones. On commit the store goes first and the overlay is merged into the shared catalog
 * afterwards.
 */
#pragma once

// Running SQL text the way a script runs it, for the benchmarks that set
// the executor beside SQLite: every statement parsed, planned and executed
// in one transaction, committed or rolled back at the end; and SQLite's
// in-memory database running the same text. Any failure ends the program.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory_database.h"
#include "sql/catalog/overlay.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"

namespace quivel_bench {

[[noreturn]] inline void fail(std::string_view what) {
  // The precision argument is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

struct ScriptDatabase : MemoryDatabase {
  static ScriptDatabase open() { return ScriptDatabase{MemoryDatabase::open()}; }

  void run(const std::vector<std::string>& statements, bool commit) {
    using namespace quivel_sql;
    Executor executor(store, catalog);
    auto kv = store.begin(quivel_core::TxnMode::ReadWrite);
    catalog::CatalogOverlay overlay;
    {
      // The inner scope ends this borrowed transaction before kv itself is committed or rolled
      // back.
      BorrowedSqlTransaction txn(kv, overlay, quivel_core::TxnMode::ReadWrite);
      for (const auto& sql : statements) {
        auto parsed = Parser::parse_sql(sql);
        if (!parsed) fail("parse: " + sql.substr(0, 80));
        for (const auto& statement : *parsed) {
          // Declared outside the locked block so the plan outlives it: the shared lock covers
          // planning and is released before execution.
          std::optional<LogicalPlan> plan;
          {
            std::shared_lock lock(catalog->lock);
            catalog::TxnCatalogView view(catalog->catalog, overlay);
            auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(statement);
            if (!planned) fail("plan: " + planned.error().message());
            plan = std::move(*planned);
          }
          auto r = executor.execute_in_txn(std::move(*plan), txn);
          if (!r) fail(r.error().message());
        }
      }
    }
    if (!commit) {
      if (!kv.rollback_self()) fail("rollback");
      // Returns before the overlay is applied, so the shared catalog stays as it was.
      return;
    }
    if (auto committed = kv.commit_self(); !committed) fail(committed.error().message());
    // Reached after a successful commit, so a failed one never alters the catalog. The lock is
    // exclusive because planning reads the catalog under the shared one.
    std::unique_lock lock(catalog->lock);
    catalog->catalog.apply_overlay(std::move(overlay));
  }
};

struct SqliteDatabase {
  sqlite3* db = nullptr;
  SqliteDatabase() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
  }
  ~SqliteDatabase() { sqlite3_close(db); }
  // A copy would close the same connection twice.
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
};

}  // namespace quivel_bench
