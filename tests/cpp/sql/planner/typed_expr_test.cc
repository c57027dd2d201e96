/*
 * Pins the exact debug text of typed expressions and the records around them, then checks the cast
 * and binary operator builders and the independence of copies. Expected strings are assembled from
 * a few leaf texts, so a change in how a column, number or boolean prints shows up in many cases
 * at once. One table of sample expressions feeds two tests: one compares each text, the other uses
 * the variant index of each sample to prove that every expression kind is covered and sits at its
 * expected position. The copy tests take a text first, change or destroy the source, and compare
 * the copy with that text.
 */
#include "sql/planner/typed_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/planner/logical_plan.h"
#include "plan_samples.h"

namespace quivel_sql {
namespace {

using samples::boolean;
using samples::column;
using samples::number;
using samples::scan;
using samples::span_of;
using samples::span_text;

// The full texts of the leaves the cases below are built from.
const std::string kColumnA = "TypedExpr { kind: ColumnRef { table: \"t\", column: \"a\", column_index: 0 }, "
                             "resolved_type: Integer, span: " + span_text(1, 8, 9) + " }";
// The span here is the one number("1") gets when no span is passed, so this text matches only
// literals built with that default.
const std::string kOne = "TypedExpr { kind: Literal(Number(\"1\")), resolved_type: Integer, span: " +
                         span_text(1, 1, 2) + " }";
const std::string kTrue = "TypedExpr { kind: Literal(Boolean(true)), resolved_type: Boolean, span: " +
                          span_text(1, 1, 2) + " }";
// Subqueries print their plan with no wrapper around it, so the subquery cases splice this text in
// directly.
const std::string kScanT = "Scan { table: \"t\", projection: All([\"a\"]) }";

// The type and span are fixed, so two calls with the same string give the same text wherever they
// are nested.
TypedExpr text_literal(std::string s) {
  return TypedExpr{typed_expr::Literal{ast::literal::String{std::move(s)}}, ResolvedType::Text{}, span_of(1, 1, 2)};
}

// The type always says dimension 3, whatever the length of `values`. The cases pass three, nine
// and zero elements, and this has no effect on them because they compare only the kind's text,
// which leaves out the expression's own type.
TypedExpr vector_of(std::vector<double> values) {
  return TypedExpr{typed_expr::VectorLiteral{std::move(values)}, ResolvedType::Vector{3, ast::VectorMetric::Cosine},
                   span_of(1, 1, 2)};
}

// One sample: `kind_text` is the expected text of `expr.kind` alone, without the type and span
// that the whole expression adds. `name` only labels failures.
struct KindCase {
  std::string name;
  TypedExpr expr;
  std::string kind_text;
};

// Builds the samples afresh on each call. Every alternative of TypedExprKind needs at least one
// entry here, since CoversEveryKindInOrder fails for a kind that no sample uses. Several entries
// may share a kind; they cover its optional parts and formatting edges.
std::vector<KindCase> kind_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<KindCase> cases;
  cases.push_back({"literal number", number("42"), "Literal(Number(\"42\"))"});
  cases.push_back({"literal null",
                   TypedExpr{typed_expr::Literal{ast::literal::Null{}}, ResolvedType::Null{}, span_of(1, 1, 5)},
                   "Literal(Null)"});
  cases.push_back({"literal interval",
                   TypedExpr{typed_expr::Literal{ast::literal::Interval{"1 day"}}, ResolvedType::Interval{},
                             span_of(1, 1, 5)},
                   "Literal(Interval(\"1 day\"))"});
  cases.push_back({"column ref without span", column("t", "a", 0), "ColumnRef { table: \"t\", column: \"a\", column_index: 0 }"});
  // Quotes and backslashes gain a backslash, and tab, newline and carriage return become
  // two-character escapes. The table t" is therefore written as t\" inside its quotes.
  cases.push_back({"quoted and escaped names", column("t\"", "a\"b\\c\t\n\r", 3),
                   "ColumnRef { table: \"t\\\"\", column: \"a\\\"b\\\\c\\t\\n\\r\", column_index: 3 }"});
  cases.push_back({"nul and control characters", text_literal(std::string("a\0b\x01", 4)),
                   "Literal(String(\"a\\0b\\u{1}\"))"});
  // Whole values keep a ".0", and 0.00001 already switches to exponent form as 1e-5.
  cases.push_back({"vector floats", vector_of({1.0, 0.5, 0.00001}), "VectorLiteral([1.0, 0.5, 1e-5])"});
  // Marks both ends of the plain decimal range: 0.0001 and 1e15 are written out, the latter with
  // all its digits and ".0", while 1e16 and 2.5e16 use an exponent. A whole mantissa gets no ".0"
  // there, so the text is 1e16. Negative zero keeps its sign, and NaN is harmless because only
  // texts are compared.
  cases.push_back({"vector float edges", vector_of({2.5e16, -0.0, nan, inf, -inf, 0.0001, 1e16, 0.25, 1e15}),
                   "VectorLiteral([2.5e16, -0.0, NaN, inf, -inf, 0.0001, 1e16, 0.25, 1000000000000000.0])"});
  cases.push_back({"empty vector", vector_of({}), "VectorLiteral([])"});
  // The outer span (1, 8, 13) is absent from the expected text, but the operands' types and spans
  // are present, because children print as whole expressions.
  cases.push_back({"binary op",
                   TypedExpr{typed_expr::BinaryOp{column("t", "a", 0), ast::BinaryOp::Add, number("1")},
                             ResolvedType::Integer{}, span_of(1, 8, 13)},
                   "BinaryOp { left: " + kColumnA + ", op: Add, right: " + kOne + " }"});
  cases.push_back({"unary op",
                   TypedExpr{typed_expr::UnaryOp{ast::UnaryOp::Not, boolean(true)}, ResolvedType::Boolean{},
                             span_of(1, 1, 9)},
                   "UnaryOp { op: Not, operand: " + kTrue + " }"});
  {
    // With no operand and no else, both optional parts must print as None rather than be dropped.
    std::vector<TypedCaseWhen> branches;
    branches.push_back(TypedCaseWhen{boolean(true), number("1")});
    cases.push_back({"searched case without else",
                     TypedExpr{typed_expr::Case{std::nullopt, std::move(branches), std::nullopt},
                               ResolvedType::Integer{}, span_of(1, 1, 30)},
                     "Case { operand: None, branches: [TypedCaseWhen { when: " + kTrue + ", then: " + kOne +
                         " }], else_expr: None }"});
  }
  {
    // Here both optional parts are set, so each prints inside Some(...), and the branch's when is
    // a value to compare with the operand instead of a condition.
    std::vector<TypedCaseWhen> branches;
    branches.push_back(TypedCaseWhen{number("1"), boolean(true)});
    cases.push_back({"simple case with else",
                     TypedExpr{typed_expr::Case{TypedExprBox(column("t", "a", 0)), std::move(branches),
                                                TypedExprBox(boolean(true))},
                               ResolvedType::Boolean{}, span_of(1, 1, 30)},
                     "Case { operand: Some(" + kColumnA + "), branches: [TypedCaseWhen { when: " + kOne +
                         ", then: " + kTrue + " }], else_expr: Some(" + kTrue + ") }"});
  }
  // The two adjacent flags are distinct, then star. Swapping them would still compile, so this
  // case sets only star and the window case below sets only distinct.
  cases.push_back({"count star",
                   TypedExpr{typed_expr::FunctionCall{"count", {}, false, true, std::nullopt, {}, std::nullopt},
                             ResolvedType::BigInt{}, span_of(1, 8, 16)},
                   "FunctionCall { name: \"count\", args: [], distinct: false, star: true, filter: None, "
                   "order_by: [], over: None }"});
  {
    std::vector<TypedExpr> args;
    args.push_back(column("t", "a", 0));
    std::vector<TypedExpr> partition;
    partition.push_back(column("t", "a", 0));
    std::vector<SortExpr> order;
    // The flags are asc, then nulls_first; giving them opposite values makes a mix-up visible in
    // the text.
    order.push_back(SortExpr{column("t", "a", 0), false, true});
    TypedWindowSpec over{std::move(partition), std::move(order),
                         ast::WindowFrame{ast::WindowFrameUnits::Rows, ast::frame_bound::UnboundedPreceding{},
                                          ast::frame_bound::CurrentRow{}}};
    // The sort key belongs to the window specification, so it prints under over while the call's
    // own order_by stays empty.
    cases.push_back({"window call",
                     TypedExpr{typed_expr::FunctionCall{"sum", std::move(args), true, false,
                                                        TypedExprBox(boolean(true)), {}, std::move(over)},
                               ResolvedType::BigInt{}, span_of(1, 8, 40)},
                     "FunctionCall { name: \"sum\", args: [" + kColumnA + "], distinct: true, star: false, filter: Some(" +
                         kTrue + "), order_by: [], over: Some(TypedWindowSpec { partition_by: [" + kColumnA +
                         "], order_by: [SortExpr { expr: " + kColumnA +
                         ", asc: false, nulls_first: true }], frame: Some(WindowFrame { units: Rows, start_bound: "
                         "UnboundedPreceding, end_bound: CurrentRow }) }) }"});
  }
  // The Decimal in the expected text is the cast's target_type; the equal resolved type passed
  // next to it belongs to the outer expression and is not printed here.
  cases.push_back({"cast to decimal",
                   TypedExpr{typed_expr::Cast{column("t", "a", 0), ResolvedType::Decimal{10, 2}},
                             ResolvedType::Decimal{10, 2}, span_of(1, 1, 20)},
                   "Cast { expr: " + kColumnA + ", target_type: Decimal { precision: 10, scale: 2 } }"});
  cases.push_back({"try cast to array",
                   TypedExpr{typed_expr::TryCast{column("t", "a", 0), ResolvedType::array(ResolvedType::Text{})},
                             ResolvedType::array(ResolvedType::Text{}), span_of(1, 1, 20)},
                   "TryCast { expr: " + kColumnA + ", target_type: Array(Text) }"});
  cases.push_back({"not between",
                   TypedExpr{typed_expr::Between{column("t", "a", 0), number("1"), number("1"), true},
                             ResolvedType::Boolean{}, span_of(1, 1, 20)},
                   "Between { expr: " + kColumnA + ", low: " + kOne + ", high: " + kOne + ", negated: true }"});
  // The pattern and escape texts come from debug_text() itself, so this case checks only how Like
  // arranges its parts. String literal formatting is pinned by the control character case.
  cases.push_back({"ilike with escape",
                   TypedExpr{typed_expr::Like{column("t", "a", 0), text_literal("x%"), TypedExprBox(text_literal("!")),
                                              false, ast::PatternMatchKind::ILike},
                             ResolvedType::Boolean{}, span_of(1, 1, 20)},
                   "Like { expr: " + kColumnA + ", pattern: " + text_literal("x%").debug_text() +
                       ", escape: Some(" + text_literal("!").debug_text() + "), negated: false, kind: ILike }"});
  {
    std::vector<TypedExpr> list;
    list.push_back(number("1"));
    cases.push_back({"not in list",
                     TypedExpr{typed_expr::InList{column("t", "a", 0), std::move(list), true},
                               ResolvedType::Boolean{}, span_of(1, 1, 20)},
                     "InList { expr: " + kColumnA + ", list: [" + kOne + "], negated: true }"});
  }
  cases.push_back({"is not null",
                   TypedExpr{typed_expr::IsNull{column("t", "a", 0), true}, ResolvedType::Boolean{},
                             span_of(1, 1, 20)},
                   "IsNull { expr: " + kColumnA + ", negated: true }"});
  cases.push_back({"scalar subquery",
                   TypedExpr{typed_expr::ScalarSubquery{scan("t")}, ResolvedType::Integer{}, span_of(1, 1, 20)},
                   "ScalarSubquery(" + kScanT + ")"});
  cases.push_back({"in subquery",
                   TypedExpr{typed_expr::InSubquery{column("t", "a", 0), scan("t"), false}, ResolvedType::Boolean{},
                             span_of(1, 1, 20)},
                   "InSubquery { expr: " + kColumnA + ", subquery: " + kScanT + ", negated: false }"});
  cases.push_back({"not exists",
                   TypedExpr{typed_expr::Exists{scan("t"), true}, ResolvedType::Boolean{}, span_of(1, 1, 20)},
                   "Exists { subquery: " + kScanT + ", negated: true }"});
  cases.push_back({"quantified",
                   TypedExpr{typed_expr::Quantified{column("t", "a", 0), ast::BinaryOp::Gt, ast::Quantifier::All,
                                                    scan("t")},
                             ResolvedType::Boolean{}, span_of(1, 1, 20)},
                   "Quantified { expr: " + kColumnA + ", op: Gt, quantifier: All, subquery: " + kScanT + " }"});
  return cases;
}

// Uses the free debug_text on the kind; the member debug_text() would add resolved_type and span
// and match none of these strings.
TEST(TypedExprDebug, KindTexts) {
  for (const auto& c : kind_cases()) {
    EXPECT_EQ(debug_text(c.expr.kind), c.kind_text) << c.name;
  }
}

// The kinds in their declared order; the evaluator and the planner
// dispatch on these positions.
const char* const kKindOrder[] = {"Literal", "ColumnRef", "BinaryOp", "UnaryOp", "Case", "FunctionCall",
                                  "Cast", "TryCast", "Between", "Like", "InList", "IsNull", "VectorLiteral",
                                  "ScalarSubquery", "InSubquery", "Exists", "Quantified"};

TEST(TypedExprDebug, CoversEveryKindInOrder) {
  // Adding or removing a kind stops the build until kKindOrder is updated, which also keeps every
  // index into `seen` and kKindOrder in range.
  static_assert(std::variant_size_v<TypedExprKind> == std::size(kKindOrder));
  std::vector<bool> seen(std::size(kKindOrder), false);
  for (const auto& c : kind_cases()) {
    // The variant index ties three things together: the sample's expected text must start with the
    // name at that position, and VariantInfo must list the same name there. Reordering the
    // alternatives therefore fails even when every text is still right.
    const std::size_t i = c.expr.kind.index();
    seen[i] = true;
    EXPECT_TRUE(c.kind_text.starts_with(kKindOrder[i])) << c.name;
    EXPECT_EQ(ast::VariantInfo<TypedExprKind>::names[i], kKindOrder[i]);
  }
  // Reports by name each kind that had no sample.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kKindOrder[i];
}

TEST(TypedExprDebug, WholeExpressionEndsWithTypeAndSpan) {
  EXPECT_EQ(column("t", "a", 0).debug_text(), kColumnA);
  // The single BigInt argument must appear twice in the text, as the cast's target_type and as the
  // expression's resolved_type.
  const TypedExpr cast = TypedExpr::cast(column("t", "a", 0), ResolvedType::BigInt{}, span_of(1, 8, 15));
  EXPECT_EQ(cast.debug_text(), "TypedExpr { kind: Cast { expr: " + kColumnA +
                                   ", target_type: BigInt }, resolved_type: BigInt, span: " + span_text(1, 8, 15) +
                                   " }");
}

// Identity is the kind's text: a column reference is the same wherever it
// is written, a compound expression is not.
TEST(TypedExprDebug, ColumnIdentityIgnoresPositionCompoundsDoNot) {
  EXPECT_EQ(debug_text(column("t", "a", 0, ResolvedType::Integer{}, span_of(1, 8, 9)).kind),
            debug_text(column("t", "a", 0, ResolvedType::Integer{}, span_of(3, 2, 3)).kind));
  // `at` is given to both operands and to the whole expression. Only the kinds are compared below,
  // so the difference comes from the operands' spans inside the text, not from the outer one.
  auto plus_one = [](ast::Span at) {
    return TypedExpr::binary_op(column("t", "a", 0, ResolvedType::Integer{}, at), ast::BinaryOp::Add,
                                number("1", at), ResolvedType::Integer{}, at);
  };
  EXPECT_NE(debug_text(plus_one(span_of(1, 8, 9)).kind), debug_text(plus_one(span_of(2, 8, 9)).kind));
}

TEST(TypedExprDebug, CompanionRecords) {
  EXPECT_EQ(ast::debug_string(Projection{projection::All{}}), "All([])");
  std::vector<ProjectedColumn> columns;
  // One column with an alias and one without, to show Some("x") and None side by side.
  columns.push_back(ProjectedColumn{column("t", "a", 0), "x"});
  columns.push_back(ProjectedColumn{number("1"), std::nullopt});
  EXPECT_EQ(ast::debug_string(Projection{projection::Columns{std::move(columns)}}),
            "Columns([ProjectedColumn { expr: " + kColumnA + ", alias: Some(\"x\") }, ProjectedColumn { expr: " +
                kOne + ", alias: None }])");
  EXPECT_EQ(ast::debug_string(TypedAssignment{"a", 2, number("1")}),
            "TypedAssignment { column: \"a\", column_index: 2, value: " + kOne + " }");
  EXPECT_EQ(ast::debug_string(SortExpr{number("1"), true, false}),
            "SortExpr { expr: " + kOne + ", asc: true, nulls_first: false }");
  // A default window specification has no frame, which prints as None and not as some default
  // frame.
  EXPECT_EQ(ast::debug_string(TypedWindowSpec{}), "TypedWindowSpec { partition_by: [], order_by: [], frame: None }");
}

// Both cast builders share one signature, so a plain function pointer lets a single loop check
// them. `kind_index` is the position in TypedExprKind, matching kKindOrder: 6 for Cast and 7 for
// TryCast.
struct BuilderCase {
  const char* name;
  TypedExpr (*build)(TypedExpr, const ResolvedType&, ast::Span);
  std::size_t kind_index;
};

TEST(TypedExprBuilders, CastsTakeTheGivenSpanAndKeepTheOperand) {
  const BuilderCase cases[] = {
      {"cast", &TypedExpr::cast, 6},
      {"try_cast", &TypedExpr::try_cast, 7},
  };
  for (const auto& c : cases) {
    const TypedExpr e = c.build(column("t", "a", 0), ResolvedType::BigInt{}, span_of(1, 8, 15));
    EXPECT_EQ(e.kind.index(), c.kind_index) << c.name;
    EXPECT_EQ(e.resolved_type, ResolvedType(ResolvedType::BigInt{})) << c.name;
    EXPECT_EQ(e.span, span_of(1, 8, 15)) << c.name;
    // The two cast kinds are separate structs, so the operand and target are picked out through
    // whichever alternative is held. The pointers refer into `e` and are valid only within this
    // iteration.
    const TypedExpr* operand = nullptr;
    const ResolvedType* target = nullptr;
    if (const auto* k = std::get_if<typed_expr::Cast>(&e.kind)) {
      operand = &*k->expr;
      target = &k->target_type;
    } else if (const auto* t = std::get_if<typed_expr::TryCast>(&e.kind)) {
      operand = &*t->expr;
      target = &t->target_type;
    }
    // Both pointers are set together, so this one fatal check also guards the dereference of
    // `target` below.
    ASSERT_NE(operand, nullptr) << c.name;
    EXPECT_EQ(*target, ResolvedType(ResolvedType::BigInt{})) << c.name;
    EXPECT_EQ(operand->resolved_type, ResolvedType(ResolvedType::Integer{})) << c.name;
    // The operand keeps its own span (1, 8, 9) although the cast around it was given (1, 8, 15);
    // its type likewise stays Integer while the cast is BigInt.
    EXPECT_EQ(operand->span, span_of(1, 8, 9)) << c.name;
  }
}

TEST(TypedExprBuilders, BinaryOpTakesTheGivenTypeAndSpan) {
  // The sides differ in table and index (l at 0, r at 3), so swapped operands would be caught, and
  // Boolean differs from the operands' own type, so the result type must come from the argument.
  const TypedExpr e = TypedExpr::binary_op(column("l", "id", 0), ast::BinaryOp::Eq, column("r", "id", 3),
                                           ResolvedType::Boolean{}, span_of(2, 1, 30));
  EXPECT_EQ(e.resolved_type, ResolvedType(ResolvedType::Boolean{}));
  EXPECT_EQ(e.span, span_of(2, 1, 30));
  const auto* op = std::get_if<typed_expr::BinaryOp>(&e.kind);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, ast::BinaryOp::Eq);
  EXPECT_EQ(debug_text(op->left->kind), "ColumnRef { table: \"l\", column: \"id\", column_index: 0 }");
  EXPECT_EQ(debug_text(op->right->kind), "ColumnRef { table: \"r\", column: \"id\", column_index: 3 }");
}

