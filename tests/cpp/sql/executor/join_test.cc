/*
 * Checks that a join gives the same rows whether it runs by hash or by nested loop, and which
 * conditions lead to the hash. Tests plan a SQL string to get a condition, ask hash_join_keys what
 * it makes of it, then pass the condition and rows to execute_join_with_widths. A bare equality
 * between the sides takes the hash; the same equality under AND TRUE takes the loop, which serves
 * as the reference. Results become text lines led by row ids, so order and numbering count too.
 * Other tests look at key encoding, padding and failures, and two compare random rows.
 */
#include "sql/executor/query/join.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "table_rows.h"

namespace quivel_sql {
namespace {

using logical_plan::JoinType;
using query::execute_join_with_widths;
using query::hash_join_keys;
using query::HashJoinKeys;
using testing::I;
using testing::N;
using testing::T;
using testing::TableRows;
using testing::Values;
using RT = ResolvedType;
using V = SqlValue;

// The value is the coefficient over ten to the scale, so dec(-1000, 3) is -1.000.
V dec(Int128 coefficient, std::uint8_t scale) { return DecimalValue{coefficient, scale}; }

// One line per row, its id first, so that a failure shows the whole result.
std::vector<std::string> render(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line = std::to_string(row.row_id) + ":";
    for (const auto& v : row.values) line += " " + v.debug_text();
    out.push_back(std::move(line));
  }
  return out;
}

// The expected rows, numbered by position as the join numbers its output.
std::vector<std::string> numbered(const std::vector<Values>& rows) {
  std::vector<Row> out;
  for (const auto& values : rows) out.push_back(Row{out.size(), values});
  return render(out);
}

std::vector<std::string> joined(const ExecutorResult<std::vector<Row>>& result) {
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // result that holds rows. The test goes on after a failed check, hence the error line in place
  // of rows that are not there.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? render(*result) : std::vector<std::string>{"error: " + result.error().message()};
}

std::string failure(const ExecutorResult<std::vector<Row>>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? "no error" : result.error().message();
}

// l and r share a key column k; l has a NULL key and a key that matches
// nothing, r has a key 2 three times, a NULL key and an unmatched key. l0
// and r0 are empty tables of the same columns.
class JoinTables : public TableRows {
 public:
  JoinTables() {
    fill("l", {{"k", RT::Integer{}}, {"a", RT::Text{}}}, {{I(1), T("a")}, {N, T("n")}, {I(2), T("b")}, {I(3), T("c")}});
    fill("r", {{"k", RT::Integer{}}, {"b", RT::Text{}}},
         {{I(2), T("x")}, {I(1), T("y")}, {I(2), T("z")}, {N, T("m")}, {I(4), T("w")}, {I(2), T("v")}});
    fill("l0", {{"k", RT::Integer{}}, {"a", RT::Text{}}}, {});
    fill("r0", {{"k", RT::Integer{}}, {"b", RT::Text{}}}, {});
  }

