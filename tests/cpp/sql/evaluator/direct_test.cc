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
#include "sql/storage/codec.h"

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
  std::size_t decided = 0;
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
          const std::string what = v.debug_text() + " between " + low.debug_text() + " and " + high.debug_text();
          const bool took = agrees(direct::evaluate(e, ctx), walk, what);
          decided += took ? 1 : 0;
          // It is its two comparisons: wherever the walk gives a value and
          // each comparison alone has one, the road decides.
          const auto at_least = binary_op::eval_binary_values_read(Op::GtEq, v, low, nullptr);
          const auto at_most = binary_op::eval_binary_values_read(Op::LtEq, v, high, nullptr);
          if (walk && at_least && at_most) {
            EXPECT_TRUE(took) << what << " was left to the walk";
          }
        }
      }
    }
  }
  EXPECT_GT(decided, 0u);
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


// ---- the stored-row program ----

TypedExpr between_expr(TypedExpr v, TypedExpr low, TypedExpr high, bool negated) {
  return TypedExpr{typed_expr::Between{std::move(v), std::move(low), std::move(high), negated}, RT::Boolean{}, {}};
}
TypedExpr in_list_expr(TypedExpr v, std::vector<TypedExpr> items, bool negated) {
  return TypedExpr{typed_expr::InList{std::move(v), std::move(items), negated}, RT::Boolean{}, {}};
}
TypedExpr unary_expr(ast::UnaryOp op, TypedExpr v, RT type) {
  return TypedExpr{typed_expr::UnaryOp{op, std::move(v)}, std::move(type), {}};
}
TypedExpr cast_expr(TypedExpr v, ResolvedType target) {
  return TypedExpr{typed_expr::Cast{std::move(v), target}, target, {}};
}

TEST(DirectRoadTest, CastsAgreeWithTheCastEngineOnEveryOperand) {
  const std::vector<ResolvedType> targets = {RT::Integer{}, RT::BigInt{}, RT::Double{}, RT::Text{}, RT::Float{},
                                             RT::Boolean{}};
  std::size_t decided = 0;
  for (const SqlValue& v : operand_values()) {
    const std::vector<SqlValue> row = {v};
    const EvalContext ctx{row, 0};
    for (const ResolvedType& target : targets) {
      const TypedExpr e = cast_expr(column(0, v.resolved_type()), target);
      const std::string what = v.debug_text() + " AS " + target.debug_text();
      const bool took = agrees(direct::evaluate(e, ctx), evaluate(e, ctx), what);
      decided += took ? 1 : 0;
      // The casts it exists for: NULL, an integer to an integer type that
      // holds it, a number to DOUBLE, a text to TEXT.
      const bool integer = v.is<SqlValue::Integer>() || v.is<SqlValue::BigInt>();
      const auto* d = v.get_if<SqlValue::Double>();
      const bool fits = v.is<SqlValue::Integer>() || (v.is<SqlValue::BigInt>() && evaluate(e, ctx).has_value());
      const bool its_own = v.is_null() ? !target.is<RT::Float>() && !target.is<RT::Boolean>()
                           : target.is<RT::Integer>() ? integer && fits
                           : target.is<RT::BigInt>()  ? integer
                           : target.is<RT::Double>()  ? integer || (d != nullptr && std::isfinite(d->value))
                           : target.is<RT::Text>()    ? v.is<SqlValue::Text>()
                                                      : false;
      EXPECT_EQ(took, its_own) << what;
    }
  }
  EXPECT_GT(decided, 0u);
}

TypedExpr is_null_expr(TypedExpr v, bool negated) {
  return TypedExpr{typed_expr::IsNull{std::move(v), negated}, RT::Boolean{}, {}};
}

