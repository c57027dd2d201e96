// Long statements on a small stack: chains of set operations, joins, common
// table expressions, nested blocks and operator chains, run on a thread
// with a 512 KiB stack, directly, through EXPLAIN, a view, a prepared
// statement and an owned transaction. Each returns its result or a coded
// error; none may end the process. Sizes at and around the planner's plan
// depth bound, and well below it, check the results themselves: on the
// small stack for chains the planner builds by a loop, on an ordinary one
// for chains that nest its recursion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/prepared_statement.h"
#include "embedded_fixture.h"
#include "sql/parser/parser.h"
#include "sql/planner/nesting.h"
#include "thread_stack.h"

namespace quivel_embedded::testing {
namespace {

constexpr std::size_t kSmallStack = 512 * 1024;
constexpr std::size_t kOrdinaryStack = std::size_t{8} << 20;
// The parser library bounds syntactic nesting at 128 levels, with frames
// small enough that its deepest parse fits the small stack; a sanitizer's
// frames are several times larger, so there statements at that bound get
// a larger stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kParserBoundStack = 3 * kSmallStack;
#else
constexpr std::size_t kParserBoundStack = kSmallStack;
#endif

// ThreadSanitizer keeps each thread's state in its thread-local storage,
// which the C library places at the top of the thread's stack: a thread
// made with the small stack gets a larger block, reported as its size,
// with far less of it left for frames. What is measured on the small
// stack holds only without it.
#if defined(__SANITIZE_THREAD__)
#define QUIVEL_SKIP_WITHOUT_SMALL_STACK() \
  GTEST_SKIP() << "ThreadSanitizer's thread state takes most of a small stack"
#else
#define QUIVEL_SKIP_WITHOUT_SMALL_STACK() (void)0
#endif

void on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  quivel_test::on_thread_stack(stack_bytes, body);
}

// ---- the shapes ----

template <class Item>
std::string joined(std::size_t n, std::string_view separator, Item item) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += item(i);
  }
  return out;
}