  // Joins the two tables' rows as planned from `sql`.
  ExecutorResult<std::vector<Row>> run(const std::string& sql, const std::string& left, const std::string& right) {
    // The SQL gives only the kind of join and the condition; the rows come from the tables named
    // in the other two arguments, which therefore have to match the names in the SQL. Both widths
    // are 2, the column count of the four tables, and decide the padding even where a table is
    // empty.
    auto join = join_of(sql);
    return execute_join_with_widths(rows(left), rows(right), join.join_type, join.condition, 2, 2);
  }
};

std::string_view join_words(JoinType kind) {
  switch (kind) {
    case JoinType::Inner: return "JOIN";
    case JoinType::Left: return "LEFT JOIN";
    case JoinType::Right: return "RIGHT JOIN";
    case JoinType::Full: return "FULL JOIN";
    case JoinType::Cross: return "CROSS JOIN";
  }
  return "";
}

struct EdgeCase {
  std::string left;
  std::string right;
  JoinType kind;
  std::vector<Values> rows;
};

std::vector<EdgeCase> edge_cases() {
  // Key 1 meets one right row and key 2 meets three, in the order x, z, v in which they stand in
  // r. The left join adds the NULL and the 3 at their own places among the left rows, not after
  // all the matches.
  const std::vector<Values> inner = {
      {I(1), T("a"), I(1), T("y")}, {I(2), T("b"), I(2), T("x")}, {I(2), T("b"), I(2), T("z")},
      {I(2), T("b"), I(2), T("v")}};
  const std::vector<Values> left = {
      {I(1), T("a"), I(1), T("y")}, {N, T("n"), N, N},           {I(2), T("b"), I(2), T("x")},
      {I(2), T("b"), I(2), T("z")}, {I(2), T("b"), I(2), T("v")}, {I(3), T("c"), N, N}};
  // The right rows with NULL and 4 have no partner. They follow all the left rows, so the right
  // join has 4 + 2 = 6 rows and the full join 6 + 2 = 8.
  const std::vector<Values> unmatched_right = {{N, N, N, T("m")}, {N, N, I(4), T("w")}};
  auto then = [](std::vector<Values> a, const std::vector<Values>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Values> right_padded = {{N, N, I(2), T("x")}, {N, N, I(1), T("y")}, {N, N, I(2), T("z")},
                                            {N, N, N, T("m")},    {N, N, I(4), T("w")}, {N, N, I(2), T("v")}};
  const std::vector<Values> left_padded = {
      {I(1), T("a"), N, N}, {N, T("n"), N, N}, {I(2), T("b"), N, N}, {I(3), T("c"), N, N}};
  return {
      {"l", "r", JoinType::Inner, inner},
      {"l", "r", JoinType::Left, left},
      {"l", "r", JoinType::Right, then(inner, unmatched_right)},
      {"l", "r", JoinType::Full, then(left, unmatched_right)},
      {"l0", "r0", JoinType::Inner, {}},
      {"l0", "r0", JoinType::Left, {}},
      {"l0", "r0", JoinType::Right, {}},
      {"l0", "r0", JoinType::Full, {}},
      {"l0", "r", JoinType::Inner, {}},
      {"l0", "r", JoinType::Left, {}},
      {"l0", "r", JoinType::Right, right_padded},
      {"l0", "r", JoinType::Full, right_padded},
      {"l", "r0", JoinType::Inner, {}},
      {"l", "r0", JoinType::Left, left_padded},
      {"l", "r0", JoinType::Right, {}},
      {"l", "r0", JoinType::Full, left_padded},
  };
}

// Every case runs by hash (the equality in both operand orders) and by
// nested loop (the same equality under AND TRUE), with the same rows in the
// same order: left order, partners in right order, unmatched right rows
// last, NULL keys meeting nothing, and ids 0, 1, 2, ...
TEST(HashJoinTest, EdgeCasesGiveTheSameRowsUnderBothStrategies) {
  JoinTables t;
  for (const auto& c : edge_cases()) {
    const std::string l = c.left, r = c.right;
    const std::string from = "SELECT * FROM " + l + " " + std::string(join_words(c.kind)) + " " + r + " ON ";
    const std::string equal = from + l + ".k = " + r + ".k";
    const std::string reversed = from + r + ".k = " + l + ".k";
    const std::string looped = equal + " AND TRUE";
    SCOPED_TRACE(equal);
    // The strategy is checked before the rows. Should the conditions all take the same path, the
    // three runs below would agree without comparing anything. Key positions are counted within
    // each side, so both operand orders give {0, 0}.
    EXPECT_EQ(hash_join_keys(c.kind, t.join_of(equal).condition, 2), (HashJoinKeys{0, 0}));
    EXPECT_EQ(hash_join_keys(c.kind, t.join_of(reversed).condition, 2), (HashJoinKeys{0, 0}));
    EXPECT_EQ(hash_join_keys(c.kind, t.join_of(looped).condition, 2), std::nullopt);
    const auto expected = numbered(c.rows);
    EXPECT_EQ(joined(t.run(equal, l, r)), expected);
    EXPECT_EQ(joined(t.run(reversed, l, r)), expected);
    EXPECT_EQ(joined(t.run(looped, l, r)), expected);
  }
}

// A cross join pairs every left row with every right row in turn; with a
// condition it tests each pair, never by hash.
TEST(HashJoinTest, CrossJoinPairsEveryRow) {
  JoinTables t;
  std::vector<Values> product;
  for (const auto& l : t.rows("l")) {
    for (const auto& r : t.rows("r")) product.push_back({l.values[0], l.values[1], r.values[0], r.values[1]});
  }
  ASSERT_EQ(product.size(), 24u);
  EXPECT_EQ(joined(t.run("SELECT * FROM l CROSS JOIN r", "l", "r")), numbered(product));
  EXPECT_EQ(joined(t.run("SELECT * FROM l0 CROSS JOIN r", "l0", "r")), numbered({}));
  EXPECT_EQ(joined(t.run("SELECT * FROM l CROSS JOIN r0", "l", "r0")), numbered({}));

  const auto equality = t.join_of("SELECT * FROM l JOIN r ON l.k = r.k").condition;
  EXPECT_EQ(hash_join_keys(JoinType::Cross, equality, 2), std::nullopt);
  // With the equality as its condition the cross join keeps the matching pairs, the same four rows
  // in the same order as the inner join, though it tests all 24.
  EXPECT_EQ(joined(execute_join_with_widths(t.rows("l"), t.rows("r"), JoinType::Cross, equality, 2, 2)),
            joined(t.run("SELECT * FROM l JOIN r ON l.k = r.k", "l", "r")));
}

TEST(HashJoinStrategyTest, HashOnlyForOneEqualityAcrossTheSides) {
  TableRows t;
  t.fill("s", {{"x", RT::Integer{}}, {"y", RT::Integer{}}}, {});
  t.fill("u", {{"x", RT::Integer{}}, {"y", RT::Integer{}}}, {});
  // Positions count from the start of each side: with a left width of 2, u.x is position 2 of the
  // joined row and column 0 of u. So s.y = u.x gives {1, 0}, and u.y = s.x gives {0, 1} with the
  // left key first, whatever the operand order. Two columns of one side, a second condition,
  // another operator or an expression such as u.x + 0 give no keys.
  const struct {
    std::string on;
    std::optional<HashJoinKeys> keys;
  } cases[] = {
      {"s.x = u.x", HashJoinKeys{0, 0}},
      {"u.x = s.x", HashJoinKeys{0, 0}},
      {"s.y = u.x", HashJoinKeys{1, 0}},
      {"u.y = s.x", HashJoinKeys{0, 1}},
      {"s.x = s.y", std::nullopt},
      {"u.x = u.y", std::nullopt},
      {"s.x = u.x AND TRUE", std::nullopt},
      {"s.x = u.x AND s.y = u.y", std::nullopt},
      {"s.x = u.x OR s.y = u.y", std::nullopt},
      {"s.x <> u.x", std::nullopt},
      {"s.x <= u.x", std::nullopt},
      {"s.x = u.x + 0", std::nullopt},
      {"s.x = 1", std::nullopt},
      {"TRUE", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto join = t.join_of("SELECT * FROM s JOIN u ON " + c.on);
    EXPECT_EQ(hash_join_keys(JoinType::Inner, join.condition, 2), c.keys) << c.on;
    EXPECT_EQ(hash_join_keys(JoinType::Full, join.condition, 2), c.keys) << c.on;
    EXPECT_EQ(hash_join_keys(JoinType::Cross, join.condition, 2), std::nullopt) << c.on;
  }
  EXPECT_EQ(hash_join_keys(JoinType::Inner, std::nullopt, 2), std::nullopt);
}

TEST(HashJoinTest, AFailingConditionFailsTheJoin) {
  JoinTables t;
  // The division already fails on the first left row, whose key is 1, and a left join must not
  // turn that into a padded row.
  const std::string sql = "SELECT * FROM l LEFT JOIN r ON l.k / 0 = r.k";
  EXPECT_EQ(failure(t.run(sql, "l", "r")), "evaluation error: division by zero");
  // Without right rows the condition never runs.
  EXPECT_EQ(joined(t.run(sql, "l", "r0")).size(), 4u);
}

// Only the Boolean true matches: NULL and values of other kinds do not.
TEST(HashJoinTest, ConditionsOtherThanTrueMatchNothing) {
  JoinTables t;
  const auto unknown = t.join_of("SELECT * FROM l JOIN r ON l.k = r.k + NULL").condition;
  EXPECT_EQ(joined(execute_join_with_widths(t.rows("l"), t.rows("r"), JoinType::Inner, unknown, 2, 2)), numbered({}));
  const auto key = t.join_of("SELECT * FROM l JOIN r ON l.k = 1").condition;
  ASSERT_TRUE(key.has_value());
  // `eq` points into `key`, and its left operand is copied out to serve as a condition by itself.
  // The rows with keys 1, 2 and 3 would match if a nonzero integer counted as true; the left join
  // then shows all four left rows padded.
  const auto& eq = std::get<typed_expr::BinaryOp>(key->kind);
  const std::optional<TypedExpr> integer = *eq.left;  // l.k itself, an Integer
  EXPECT_EQ(joined(execute_join_with_widths(t.rows("l"), t.rows("r"), JoinType::Inner, integer, 2, 2)), numbered({}));
  const std::vector<Values> left_padded = {
      {I(1), T("a"), N, N}, {N, T("n"), N, N}, {I(2), T("b"), N, N}, {I(3), T("c"), N, N}};
  EXPECT_EQ(joined(execute_join_with_widths(t.rows("l"), t.rows("r"), JoinType::Left, integer, 2, 2)),
            numbered(left_padded));
}

TEST(HashJoinTest, KeyColumnBeyondARowFails) {
  JoinTables t;
  auto equality = t.join_of("SELECT * FROM l JOIN r ON l.k = r.k").condition;
  auto& eq = std::get<typed_expr::BinaryOp>(equality->kind);
  auto& right_ref = std::get<typed_expr::ColumnRef>(eq.right->kind);
  // Position 5 of the combined row is column 3 of the two-column right rows.
  right_ref.column_index = 5;
  ASSERT_EQ(hash_join_keys(JoinType::Inner, equality, 2), (HashJoinKeys{0, 3}));
  // A left join pads a row without partners, but a key that cannot be read is a failure, not a
  // missing partner. The message names column 3 of the right row, not position 5 of the joined
  // one.
  auto short_right = execute_join_with_widths(t.rows("l"), t.rows("r"), JoinType::Left, equality, 2, 2);
  EXPECT_EQ(failure(short_right), "evaluation error: invalid column reference: index 3");
  ASSERT_FALSE(short_right.has_value());
  const auto* evaluation = short_right.error().get_if<ExecutorError::Evaluation>();
  ASSERT_NE(evaluation, nullptr);
  EXPECT_TRUE(evaluation->error.is<EvaluationError::InvalidColumnReference>());

  // A left width of 3 over two-column left rows: the left key 2 is missing.
  auto& left_ref = std::get<typed_expr::ColumnRef>(eq.left->kind);
  left_ref.column_index = 2;
  right_ref.column_index = 3;
  // With a left width of 3, position 3 is column 0 of the right side, which exists, so the failure
  // can come only from the left key.
  ASSERT_EQ(hash_join_keys(JoinType::Inner, equality, 3), (HashJoinKeys{2, 0}));
  EXPECT_EQ(failure(execute_join_with_widths(t.rows("l"), t.rows("r"), JoinType::Inner, equality, 3, 2)),
            "evaluation error: invalid column reference: index 2");
}

// Padding follows the widths given, not the rows' lengths; a pair of two
// absent sides is a broken invariant.
TEST(HashJoinTest, PairsBecomeRowsPaddedByWidth) {
  const std::vector<Row> left = {Row{7, {I(1)}}};
  const std::vector<Row> right = {Row{9, {T("x"), T("y")}}};
  // kNone marks the absent side. It is replaced by as many NULLs as that side's width: one on the
  // right, three on the left. Present rows are copied in full, so the first result has three
  // values although the widths add up to 4, and the input ids 7 and 9 give way to 0, 1 and 2.
  const std::vector<query::JoinPair> pairs = {{0, 0}, {0, query::JoinPair::kNone}, {query::JoinPair::kNone, 0}};
  EXPECT_EQ(render(query::materialize_join_pairs(pairs, left, right, 3, 1)),
            numbered({{I(1), T("x"), T("y")}, {I(1), N}, {N, N, N, T("x"), T("y")}}));
  const std::vector<query::JoinPair> empty = {query::JoinPair{}};
  EXPECT_THROW(query::materialize_join_pairs(empty, left, right, 1, 2), quivel_core::InternalFault);
}

struct KeyCase {
  SqlValue a;
  SqlValue b;
  bool meet;
};

std::optional<std::string> key_of(const SqlValue& v) {
  std::string out;
  // hash_key answers in two layers: a failure, or whether the value has a key at all, with the
  // key's bytes written to `out`. NULL has none, which is how it comes to meet nothing.
  auto has = query::hash_key(v, out);
  EXPECT_TRUE(has.has_value());
  if (!has || !*has) return std::nullopt;
  return out;
}

TEST(HashJoinKeyTest, NumbersMeetByValueAndOtherKindsByIdentity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Two keys meet when their bytes are equal. The bigint 9007199254740993 is 2^53 + 1, which a
  // double cannot hold; turned into one it would become 2^53 and meet its neighbour. The largest
  // bigint, 2^63 - 1, would round up to 2^63 in the same way, while the smallest, -2^63, is exact
  // and does meet its double. The decimal 0.1 meets the double nearest to 0.1, but not the float.
  const std::vector<KeyCase> cases = {
      {I(1), V::float64(1.0), true},
      {I(1), V::bigint(1), true},
      {V::float32(3.0f), V::Timestamp{3}, true},
      {V::float32(0.1f), V::float64(0.1), false},
      {V::float32(0.5f), V::float64(0.5), true},
      {V::float64(-0.0), I(0), true},
      {V::float64(nan), V::float64(-nan), true},
      {V::float64(inf), V::float64(inf), true},
      {V::float64(inf), V::float64(-inf), false},
      {V::float64(2.5), V::float64(2.5), true},
      {V::float64(2.5), I(2), false},
      {V::float64(-9223372036854775808.0), V::bigint(kMin), true},
      {V::float64(9223372036854775808.0), V::bigint(kMax), false},
      {V::bigint(9007199254740993), V::float64(9007199254740992.0), false},
      // Decimals join the numbers by value.
      {dec(10, 1), I(1), true},
      {dec(10, 1), dec(100, 2), true},
      {dec(250, 2), V::float64(2.5), true},
      {dec(1, 1), V::float64(0.1), true},
      {dec(1, 1), V::float32(0.1f), false},
      {dec(15, 1), I(1), false},
      {dec(-1000, 3), V::bigint(-1), true},
      {dec(0, 5), V::float64(-0.0), true},
      {dec(Int128{kMin}, 0), V::bigint(kMin), true},
      {dec(Int128{kMax} + 1, 0), V::float64(9223372036854775808.0), true},
      // Everything else meets only an identical value of its own kind.
      {T("1"), I(1), false},
      {T("a"), V::blob("a"), false},
      {T("a"), T("a"), true},
      {V::boolean(true), I(1), false},
      {V::Date{3}, I(3), false},
      {V::Time{3}, V::Timestamp{3}, false},
      {V::array({I(1)}), V::array({I(1)}), true},
      {V::array({I(1)}), V::array({V::bigint(1)}), false},
  };
  for (const auto& c : cases) {
    const auto a = key_of(c.a), b = key_of(c.b);
    ASSERT_TRUE(a && b) << c.a.debug_text() << " vs " << c.b.debug_text();
    EXPECT_EQ(*a == *b, c.meet) << c.a.debug_text() << " vs " << c.b.debug_text();
  }
  EXPECT_EQ(key_of(N), std::nullopt);
}

// A DECIMAL key meets an INTEGER key and a DECIMAL key of another scale by
// value, by hash as by the nested loop's `=`.
TEST(HashJoinTest, DecimalKeysMeetByValueUnderBothStrategies) {
  TableRows t;
  t.fill("d2", {{"d", RT::Decimal{5, 2}}}, {{dec(100, 2)}, {dec(250, 2)}, {N}, {dec(-300, 2)}});
  t.fill("ints", {{"i", RT::Integer{}}}, {{I(2)}, {I(1)}, {N}, {I(-3)}});
  t.fill("d1", {{"e", RT::Decimal{5, 1}}}, {{dec(25, 1)}, {dec(10, 1)}, {dec(11, 1)}});
  t.fill("dbl", {{"f", RT::Double{}}}, {{V::float64(2.5)}, {V::float64(1.0)}});
  // The rows follow d2: 1.00, 2.50, NULL, -3.00. Each output row keeps both values as they were
  // stored, so 1.00 stands beside 1.0 and is not brought to a common scale.
  const struct {
    std::string right;
    std::string on;
    std::vector<Values> rows;
  } cases[] = {
      {"ints", "d2.d = ints.i", {{dec(100, 2), I(1)}, {dec(-300, 2), I(-3)}}},
      {"d1", "d2.d = d1.e", {{dec(100, 2), dec(10, 1)}, {dec(250, 2), dec(25, 1)}}},
      {"dbl", "d2.d = dbl.f", {{dec(100, 2), V::float64(1.0)}, {dec(250, 2), V::float64(2.5)}}},
  };
  for (const auto& c : cases) {
    const std::string sql = "SELECT * FROM d2 JOIN " + c.right + " ON " + c.on;
    SCOPED_TRACE(sql);
    const auto hashed = t.join_of(sql);
    const auto looped = t.join_of(sql + " AND TRUE");
    ASSERT_TRUE(hash_join_keys(JoinType::Inner, hashed.condition, 1).has_value());
    const auto expected = numbered(c.rows);
    EXPECT_EQ(joined(execute_join_with_widths(t.rows("d2"), t.rows(c.right), JoinType::Inner, hashed.condition, 1, 1)),
              expected);
    EXPECT_EQ(joined(execute_join_with_widths(t.rows("d2"), t.rows(c.right), JoinType::Inner, looped.condition, 1, 1)),
              expected);
  }
}

// The hash join (`hashed`) and the nested loop (`looped`) of two-column
// rows give the same rows for every outer kind.
void expect_same_as_nested_loop(const std::vector<Row>& left, const std::vector<Row>& right,
                                const std::optional<TypedExpr>& hashed, const std::optional<TypedExpr>& looped,
                                int round) {
  // The same rows go to both strategies for each kind, so a difference can come only from the
  // condition. The round goes into the message to help find the random rows again.
  for (JoinType kind : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full}) {
    EXPECT_EQ(joined(execute_join_with_widths(left, right, kind, hashed, 2, 2)),
              joined(execute_join_with_widths(left, right, kind, looped, 2, 2)))
        << "round " << round << ", " << join_words(kind);
  }
}

// Random keys of the numeric kinds and NULL on both sides: the hash join
// and the nested loop over `=` give the same rows for every outer kind.
// NaN stays out, since `=` refuses to compare it.
TEST(HashJoinDifferentialTest, RandomNumericKeysAgreeWithTheNestedLoop) {
  TableRows t;
  t.fill("a", {{"k", RT::Double{}}, {"n", RT::Integer{}}}, {});
  t.fill("b", {{"k", RT::Double{}}, {"n", RT::Integer{}}}, {});
  const auto hashed = t.join_of("SELECT * FROM a JOIN b ON a.k = b.k").condition;
  const auto looped = t.join_of("SELECT * FROM a JOIN b ON a.k = b.k AND TRUE").condition;
  ASSERT_TRUE(hash_join_keys(JoinType::Inner, hashed, 2).has_value());
  ASSERT_FALSE(hash_join_keys(JoinType::Inner, looped, 2).has_value());
  const double inf = std::numeric_limits<double>::infinity();
  // The pool holds near neighbours that must stay apart: the double 0.1 + 0.2 is slightly more
  // than 0.3. Zero comes as integer, bigint, both signed doubles and a decimal, and 2 as integer,
  // bigint and decimal, so different kinds often meet.
  const std::vector<SqlValue> pool = {
      N,
      I(-1),
      I(0),
      I(1),
      I(2),
      I(3),
      V::bigint(0),
      V::bigint(2),
      V::bigint(9007199254740993),
      V::bigint(std::numeric_limits<std::int64_t>::max()),
      V::bigint(std::numeric_limits<std::int64_t>::min()),
      V::float64(0.0),
      V::float64(-0.0),
      V::float64(1.0),
      V::float64(2.5),
      V::float64(0.1),
      V::float64(0.3),
      V::float64(0.1 + 0.2),
      V::float64(-1.0),
      V::float64(9007199254740992.0),
      V::float64(9223372036854775808.0),
      V::float64(-9223372036854775808.0),
      V::float64(1e300),
      V::float64(inf),
      V::float64(-inf),
      V::float32(0.5f),
      V::float32(0.1f),
      dec(10, 1),
      dec(100, 2),
      dec(250, 2),
      dec(1, 1),
      dec(30, 2),
      dec(2, 0),
      dec(-1000, 3),
      dec(0, 3),
      dec(123456789, 1),
  };
  // The generator's numbers are fixed by the standard for a given seed, but the distributions' are
  // not, so a failing round can be repeated with the same library, while another one may draw
  // other rows.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> size(0, 25);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  auto rows = [&](std::size_t n) {
    std::vector<Row> out;
    // The second column holds the row's position, which tells rows with equal keys apart; without
    // it a wrong order among partners could go unseen.
    for (std::size_t i = 0; i < n; ++i) out.push_back(Row{i, {pool[pick(random)], I(static_cast<std::int32_t>(i))}});
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    const auto left = rows(size(random));
    const auto right = rows(size(random));
    expect_same_as_nested_loop(left, right, hashed, looped, round);
  }
}

// Text keys take the string road and number keys the typed one, which an
// inner join builds on its smaller side; rows with many partners are
// copied into all but the last. Every shape gives the nested loop's rows.
TEST(HashJoinDifferentialTest, BothKeyRoadsAndBothBuildSidesAgreeWithTheNestedLoop) {
  TableRows t;
  t.fill("a", {{"k", RT::Text{}}, {"n", RT::Integer{}}}, {});
  t.fill("b", {{"k", RT::Text{}}, {"n", RT::Integer{}}}, {});
  const auto hashed = t.join_of("SELECT * FROM a JOIN b ON a.k = b.k").condition;
  const auto looped = t.join_of("SELECT * FROM a JOIN b ON a.k = b.k AND TRUE").condition;
  ASSERT_TRUE(hash_join_keys(JoinType::Inner, hashed, 2).has_value());
  // The columns are declared Text, yet the second pool fills them with numbers; the rows are built
  // by hand and so do not have to follow the planned types. With at most six values for up to 60
  // rows a side, the larger rounds give a key many partners.
  const std::vector<std::vector<SqlValue>> pools = {
      {N, T("a"), T("b"), T(""), T("a long key past any inline buffer")},
      {N, I(1), I(2), V::bigint(2), V::float64(1.0), V::float64(0.5)},
  };
  std::mt19937 random(20261220);
  // The two sizes are drawn apart, so either side can be the smaller one.
  std::uniform_int_distribution<std::size_t> size(0, 60);
  for (const auto& pool : pools) {
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    auto rows = [&](std::size_t n) {
      std::vector<Row> out;
      for (std::size_t i = 0; i < n; ++i) {
        // The text is long and differs from row to row, so a row that was moved away before its
        // last partner, or paired with the wrong one, shows in the comparison.
        out.push_back(Row{i, {pool[pick(random)], T("row " + std::to_string(i) + " with a value past inline")}});
      }
      return out;
    };
    for (int round = 0; round < 100; ++round) {
      const auto left = rows(size(random));
      const auto right = rows(size(random));
      expect_same_as_nested_loop(left, right, hashed, looped, round);
    }
  }
}

}  // namespace
}  // namespace quivel_sql