// Filters and values of the shapes UPDATE and DELETE statements write, over
// a row (c0 INTEGER, c1 INTEGER, c2 DOUBLE, c3 TEXT).
std::vector<TypedExpr> program_expressions() {
  const auto c0 = [] { return column(0, RT::Integer{}); };
  const auto c1 = [] { return column(1, RT::Integer{}); };
  const auto c2 = [] { return column(2, RT::Double{}); };
  const auto c3 = [] { return column(3, RT::Text{}); };
  std::vector<TypedExpr> e;
  e.push_back(binary(binary(c0(), Op::Mod, integer(10), RT::Integer{}), Op::Eq, integer(3), RT::Boolean{}));
  e.push_back(binary(binary(c0(), Op::Mod, integer(-4), RT::Integer{}), Op::Eq, integer(-3), RT::Boolean{}));
  // By zero at the rows whose c1 is 0; overflow at the largest c0.
  e.push_back(binary(binary(c0(), Op::Mod, c1(), RT::Integer{}), Op::Neq, integer(0), RT::Boolean{}));
  e.push_back(binary(binary(c0(), Op::Div, c1(), RT::Integer{}), Op::Gt, integer(1), RT::Boolean{}));
  e.push_back(binary(c0(), Op::Add, integer(1), RT::Integer{}));
  e.push_back(binary(c0(), Op::Mul, c1(), RT::Integer{}));
  e.push_back(binary(c0(), Op::Sub, number("5", RT::BigInt{}), RT::BigInt{}));
  e.push_back(binary(c2(), Op::Add, integer(1), RT::Double{}));
  e.push_back(binary(c2(), Op::Div, c1(), RT::Double{}));
  e.push_back(binary(c0(), Op::Lt, c2(), RT::Boolean{}));
  e.push_back(unary_expr(ast::UnaryOp::Minus, c0(), RT::Integer{}));
  e.push_back(unary_expr(ast::UnaryOp::Not, binary(c0(), Op::GtEq, integer(3), RT::Boolean{}), RT::Boolean{}));
  e.push_back(between_expr(c0(), integer(-7), c1(), false));
  e.push_back(between_expr(c0(), integer(0), integer(13), true));
  e.push_back(in_list_expr(c0(), vec(integer(1), integer(3), null()), false));
  e.push_back(in_list_expr(c0(), vec(c1(), integer(13)), true));
  e.push_back(is_null_expr(c0(), false));
  e.push_back(is_null_expr(binary(c0(), Op::Add, c1(), RT::Integer{}), true));
  e.push_back(binary(binary(c0(), Op::Gt, integer(0), RT::Boolean{}), Op::And,
                     binary(c3(), Op::Eq, text("a"), RT::Boolean{}), RT::Boolean{}));
  e.push_back(binary(binary(c3(), Op::Lt, text("b"), RT::Boolean{}), Op::Or,
                     binary(c2(), Op::Eq, number("1.5", RT::Double{}), RT::Boolean{}), RT::Boolean{}));
  e.push_back(c3());
  e.push_back(boolean(true));
  // substr over a column's text and a literal's, its bounds computed.
  e.push_back(call("substr", vec(c3(), c0()), RT::Text{}));
  e.push_back(call("substr", vec(c3(), binary(integer(1), Op::Add, binary(c0(), Op::Mod, integer(3), RT::Integer{}),
                                              RT::Integer{}),
                                 c1()),
                   RT::Text{}));
  e.push_back(call("substr", vec(text("abcdef"), c0(), integer(2)), RT::Text{}));
  // Casts it decides, and a double to INTEGER, which it leaves to the walk.
  e.push_back(cast_expr(c0(), RT::Double{}));
  e.push_back(cast_expr(binary(c0(), Op::Add, c1(), RT::Integer{}), RT::BigInt{}));
  e.push_back(cast_expr(c3(), RT::Text{}));
  e.push_back(binary(cast_expr(c2(), RT::Integer{}), Op::Add, integer(1), RT::Integer{}));
  return e;
}

// Rows of every mix of the columns' values: NULLs, the integer limits,
// zero divisors, NaN, and values of kinds the columns were not declared
// with, among them kinds the program leaves to the decoder.
std::vector<std::vector<SqlValue>> program_rows() {
  constexpr auto i32 = std::numeric_limits<std::int32_t>::max();
  const std::vector<SqlValue> c0 = {SqlValue{},           SqlValue::integer(0),        SqlValue::integer(3),
                                    SqlValue::integer(13), SqlValue::integer(-7),       SqlValue::integer(i32),
                                    SqlValue::integer(-i32 - 1), SqlValue::bigint(3),   SqlValue::float64(3.0),
                                    SqlValue::text("3"),   SqlValue::float32(3.0f),     SqlValue(SqlValue::Date{3}),
                                    SqlValue::boolean(true)};
  const std::vector<SqlValue> c1 = {SqlValue{}, SqlValue::integer(0), SqlValue::integer(-1), SqlValue::integer(10)};
  const std::vector<SqlValue> c2 = {SqlValue{}, SqlValue::float64(1.5),
                                    SqlValue::float64(std::numeric_limits<double>::quiet_NaN())};
  const std::vector<SqlValue> c3 = {SqlValue{}, SqlValue::text("a"), SqlValue::text("b\xC3\xA9")};
  std::vector<std::vector<SqlValue>> rows;
  for (const auto& a : c0) {
    for (const auto& b : c1) {
      for (const auto& c : c2) {
        for (const auto& d : c3) rows.push_back({a, b, c, d});
      }
    }
  }
  return rows;
}

// Whether the program reads a row of these kinds in its stored bytes.
bool stored_kinds(const std::vector<SqlValue>& row) {
  return std::ranges::all_of(row, [](const SqlValue& v) {
    return plain(v) || v.is<SqlValue::Float>() || v.is<SqlValue::Blob>();
  });
}

