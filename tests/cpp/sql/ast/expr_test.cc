/*
 * Checks how debug_string renders tree values, which statement kinds requires_write treats as
 * writes, and that copies share no nested nodes. lit, bin, stmt and explain build small trees with
 * zeroed spans, and the tests compare exact text or whole trees by equality. The last test reads
 * the compile-time tables VariantInfo and RecordInfo, which give the names and field rules of the
 * nodes. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ast_test_util.h"
#include "sql/ast/ast.h"

namespace quivel_sql::ast {
namespace {

Expr lit(Literal l) { return Expr{expr_kind::Literal{std::move(l)}, {}}; }
Expr bin(Expr l, BinaryOp op, Expr r) { return Expr{expr_kind::BinaryOp{std::move(l), op, std::move(r)}, {}}; }

TEST(ExprDebugTest, LeavesAndOperators) {
  EXPECT_EQ(debug_string(BinaryOp::LtEq), "LtEq");
  EXPECT_EQ(debug_string(PatternMatchKind::ILike), "ILike");
  EXPECT_EQ(debug_string(WindowFrameUnits::Rows), "Rows");
  EXPECT_EQ(debug_string(TruthValue::Unknown), "Unknown");
  EXPECT_EQ(debug_string(Literal(literal::Boolean{false})), "Boolean(false)");
  EXPECT_EQ(debug_string(Literal(literal::Number{"1.50"})), "Number(\"1.50\")");
  EXPECT_EQ(debug_string(Literal(literal::String{"say \"hi\" 'x'\\"})), "String(\"say \\\"hi\\\" 'x'\\\\\")");
  EXPECT_EQ(debug_string(Literal(literal::Null{})), "Null");
  EXPECT_EQ(debug_string(Literal(literal::Interval{"1 day"})), "Interval(\"1 day\")");
  EXPECT_EQ(debug_string(WindowFrameBound(frame_bound::Preceding{3})), "Preceding(3)");
  EXPECT_EQ(debug_string(WindowFrameBound(frame_bound::CurrentRow{})), "CurrentRow");
  EXPECT_EQ(debug_string(ExprKind(expr_kind::Parameter{2})), "Parameter { index: 2 }");
  // Floats keep a fraction or an exponent: 1.0 does not shrink to 1, and 1e16 and 1e-5 take the
  // exponent form. NaN and the infinities have spellings of their own.
  EXPECT_EQ(debug_string(ExprKind(expr_kind::VectorLiteral{{1.0, 1e16, 1e-5, NAN, INFINITY, -INFINITY}})),
            "VectorLiteral { values: [1.0, 1e16, 1e-5, NaN, inf, -inf] }");
}

TEST(ExprDebugTest, NestedRecordsInBothForms) {
  Expr e = bin(col("a"), BinaryOp::Add, lit(literal::Number{"1"}));
  // What is printed below is e.kind, so this span of 1:8 to 1:13 must not show up; the zero
  // locations in the expected text belong to the two operands.
  e.span = Span{{1, 8}, {1, 13}};
  EXPECT_EQ(debug_string(e.kind),
            "BinaryOp { left: Expr { kind: ColumnRef { table: None, column: \"a\" }, span: Span { start: Location "
            "{ line: 0, column: 0 }, end: Location { line: 0, column: 0 } } }, op: Add, right: Expr { kind: "
            "Literal { literal: Number(\"1\") }, span: Span { start: Location { line: 0, column: 0 }, end: "
            "Location { line: 0, column: 0 } } } }");
  Expr is_null{expr_kind::IsNull{col("b"), true}, {}};
  // The second argument switches to the indented form: four spaces per level and a comma after the
  // last field too.
  EXPECT_EQ(debug_string(is_null.kind, true),
            "IsNull {\n"
            "    expr: Expr {\n"
            "        kind: ColumnRef {\n"
            "            table: None,\n"
            "            column: \"b\",\n"
            "        },\n"
            "        span: Span {\n"
            "            start: Location {\n"
            "                line: 0,\n"
            "                column: 0,\n"
            "            },\n"
            "            end: Location {\n"
            "                line: 0,\n"
            "                column: 0,\n"
            "            },\n"
            "        },\n"
            "    },\n"
            "    negated: true,\n"
            "}");
}

Statement stmt(StatementKind k) { return Statement{std::move(k), {}}; }

Statement explain(bool analyze, Statement inner) {
  return stmt(statement_kind::Explain{analyze, ExplainFormat::Text, std::move(inner)});
}

// Plain EXPLAIN is a read even around an INSERT, while EXPLAIN ANALYZE takes the answer of its
// inner statement. So explain(true, explain(false, insert)) is false: the outer level asks the
// inner one, and that one does not analyze.
TEST(StatementTest, RequiresWrite) {
  const Statement insert = stmt(Insert{});
  const Statement select = stmt(Select{});
  struct Case {
    Statement s;
    bool write;
  };
  const std::vector<Case> cases = {
      {explain(false, insert), false},
      {explain(true, insert), true},
      {explain(true, explain(false, insert)), false},
      {explain(true, explain(true, insert)), true},
      {explain(true, select), false},
      {select, false},
      {stmt(Values{}), false},
      {stmt(statement_kind::Pragma{"show_tables", std::nullopt}), false},
      {stmt(statement_kind::Pragma{"show_indexes", std::nullopt}), false},
      {stmt(statement_kind::Pragma{"describe", PragmaValue(std::string("t"))}), false},
      {stmt(statement_kind::Pragma{"SHOW_TABLES", std::nullopt}), true},
      {stmt(statement_kind::Pragma{"describe ", std::nullopt}), true},
      {stmt(statement_kind::Pragma{"cache_size", PragmaValue(std::int64_t{5})}), true},
      {stmt(statement_kind::Begin{}), true},
      {stmt(statement_kind::Commit{}), true},
      {stmt(statement_kind::Rollback{}), true},
      {stmt(statement_kind::Savepoint{"s"}), true},
      {stmt(statement_kind::ReleaseSavepoint{"s"}), true},
      {stmt(statement_kind::RollbackToSavepoint{"s"}), true},
      {stmt(statement_kind::SetTransaction{}), true},
      {stmt(CreateTable{}), true},
      {stmt(Delete{}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(requires_write(c.s.kind), c.write) << debug_string(c.s.kind);
}

TEST(StatementTest, CopiesAreDeep) {
  Statement inner = stmt(Select{});
  Expr sub{expr_kind::Exists{inner, false}, {{1, 1}, {1, 9}}};
  Expr copy = sub;
  EXPECT_EQ(copy, sub);
  // The edit goes through the nested statement, not the Expr itself. If the copy shared that node,
  // sub would change with it, both trees would stay equal and EXPECT_NE would fail.
  std::get<expr_kind::Exists>(copy.kind).subquery->span.start.line = 42;
  EXPECT_NE(copy, sub);
  EXPECT_EQ(std::get<expr_kind::Exists>(sub.kind).subquery->span.start.line, 0u);
}

// Covers three places where a Select holds another query: a WITH entry, a derived table in FROM
// and an IN subquery.
TEST(StatementTest, CopiedSelectSharesNothing) {
  Select inner;
  inner.projection.push_back(select_item::Expr{col("x"), std::nullopt, {}});
  Select outer;
  outer.with = WithClause{false, {CommonTableExpr{"w", {"x"}, QueryBody(inner), {}}}, {}};
  outer.from.push_back(from_item::Derived{QueryBody(inner), std::string("d"), {}, false, {}});
  outer.selection = Expr{expr_kind::InSubquery{col("x"), Statement{inner, {}}, false}, {}};

  Select copy = outer;
  EXPECT_EQ(copy, outer);
  // The accessors return references into the Select they are given, so the same three serve to
  // change copy and to inspect outer.
  auto cte_projection = [](Select& s) -> std::vector<SelectItem>& {
    return std::get<Select>(*s.with->ctes[0].query).projection;
  };
  auto derived_projection = [](Select& s) -> std::vector<SelectItem>& {
    return std::get<Select>(*std::get<from_item::Derived>(s.from[0]).subquery).projection;
  };
  auto subquery_span = [](Select& s) -> Span& {
    return std::get<expr_kind::InSubquery>(s.selection->kind).subquery->span;
  };
  cte_projection(copy).clear();
  derived_projection(copy).clear();
  subquery_span(copy).start.line = 9;
  EXPECT_EQ(cte_projection(outer).size(), 1u);
  EXPECT_EQ(derived_projection(outer).size(), 1u);
  EXPECT_EQ(subquery_span(outer).start.line, 0u);
  EXPECT_NE(copy, outer);
}

TEST(StatementTest, FieldTablesAndNames) {
  // Positions matter outside this table too: the JSON form accepts a kind's index as its tag, and
  // 16 must go on meaning Commit there. Moving an alternative shifts those numbers.
  EXPECT_EQ(VariantInfo<StatementKind>::names[16], "Commit");
  EXPECT_EQ(VariantInfo<StatementKind>::names.size(), std::variant_size_v<StatementKind>);
  EXPECT_EQ(VariantInfo<ExprKind>::names.size(), std::variant_size_v<ExprKind>);
  constexpr auto& like = RecordInfo<expr_kind::Like>::fields;
  // Positions count from zero, so this is the fifth field of Like; a field inserted ahead of it
  // shifts these checks.
  EXPECT_EQ(std::get<4>(like).name, "kind");
  EXPECT_EQ(std::get<4>(like).rule, FieldRule::Defaulted);
  EXPECT_EQ(std::get<3>(like).rule, FieldRule::Required);
  EXPECT_EQ(field_count<expr_kind::FunctionCall>(), 8u);
  EXPECT_EQ(debug_string(PragmaValue(std::int64_t{5})), "Int(5)");
  EXPECT_EQ(debug_string(stmt(statement_kind::Commit{}).kind), "Commit");
  EXPECT_EQ(debug_string(statement_kind::Begin{TransactionIsolationLevel::Serializable, std::nullopt}),
            "Begin { isolation_level: Some(Serializable), access_mode: None }");
}

}  // namespace
}  // namespace quivel_sql::ast