std::string repeated(std::size_t n, std::string_view text) {
  std::string out;
  out.reserve(n * text.size());
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::string set_chain(std::size_t n, std::string_view op) {
  return joined(n, op, [](std::size_t i) { return "SELECT " + std::to_string(i % 7); });
}

// Takes away values the first operand does not hold: 0 stays.
std::string except_chain(std::size_t n) {
  return "SELECT 0" + joined(n - 1, "", [](std::size_t i) { return " EXCEPT SELECT " + std::to_string(i + 1); });
}

// UNION and UNION ALL by turns: no run of one operator to fold balanced.
std::string alternating_chain(std::size_t n) {
  return "SELECT 1" +
         joined(n - 1, "", [](std::size_t i) { return i % 2 ? " UNION SELECT 1" : " UNION ALL SELECT 1"; });
}

std::string join_chain(std::size_t n) {
  return "SELECT t0.id FROM t t0" +
         joined(n - 1, "", [](std::size_t i) { return " JOIN t t" + std::to_string(i + 1) + " ON true"; });
}

std::string comma_chain(std::size_t n) {
  return "SELECT t0.id FROM t t0" + joined(n - 1, "", [](std::size_t i) { return ", t t" + std::to_string(i + 1); });
}

// Each expression reads the one before it.
std::string cte_chain(std::size_t n) {
  return "WITH c0 AS (SELECT 1 AS x)" +
         joined(n - 1, "",
                [](std::size_t i) {
                  return ", c" + std::to_string(i + 1) + " AS (SELECT x FROM c" + std::to_string(i) + ")";
                }) +
         " SELECT x FROM c" + std::to_string(n - 1);
}

std::string derived_nest(std::size_t n) {
  return "SELECT x FROM " + repeated(n - 1, "(SELECT x FROM ") + "(SELECT 1 AS x) AS d" + repeated(n - 1, ") AS d");
}

// The innermost block computes a long sum: walks over each block's
// expressions start deep in the planner's recursion.
std::string derived_nest_around_sum(std::size_t n, std::size_t terms) {
  return "SELECT x FROM " + repeated(n - 1, "(SELECT x FROM ") + "(SELECT " +
         joined(terms, " + ", [](std::size_t) { return std::string("1"); }) + " AS x) AS d" +
         repeated(n - 1, ") AS d");
}

std::string subquery_nest(std::size_t n) { return "SELECT " + repeated(n, "(SELECT ") + "1" + repeated(n, ")"); }

std::string operator_chain(std::size_t n, std::string_view op, std::string_view operand) {
  return "SELECT " + joined(n, op, [&](std::size_t) { return std::string(operand); });
}

std::string or_chain(std::size_t n) {
  return "SELECT id FROM t WHERE " + joined(n, " OR ", [](std::size_t i) { return "id = " + std::to_string(i + 1); });
}

std::string case_chain(std::size_t n) {
  return "SELECT CASE" +
         joined(n, "",
                [](std::size_t i) { return " WHEN id = " + std::to_string(i + 1) + " THEN " + std::to_string(i); }) +
         " END FROM t";
}

std::string coalesce_chain(std::size_t n) { return "SELECT COALESCE(" + repeated(n - 1, "NULL, ") + "1)"; }

std::string in_list(std::size_t n) {
  return "SELECT id FROM t WHERE id IN (" + joined(n, ", ", [n](std::size_t i) { return std::to_string(n - i); }) + ")";
}

// ---- outcomes ----

// What a statement gave: its rows, or its error's display.
struct Outcome {
  std::optional<std::vector<std::string>> rows;
  std::string error;
};

Outcome outcome_of(const Result<quivel_sql::ExecutionResult>& r) {
  if (!r) return {std::nullopt, r.error().message()};
  return {row_texts(*r), {}};
}

std::string error_message(const Result<quivel_sql::ExecutionResult>& r) {
  return r ? std::string() : r.error().message();
}

enum class Road { Direct, Explain, View, Prepared, Transaction };

std::string road_name(Road road) {
  switch (road) {
    case Road::Direct: return "direct";
    case Road::Explain: return "EXPLAIN";
    case Road::View: return "view";
    case Road::Prepared: return "prepared";
    case Road::Transaction: return "transaction";
  }
  return "?";
}

Outcome run_on(Database& db, const std::shared_ptr<Database>& shared, Road road, const std::string& sql) {
  switch (road) {
    case Road::Direct: return outcome_of(db.execute_sql(sql));
    case Road::Explain: return outcome_of(db.execute_sql("EXPLAIN " + sql));
    case Road::View: {
      auto created = db.execute_sql("CREATE VIEW v AS " + sql);
      if (!created) return {std::nullopt, created.error().message()};
      Outcome read = outcome_of(db.execute_sql("SELECT * FROM v"));
      EXPECT_TRUE(db.execute_sql("DROP VIEW v"));
      return read;
    }
    case Road::Prepared: {
      auto prepared = PreparedStatement::prepare(shared, sql);
      if (!prepared) return {std::nullopt, prepared.error().message()};
      return outcome_of(prepared->execute());
    }
    case Road::Transaction: {
      auto txn = db.begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
      if (!txn) return {std::nullopt, txn.error().message()};
      Outcome out = outcome_of((*txn)->execute_sql(sql));
      EXPECT_TRUE(out.rows ? (*txn)->commit() : (*txn)->rollback());
      return out;
    }
  }
  return {};
}

// A coded SQL error that names what it refuses.
::testing::AssertionResult clear_error(const std::string& error) {
  if (error.starts_with("error[QUIVEL-") && error.find("]: ") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not a coded error: " << error;
}

class LongChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open_new();
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    ASSERT_TRUE(db_->execute_sql("CREATE TABLE t (id INT)"));
    ASSERT_TRUE(db_->execute_sql("INSERT INTO t VALUES (1)"));
  }

  // The statement on every road, on the small stack unless told.
  std::vector<std::pair<Road, Outcome>> everywhere(const std::string& sql, std::size_t stack = kSmallStack) {
    std::vector<std::pair<Road, Outcome>> outcomes;
    on_stack(stack, [&] {
      for (Road road : {Road::Direct, Road::Explain, Road::View, Road::Prepared, Road::Transaction}) {
        outcomes.emplace_back(road, run_on(*db_, db_, road, sql));
      }
    });
    return outcomes;
  }

  Outcome small_stack(const std::string& sql) {
    Outcome out;
    on_stack(kSmallStack, [&] { out = run_on(*db_, db_, Road::Direct, sql); });
    return out;
  }

  std::shared_ptr<Database> db_;
};

// ---- every road returns a result or a clear error ----

struct Shape {
  const char* name;
  std::function<std::string()> sql;
  std::size_t stack = kSmallStack;
};

