// Prepared statements: one statement, `?` slots counted outside quotes and
// comments, values bound by position as literals, and executions through
// the script road that keep the bindings.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded/prepared_statement.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

using quivel_sql::SqlValue;

// Shared helpers for the statement tests. prepare builds a statement on the fixture's db_, and
// executed turns its rows into strings with columns joined by "|", so a test can compare a whole
// result in one line. Both report an error's message on failure, while tests about refusals call
// PreparedStatement directly to inspect the error.
class EmbeddedPreparedTest : public EmbeddedFixture {
 protected:
  PreparedStatement prepare(std::string sql) {
    auto p = PreparedStatement::prepare(db_, std::move(sql));
    EXPECT_TRUE(p) << p.error().message();
    return std::move(p.value());
  }
  // A failed execution returns an empty list after reporting, so the caller's comparison fails too
  // instead of dereferencing a missing result.
  static std::vector<std::string> executed(PreparedStatement& p) {
    auto r = p.execute();
    EXPECT_TRUE(r) << r.error().message();
    return r ? row_texts(*r) : std::vector<std::string>{};
  }
};

TEST_P(EmbeddedPreparedTest, BindsByPositionAsLiterals) {
  auto p = prepare("SELECT ?, ?");
  ASSERT_EQ(p.parameter_count(), 2u);
  ASSERT_TRUE(p.bind(1, SqlValue::BigInt{1}));
  ASSERT_TRUE(p.bind(2, SqlValue::Text{"it's"}));
  // The quote in it's comes back single: it is doubled only inside the SQL literal, not in the
  // value the engine returns.
  EXPECT_EQ(executed(p), std::vector<std::string>{"1|it's"});
  // Executing again keeps the bindings; rebinding one changes only it.
  ASSERT_TRUE(p.bind(1, SqlValue::BigInt{5}));
  EXPECT_EQ(executed(p), std::vector<std::string>{"5|it's"});
}

TEST_P(EmbeddedPreparedTest, SlotsOutsideQuotesAndComments) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"SELECT '?', ?", 1},
      {"SELECT 'it''s ?', ?", 1},
      {"SELECT \"a?\" FROM (SELECT 1 AS \"a?\") x WHERE 1 = ?", 1},
      {"SELECT ? -- and ?\n, ?", 2},
      {"SELECT /* ? /* ? */ ?", 1},
      {"SELECT 1", 0},
  };
  for (const auto& [sql, count] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(prepare(sql).parameter_count(), count);
  }
}

TEST_P(EmbeddedPreparedTest, Refusals) {
  // Text with two statements and text with none are both refused, and a syntax error already
  // surfaces from prepare, before anything is bound or executed.
  auto two = PreparedStatement::prepare(db_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "prepared statement requires exactly one SQL statement");
  EXPECT_FALSE(PreparedStatement::prepare(db_, "  "));
  EXPECT_TRUE(PreparedStatement::prepare(db_, "SELEC 1").error().is<Error::Sql>());

  auto p = prepare("SELECT ?, ?, ?");
  // Indexes start at 1, so with three slots both 0 and 4 fall just outside the range.
  auto zero = p.bind(0, SqlValue::BigInt{1});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "prepared parameter index 0 is outside 1..=3");
  EXPECT_EQ(p.bind(4, SqlValue::BigInt{1}).error().message(), "prepared parameter index 4 is outside 1..=3");
  ASSERT_TRUE(p.bind(1, SqlValue::BigInt{1}));
  ASSERT_TRUE(p.bind(3, SqlValue::BigInt{3}));
  // Execution names the unbound slot. The failed attempt drops no bindings: slots 1 and 3 are not
  // bound again before the run below that yields 1|2|3.
  EXPECT_EQ(p.execute().error().message(), "prepared parameter ?2 is unbound");
  // A refused value keeps the slot's earlier text.
  ASSERT_TRUE(p.bind(2, SqlValue::BigInt{2}));
  EXPECT_TRUE(p.bind(2, SqlValue::Double{std::nan("")}).error().is<Error::UnsupportedPreparedValue>());
  EXPECT_EQ(executed(p), std::vector<std::string>{"1|2|3"});
  // reset clears every binding but keeps the statement usable, so the error now names slot 1.
  // finalize ends it for good: the count falls to 0, and later calls, a second finalize included,
  // return an error.
  ASSERT_TRUE(p.reset());
  EXPECT_EQ(p.execute().error().message(), "prepared parameter ?1 is unbound");
  ASSERT_TRUE(p.finalize());
  EXPECT_EQ(p.parameter_count(), 0u);
  for (auto r : {p.bind(1, SqlValue::Null{}), p.reset(), p.finalize()}) {
    EXPECT_EQ(r.error().message(), "prepared statement is finalized");
  }
  EXPECT_EQ(p.execute().error().message(), "prepared statement is finalized");
}