TEST(StoredRowProgramTest, AgreesWithTheDirectRoadAndTheWalkOverEveryStoredRow) {
  std::size_t decided = 0;
  for (const TypedExpr& e : program_expressions()) {
    const auto program = direct::StoredRowProgram::compile(e);
    ASSERT_TRUE(program.has_value()) << debug_text(e.kind);
    for (const auto& row : program_rows()) {
      const std::string bytes = RowCodec::encode(row);
      const EvalContext ctx{row, 0};
      std::string what = debug_text(e.kind) + " over";
      for (const SqlValue& v : row) what += " " + v.debug_text();
      const auto fast = program->value(bytes);
      const auto walk = evaluate(e, ctx);
      decided += agrees(fast, walk, what) ? 1 : 0;
      // It decides what the direct road decides over the decoded row,
      // wherever it reads the row in place.
      const auto road = direct::evaluate(e, ctx);
      if (stored_kinds(row)) {
        EXPECT_EQ(fast.has_value(), road.has_value()) << what;
      } else {
        EXPECT_FALSE(fast.has_value()) << what;
      }
      // Over the row's values it decides what the direct road decides.
      const auto over_values = program->value_of(row);
      agrees(over_values, walk, what + " (values)");
      EXPECT_EQ(over_values.has_value(), road.has_value()) << what << " (values)";
      const auto kept = program->is_true_of(row);
      EXPECT_EQ(kept.has_value(), over_values.has_value()) << what << " (values)";
      if (kept && walk) {
        EXPECT_EQ(*kept, walk->is<SqlValue::Boolean>() && walk->get_if<SqlValue::Boolean>()->value) << what;
      }
      // As a filter: TRUE alone keeps the row.
      const auto keep = program->is_true(bytes);
      EXPECT_EQ(keep.has_value(), fast.has_value()) << what;
      if (keep && walk) {
        EXPECT_EQ(*keep, walk->is<SqlValue::Boolean>() && walk->get_if<SqlValue::Boolean>()->value) << what;
      }
    }
  }
  EXPECT_GT(decided, 1000u);
}

// Where the row's bytes are ones decoding refuses, the program decides
// nothing, even over columns it does not read, so the decoder names the
// failure; and the shapes the direct road leaves to the walk whatever the
// row are not compiled.
TEST(StoredRowProgramTest, LeavesRefusedBytesAndForeignShapesToTheTree) {
  const TypedExpr filter =
      binary(binary(column(0, RT::Integer{}), Op::Mod, integer(10), RT::Integer{}), Op::Eq, integer(3), RT::Boolean{});
  const auto program = direct::StoredRowProgram::compile(filter);
  ASSERT_TRUE(program.has_value());
  const std::string good = RowCodec::encode({SqlValue::integer(13), SqlValue::text("ab"), SqlValue::float64(1.0)});
  ASSERT_EQ(program->is_true(good), std::optional<bool>(true));
  std::string bad_text = good;
  bad_text[bad_text.size() - 10] = '\xFF';  // a byte of the text
  std::string bad_tag = good;
  bad_tag[3] = 99;  // the first column's tag
  std::vector<std::string> refused = {good.substr(0, good.size() - 1), good + "x", bad_text, bad_tag, "",
                                      good.substr(0, 1), RowCodec::encode({SqlValue::integer(13),
                                                                           SqlValue::array({SqlValue::integer(1)})})};
  for (const std::string& bytes : refused) {
    EXPECT_FALSE(program->is_true(bytes).has_value()) << ::testing::PrintToString(bytes);
  }
  // Each of those the decoder refuses, but for the nested value, which it
  // reads and the program leaves alone.
  for (std::size_t i = 0; i + 1 < refused.size(); ++i) EXPECT_FALSE(RowCodec::decode(refused[i]).has_value()) << i;
  // A column past the row's is the walk's error.
  const TypedExpr past = binary(column(5, RT::Integer{}), Op::Eq, integer(3), RT::Boolean{});
  EXPECT_FALSE(direct::StoredRowProgram::compile(past)->is_true(good).has_value());
  EXPECT_FALSE(direct::StoredRowProgram::compile(past)->value_of(*RowCodec::decode(good)).has_value());

  const std::vector<SqlValue> row = {SqlValue::text("abc")};
  std::vector<TypedExpr> foreign;
  foreign.push_back(call("substr", vec(column(0, RT::Text{}), integer(1)), RT::Integer{}));
  foreign.push_back(call("substr", vec(column(0, RT::Text{})), RT::Text{}));
  foreign.push_back(call("upper", vec(column(0, RT::Text{})), RT::Text{}));
  foreign.push_back(unary_expr(ast::UnaryOp::BitNot, integer(1), RT::Integer{}));
  foreign.push_back(binary(column(0, RT::Text{}), Op::StringConcat, text("x"), RT::Text{}));
  foreign.push_back(binary(column(0, RT::Integer{}), Op::Add, number("1x", RT::Integer{}), RT::Integer{}));
  foreign.push_back(binary(column(0, RT::Integer{}), Op::Add, number("1", RT::Float{}), RT::Integer{}));
  TypedExpr deep = column(0, RT::Integer{});
  for (int i = 0; i < 20; ++i) deep = unary_expr(ast::UnaryOp::Minus, std::move(deep), RT::Integer{});
  foreign.push_back(std::move(deep));
  for (const TypedExpr& e : foreign) EXPECT_FALSE(direct::StoredRowProgram::compile(e).has_value()) << debug_text(e.kind);
}

}  // namespace
}  // namespace quivel_sql::evaluator::testing
