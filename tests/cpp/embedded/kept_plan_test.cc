// A prepared SELECT or INSERT, and one a transaction repeats, keep their plan from
// one execution to the next. Every execution here is held to the same
// statement run from its spliced text, parsed and planned afresh: the same
// rows in the same order, or the same error, while the table and its
// indexes are created, altered and dropped around it, DDL is rolled back,
// and the values change kind and type between executions.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/prepared_statement.h"
#include "embedded_fixture.h"
#include "sql/parser/params.h"

namespace quivel_embedded::testing {
namespace {

using quivel_sql::SqlValue;
using Values = std::vector<SqlValue>;

// Rows as text, or the error's message.
std::string outcome(const Result<quivel_sql::ExecutionResult>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const std::string& row : row_texts(*r)) out += row + "\n";
  return out;
}

std::vector<std::string> rendered(const Values& values) {
  std::vector<std::string> out;
  for (const SqlValue& v : values) {
    auto text = PreparedStatement::render_value(v);
    EXPECT_TRUE(text) << text.error().message();
    out.push_back(text ? *text : "NULL");
  }
  return out;
}

// The values as plain parameters; every kind the tables here take has one.
std::vector<quivel_sql::params::PlainParam> plain_of(const Values& values) {
  std::vector<quivel_sql::params::PlainParam> out;
  for (const SqlValue& v : values) {
    if (const auto* n = v.get_if<SqlValue::BigInt>()) {
      out.emplace_back(n->value);
    } else if (const auto* d = v.get_if<SqlValue::Double>()) {
      out.emplace_back(d->value);
    } else if (const auto* s = v.get_if<SqlValue::Text>()) {
      out.emplace_back(s->value);
    } else if (const auto* b = v.get_if<SqlValue::Boolean>()) {
      out.emplace_back(b->value);
    } else {
      EXPECT_TRUE(v.is_null());
      out.emplace_back(std::monostate{});
    }
  }
  return out;
}

std::string spliced(const std::string& sql, const Values& values) {
  auto text = quivel_sql::params::bind_rendered_params(sql, rendered(values));
  EXPECT_TRUE(text);
  return text ? *text : sql;
}

// The text behind a comment too long for any cache to keep it, so that it
// is parsed and planned anew and leaves the kept texts in their places.
std::string fresh(const std::string& text) { return text + " /* " + std::string(5000, '-') + " */"; }

const char* const kQueries[] = {
    "SELECT * FROM t WHERE id = ?",
    "SELECT id, s FROM t WHERE a BETWEEN ? AND ? ORDER BY id",
    "SELECT id FROM t WHERE a IN (?, ?) OR s = ? ORDER BY id DESC",
    "SELECT t.id, u.id FROM t JOIN t AS u ON u.a = t.id WHERE t.a > ? ORDER BY 1, 2 LIMIT 3",
};

// Values for each query, of changing kinds and types: integers that are
// INTEGER and BIGINT, negative ones, doubles, texts, NULL, booleans.
const std::vector<std::vector<Values>> kValues = {
    {{SqlValue::BigInt{2}}, {SqlValue::BigInt{3}}, {SqlValue::BigInt{-1}}, {SqlValue::BigInt{5'000'000'000}},
     {SqlValue::Double{2.0}}, {SqlValue::Text{"2"}}, {SqlValue::Null{}}, {SqlValue::Boolean{true}},
     {SqlValue::BigInt{4}}},
    {{SqlValue::BigInt{1}, SqlValue::BigInt{3}}, {SqlValue::BigInt{-5}, SqlValue::BigInt{2}},
     {SqlValue::Double{0.5}, SqlValue::BigInt{10}}, {SqlValue::Null{}, SqlValue::BigInt{3}},
     {SqlValue::BigInt{2}, SqlValue::BigInt{2}}},
    {{SqlValue::BigInt{1}, SqlValue::BigInt{2}, SqlValue::Text{"x"}},
     {SqlValue::BigInt{3}, SqlValue::BigInt{-1}, SqlValue::Text{"it's"}},
     {SqlValue::Text{"1"}, SqlValue::Null{}, SqlValue::Text{"b"}},
     {SqlValue::BigInt{0}, SqlValue::BigInt{0}, SqlValue::BigInt{7}}},
    {{SqlValue::BigInt{0}}, {SqlValue::BigInt{2}}, {SqlValue::Double{1.5}}, {SqlValue::BigInt{-10}}},
};

// DDL and writes between the rounds of queries; each changes what a plan
// of the queries resolves to, or what they read.
const char* const kChanges[] = {
    "INSERT INTO t VALUES (5, 1, 'it''s')",
    "CREATE INDEX ta ON t (a)",
    "CREATE INDEX ts ON t (s)",
    "ALTER TABLE t ADD COLUMN extra INTEGER",
    "DROP INDEX ta",
    "ALTER TABLE t RENAME COLUMN s TO s2",
    "ALTER TABLE t RENAME COLUMN s2 TO s",
    "DROP TABLE t",
    "CREATE TABLE t (id TEXT PRIMARY KEY, a DOUBLE, s INTEGER)",
    "INSERT INTO t VALUES ('2', 1.0, 7), ('x', 2.5, 0)",
    "DROP TABLE t",
    "CREATE TABLE t (s TEXT, id BIGINT PRIMARY KEY, a INTEGER)",
    "INSERT INTO t VALUES ('b', 1, 2), ('x', 2, 1), ('a', 3, 3), ('b', -1, 0)",
};

class KeptPlanTest : public EmbeddedFixture {
 protected:
  void SetUp() override {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)");
    run("INSERT INTO t VALUES (1, 2, 'a'), (2, 1, 'b'), (3, 3, 'x'), (4, NULL, NULL), (-1, 0, 'b')");
  }
  void run(const std::string& sql) {
    auto r = db_->execute_sql(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // `check` at first, again, and after each of the catalog changes.
  void through_changes(const std::function<void(const std::string& when)>& check) {
    check("at first");
    check("again");
    for (const char* change : kChanges) {
      run(change);
      check(std::string("after ") + change);
    }
  }
  // Every query with every set of its values, each held to its spliced
  // text run afresh.
  void check_round(std::vector<PreparedStatement>& prepared, const std::string& when) {
    for (std::size_t q = 0; q < prepared.size(); ++q) {
      for (const Values& values : kValues[q]) {
        const std::string text = spliced(kQueries[q], values);
        SCOPED_TRACE(when + ": " + text);
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(prepared[q].bind(i + 1, values[i]));
        EXPECT_EQ(outcome(prepared[q].execute()), outcome(db_->execute_sql(fresh(text))));
      }
    }
  }
};

TEST_P(KeptPlanTest, PreparedSelectsAgreeWithTheirSplicedTextsAcrossCatalogChanges) {
  std::vector<PreparedStatement> prepared;
  for (const char* sql : kQueries) {
    auto p = PreparedStatement::prepare(db_, sql);
    ASSERT_TRUE(p) << p.error().message();
    prepared.push_back(std::move(*p));
  }
  through_changes([&](const std::string& when) { check_round(prepared, when); });
}

// The database keeps the texts it runs outside transactions too: each text
// repeated, as its template with values and as its spliced text, is held
// to the spliced text run afresh, across the same catalog changes; and so
// are scripts of several statements, DDL among them, and texts that fail
// to parse, run again and again.
TEST_P(KeptPlanTest, TheDatabaseRepeatingATextAgreesWithFreshPlans) {
  // Each script with what undoes it when it succeeds, so that it runs
  // twice on one state.
  const std::pair<const char*, const char*> scripts[] = {
      {"CREATE TABLE z (a INTEGER); INSERT INTO z SELECT id FROM t; SELECT count(*), sum(a) FROM z", "DROP TABLE z"},
      {"DROP TABLE z", "CREATE TABLE z (a INTEGER)"},
      {"SELEC 1", nullptr},
      {"SELECT id FROM t WHERE id = 'not a number'", nullptr},
      {"SELECT count(*) FROM t; SELECT nope FROM t", nullptr},
      // Texts without values keep plans of every kind.
      {"SELECT a, count(*), sum(id) FROM t GROUP BY a HAVING count(*) > 0 ORDER BY a", nullptr},
      {"SELECT id FROM t WHERE a IN (SELECT a FROM t WHERE id > 1) ORDER BY id", nullptr},
      {"SELECT id FROM t AS o WHERE EXISTS (SELECT 1 FROM t WHERE t.a = o.id) ORDER BY id", nullptr},
      {"WITH c AS (SELECT id, a FROM t) SELECT c.id, t.s FROM c, t WHERE c.a = t.id ORDER BY 1", nullptr},
      {"SELECT count(*) FROM t, t AS u, t AS v WHERE t.a = u.id AND v.id = u.a AND v.s IN ('a', 'b')", nullptr},
      {"SELECT id, row_number() OVER (ORDER BY id DESC) FROM t ORDER BY id", nullptr},
      {"SELECT id FROM t UNION SELECT a FROM t ORDER BY 1", nullptr},
      {"SELECT DISTINCT s FROM t ORDER BY s LIMIT 2 OFFSET 1", nullptr},
      {"SELECT (SELECT max(id) FROM t), (SELECT count(*) FROM t WHERE s LIKE 'b%')", nullptr},
      {"SELECT id FROM t ORDER BY id LIMIT (SELECT count(*) FROM t) - 2", nullptr},
  };
  // One query's texts, or the scripts, at a time: fewer than the database
  // keeps, so that each is found kept at its next round.
  const auto check = [&](std::size_t group, const std::string& when) {
    if (group < std::size(kQueries)) {
      for (const Values& values : kValues[group]) {
        const std::string text = spliced(kQueries[group], values);
        SCOPED_TRACE(when + ": " + text);
        const std::string planned = outcome(db_->execute_sql(fresh(text)));
        EXPECT_EQ(outcome(db_->execute_sql(kQueries[group], rendered(values))), planned);
        EXPECT_EQ(outcome(db_->execute_sql(text)), planned);
      }
      return;
    }
    for (const auto& [script, undo] : scripts) {
      SCOPED_TRACE(when + ": " + script);
      const auto ran = db_->execute_sql(fresh(script));
      const std::string planned = outcome(ran);
      if (ran && undo != nullptr) run(undo);
      EXPECT_EQ(outcome(db_->execute_sql(script)), planned);
    }
  };
  for (std::size_t group = 0; group <= std::size(kQueries); ++group) {
    if (group > 0) {
      run("DROP TABLE IF EXISTS z");
      run("DROP TABLE t");
      SetUp();
    }
    through_changes([&](const std::string& when) { check(group, when); });
  }
}

// Threads running the same texts at once each take the kept entry or
// parse their own: every answer is the one a lone run gives.
TEST_P(KeptPlanTest, ThreadsRepeatingOneTextGetTheirOwnAnswers) {
  const std::string prefix = "SELECT count(*) FROM t WHERE a >= ";
  const std::string query = prefix + "?";
  std::vector<std::string> expected;
  for (int a = 0; a < 4; ++a) expected.push_back(outcome(db_->execute_sql(fresh(prefix + std::to_string(a)))));
  std::vector<std::string> wrong(4);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 300; ++i) {
        const int a = (i + k) % 4;
        const std::string got = (i % 2 == 0)
                                    ? outcome(db_->execute_sql(query, std::vector<std::string>{std::to_string(a)}))
                                    : outcome(db_->execute_sql(prefix + std::to_string(a)));
        if (got != expected[a] && wrong[k].empty()) wrong[k] = std::to_string(a) + ": " + got;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(wrong[k], "") << k;
}

TEST_P(KeptPlanTest, ARolledBackTransactionLeavesTheKeptPlanRight) {
  auto p = PreparedStatement::prepare(db_, "SELECT * FROM t WHERE id = ?");
  ASSERT_TRUE(p);
  const auto both = [&](std::int64_t id) {
    ASSERT_TRUE(p->bind(1, SqlValue::BigInt{id}));
    const std::string text = "SELECT * FROM t WHERE id = " + std::to_string(id);
    EXPECT_EQ(outcome(p->execute()), outcome(db_->execute_sql(fresh(text)))) << text;
  };
  both(1);
  for (const char* ddl : {"DROP TABLE t", "ALTER TABLE t ADD COLUMN b INTEGER", "CREATE INDEX ta ON t (a)"}) {
    SCOPED_TRACE(ddl);
    auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->execute_sql(ddl));
    ASSERT_TRUE((*txn)->rollback());
    both(2);
    both(-1);
  }
  // A script that fails after its DDL leaves nothing of it either.
  EXPECT_FALSE(db_->execute_sql("ALTER TABLE t ADD COLUMN b INTEGER; SELECT nope FROM t"));
  both(3);
}

// Within one transaction: the same text with other values, its own DDL,
// and DDL undone by a rollback to a savepoint. The fresh side is the
// spliced text behind a long comment. A failing statement fails the
// transaction, so each pair runs under a savepoint
// that undoes the failure.
TEST_P(KeptPlanTest, ATransactionRepeatingASelectAgreesWithFreshPlans) {
  auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(txn);
  OwnedEmbeddedTransaction& t = **txn;
  const auto check = [&](const std::string& when) {
    int answered = 0;
    for (std::size_t q = 0; q < std::size(kQueries); ++q) {
      for (const Values& values : kValues[q]) {
        const std::string text = spliced(kQueries[q], values);
        SCOPED_TRACE(when + ": " + text);
        ASSERT_TRUE(t.create_savepoint("pair"));
        auto kept = t.execute_sql(kQueries[q], rendered(values));
        if (!kept) {
          ASSERT_TRUE(t.rollback_to_savepoint("pair"));
        }
        auto planned = t.execute_sql(fresh(text));
        if (!planned) {
          ASSERT_TRUE(t.rollback_to_savepoint("pair"));
        }
        ASSERT_TRUE(t.release_savepoint("pair"));
        EXPECT_EQ(outcome(kept), outcome(planned));
        answered += kept.has_value();
      }
    }
    // Most values fit the columns of every table the steps make.
    EXPECT_GE(answered, 8) << when;
  };
  const auto run_in = [&](const char* sql) { ASSERT_TRUE(t.execute_sql(sql)) << sql; };
  check("at first");
  check("again");
  ASSERT_TRUE(t.create_savepoint("before_ddl"));
  run_in("CREATE INDEX ta ON t (a)");
  check("after its own index");
  run_in("ALTER TABLE t ADD COLUMN extra INTEGER");
  check("after its own column");
  ASSERT_TRUE(t.rollback_to_savepoint("before_ddl"));
  check("after the rollback to the savepoint");
  run_in("DROP TABLE t");
  run_in("CREATE TABLE t (id TEXT PRIMARY KEY, a DOUBLE, s INTEGER)");
  run_in("INSERT INTO t VALUES ('2', 1.0, 7), ('x', 2.5, 0)");
  check("after its own new table");
  ASSERT_TRUE(t.rollback_to_savepoint("before_ddl"));
  check("after the second rollback to the savepoint");
}

// A kept plan's routing record is the one its fresh plan gets, whatever
// record came between: one no request gave, another table's, one of a
// catalog generation before, one of another statement position.
TEST_P(KeptPlanTest, AKeptPlanIsRoutedAsItsSplicedTextIs) {
  auto p = PreparedStatement::prepare(db_, "SELECT * FROM t WHERE id = ?");
  ASSERT_TRUE(p);
  auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadOnly);
  ASSERT_TRUE(txn);
  const char* const between[] = {
      "SELECT 1",
      "EXPLAIN SELECT * FROM t",
      "CREATE TABLE u (x INTEGER)",
      "SELECT * FROM u",
      "SELECT 1; SELECT * FROM t",
      "CREATE INDEX ta ON t (a)",
      "SELECT * FROM t WHERE id = 2",
      "DROP TABLE u",
  };
  std::int64_t id = 0;
  for (const char* other : between) {
    SCOPED_TRACE(other);
    run(other);
    for (int twice = 0; twice < 2; ++twice) {
      ASSERT_TRUE(p->bind(1, SqlValue::BigInt{++id}));
      ASSERT_TRUE(p->execute());
      const RoutingDiagnostics kept = db_->routing_diagnostics();
      // An owned transaction keeps the plans of the texts it repeats.
      const std::vector<std::string> values = {std::to_string(id)};
      ASSERT_TRUE((*txn)->execute_sql("SELECT * FROM t WHERE id = ?", values));
      const RoutingDiagnostics in_transaction = db_->routing_diagnostics();
      run("SELECT * FROM t WHERE id = " + std::to_string(id));
      EXPECT_EQ(kept, db_->routing_diagnostics());
      EXPECT_EQ(in_transaction, db_->routing_diagnostics());
    }
  }
}

// Parameterised INSERTs keep their plan too. Each execution is held to its
// spliced text planned afresh: the same count or the same error (a key
// taken by an earlier row of the transaction, by a committed row or by the
// statement's own constant row, a NULL key, a value the column refuses or
// coerces), and the same table after it.
const char* const kInserts[] = {
    "INSERT INTO t VALUES (?, ?, ?)",
    "INSERT INTO t (s, id) VALUES (?, ?)",
    "INSERT INTO t VALUES (?, ?, 'c'), (40, 4, ?)",
};

const std::vector<std::vector<Values>> kInsertValues = {
    {{SqlValue::BigInt{10}, SqlValue::BigInt{1}, SqlValue::Text{"p"}},
     {SqlValue::BigInt{11}, SqlValue::BigInt{2}, SqlValue::Text{"q"}},
     {SqlValue::BigInt{11}, SqlValue::BigInt{3}, SqlValue::Text{"taken in the transaction"}},
     {SqlValue::BigInt{1}, SqlValue::BigInt{3}, SqlValue::Text{"taken before"}},
     {SqlValue::BigInt{-12}, SqlValue::BigInt{-3}, SqlValue::Text{"negative"}},
     {SqlValue::BigInt{13}, SqlValue::BigInt{5'000'000'000}, SqlValue::Text{"too wide"}},
     {SqlValue::BigInt{14}, SqlValue::Double{2.5}, SqlValue::Text{"double"}},
     {SqlValue::BigInt{15}, SqlValue::Text{"7"}, SqlValue::Text{"text"}},
     {SqlValue::Null{}, SqlValue::BigInt{1}, SqlValue::Text{"null key"}},
     {SqlValue::BigInt{16}, SqlValue::Null{}, SqlValue::Null{}},
     {SqlValue::BigInt{17}, SqlValue::Boolean{true}, SqlValue::Text{"bool"}},
     {SqlValue::BigInt{18}, SqlValue::BigInt{0}, SqlValue::Text{"it's"}}},
    {{SqlValue::Text{"a"}, SqlValue::BigInt{20}}, {SqlValue::Text{"b"}, SqlValue::BigInt{20}},
     {SqlValue::Text{"c"}, SqlValue::BigInt{21}}, {SqlValue::BigInt{5}, SqlValue::BigInt{22}},
     {SqlValue::Text{"d"}, SqlValue::Double{23.0}}},
    {{SqlValue::BigInt{30}, SqlValue::BigInt{1}, SqlValue::Text{"x"}},
     {SqlValue::BigInt{31}, SqlValue::BigInt{1}, SqlValue::Text{"y"}},
     {SqlValue::BigInt{40}, SqlValue::BigInt{1}, SqlValue::Text{"own row"}},
     {SqlValue::BigInt{32}, SqlValue::Text{"x"}, SqlValue::Text{"z"}}},
};

const char* const kAll = "SELECT * FROM t ORDER BY id";

TEST_P(KeptPlanTest, ATransactionRepeatingAnInsertAgreesWithFreshPlans) {
  auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(txn);
  OwnedEmbeddedTransaction& t = **txn;
  // The statement's outcome and the table after it; a failed statement
  // is undone by the savepoint, as it fails the transaction.
  const auto attempt = [&](auto run) {
    EXPECT_TRUE(t.create_savepoint("one"));
    auto ran = run();
    if (!ran) {
      EXPECT_TRUE(t.rollback_to_savepoint("one"));
    }
    std::string after = outcome(ran) + "=> " + outcome(t.execute_sql(kAll));
    return std::pair{std::move(ran), std::move(after)};
  };
  const auto check = [&](const std::string& when) -> int {
    int inserted = 0;
    for (std::size_t q = 0; q < std::size(kInserts); ++q) {
      for (const Values& values : kInsertValues[q]) {
        const std::string text = spliced(kInserts[q], values);
        SCOPED_TRACE(when + ": " + text);
        EXPECT_TRUE(t.create_savepoint("pair"));
        auto [kept, kept_after] = attempt([&] { return t.execute_sql(kInserts[q], rendered(values)); });
        EXPECT_TRUE(t.rollback_to_savepoint("pair"));
        // The same values as a loop binds them as they are.
        const std::vector<quivel_sql::params::PlainParam> plain = plain_of(values);
        auto [held, held_after] = attempt([&] { return t.execute_sql(kInserts[q], plain); });
        EXPECT_TRUE(t.rollback_to_savepoint("pair"));
        auto [planned, planned_after] =
            attempt([&] { return t.execute_sql(fresh(text)); });
        EXPECT_EQ(kept_after, planned_after);
        EXPECT_EQ(held_after, planned_after);
        EXPECT_TRUE(t.release_savepoint("one"));
        EXPECT_TRUE(t.release_savepoint("pair"));
        inserted += kept.has_value();
      }
    }
    return inserted;
  };
  EXPECT_GE(check("at first"), 8);
  EXPECT_EQ(check("again, every key taken"), 0);
  ASSERT_TRUE(t.create_savepoint("before_ddl"));
  ASSERT_TRUE(t.execute_sql("DROP TABLE t"));
  ASSERT_TRUE(t.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER UNIQUE, s TEXT)"));
  ASSERT_TRUE(t.execute_sql("INSERT INTO t VALUES (1, 2, 'a'), (2, 1, 'b')"));
  check("after its own table with a unique column");
  ASSERT_TRUE(t.rollback_to_savepoint("before_ddl"));
  ASSERT_TRUE(t.execute_sql("DELETE FROM t WHERE id >= 10"));
  ASSERT_TRUE(t.execute_sql("ALTER TABLE t ADD COLUMN extra INTEGER"));
  check("after its own column");
  ASSERT_TRUE(t.rollback_to_savepoint("before_ddl"));
  ASSERT_TRUE(t.execute_sql("DELETE FROM t WHERE id >= 10"));
  check("after the rollback to the savepoint");
  ASSERT_TRUE(t.commit());
}

// A loop binds numbers of either sign into a plan kept from a row of
// non-negative ones; each row is held to its spliced text planned afresh
// (a minus over a literal there): the same count or error, the same table
// after it. Among them the least INTEGER and BIGINT, whose magnitudes are
// literals of a wider type, a negative zero, a value too wide for its
// column, a taken key, and a negative number whose literal the column
// coerces.
TEST_P(KeptPlanTest, NumbersOfEitherSignBindIntoAKeptInsertAsTheirTextsPlan) {
  run("CREATE TABLE n (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, c BIGINT)");
  const char* const insert = "INSERT INTO n VALUES (?, ?, ?, ?)";
  const auto row = [](std::int64_t id, std::int64_t a, double b, std::int64_t c) {
    return Values{SqlValue::BigInt{id}, SqlValue::BigInt{a}, SqlValue::Double{b}, SqlValue::BigInt{c}};
  };
  const std::vector<Values> rows = {
      row(1, 2, 0.5, 5'000'000'000),
      row(-2, -3, -0.5, -5'000'000'000),
      row(3, -2'147'483'647, -0.0, -6'000'000'000),
      row(4, -2'147'483'648, -1e300, std::numeric_limits<std::int64_t>::min() + 1),
      row(5, 7, 0.0, -1),
      row(6, -5'000'000'000, -2.5, -7'000'000'000),
      row(-2, 1, 1.0, 8'000'000'000),
      row(std::numeric_limits<std::int64_t>::min(), 1, 1.0, 9'000'000'000),
      row(7, 1, -1.0, std::numeric_limits<std::int64_t>::min()),
      {SqlValue::BigInt{-8}, SqlValue::Null{}, SqlValue::Double{-4.25}, SqlValue::BigInt{-3'000'000'000}},
      row(9, -9, 2.0, 10'000'000'000),
  };
  auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(txn);
  OwnedEmbeddedTransaction& t = **txn;
  const auto attempt = [&](auto go) {
    EXPECT_TRUE(t.create_savepoint("one"));
    auto ran = go();
    if (!ran) {
      EXPECT_TRUE(t.rollback_to_savepoint("one"));
    }
    std::string after = outcome(ran) + "=> " + outcome(t.execute_sql("SELECT * FROM n ORDER BY id"));
    EXPECT_TRUE(t.release_savepoint("one"));
    return std::pair{ran.has_value(), std::move(after)};
  };
  int inserted = 0;
  for (const Values& values : rows) {
    const std::string text = spliced(insert, values);
    SCOPED_TRACE(text);
    EXPECT_TRUE(t.create_savepoint("pair"));
    auto [planned, planned_after] =
        attempt([&] { return t.execute_sql(fresh(text)); });
    EXPECT_TRUE(t.rollback_to_savepoint("pair"));
    const std::vector<quivel_sql::params::PlainParam> plain = plain_of(values);
    auto [held, held_after] = attempt([&] { return t.execute_sql(insert, plain); });
    EXPECT_EQ(held_after, planned_after);
    EXPECT_EQ(held, planned);
    EXPECT_TRUE(t.release_savepoint("pair"));
    inserted += held;
  }
  EXPECT_EQ(inserted, 8);
  // The negative zero is stored as one, which the rows above tell apart.
  EXPECT_EQ(outcome(t.execute_sql("SELECT b FROM n WHERE id IN (3, 5) ORDER BY id")), "Double(-0.0)\nDouble(0.0)\n");
  ASSERT_TRUE(t.commit());
}

TEST_P(KeptPlanTest, APreparedInsertAgreesWithItsSplicedTextAcrossCatalogChanges) {
  // The spliced texts run on a twin database that takes every change too.
  Opener twin_opener(GetParam());
  std::shared_ptr<Database> twin = twin_opener.open();
  ASSERT_NE(twin, nullptr);
  for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)",
                          "INSERT INTO t VALUES (1, 2, 'a'), (2, 1, 'b'), (3, 3, 'x'), (4, NULL, NULL), (-1, 0, 'b')"}) {
    ASSERT_TRUE(twin->execute_sql(sql));
  }
  std::vector<PreparedStatement> prepared;
  for (const char* sql : kInserts) {
    auto p = PreparedStatement::prepare(db_, sql);
    ASSERT_TRUE(p) << p.error().message();
    prepared.push_back(std::move(*p));
  }
  const auto check = [&](const std::string& when) {
    for (std::size_t q = 0; q < prepared.size(); ++q) {
      for (const Values& values : kInsertValues[q]) {
        const std::string text = spliced(kInserts[q], values);
        SCOPED_TRACE(when + ": " + text);
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(prepared[q].bind(i + 1, values[i]));
        EXPECT_EQ(outcome(prepared[q].execute()), outcome(twin->execute_sql(text)));
        EXPECT_EQ(outcome(db_->execute_sql(kAll)), outcome(twin->execute_sql(kAll)));
      }
    }
  };
  check("at first");
  for (const char* change : {"CREATE INDEX ta ON t (a)", "DROP TABLE t",
                             "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER UNIQUE, s TEXT)",
                             "ALTER TABLE t ADD COLUMN extra INTEGER", "DROP TABLE t",
                             "CREATE TABLE t (id TEXT PRIMARY KEY, a DOUBLE, s INTEGER)", "DROP TABLE t",
                             "CREATE TABLE t (s TEXT, id BIGINT PRIMARY KEY, a INTEGER)"}) {
    auto changed = db_->execute_sql(change);
    ASSERT_TRUE(changed) << change << ": " << changed.error().message();
    ASSERT_TRUE(twin->execute_sql(change)) << change;
    check(std::string("after ") + change);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, KeptPlanTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