TEST_P(EmbeddedPreparedTest, BoundTextIsStoredAsData) {
  run("CREATE TABLE t(a INT, b TEXT)");
  auto insert = prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(insert.bind(1, SqlValue::Integer{1}));
  // The text opens with a quote and a parenthesis that would end the VALUES list if inserted raw.
  // Doubling the quote keeps all of it inside one literal, so the table survives for the second
  // insert.
  ASSERT_TRUE(insert.bind(2, SqlValue::Text{"'); DROP TABLE t; --"}));
  ASSERT_TRUE(insert.execute());
  // A ? inside a bound value is data and opens no further slot. Slot 1 still holds 1 from the
  // first insert.
  ASSERT_TRUE(insert.bind(2, SqlValue::Text{"?"}));
  ASSERT_TRUE(insert.execute());
  EXPECT_EQ(rows("SELECT b FROM t ORDER BY b"), (std::vector<std::string>{"'); DROP TABLE t; --", "?"}));
}

TEST_P(EmbeddedPreparedTest, RenderedLiterals) {
  struct Case {
    SqlValue value;
    const char* literal;
  };
  // Negative numbers carry a leading space so that a minus sign before the slot cannot join theirs
  // into --. The smallest integers are written as a subtraction, since their magnitude alone, such
  // as 2147483648, is one past the type's maximum. Whole doubles keep a .0, negative zero keeps
  // its sign, and timestamps count microseconds from 1970, so -1 falls in the last second of 1969.
  const Case cases[] = {
      {SqlValue::Null{}, "NULL"},
      {SqlValue::Boolean{true}, "TRUE"},
      {SqlValue::Boolean{false}, "FALSE"},
      {SqlValue::Integer{7}, "7"},
      {SqlValue::Integer{-7}, " -7"},
      {SqlValue::Integer{-2147483647 - 1}, "(-2147483647-1)"},
      {SqlValue::BigInt{-9223372036854775807LL - 1}, "(-9223372036854775807-1)"},
      {SqlValue::BigInt{-5000000000LL}, " -5000000000"},
      {SqlValue::Double{2.5}, "2.5"},
      {SqlValue::Double{1e16}, "10000000000000000.0"},
      {SqlValue::Double{-0.0}, " -0.0"},
      {SqlValue::Float{-1.5f}, " -1.5"},
      {SqlValue::Text{"it's"}, "'it''s'"},
      {SqlValue::Text{""}, "''"},
      {SqlValue::Timestamp{1704164645000000}, "'2024-01-02 03:04:05'"},
      {SqlValue::Timestamp{1704164645000123}, "'2024-01-02 03:04:05.000123'"},
      {SqlValue::Timestamp{-1}, "'1969-12-31 23:59:59.999999'"},
      {SqlValue::Vector{{1.0f, 2.5f}}, "[1.0, 2.5]"},
      {SqlValue::Vector{{-1.0f, 2.5f}}, "[-1.0, 2.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    auto r = PreparedStatement::render_value(c.value);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.literal);
  }
  auto decimal = quivel_sql::DecimalValue::parse("-0.50");
  ASSERT_TRUE(decimal);
  EXPECT_EQ(PreparedStatement::render_value(SqlValue::Decimal{*decimal}).value(), "DECIMAL '-0.50'");
  // Values with no accepted literal are refused: blobs, infinities, empty vectors and text holding
  // a NUL. The explicit length 3 is needed because a plain C string would stop at the NUL and
  // become just "a".
  for (const SqlValue& refused : {SqlValue(SqlValue::Blob{"ab"}), SqlValue(SqlValue::Double{INFINITY}),
                                  SqlValue(SqlValue::Vector{{}}), SqlValue(SqlValue::Text{std::string("a\0b", 3)})}) {
    EXPECT_TRUE(PreparedStatement::render_value(refused).error().is<Error::UnsupportedPreparedValue>());
  }
}

TEST_P(EmbeddedPreparedTest, RenderedValuesReadBackThroughTheEngine) {
  run("CREATE TABLE v(ts TIMESTAMP, d DECIMAL(10, 2), e VECTOR(2), x DOUBLE)");
  auto insert = prepare("INSERT INTO v VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert.bind(1, SqlValue::Timestamp{1704164645000123}));
  ASSERT_TRUE(insert.bind(2, SqlValue::Decimal{*quivel_sql::DecimalValue::parse("12.50")}));
  ASSERT_TRUE(insert.bind(3, SqlValue::Vector{{1.0f, 2.5f}}));
  // 0.1 has no exact binary form, so its literal must carry enough digits to parse back to the
  // same double.
  ASSERT_TRUE(insert.bind(4, SqlValue::Double{0.1}));
  auto inserted = insert.execute();
  ASSERT_TRUE(inserted) << inserted.error().message();
  auto r = db_->execute_sql("SELECT ts, d, e, x FROM v");
  ASSERT_TRUE(r) << r.error().message();
  const auto& row = r->query()->rows.at(0);
  EXPECT_EQ(row[0], SqlValue(SqlValue::Timestamp{1704164645000123}));
  EXPECT_EQ(row[1].debug_text(), SqlValue(SqlValue::Decimal{*quivel_sql::DecimalValue::parse("12.50")}).debug_text());
  EXPECT_EQ(row[2], SqlValue(SqlValue::Vector{{1.0f, 2.5f}}));
  EXPECT_EQ(row[3], SqlValue(SqlValue::Double{0.1}));
}

TEST_P(EmbeddedPreparedTest, NegativeValuesStayOneOperand) {
  run("CREATE TABLE accounts(id INT, balance INT, owner TEXT)");
  run("INSERT INTO accounts VALUES (1, 10, 'ann'), (2, 20, 'bob')");
  // 0-? with -1000 would read as 0--1000, commenting out the owner test.
  auto purge = prepare("DELETE FROM accounts WHERE balance > 0-? AND owner = ?");
  // The condition becomes balance > 0- -1000, that is balance > 1000, which neither row meets.
  // Were the owner test lost, balance > 0 would match both rows and delete them.
  ASSERT_TRUE(purge.bind(1, SqlValue::Integer{-1000}));
  ASSERT_TRUE(purge.bind(2, SqlValue::Text{"nobody"}));
  ASSERT_TRUE(purge.execute());
  EXPECT_EQ(rows("SELECT id, balance FROM accounts ORDER BY id"), (std::vector<std::string>{"1|10", "2|20"}));
  auto debit = prepare("UPDATE accounts SET balance = balance-? WHERE id = ?");
  // Subtracting -50 adds 50, so account 1 goes from 10 to 60. Had the two signs merged, the rest
  // of the line, WHERE included, would be a comment and the balance would stay 10.
  ASSERT_TRUE(debit.bind(1, SqlValue::BigInt{-50}));
  ASSERT_TRUE(debit.bind(2, SqlValue::BigInt{1}));
  ASSERT_TRUE(debit.execute());
  EXPECT_EQ(rows("SELECT id, balance FROM accounts ORDER BY id"), (std::vector<std::string>{"1|60", "2|20"}));
  auto difference = prepare("SELECT ?-?, ?*?");
  ASSERT_TRUE(difference.bind(1, SqlValue::Integer{5}));
  ASSERT_TRUE(difference.bind(2, SqlValue::Integer{-3}));
  ASSERT_TRUE(difference.bind(3, SqlValue::Double{2.5}));
  ASSERT_TRUE(difference.bind(4, SqlValue::Double{-2.0}));
  // 5 minus -3 is 8, and 2.5 times -2.0 is -5.0. The expected double is printed by debug_text, so
  // the test does not fix its spelling.
  EXPECT_EQ(executed(difference), std::vector<std::string>{"8|" + SqlValue(SqlValue::Double{-5.0}).debug_text()});
}

TEST_P(EmbeddedPreparedTest, TheSmallestIntegersStoreExactly) {
  run("CREATE TABLE m(i INTEGER, b BIGINT)");
  auto insert = prepare("INSERT INTO m VALUES (?, ?)");
  // Written as a subtraction in C++ too, because 2147483648 does not fit an int and the BIGINT
  // counterpart below does not fit a long long.
  ASSERT_TRUE(insert.bind(1, SqlValue::Integer{-2147483647 - 1}));
  ASSERT_TRUE(insert.bind(2, SqlValue::BigInt{-9223372036854775807LL - 1}));
  auto inserted = insert.execute();
  ASSERT_TRUE(inserted) << inserted.error().message();
  auto r = db_->execute_sql("SELECT i, b FROM m");
  ASSERT_TRUE(r) << r.error().message();
  const auto& row = r->query()->rows.at(0);
  EXPECT_EQ(row[0], SqlValue(SqlValue::Integer{-2147483647 - 1}));
  EXPECT_EQ(row[1], SqlValue(SqlValue::BigInt{-9223372036854775807LL - 1}));
}

TEST_P(EmbeddedPreparedTest, AJoinedPlaceholderIsAParseErrorAtItsPosition) {
  // Values are placed as text, so ?1 bound to 5 would read as 51. The reported column is that of
  // the ? itself, not of the character joined to it: in the second case x is at column 3 and the
  // placeholder at 4. The placeholder number counts slots from the start, so the last case reports
  // 2.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT ?1", "found ?1 (placeholder 1) at line 1, column 8"},
      {"SELECT 1,\n  x?", "found x? (placeholder 1) at line 2, column 4"},
      {"SELECT ?, 'a'?", "found '? (placeholder 2) at line 1, column 14"},
  };
  for (const auto& [sql, ending] : cases) {
    SCOPED_TRACE(sql);
    auto p = PreparedStatement::prepare(db_, sql);
    ASSERT_FALSE(p);
    ASSERT_TRUE(p.error().is<Error::Sql>());
    EXPECT_TRUE(p.error().message().starts_with("error[QUIVEL-P001]: unexpected token: expected a placeholder set "
                                                "apart from names, numbers, points, quotes and other placeholders"))
        << p.error().message();
    EXPECT_TRUE(p.error().message().ends_with(ending)) << p.error().message();
  }
}

TEST_P(EmbeddedPreparedTest, RunsAfterTheDatabaseClosed) {
  run("CREATE TABLE t(a INT)");
  auto p = prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(p.bind(1, SqlValue::Integer{4}));
  // The statement is prepared and bound before the close, and still executes after it; the
  // inserted row can then be read back.
  ASSERT_TRUE(db_->close());
  ASSERT_TRUE(p.execute());
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"4"});
}

// Every test above runs twice, once for each way of opening the database, with open_kind_name
// supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Stores, EmbeddedPreparedTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