TEST(TypedExprCopy, SubqueryPlanIsItsOwn) {
  // Held in an optional so that the source can be destroyed while the copy is still alive.
  std::optional<TypedExpr> source = TypedExpr{
      typed_expr::InSubquery{column("t", "a", 0), samples::filter(scan("u"), boolean(true)), false},
      ResolvedType::Boolean{}, span_of(1, 1, 30)};
  const std::string text = source->debug_text();
  TypedExpr copy = *source;
  // Changing the source's plan must not reach the copy, nor destroying it.
  auto& subquery = std::get<typed_expr::InSubquery>(source->kind).subquery;
  // Replaces the filter's input deep inside the source's plan; a copy that shared the plan would
  // now print the changed table.
  std::get<logical_plan::Filter>(subquery->variant()).input = scan("changed");
  // Proves the edit really altered the source. Without this, the final comparison could pass
  // simply because nothing had changed.
  EXPECT_NE(source->debug_text(), text);
  // After this the `subquery` reference dangles, so nothing below may use it.
  source.reset();
  EXPECT_EQ(copy.debug_text(), text);
}

TEST(TypedExprCopy, ProjectionsAndListsCopyElementByElement) {
  const Projection empty = projection::All{};
  const Projection empty_copy = empty;
  EXPECT_EQ(ast::debug_string(empty_copy), "All([])");

  // std::in_place makes the optional hold an empty vector from the start; the push_back calls need
  // a value to be there.
  std::optional<std::vector<TypedAssignment>> source{std::in_place};
  // This element owns a plan through its subquery, so copying the list has to copy that plan too;
  // the second element is a plain literal.
  source->push_back(TypedAssignment{"a", 0, TypedExpr{typed_expr::ScalarSubquery{scan("t")}, ResolvedType::Integer{},
                                                      span_of(1, 1, 9)}});
  source->push_back(TypedAssignment{"b", 1, number("1")});
  const std::string text = ast::debug_string(*source);
  const std::vector<TypedAssignment> copy = *source;
  // Destroys the source list with its plan before the copy is printed, so the copy has to stand on
  // its own storage.
  source.reset();
  EXPECT_EQ(ast::debug_string(copy), text);
}

}  // namespace
}  // namespace quivel_sql
