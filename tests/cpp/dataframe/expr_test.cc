/*
 * Builds expression trees in memory and checks their debug text, their builders, copying and the
 * collection of column names; nothing is evaluated against data. The debug text is compared
 * literally and also serves as a snapshot: the copy test renders a tree before and after changing
 * its clone to see whether the two still share anything. The numeric positions of some enumerators
 * and expression kinds are pinned too, so reordering them shows up here.
 */
#include "dataframe/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quivel_dataframe {
namespace {

Expr col(std::string name) { return Expr::column(std::move(name)); }
Expr lit(Scalar value) { return Expr::literal(std::move(value)); }
Expr lit_f(double v) { return lit(Scalar::Float64{v}); }
Expr lit_i(std::int64_t v) { return lit(Scalar::Int64{v}); }

// The type of the second argument picks the overload. The family ends up in `ExprFunction` and
// shows in the text as `String(...)`, `Datetime(...)` or `List(...)`.
Expr fn(Expr input, const StringFunction& f) { return Expr::Function{std::move(input), ExprFunction(f)}; }
Expr fn(Expr input, const DatetimeFunction& f) { return Expr::Function{std::move(input), ExprFunction(f)}; }
Expr fn(Expr input, const ListFunction& f) { return Expr::Function{std::move(input), ExprFunction(f)}; }

struct Case {
  Expr expr;
  std::string text;
};

TEST(DataFrameExprTest, RendersEveryKindInItsCompactForm) {
  using SF = StringFunction;
  using DF = DatetimeFunction;
  using LF = ListFunction;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases;
  // The raw strings carry the delimiter `x` because the expected text itself contains a quote
  // followed by a parenthesis, which would end a plain raw string early.
  cases.push_back({col("a").eq(lit_i(1)), R"x(BinaryOp { left: Column("a"), op: Eq, right: Literal(Int64(1)) })x"});
  cases.push_back({col("a").and_(col("b")), R"x(BinaryOp { left: Column("a"), op: And, right: Column("b") })x"});
  cases.push_back({Expr::BinaryOp{col("x"), Operator::Gt, lit_i(-5)},
                   R"x(BinaryOp { left: Column("x"), op: Gt, right: Literal(Int64(-5)) })x"});
  cases.push_back({col("a").alias("x"), R"x(Alias { expr: Column("a"), name: "x" })x"});
  cases.push_back({Expr::Wildcard{}, "Wildcard"});
  cases.push_back({lit(Scalar::Null{}), "Literal(Null)"});
  cases.push_back({lit(Scalar::Boolean{true}), "Literal(Boolean(true))"});
  cases.push_back({lit(Scalar::Boolean{false}), "Literal(Boolean(false))"});
  cases.push_back({lit(Scalar::Utf8{"it's"}), R"x(Literal(Utf8("it's")))x"});
  // Whole numbers keep a trailing ".0", which tells them from integers. The next cases sit around
  // the change of notation: 0.0001 is written out, while 0.00001 and 1e16 use an exponent.
  cases.push_back({lit_f(1.0), "Literal(Float64(1.0))"});
  cases.push_back({lit_f(1e16), "Literal(Float64(1e16))"});
  cases.push_back({lit_f(0.00001), "Literal(Float64(1e-5))"});
  cases.push_back({lit_f(0.0001), "Literal(Float64(0.0001))"});
  cases.push_back({lit_f(-2.5), "Literal(Float64(-2.5))"});
  cases.push_back({lit_f(nan), "Literal(Float64(NaN))"});
  cases.push_back({lit_f(inf), "Literal(Float64(inf))"});
  cases.push_back({lit_f(-inf), "Literal(Float64(-inf))"});
  cases.push_back({col("say \"hi\""), R"x(Column("say \"hi\""))x"});
  cases.push_back({col(std::string("a\\b\tc\rd\ne\0f\x01", 12)), R"x(Column("a\\b\tc\rd\ne\0f\u{1}"))x"});
  cases.push_back({Expr::UnaryOp{UnaryOperator::Not, col("f")}, R"x(UnaryOp { op: Not, expr: Column("f") })x"});
  cases.push_back({Expr::Agg{AggFunc::Mean, col("v")}, R"x(Agg { func: Mean, expr: Column("v") })x"});
  // An empty input list can be built and rendered, since the number of inputs is not checked at
  // this stage.
  cases.push_back({Expr::ConcatStr{{}, ",", ConcatStrNullBehavior::Propagate{}},
                   R"x(ConcatStr { inputs: [], separator: ",", null_behavior: Propagate })x"});
  {
    std::vector<Expr> inputs;
    inputs.push_back(col("a"));
    inputs.push_back(lit(Scalar::Utf8{"-"}));
    cases.push_back({Expr::ConcatStr{std::move(inputs), "", ConcatStrNullBehavior::Replace{"?"}},
                     R"x(ConcatStr { inputs: [Column("a"), Literal(Utf8("-"))], separator: "", null_behavior: Replace("?") })x"});
  }
  cases.push_back({fn(col("s"), SF(SF::ToLowercase{})), R"x(Function { input: Column("s"), function: String(ToLowercase) })x"});
  cases.push_back({fn(col("s"), SF(SF::Replace{"a", "b"})),
                   R"x(Function { input: Column("s"), function: String(Replace { pattern: "a", replacement: "b" }) })x"});
  // An absent optional is printed as `None` and a present one as `Some(...)`, so stripping without
  // a given set differs visibly from stripping "x".
  cases.push_back({fn(col("s"), SF(SF::StripChars{std::nullopt})),
                   R"x(Function { input: Column("s"), function: String(StripChars { chars: None }) })x"});
  cases.push_back({fn(col("s"), SF(SF::StripChars{"x"})),
                   R"x(Function { input: Column("s"), function: String(StripChars { chars: Some("x") }) })x"});
  // The pattern holds one backslash, and the rendering escapes it, so the raw string shows two.
  cases.push_back({fn(col("s"), SF(SF::Extract{"(\\d+)", 1})),
                   R"x(Function { input: Column("s"), function: String(Extract { pattern: "(\\d+)", capture_group: 1 }) })x"});
  cases.push_back({fn(col("t"), DF(DF::Weekday{})), R"x(Function { input: Column("t"), function: Datetime(Weekday) })x"});
  cases.push_back({fn(col("t"), DF(DF::ConvertTimeZone{"+00:00", "+02:00"})),
                   R"x(Function { input: Column("t"), function: Datetime(ConvertTimeZone { from_offset: "+00:00", to_offset: "+02:00" }) })x"});
  cases.push_back({fn(col("l"), LF(LF::Join{",", std::nullopt})),
                   R"x(Function { input: Column("l"), function: List(Join { separator: ",", null_value: None }) })x"});
  cases.push_back({fn(col("l"), LF(LF::Contains{"x"})),
                   R"x(Function { input: Column("l"), function: List(Contains { value: "x" }) })x"});
  cases.push_back({fn(col("l"), LF(LF::Len{})), R"x(Function { input: Column("l"), function: List(Len) })x"});
  for (const Case& c : cases) EXPECT_EQ(c.expr.debug(), c.text);
}

TEST(DataFrameExprTest, BuildersPutTheReceiverLeftAndCheckNothing) {
  // A literal is the receiver here, and it stays on the left: the operands are not swapped to put
  // the column first.
  Expr e = lit_i(2).eq(col("a"));
  const auto* op = e.get_if<Expr::BinaryOp>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, Operator::Eq);
  EXPECT_TRUE(op->left->is<Expr::Literal>());
  EXPECT_EQ(*op->right, col("a"));
  // No simplification of a trivially true conjunction either.
  Expr both = lit(Scalar::Boolean{true}).and_(lit(Scalar::Boolean{true}));
  EXPECT_EQ(both.debug(),
            "BinaryOp { left: Literal(Boolean(true)), op: And, right: Literal(Boolean(true)) }");
}

TEST(DataFrameExprTest, EnumerationsKeepTheirOrder) {
  // The differences fix the order inside each pair, and the absolute values below fix the
  // positions, so an enumerator inserted before them changes these results.
  EXPECT_EQ(static_cast<int>(Operator::Gt) + 1, static_cast<int>(Operator::Lt));
  EXPECT_EQ(static_cast<int>(Operator::Ge) + 1, static_cast<int>(Operator::Le));
  EXPECT_EQ(static_cast<int>(Operator::Or), 11);
  EXPECT_EQ(static_cast<int>(AggFunc::Max), 4);
  // The tag is the position of the outermost kind, so the aliased column below reports the alias
  // and not the column within.
  EXPECT_EQ(Expr(Expr::Wildcard{}).tag(), 8u);
  EXPECT_EQ(col("a").alias("b").tag(), 7u);
}

TEST(DataFrameExprTest, DeepCopySharesNoTextAndRendersTheSame) {
  // Names longer than the small-string buffer, so the text lives on the heap.
  const std::string long_name(40, 'n');
  std::vector<Expr> inputs;
  inputs.push_back(col(long_name + "1"));
  inputs.push_back(col(long_name + "2"));
  inputs.push_back(lit(Scalar::Utf8{long_name + "3"}));
  Expr original = Expr::ConcatStr{std::move(inputs), long_name, ConcatStrNullBehavior::Replace{long_name + "r"}};
  // Equal text and equal value come first; the checks after them make sure that the equality does
  // not rest on shared storage.
  Expr copy = original.clone();
  EXPECT_EQ(copy.debug(), original.debug());
  EXPECT_EQ(copy, original);

  auto* a = original.get_if<Expr::ConcatStr>();
  auto* b = copy.get_if<Expr::ConcatStr>();
  ASSERT_TRUE(a && b);
  // Different addresses prove separate buffers. With short strings the characters would lie inside
  // each object, and the addresses would differ without saying anything about the heap.
  EXPECT_NE(a->separator.data(), b->separator.data());
  // The loop stops before the third input, which is a literal: asking it for a column would give a
  // null pointer.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(a->inputs[i].get_if<Expr::Column>()->name.data(), b->inputs[i].get_if<Expr::Column>()->name.data());
  }
  // Changing the copy leaves the original as it was.
  std::string before = original.debug();
  // `b` points into the copy, so this renames a column there, and the next line shortens the list
  // of inputs. The original has to withstand both a changed leaf and a changed structure.
  b->inputs[0].get_if<Expr::Column>()->name = "changed";
  b->inputs.pop_back();
  EXPECT_EQ(original.debug(), before);
  EXPECT_NE(copy.debug(), before);
}

TEST(DataFrameExprTest, CollectsEveryColumnTheExpressionReads) {
  std::vector<Expr> inputs;
  inputs.push_back(col("c"));
  inputs.push_back(fn(col("d"), StringFunction(StringFunction::ToUppercase{})));
  Expr concat = Expr::ConcatStr{std::move(inputs), "", ConcatStrNullBehavior::Ignore{}};
  // In words: not (a = 1 and concat(c, upper(d)) = a). The names lie at different depths and below
  // every kind of node used here, and `a` occurs twice but is collected once.
  Expr e = Expr::UnaryOp{UnaryOperator::Not, col("a").eq(lit_i(1)).and_(std::move(concat).eq(col("a")))};
  Expr agg = Expr(Expr::Agg{AggFunc::Sum, col("e")}).alias("total");

  // The set starts with an entry of its own, which must survive: the function adds to what the
  // caller passes and does not clear it, so several expressions can be gathered into one set.
  std::unordered_set<std::string> names = {"already"};
  collect_referenced_columns(e, names);
  collect_referenced_columns(agg, names);
  // A wildcard adds no name, not even a placeholder, and neither does the literal that follows.
  collect_referenced_columns(Expr::Wildcard{}, names);
  collect_referenced_columns(lit_i(3), names);
  EXPECT_EQ(names, (std::unordered_set<std::string>{"already", "a", "c", "d", "e"}));
}

}  // namespace
}  // namespace quivel_dataframe