TEST_F(LongChainTest, EveryShapeEndsWithAResultOrACodedError) {
  QUIVEL_SKIP_WITHOUT_SMALL_STACK();
  const std::vector<Shape> shapes = {
      {"42000 UNION ALL", [] { return set_chain(42000, " UNION ALL "); }},
      {"42000 UNION", [] { return set_chain(42000, " UNION "); }},
      {"42000 INTERSECT", [] { return set_chain(42000, " INTERSECT "); }},
      {"42000 EXCEPT", [] { return except_chain(42000); }},
      {"42000 UNION and UNION ALL", [] { return alternating_chain(42000); }},
      {"20000 joins", [] { return join_chain(20000); }},
      {"2000 joins", [] { return join_chain(2000); }},
      {"20000 FROM items", [] { return comma_chain(20000); }},
      {"1000 FROM items", [] { return comma_chain(1000); }},
      {"20000 chained CTEs", [] { return cte_chain(20000); }},
      {"128 chained CTEs", [] { return cte_chain(128); }},
      {"64 derived tables", [] { return derived_nest(64); }},
      {"128 derived tables", [] { return derived_nest(128); }, kParserBoundStack},
      {"129 derived tables", [] { return derived_nest(129); }, kParserBoundStack},
      {"64 scalar subqueries", [] { return subquery_nest(64); }},
      {"128 scalar subqueries", [] { return subquery_nest(128); }, kParserBoundStack},
      {"20 derived tables around 1000 +", [] { return derived_nest_around_sum(20, 1000); }},
      {"100 derived tables around 100 +", [] { return derived_nest_around_sum(100, 100); }, kParserBoundStack},
      {"1000 +", [] { return operator_chain(1000, " + ", "1"); }},
      {"20000 +", [] { return operator_chain(20000, " + ", "1"); }},
      {"1000 ||", [] { return operator_chain(1000, " || ", "'a'"); }},
      {"1000 AND", [] { return operator_chain(1000, " AND ", "true"); }},
      {"1000 OR", [] { return or_chain(1000); }},
      {"20000 OR", [] { return or_chain(20000); }},
      {"20000 CASE branches", [] { return case_chain(20000); }},
      {"50000 COALESCE arguments", [] { return coalesce_chain(50000); }},
      {"50000 IN values", [] { return in_list(50000); }},
  };
  for (const Shape& shape : shapes) {
    const std::string sql = shape.sql();
    ASSERT_LE(sql.size(), std::size_t{1} << 20) << shape.name;
    for (const auto& [road, outcome] : everywhere(sql, shape.stack)) {
      SCOPED_TRACE(std::string(shape.name) + " via " + road_name(road));
      if (!outcome.rows) {
        EXPECT_TRUE(clear_error(outcome.error));
      }
    }
  }
}

// ---- results that must stay right ----

struct Expected {
  const char* name;
  std::function<std::string()> sql;
  std::vector<std::string> rows;  // of the direct road
};

