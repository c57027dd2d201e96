// Statements of an embedded database made to run out of memory at each of
// their allocations in turn (alone, or with every one after it). A query
// either gives its rows or throws std::bad_alloc, and gives them again
// afterwards; a DDL statement either commits and is seen by the shared
// catalog or leaves neither its records in the store nor its table in the
// catalog, whichever road commits it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../embedded/embedded_fixture.h"
#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "failing_allocator.h"
#include "sql/catalog/persistent.h"
#include "sql/parser/parser.h"

namespace quivel_embedded::testing {
namespace {

using quivel_testing::FailingAllocations;

struct Lasting {
  const char* name;
  FailingAllocations::Lasting lasting;
};

// Each sweep is its own test, so that the sweeps, which are long under the
// sanitizers, run side by side.
class OutOfMemorySweep : public ::testing::Test {
 protected:
  OutOfMemorySweep() : db_(Database::open_new().value()) {}

  virtual FailingAllocations::Lasting lasting() const = 0;

  std::vector<std::string> rows(std::string_view sql) {
    auto r = db_->execute_sql(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? row_texts(*r) : std::vector<std::string>{};
  }

  // Runs `attempt` with allocation k failing, for k = first, first + 1, ...
  // until a run meets no failing allocation: `prepare` before it, with
  // nothing failing, and `check` after it, given whether it threw
  // std::bad_alloc.
  template <class Prepare, class Attempt, class Check>
  void sweep(std::uint64_t first, Prepare prepare, Attempt attempt, Check check) {
    std::uint64_t failures = 0;
    for (std::uint64_t k = first;; ++k) {
      prepare(k);
      if (HasFailure()) return;
      bool threw = false;
      bool failed = false;
      {
        FailingAllocations failing(k, lasting());
        try {
          attempt(k);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = failing.failed();
      }
      check(k, threw);
      if (HasFailure() || !failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 10u);
  }

  std::shared_ptr<Database> db_;
};

// The allocations of parsing `sql`, which the sweeps of the script road
// leave alone: the parser library reports exhausted memory as a defect of
// its own, and its boundary does not survive memory that stays exhausted.
std::uint64_t parse_allocations(const std::string& sql) {
  (void)quivel_sql::Parser::parse_sql(sql);  // the library starts once
  const std::uint64_t before = quivel_testing::allocations_so_far();
  (void)quivel_sql::Parser::parse_sql(sql);
  return quivel_testing::allocations_so_far() - before;
}

// The values of s and k repeat, so that every table of distinct keys
// grows several times; the strings are longer than a string keeps inline.
constexpr std::string_view kTable =
    "CREATE TABLE t (id INT, g INT, s TEXT);"
    "INSERT INTO t SELECT x, x % 61, 'a value longer than inline ' || CAST(x % 97 AS TEXT) "
    "FROM generate_series(1, 240) AS q(x)";

struct Query {
  const char* name;
  const char* sql;
};

const Query kQueries[] = {
    {"group by", "SELECT g, count(*) AS n, sum(id) AS ids FROM t GROUP BY g ORDER BY g"},
    {"distinct aggregate", "SELECT count(DISTINCT s) AS n, count(DISTINCT g) AS m FROM t"},
    {"hash join", "SELECT count(*) AS n FROM t a JOIN t b ON a.s = b.s"},
    {"union", "SELECT s FROM t UNION SELECT s || 'x' FROM t ORDER BY 1"},
    {"intersect", "SELECT s FROM t INTERSECT SELECT s FROM t WHERE id > 100 ORDER BY 1"},
    {"except all", "SELECT s FROM t EXCEPT ALL SELECT s FROM t WHERE id > 100 ORDER BY 1"},
    {"recursive cte",
     "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n % 150 + 1 FROM r WHERE n < 400) "
     "SELECT count(*) AS n, sum(n) AS s FROM r"},
};

class QueryOutOfMemoryTest : public OutOfMemorySweep, public ::testing::WithParamInterface<std::tuple<Lasting, Query>> {
 protected:
  FailingAllocations::Lasting lasting() const override { return std::get<0>(GetParam()).lasting; }
};

TEST_P(QueryOutOfMemoryTest, GivesItsRowsOrBadAlloc) {
  ASSERT_TRUE(db_->execute_sql(kTable));
  const Query& query = std::get<1>(GetParam());
  const std::vector<std::string> expected = rows(query.sql);
  ASSERT_FALSE(expected.empty());
  std::optional<Result<quivel_sql::ExecutionResult>> result;
  sweep(parse_allocations(query.sql), [](std::uint64_t) {}, [&](std::uint64_t) { result = db_->execute_sql(query.sql); },
        [&](std::uint64_t k, bool threw) {
          if (!threw) {
            ASSERT_TRUE(*result) << "allocation " << k << ": " << (*result).error().message();
            EXPECT_EQ(row_texts(**result), expected) << "allocation " << k;
          }
          result.reset();
          EXPECT_EQ(rows(query.sql), expected) << "allocation " << k << ", run again";
        });
}

class StatementOutOfMemoryTest : public OutOfMemorySweep, public ::testing::WithParamInterface<Lasting> {
 protected:
  FailingAllocations::Lasting lasting() const override { return GetParam().lasting; }
};

// The shared catalog holds the table exactly when the store holds its
// record.
void expect_catalog_agrees(Database& db, const std::string& table, std::uint64_t k) {
  bool published = false;
  {
    const auto& shared = db.shared_catalog();
    std::shared_lock lock(shared->lock);
    published = shared->catalog.get_table(table) != nullptr;
  }
  auto stored = quivel_sql::catalog::PersistentCatalog::open(db.store());
  ASSERT_TRUE(stored) << "allocation " << k;
  EXPECT_EQ(stored->get_table(table) != nullptr, published) << "allocation " << k << ": " << table;
  // Either way the name can be used: created again, and dropped, which
  // also keeps the catalog that every step reads again small.
  if (!published) {
    auto created = db.execute_sql("CREATE TABLE " + table + " (id INT)");
    EXPECT_TRUE(created) << "allocation " << k << ": " << created.error().message();
  }
  auto dropped = db.execute_sql("DROP TABLE " + table);
  EXPECT_TRUE(dropped) << "allocation " << k << ": " << dropped.error().message();
}

std::string table_name(std::uint64_t k) { return "a_table_with_a_long_name_" + std::to_string(k); }

TEST_P(StatementOutOfMemoryTest, ScriptDdlCommitsWhole) {
  std::optional<Result<quivel_sql::ExecutionResult>> result;
  const auto sql = [](std::uint64_t k) { return "CREATE TABLE " + table_name(k) + " (id INT, s TEXT)"; };
  std::string text;
  // Every name has as many digits, and so as long a parse.
  sweep(parse_allocations(sql(1'000'000)), [&](std::uint64_t k) { text = sql(1'000'000 + k); },
        [&](std::uint64_t) { result = db_->execute_sql(text); },
        [&](std::uint64_t k, bool) {
          result.reset();
          expect_catalog_agrees(*db_, table_name(1'000'000 + k), k);
        });
}

TEST_P(StatementOutOfMemoryTest, TransactionDdlCommitsWhole) {
  std::unique_ptr<OwnedEmbeddedTransaction> txn;
  std::optional<Result<void>> committed;
  sweep(
      0,
      [&](std::uint64_t k) {
        txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite).value();
        ASSERT_TRUE(txn->execute_sql("CREATE TABLE " + table_name(k) + " (id INT, s TEXT)"));
        ASSERT_TRUE(txn->execute_sql("CREATE INDEX " + table_name(k) + "_by_s ON " + table_name(k) + " (s)"));
      },
      [&](std::uint64_t) { committed = txn->commit(); },
      [&](std::uint64_t k, bool) {
        committed.reset();
        txn.reset();
        expect_catalog_agrees(*db_, table_name(k), k);
      });
}

const Lasting kLastings[] = {{"once", FailingAllocations::Lasting::Once},
                             {"onward", FailingAllocations::Lasting::Onward}};

INSTANTIATE_TEST_SUITE_P(Lastings, StatementOutOfMemoryTest, ::testing::ValuesIn(kLastings),
                         [](const auto& info) { return std::string(info.param.name); });

// A test's name may hold only letters, digits and underscores.
std::string case_name(const std::tuple<Lasting, Query>& param) {
  std::string name = std::string(std::get<0>(param).name) + "_" + std::get<1>(param).name;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Lastings, QueryOutOfMemoryTest,
                         ::testing::Combine(::testing::ValuesIn(kLastings), ::testing::ValuesIn(kQueries)),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace quivel_embedded::testing
