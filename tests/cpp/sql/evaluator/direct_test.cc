// The direct road against the tree walk's kernels, operand pair by operand
// pair over values of every plain kind and a few others: where it decides,
// it gives the walk's value of the walk's kind; where the walk fails, it
// leaves the expression alone; and it decides every plain case it exists
// for.

#include "sql/evaluator/direct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/string/functions.h"
#include "sql/evaluator/unary_op.h"

namespace quivel_sql::evaluator::testing {
namespace {

using Op = ast::BinaryOp;
using K = SqlValue::Kind;

std::vector<SqlValue> operand_values() {
  constexpr auto i32 = std::numeric_limits<std::int32_t>::max();
  constexpr auto i64 = std::numeric_limits<std::int64_t>::max();
  return {
      SqlValue{},
      SqlValue::integer(0),
      SqlValue::integer(7),
      SqlValue::integer(-1),
      SqlValue::integer(i32),
      SqlValue::integer(-i32 - 1),
      SqlValue::bigint(7),
      SqlValue::bigint(i64),
      SqlValue::bigint(-i64 - 1),
      SqlValue::bigint((std::int64_t{1} << 53) + 1),
      SqlValue::float64(0.0),
      SqlValue::float64(-0.0),
      SqlValue::float64(7.0),
      SqlValue::float64(2.5),
      SqlValue::float64(9007199254740992.0),
      SqlValue::float64(std::numeric_limits<double>::quiet_NaN()),
      SqlValue::float64(std::numeric_limits<double>::infinity()),
      SqlValue::float32(7.0f),
      SqlValue::text(""),
      SqlValue::text("a"),
      SqlValue::text("ab"),
      SqlValue::boolean(true),
      SqlValue::boolean(false),
      SqlValue(DecimalValue{700, 2}),
      SqlValue(SqlValue::Date{7}),
  };
}

bool plain(const SqlValue& v) {
  switch (v.kind()) {
    case K::Null:
    case K::Integer:
    case K::BigInt:
    case K::Double:
    case K::Boolean:
    case K::Text: return true;
    default: return false;
  }
}

bool truth(const SqlValue& v) { return v.is_null() || v.is<SqlValue::Boolean>(); }

// The road's outcome beside the walk's: the same rendering, kind included,
// or none where the walk fails. True when the road decided.
bool agrees(const std::optional<SqlValue>& fast, const ExecutorResult<SqlValue>& walk, const std::string& what) {
  if (!walk) {
    EXPECT_FALSE(fast.has_value()) << what << " decided what the walk fails with " << walk.error().message();
    return fast.has_value();
  }
  if (!fast) return false;
  EXPECT_EQ(fast->kind(), walk->kind()) << what;
  EXPECT_EQ(render(*fast), render(walk)) << what;
  return true;
}

TEST(DirectRoadTest, BinaryOperatorsAgreeWithTheWalkOnEveryOperandPair) {
  const std::vector<Op> ops = {Op::Add, Op::Sub, Op::Mul,  Op::Div,  Op::Mod, Op::Eq,     Op::Neq,
                               Op::Lt,  Op::Gt,  Op::LtEq, Op::GtEq, Op::And, Op::Or,     Op::BitAnd,
                               Op::ShiftLeft, Op::StringConcat};
  const auto values = operand_values();
  std::size_t decided = 0;
  for (const SqlValue& l : values) {
    for (const SqlValue& r : values) {
      const std::vector<SqlValue> row = {l, r};
      const EvalContext ctx{row, 0};
      for (const Op op : ops) {
        const TypedExpr e = binary(column(0, l.resolved_type()), op, column(1, r.resolved_type()), RT::Null{});
        const std::string what = l.debug_text() + " " + std::to_string(static_cast<int>(op)) + " " + r.debug_text();
        const auto walk = binary_op::eval_binary_values_read(op, l, r, &e.resolved_type);
        const bool took = agrees(direct::evaluate(e, ctx), walk, what);
        decided += took ? 1 : 0;
        // Every operator it takes, over plain kinds, where the walk gives a
        // value; AND and OR are left to the walk where either side is no
        // truth, even when the left one decides.
        const bool its_operator = op != Op::BitAnd && op != Op::ShiftLeft && op != Op::StringConcat;
        const bool logic = op == Op::And || op == Op::Or;
        if (walk && its_operator && plain(l) && plain(r) && (!logic || (truth(l) && truth(r)))) {
          EXPECT_TRUE(took) << what << " was left to the walk";
        }
      }
    }
  }
  EXPECT_GT(decided, 0u);
}

TEST(DirectRoadTest, UnaryOperatorsAndIsNullAgreeWithTheWalk) {
  for (const SqlValue& v : operand_values()) {
    const std::vector<SqlValue> row = {v};
    const EvalContext ctx{row, 0};
    for (const auto op : {ast::UnaryOp::Not, ast::UnaryOp::Minus}) {
      const TypedExpr e{typed_expr::UnaryOp{op, column(0, v.resolved_type())}, v.resolved_type(), {}};
      const auto walk = unary_op::eval_unary(op, v);
      const bool took = agrees(direct::evaluate(e, ctx), walk, v.debug_text());
      if (walk && plain(v)) {
        EXPECT_TRUE(took) << v.debug_text();
      }
    }
    for (const bool negated : {false, true}) {
      const TypedExpr e{typed_expr::IsNull{column(0, v.resolved_type()), negated}, RT::Boolean{}, {}};
      // A column of any kind tells its NULL.
      const auto fast = direct::evaluate(e, ctx);
      ASSERT_TRUE(fast.has_value()) << v.debug_text();
      EXPECT_EQ(render(*fast), render(SqlValue::boolean(v.is_null() != negated)));
    }
  }
}

TEST(DirectRoadTest, BetweenAgreesWithTheWalkOverEveryTriple) {
  const std::vector<SqlValue> values = {SqlValue{},           SqlValue::integer(3),   SqlValue::bigint(5),
                                        SqlValue::float64(4.5), SqlValue::text("b"),    SqlValue::boolean(true),
                                        SqlValue::float64(std::numeric_limits<double>::quiet_NaN())};
  for (const SqlValue& v : values) {
    for (const SqlValue& low : values) {
      for (const SqlValue& high : values) {
        for (const bool negated : {false, true}) {
          const std::vector<SqlValue> row = {v, low, high};
          const EvalContext ctx{row, 0};
          const TypedExpr e{typed_expr::Between{column(0, v.resolved_type()), column(1, low.resolved_type()),
                                                column(2, high.resolved_type()), negated},
                            RT::Boolean{}, {}};
          // Over column references the walk's BETWEEN reads the row alone.
          const auto walk = evaluate_between(std::get<typed_expr::Between>(e.kind), ctx);
          agrees(direct::evaluate(e, ctx), walk, v.debug_text() + " between " + low.debug_text() + " and " +
                                                     high.debug_text());
        }
      }
    }
  }
}

// Literals are read as the walk reads them; one that does not read as its
// type, and a column beyond the row, are the walk's errors.
TEST(DirectRoadTest, LiteralsAndColumnsAreReadAsTheWalkReadsThem) {
  const std::vector<SqlValue> row = {SqlValue::integer(41)};
  const EvalContext ctx{row, 0};
  struct Case {
    TypedExpr right;
    std::string want;  // render(), or "" when the walk decides
  };
  std::vector<Case> cases;
  cases.push_back({number("1", RT::Integer{}), "Integer(42)"});
  cases.push_back({number("+1", RT::Integer{}), "Integer(42)"});
  cases.push_back({number("0000000001", RT::Integer{}), "Integer(42)"});
  cases.push_back({number("2147483606", RT::Integer{}), "Integer(2147483647)"});
  cases.push_back({number("2147483607", RT::Integer{}), ""});
  cases.push_back({number("2147483648", RT::Integer{}), ""});
  cases.push_back({number("1", RT::BigInt{}), "BigInt(42)"});
  cases.push_back({number("1.5", RT::Double{}), "Double(42.5)"});
  cases.push_back({number("1e999", RT::Double{}), ""});
  cases.push_back({number("1x", RT::Integer{}), ""});
  cases.push_back({number("1", RT::Float{}), ""});
  cases.push_back({column(1, RT::Integer{}), ""});
  for (auto& c : cases) {
    const TypedExpr e = binary(column(0, RT::Integer{}), Op::Add, std::move(c.right), RT::Integer{});
    const auto fast = direct::evaluate(e, ctx);
    const auto walk = evaluate(e, ctx);
    if (c.want.empty()) {
      EXPECT_FALSE(fast.has_value()) << render(walk);
    } else {
      ASSERT_TRUE(fast.has_value()) << c.want;
      EXPECT_EQ(render(*fast), c.want);
      EXPECT_EQ(render(walk), c.want);
    }
  }
}

// substr over every mix of a text, a start and a count, each a column or a
// literal, against the string family's own call: the same value where the
// road decides, left to the walk where the call fails, and every call of a
// text and integers (NULLs among them) decided.
TEST(DirectRoadTest, SubstrAgreesWithTheStringFunction) {
  const std::vector<SqlValue> texts = {SqlValue{}, SqlValue::text(""), SqlValue::text("abcdef"),
                                       SqlValue::text("h\xC3\xA9llo w\xE2\x82\xACrld"), SqlValue::text("a\xFF" "b"),
                                       SqlValue::integer(12)};
  const std::vector<SqlValue> numbers = {SqlValue{},           SqlValue::integer(-3), SqlValue::integer(0),
                                         SqlValue::integer(1), SqlValue::integer(2),  SqlValue::integer(5),
                                         SqlValue::integer(40), SqlValue::bigint(3),
                                         SqlValue::bigint(std::numeric_limits<std::int64_t>::max()),
                                         SqlValue::bigint(std::numeric_limits<std::int64_t>::min()),
                                         SqlValue::float64(2.0), SqlValue::text("2")};
  std::size_t decided = 0;
  for (const SqlValue& t : texts) {
    for (const SqlValue& start : numbers) {
      for (std::size_t width = 2; width <= 3; ++width) {
        for (const SqlValue& count : width == 3 ? numbers : std::vector<SqlValue>{SqlValue{}}) {
          std::vector<SqlValue> row = {t, start};
          if (width == 3) row.push_back(count);
          std::vector<TypedExpr> args;
          for (std::size_t i = 0; i < row.size(); ++i) args.push_back(column(i, row[i].resolved_type()));
          // Upper case too: the registry finds names without case.
          const TypedExpr e = call(width == 3 ? "SUBSTR" : "substr", std::move(args), RT::Text{});
          std::vector<SqlValue> values = row;
          const auto walk = string::eval_named("substr", values);
          const std::string what = t.debug_text() + ", " + start.debug_text() + (width == 3 ? ", " + count.debug_text() : "");
          const bool took = agrees(direct::evaluate(e, EvalContext{row, 0}), walk, what);
          decided += took ? 1 : 0;
          const auto text_or_integer = [](const SqlValue& v, bool text) {
            return v.is_null() || (text ? v.is<SqlValue::Text>() : v.is<SqlValue::Integer>() || v.is<SqlValue::BigInt>());
          };
          if (text_or_integer(t, true) && text_or_integer(start, false) && (width == 2 || text_or_integer(count, false))) {
            EXPECT_TRUE(took) << what << " was left to the walk";
          }
        }
      }
    }
  }
  EXPECT_GT(decided, 0u);
  // A literal text is borrowed from the tree, and other calls are the walk's.
  const std::vector<SqlValue> row = {SqlValue::integer(3)};
  const TypedExpr e = call("substr", vec(text("quivel"), column(0, RT::Integer{}), integer(2)), RT::Text{});
  EXPECT_EQ(render(*direct::evaluate(e, EvalContext{row, 0})), render(SqlValue::text("iv")));
  EXPECT_FALSE(direct::evaluate(call("upper", vec(text("q")), RT::Text{}), EvalContext{row, 0}).has_value());
  EXPECT_FALSE(direct::evaluate(call("substr", vec(text("q")), RT::Text{}), EvalContext{row, 0}).has_value());
}

// With kept constants a double literal is taken from them, a finite one
// alone: what the reading refuses stays refused.
TEST(DirectRoadTest, KeptDoubleLiteralsAreReadAsTheirText) {
  const std::vector<SqlValue> row = {SqlValue::integer(41)};
  struct Case {
    std::string digits;
    std::string want;  // render(), or "" when the walk decides
  };
  const std::vector<Case> cases = {{"1.5", "Double(42.5)"}, {"100003.0", "Double(100044.0)"}, {"1e999", ""}, {"1x", ""}};
  for (const auto& c : cases) {
    const TypedExpr e = binary(column(0, RT::Integer{}), Op::Add, number(c.digits, RT::Double{}), RT::Double{});
    ConstantValues constants(e);
    const EvalContext ctx{row, 0, &constants};
    const auto fast = direct::evaluate(e, ctx);
    if (c.want.empty()) {
      EXPECT_FALSE(fast.has_value()) << c.digits;
    } else {
      ASSERT_TRUE(fast.has_value()) << c.digits;
      EXPECT_EQ(render(*fast), c.want);
      EXPECT_EQ(render(evaluate(e, EvalContext{row, 0})), c.want);
    }
  }
}

}  // namespace
}  // namespace quivel_sql::evaluator::testing
