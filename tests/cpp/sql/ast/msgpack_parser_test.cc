// Documents of the real parser library, through the pre-scan, read back
// into the syntax tree.

#include <gtest/gtest.h>

#include <string>

#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_read.h"
#include "sql/ast/read_test_util.h"

namespace quivel_sql::ast {
namespace {

// Hands SQL text to kinds_of and gives back the debug text of the statements' kinds, joined by `;
// ` in source order and without the statements' own spans. One test compares this text in full and
// the other searches it for a fragment, so a change to how a tree prints moves the expectations of
// both.
std::string read_sql(std::string_view sql) { return kinds_of(sql); }

TEST(ParserDocumentsTest, StatementsReadBack) {
  EXPECT_EQ(read_sql("COMMIT"), "Commit");
  // With a savepoint name ROLLBACK becomes a kind of its own; the bare ROLLBACK in the transaction
  // script below reads as Rollback with no fields.
  EXPECT_EQ(read_sql("ROLLBACK TO sp1"), "RollbackToSavepoint { name: \"sp1\" }");
  EXPECT_EQ(read_sql("PRAGMA cache_size = 100"), "Pragma { name: \"cache_size\", value: Some(Int(100)) }");
  EXPECT_EQ(read_sql("PRAGMA memory_limit = '1GB'; SHOW TABLES"),
            "Pragma { name: \"memory_limit\", value: Some(Text(\"1GB\")) }; "
            "Pragma { name: \"show_tables\", value: None }");
  // Four statements in one string check that their order is kept, and that the comma-separated
  // modes of BEGIN land in two separate optional fields.
  EXPECT_EQ(read_sql("BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY; SAVEPOINT a; RELEASE SAVEPOINT a; ROLLBACK"),
            "Begin { isolation_level: Some(Serializable), access_mode: Some(ReadOnly) }; Savepoint { name: \"a\" }; "
            "ReleaseSavepoint { name: \"a\" }; Rollback");
  EXPECT_EQ(read_sql("SET TRANSACTION READ WRITE"),
            "SetTransaction { isolation_level: None, access_mode: Some(ReadWrite) }");
  // Columns count from 1 and the end is inclusive: SELECT fills columns 9 to 14 and the literal
  // sits at 16. The statement's span covers only its leading keyword. The Select kind's own span
  // is all zeros here, so zero has to be accepted as a position.
  EXPECT_EQ(read_sql("EXPLAIN SELECT 1"),
            "Explain { analyze: false, format: Text, statement: Statement { kind: Select { with: None, distinct: "
            "false, distinct_on: [], projection: [Expr { expr: Expr { kind: Literal { literal: Number(\"1\") }, "
            "span: Span { start: Location { line: 1, column: 16 }, end: Location { line: 1, column: 16 } } }, alias: "
            "None, span: Span { start: Location { line: 1, column: 16 }, end: Location { line: 1, column: 16 } } }], "
            "from: [], selection: None, group_by: None, having: None, windows: [], qualify: None, set_operations: [], "
            "order_by: [], limit: None, offset: None, limit_with_ties: false, span: Span { start: Location { line: "
            "0, column: 0 }, end: Location { line: 0, column: 0 } } }, span: Span { start: Location { line: 1, "
            "column: 9 }, end: Location { line: 1, column: 14 } } } }");
  EXPECT_EQ(read_sql("EXPLAIN ANALYZE (FORMAT JSON) PRAGMA x"),
            "Explain { analyze: true, format: Json, statement: Statement { kind: Pragma { name: \"x\", value: None }, "
            "span: Span { start: Location { line: 1, column: 31 }, end: Location { line: 1, column: 36 } } } }");
}

// Every expression kind the grammar builds, each inside a SELECT list:
// the text and the kind its first select item must read back as.
TEST(ParserDocumentsTest, EveryExpressionKindReadsBack) {
  // Each right-hand side is a fragment of the debug text, cut to the part the row is about: the
  // opening of a kind, or one flag such as `negated: true`. A sign inside a vector belongs to the
  // number, so -3.5 is a value there while -a is a UnaryOp, and the integer 2 becomes 2.0.
  const std::pair<const char*, const char*> expressions[] = {
      {"1", "Literal { literal: Number(\"1\") }"},
      {"'s'", "Literal { literal: String(\"s\") }"},
      {"TRUE", "Literal { literal: Boolean(true) }"},
      {"NULL", "Literal { literal: Null }"},
      {"INTERVAL '1 day'", "Literal { literal: Interval("},
      {"t.a", "ColumnRef { table: Some(\"t\"), column: \"a\" }"},
      {"a + b * c", "BinaryOp {"},
      {"a || b", "op: StringConcat"},
      {"NOT a", "UnaryOp { op: Not"},
      {"-a", "UnaryOp { op: Minus"},
      {"~a", "UnaryOp { op: BitNot"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "Case { operand: None"},
      {"CASE a WHEN 1 THEN 2 END", "Case { operand: Some("},
      {"count(*)", "FunctionCall { name: \"count\", args: [], distinct: false, star: true"},
      {"count(DISTINCT a)", "distinct: true"},
      {"sum(a) FILTER (WHERE a > 0)", "filter: Some("},
      {"string_agg(a, ',' ORDER BY a)", "order_by: [OrderByExpr {"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "within_group: [OrderByExpr {"},
      {"row_number() OVER (PARTITION BY a ORDER BY b DESC NULLS LAST ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
       "frame: Some(WindowFrame { units: Rows, start_bound: Preceding(1), end_bound: CurrentRow })"},
      {"sum(a) OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
       "units: Range, start_bound: UnboundedPreceding, end_bound: UnboundedFollowing"},
      {"CAST(a AS BIGINT)", "Cast {"},
      {"TRY_CAST(a AS DECIMAL(10, 2))", "TryCast {"},
      {"CAST(a AS VECTOR(3))", "Cast {"},
      {"a BETWEEN 1 AND 2", "Between {"},
      {"a NOT BETWEEN 1 AND 2", "negated: true"},
      {"a LIKE 'x%' ESCAPE '!'", "escape: Some("},
      {"a NOT ILIKE 'x'", "kind: ILike"},
      {"a GLOB 'x*'", "kind: Glob"},
      {"a IN (1, 2)", "InList {"},
      {"a IS NULL", "IsNull {"},
      {"a IS NOT NULL", "negated: true"},
      {"(1, 2)", "Row { items: ["},
      {"a IS NOT UNKNOWN", "TruthPredicate {"},
      {"a IS NOT DISTINCT FROM b", "IsDistinctFrom {"},
      {"[1.0, 2, -3.5]", "VectorLiteral { values: [1.0, 2.0, -3.5] }"},
      {"(SELECT 1)", "ScalarSubquery { subquery: Statement { kind: Select {"},
      {"a IN (SELECT 1)", "InSubquery {"},
      {"NOT EXISTS (SELECT 1)", "Exists {"},
      {"a >= ALL (SELECT 1)", "quantifier: All"},
      {"?", "Parameter { index: 1 }"},
      {"a -> 'k'", "FunctionCall {"},
  };
  for (const auto& [e, kind] : expressions) {
    const std::string got = read_sql(std::string("SELECT ") + e);
    // A substring search, since the Select and the spans surround the item. EXPECT lets later rows
    // run after a failure, and the message shows both the SQL and the whole text read.
    EXPECT_NE(got.find(kind), std::string::npos) << e << " => " << got;
  }
}

}  // namespace
}  // namespace quivel_sql::ast