// Chains the planner builds by a loop give their results on the small
// stack.
TEST_F(LongChainTest, LongChainsStillGiveTheirResults) {
  QUIVEL_SKIP_WITHOUT_SMALL_STACK();
  const std::vector<Expected> cases = {
      {"UNION ALL folded balanced",
       [] { return "SELECT count(*) FROM (" + set_chain(42000, " UNION ALL ") + ") AS d"; },
       {"42000"}},
      {"UNION keeps first occurrences in order", [] { return set_chain(42000, " UNION "); },
       {"0", "1", "2", "3", "4", "5", "6"}},
      {"INTERSECT", [] { return joined(42000, " INTERSECT ", [](std::size_t) { return "SELECT 1"; }); }, {"1"}},
      {"EXCEPT below the bound", [] { return except_chain(100); }, {"0"}},
      {"chained CTEs", [] { return cte_chain(100); }, {"1"}},
      {"CASE branches", [] { return case_chain(20000); }, {"0"}},
      {"COALESCE arguments", [] { return coalesce_chain(50000); }, {"1"}},
      {"IN values", [] { return in_list(50000); }, {"1"}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = small_stack(c.sql());
    ASSERT_TRUE(out.rows) << out.error;
    EXPECT_EQ(*out.rows, c.rows);
  }
}

// Chains that nest the planner's recursion give theirs on an ordinary
// stack, whatever a level costs in this build.
TEST_F(LongChainTest, NestedChainsGiveTheirResultsOnAnOrdinaryStack) {
  const std::vector<Expected> cases = {
      {"joins", [] { return join_chain(100); }, {"1"}},
      {"FROM items", [] { return comma_chain(100); }, {"1"}},
      {"derived tables", [] { return derived_nest(30); }, {"1"}},
      {"derived tables around a sum", [] { return derived_nest_around_sum(20, 200); }, {"200"}},
      {"scalar subqueries", [] { return subquery_nest(30); }, {"1"}},
      {"+", [] { return operator_chain(300, " + ", "1"); }, {"300"}},
      {"OR", [] { return or_chain(300); }, {"1"}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    on_stack(kOrdinaryStack, [&] { out = run_on(*db_, db_, Road::Direct, c.sql()); });
    ASSERT_TRUE(out.rows) << out.error;
    EXPECT_EQ(*out.rows, c.rows);
  }
}

// The balanced fold keeps every row in its place.
TEST_F(LongChainTest, BalancedFoldKeepsRowOrder) {
  const std::size_t run = quivel_sql::planner::kBalancedSetOperationRun;
  for (std::size_t operands : {run, run + 1, 3 * run + 5}) {
    SCOPED_TRACE(operands);
    const std::string all =
        joined(operands, " UNION ALL ", [](std::size_t i) { return "SELECT " + std::to_string(i); });
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < operands; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(row_texts(*db_->execute_sql(all)), expected);
    // Later duplicates go, first occurrences stay where they were.
    const std::string distinct = all + " UNION " + joined(operands, " UNION ", [](std::size_t i) {
      return "SELECT " + std::to_string(i % 3);
    });
    EXPECT_EQ(row_texts(*db_->execute_sql(distinct)), expected);
  }
}

// A run shorter than the fold's threshold keeps the shape it was written
// in; a longer one nests only logarithmically deep.
TEST_F(LongChainTest, OnlyLongRunsFoldBalanced) {
  const std::size_t run = quivel_sql::planner::kBalancedSetOperationRun;
  const auto explain_lines = [&](std::size_t operands) {
    const auto r = db_->execute_sql("EXPLAIN " + set_chain(operands, " UNION ALL "));
    EXPECT_TRUE(r);
    const std::string text = row_texts(*r).front();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  // Left-deep: each link's node on the first lines, one level down each.
  const auto r = db_->execute_sql("EXPLAIN " + set_chain(run, " UNION ALL "));
  ASSERT_TRUE(r);
  const std::string left_deep = row_texts(*r).front();
  EXPECT_NE(left_deep.find(std::string(2 * (run - 2), ' ') + "SetOperation"), std::string::npos);
  const auto b = db_->execute_sql("EXPLAIN " + set_chain(run + 1, " UNION ALL "));
  ASSERT_TRUE(b);
  const std::string balanced = row_texts(*b).front();
  EXPECT_EQ(balanced.find(std::string(2 * 8, ' ') + "SetOperation"), std::string::npos);
  // Both show every operand once.
  EXPECT_EQ(explain_lines(run), 2 * run - 1);
  EXPECT_EQ(explain_lines(run + 1), 2 * run + 1);
}

// ---- the plan depth bound, at and past it ----

TEST_F(LongChainTest, PlanDepthBoundAtAndPastIt) {
  QUIVEL_SKIP_WITHOUT_SMALL_STACK();
  const std::size_t limit = quivel_sql::planner::kMaxPlanDepth;
  const std::string refused = "error[QUIVEL-T007]: query plan is nested more than " + std::to_string(limit) + " deep";
  // An EXCEPT chain of n operands nests n plan nodes.
  on_stack(kSmallStack, [&] {
    const Outcome at = run_on(*db_, db_, Road::Direct, except_chain(limit));
    ASSERT_TRUE(at.rows) << at.error;
    EXPECT_EQ(*at.rows, std::vector<std::string>{"0"});
    EXPECT_EQ(run_on(*db_, db_, Road::Direct, except_chain(limit + 1)).error, refused);
    const Outcome explained = run_on(*db_, db_, Road::Explain, except_chain(limit));
    EXPECT_TRUE(explained.rows) << explained.error;
  });
  // Each expression of the chain adds two nodes to the one it reads: the
  // last of limit / 2 reads a plan of limit - 1, the one after that a plan
  // of limit + 1.
  on_stack(kSmallStack, [&] {
    const Outcome at = run_on(*db_, db_, Road::Direct, cte_chain(limit / 2));
    ASSERT_TRUE(at.rows) << at.error;
    EXPECT_EQ(*at.rows, std::vector<std::string>{"1"});
    EXPECT_EQ(run_on(*db_, db_, Road::Direct, cte_chain(limit / 2 + 1)).error, refused);
  });
}

// ---- the stack's own bound ----

TEST_F(LongChainTest, TooDeepForTheStackIsRefusedWithItsSize) {
  QUIVEL_SKIP_WITHOUT_SMALL_STACK();
  const std::string refused = "error[QUIVEL-T007]: statement nests too deeply for the 512 KiB stack of this thread";
  for (const std::string& sql : {derived_nest(64), subquery_nest(64), join_chain(2000),
                                 operator_chain(1000, " + ", "1"), derived_nest_around_sum(20, 1000)}) {
    SCOPED_TRACE(sql.substr(0, 60));
    EXPECT_EQ(small_stack(sql).error, refused);
  }
  // The same statements plan on a larger stack.
  for (const std::string& sql : {derived_nest(100), join_chain(300), operator_chain(1000, " + ", "1"),
                                 derived_nest_around_sum(20, 1000)}) {
    SCOPED_TRACE(sql.substr(0, 60));
    Outcome out;
    on_stack(std::size_t{64} << 20, [&] { out = run_on(*db_, db_, Road::Direct, sql); });
    EXPECT_TRUE(out.rows) << out.error;
  }
}

// ---- the statement's depth ----

// Counted by a loop: a sum of n terms nests n expressions, as deep as a
// document may be, and is counted on the small stack too.
TEST(StatementDepth, GrowsByOneForEachTermOfASum) {
  const auto depth_of = [](std::size_t terms) {
    auto parsed = quivel_sql::Parser::parse_sql(operator_chain(terms, " + ", "1"));
    EXPECT_TRUE(parsed);
    std::size_t depth = 0;
    on_stack(kSmallStack, [&] { depth = quivel_sql::planner::statement_depth(parsed->front()); });
    return depth;
  };
  const std::size_t one = depth_of(1);
  EXPECT_GE(one, std::size_t{2});  // the statement and its expression
  EXPECT_EQ(depth_of(2), one + 1);
  EXPECT_EQ(depth_of(1000), one + 999);
}

// ---- views ----

// Each view selects from the one before it; a chain of more than 64 is
// refused when created and when read.
TEST_F(LongChainTest, ChainsOfViews) {
  const auto view = [](std::size_t i) {
    return "CREATE VIEW v" + std::to_string(i) + " AS SELECT x FROM v" + std::to_string(i - 1);
  };
  const std::string refused = "error[QUIVEL-T007]: views are nested more than 64 deep";
  ASSERT_TRUE(db_->execute_sql("CREATE VIEW v0 AS SELECT 1 AS x"));
  for (std::size_t i = 1; i <= 64; ++i) ASSERT_TRUE(db_->execute_sql(view(i))) << i;
  EXPECT_EQ(error_message(db_->execute_sql(view(65))), refused);
  EXPECT_EQ(row_texts(*db_->execute_sql("SELECT x FROM v63")), std::vector<std::string>{"1"});
  EXPECT_EQ(error_message(db_->execute_sql("SELECT x FROM v64")), refused);
  QUIVEL_SKIP_WITHOUT_SMALL_STACK();
  Outcome shallow = small_stack("SELECT x FROM v2");
  ASSERT_TRUE(shallow.rows) << shallow.error;
  EXPECT_EQ(*shallow.rows, std::vector<std::string>{"1"});
  // Another text than the one read above, whose plan the database keeps:
  // this one is planned on the small stack.
  EXPECT_TRUE(clear_error(small_stack("SELECT x FROM v63 AS fresh").error));
  // A view over a long chain is stored and read back.
  ASSERT_TRUE(db_->execute_sql("CREATE VIEW u AS " + set_chain(42000, " UNION ALL ")));
  Outcome counted = small_stack("SELECT count(*) FROM u");
  ASSERT_TRUE(counted.rows) << counted.error;
  EXPECT_EQ(*counted.rows, std::vector<std::string>{"42000"});
}

}  // namespace
}  // namespace quivel_embedded::testing
