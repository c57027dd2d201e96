// CREATE CONTINUOUS AGGREGATE: its grammar, its record, and the contract a
// statement must meet before the staged encoder writes it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/document.h"
#include "parser/msgpack_text.h"
#include "parser/node_dump.h"
#include "parser/parse_util.h"
#include "parser/parser.h"
#include "parser/staged_validation.h"

namespace quivel_parser {
namespace {

using K = NodeKind;

// Plain statement without options, 75 characters long, so text appended to it starts at column 76.
// The option errors build on it, and the tests that compare spans rely on its length: the SELECT
// runs from column 34 to column 75. A change to this text moves the columns expected below.
constexpr std::string_view kQuery = "CREATE CONTINUOUS AGGREGATE a AS SELECT host, avg(v) FROM cpu GROUP BY host";
// Starts with a space so that it can be joined straight to a query, and has no closing semicolon
// so that a test can still append one, or a stray token. The two keys stand in the one order the
// grammar takes, retention before refresh_interval.
constexpr std::string_view kOptions = " WITH (retention = '30d', refresh_interval = '1h')";

// Builds a new string, so the result may outlive both inputs. After kQuery the WITH lands at
// column 77 and the closing parenthesis at column 125.
std::string with_options(std::string_view query) { return std::string(query) + std::string(kOptions); }

// The one statement of `sql`, through the statement loop (spans completed).
Parsed<SqlNode*> parse_aggregate(NodeArena& arena, std::string_view sql) {
  // The parser is local, while the nodes live in the caller's arena; the returned pointer is
  // therefore good for as long as that arena is, not for as long as this call.
  Parser parser(sql, arena);
  // A failed parse leaves here as the error in the return value, so callers have to test the
  // result before they use the node.
  QP_TRY_ASSIGN(NodeList statements, parser.parse_statements());
  // A wrong count is recorded as a test failure but does not stop the function; the first
  // statement is still taken on the next line.
  EXPECT_EQ(statements.size(), 1u) << sql;
  return statements.at(0);
}

// Turns a parse failure into a test failure that shows the SQL and the message, then returns
// nullptr. Callers follow it with ASSERT_NE or ASSERT_TRUE, because a test goes on after
// ADD_FAILURE and would otherwise use the null pointer. Many callers pass a temporary string and
// read the tree after that string is gone, so the nodes must not depend on the source text.
SqlNode* parse_ok(NodeArena& arena, std::string_view sql) {
  Parsed<SqlNode*> statement = parse_aggregate(arena, sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().message;
    return nullptr;
  }
  return *statement;
}

// "parsed", or the message of the failure, which the C entry returns unchanged.
std::string parse_error(std::string_view sql) {
  // The arena is declared before the parser and so outlives it; nothing of the tree leaves this
  // function, just the message as a string.
  NodeArena arena;
  Parser parser(sql, arena);
  Parsed<NodeList> statements = parser.parse_statements();
  // Success returns before the second parse, so the agreement between the two entries is checked
  // here for failures alone.
  if (statements) return "parsed";
  // Parses the same text again through the test helper and expects the same message. Each error
  // case that goes through this function thus covers both ways in.
  EXPECT_EQ(testing::parse_sql(sql).message, statements.error().message) << sql;
  return statements.error().message;
}

// The C entry's document as text ("error: " + its message on failure).
std::string document_of(std::string_view sql, bool spans = false) { return testing::document_text(sql, spans); }

// Builds the full text of a parse error from its parts, so the cases can name a token instead of
// counting columns. The line is fixed at 1, which limits it to SQL without line breaks.
std::string positioned(std::string_view sql, std::string_view at, std::string_view message, std::string_view got) {
  // Columns count from 1 while rfind counts from 0, hence the + 1. An empty `at` means the end of
  // input, one past the last character: for kQuery, 75 characters long, that is column 76. If `at`
  // does not occur in the text, npos + 1 wraps to 0, and the expected column 0 shows the mistake
  // in the case.
  const std::size_t column = at.empty() ? sql.size() + 1 : sql.rfind(at) + 1;
  return "Parse error at line 1, col " + std::to_string(column) + ": " + std::string(message) + " (got " +
         std::string(got) + ")";
}

// Both ends are inclusive: the six letters of a name starting at column 29 give "1:29-1:34".
std::string span_text(const Span& s) {
  return std::to_string(s.start.line) + ":" + std::to_string(s.start.column) + "-" + std::to_string(s.end.line) +
         ":" + std::to_string(s.end.column);
}

// ---- grammar ----

TEST(ContinuousAggregateGrammarTest, BuildsNameQueryAndOptionsWithTheirSpans) {
  // Checks the tree twice: first its shape through the dump, which shows no positions, then the
  // spans node by node.
  NodeArena arena;
  const std::string sql =
      "CREATE CONTINUOUS AGGREGATE hourly AS SELECT host, avg(v) FROM cpu GROUP BY host "
      "WITH (retention = '30d', refresh_interval = '1h')";
  SqlNode* statement = parse_ok(arena, sql);
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(testing::dump(statement),
            "(CreateContinuousAggregate (Identifier \"hourly\") (Select (ExprList (Identifier \"host\") (FunctionCall "
            "(Identifier \"avg\") (Identifier \"v\"))) (FromClause (Identifier \"cpu\")) (GroupByClause (Identifier "
            "\"host\"))) (WithOptions (IndexOption (Identifier \"retention\") (StringLit \"30d\")) (IndexOption "
            "(Identifier \"refresh_interval\") (StringLit \"1h\"))))");
  // The order of the three children is fixed: name, query, options. The helpers query_of and
  // options_of further down index by it, without any check of their own.
  const NodeList& children = statement->children();
  ASSERT_EQ(children.size(), 3u);
  // CREATE through the closing parenthesis; the query ends before WITH.
  EXPECT_EQ(span_text(statement->span), "1:1-1:130");
  EXPECT_EQ(span_text(children[0]->span), "1:29-1:34");
  EXPECT_EQ(span_text(children[1]->span), "1:39-1:80");
  EXPECT_EQ(span_text(children[2]->span), "1:82-1:130");
  const SqlNode* retention = children[2]->children()[0];
  // An option runs from the first letter of its key to the closing quote of its value, here 88 to
  // 104; the comma at column 105 belongs to neither option.
  EXPECT_EQ(span_text(retention->span), "1:88-1:104");
  EXPECT_EQ(span_text(retention->children()[0]->span), "1:88-1:96");
  // The span of a string literal takes in its quotes: the value 30d has three characters, yet
  // '30d' covers the five columns 100 to 104.
  EXPECT_EQ(span_text(retention->children()[1]->span), "1:100-1:104");
  EXPECT_EQ(span_text(children[2]->children()[1]->span), "1:107-1:129");
}

TEST(ContinuousAggregateGrammarTest, QuerySpanEndsAtItsLastTokenAcrossLines) {
  NodeArena arena;
  // The query stops at the 10 of LIMIT 10, at 3:38, and not at the line break or at WITH on the
  // next line. The statement stops at the parenthesis at 5:30; the semicolon at 5:31 is outside
  // it.
  SqlNode* statement = parse_ok(arena,
                                "CREATE CONTINUOUS AGGREGATE a AS\n"
                                "  SELECT host, max(v) FROM cpu\n"
                                "  GROUP BY host ORDER BY host LIMIT 10\n"
                                "WITH (retention = '30d',\n"
                                "      refresh_interval = '1h');");
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(span_text(statement->span), "1:1-5:30");
  EXPECT_EQ(span_text(statement->children()[1]->span), "2:3-3:38");
  EXPECT_EQ(span_text(statement->children()[2]->span), "4:1-5:30");
}

TEST(ContinuousAggregateGrammarTest, AcceptedForms) {
  // Covers an alias with and without AS, a qualified table name, lower-case keywords, a quoted
  // aggregate name, a closing semicolon, and option keys in any case or in quotes. The value 'x'
  // shows that the grammar does not check whether a duration can be read as one.
  const std::string cases[] = {
      with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT host, avg(v) FROM cpu AS c GROUP BY host"),
      with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT host, avg(v) FROM cpu c GROUP BY host"),
      with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM metrics.cpu"),
      with_options("create continuous aggregate \"Hourly Avg\" as select avg(v) from cpu where v > 0"),
      "CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu WITH (RETENTION = '30d', Refresh_Interval = '1h');",
      "CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu WITH (\"retention\" = '30d', refresh_interval = 'x')",
  };
  // Compares against the word that parse_error returns on success, so when a form is refused the
  // failure prints the parser's message rather than a bare false.
  for (const std::string& sql : cases) EXPECT_EQ(parse_error(sql), "parsed") << sql;
}

TEST(ContinuousAggregateGrammarTest, OptionNamesKeepTheCaseTheyAreWrittenIn) {
  NodeArena arena;
  // The keys match without regard to case, but the nodes must hold the spelling of the source. The
  // record writer and the later check on the keys both see this spelling, so folding the case in
  // the parser would change what they do.
  SqlNode* statement = parse_ok(
      arena,
      "CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu WITH (Retention = '30d', REFRESH_INTERVAL = '1h')");
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(testing::dump(statement->children()[2]),
            "(WithOptions (IndexOption (Identifier \"Retention\") (StringLit \"30d\")) (IndexOption (Identifier "
            "\"REFRESH_INTERVAL\") (StringLit \"1h\")))");
}

TEST(ContinuousAggregateGrammarTest, Errors) {
  // One wrong statement and the parts of its error. The parts are kept apart so that `positioned`
  // can work out the column from the text itself.
  struct Case {
    std::string sql;
    std::string at;  // the error's token, by its last occurrence; empty for the end
    // The bare reason, without the "Parse error at line ..." that `positioned` puts in front.
    std::string message;
    // The kind and the text of the token the parser stood at, as they appear between the
    // parentheses of the message; at the end of input this is tkEof with empty text.
    std::string got;
  };
  const std::string q(kQuery);
  // Opens the parenthesis but does not close it. A case brings its own closing one, which lets the
  // cases leave it out and test a list that simply ends.
  const auto q_with = [&](std::string_view options) { return q + " WITH (" + std::string(options); };
  // Reported at the token after the query, so the whole SELECT is read before its source is
  // judged. It also comes before the check for options: a query without FROM and without WITH
  // fails with this message at the end of input, not with the one about missing options.
  const std::string measurement = "continuous aggregate query requires one source measurement";
  // Also reported at the token after the query. One such item is enough wherever it stands in the
  // list, as in GROUP BY host, ROLLUP (dc), and the empty grouping set () counts as one too.
  const std::string grouping = "continuous aggregate queries do not support GROUPING SETS, ROLLUP, or CUBE";
  // Tokens are found by their last occurrence. That is why one case looks for "WITH q": a plain
  // "WITH" would find the options at the end instead of the query's own WITH. For a repeated key
  // the last occurrence is the second one, which is where the error belongs. In the second slot a
  // repeated retention is called a duplicate and an unknown key unknown, while a known key that
  // comes too early, refresh_interval in the first slot, gives the name that was expected.
  const Case cases[] = {
      {"CREATE CONTINUOUS VIEWS v", "VIEWS", "expected AGGREGATE", "tkIdent 'VIEWS'"},
      {"CREATE CONTINUOUS AGGREGATE AS SELECT 1", "AS", "expected continuous aggregate name", "tkAs 'AS'"},
      {"CREATE CONTINUOUS AGGREGATE a SELECT 1", "SELECT", "expected tkAs", "tkSelect 'SELECT'"},
      {"CREATE CONTINUOUS AGGREGATE a AS VALUES (1)", "VALUES", "expected SELECT query after AS", "tkValues 'VALUES'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS WITH q AS (SELECT 1) SELECT * FROM q"), "WITH q",
       "expected SELECT query after AS", "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS (SELECT avg(v) FROM cpu)"), "(SELECT",
       "expected SELECT query after AS", "tkLParen '('"},
      // The query's own errors pass through.
      {"CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM", "", "expected table name", "tkEof ''"},
      // One measurement.
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu JOIN mem ON cpu.h = mem.h"), "WITH",
       measurement, "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu, mem"), "WITH", measurement,
       "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM (SELECT v FROM cpu) AS s"), "WITH",
       measurement, "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM generate_series(1, 3)"), "WITH",
       measurement, "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT 1"), "WITH", measurement, "tkWith 'WITH'"},
      {"CREATE CONTINUOUS AGGREGATE a AS SELECT 1", "", measurement, "tkEof ''"},
      // Grouping-set modifiers, at any item of GROUP BY.
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu GROUP BY ROLLUP (host)"), "WITH",
       grouping, "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu GROUP BY CUBE (host)"), "WITH", grouping,
       "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu GROUP BY GROUPING SETS ((host))"),
       "WITH", grouping, "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu GROUP BY host, ROLLUP (dc)"), "WITH",
       grouping, "tkWith 'WITH'"},
      {with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu GROUP BY ()"), "WITH", grouping,
       "tkWith 'WITH'"},
      // The options.
      {q, "", "expected WITH options after continuous aggregate SELECT", "tkEof ''"},
      {q + ";", ";", "expected WITH options after continuous aggregate SELECT", "tkSemicolon ';'"},
      {q + " WITH retention = '30d'", "retention", "expected tkLParen", "tkIdent 'retention'"},
      {q_with(")"), ")", "missing continuous aggregate option retention", "tkRParen ')'"},
      {q_with("retention = '30d')"), ")", "missing continuous aggregate option refresh_interval", "tkRParen ')'"},
      {q_with("retention = '30d' refresh_interval = '1h')"), "refresh_interval",
       "missing continuous aggregate option refresh_interval", "tkIdent 'refresh_interval'"},
      {q_with("refresh_interval = '1h', retention = '30d')"), "refresh_interval",
       "expected continuous aggregate option retention", "tkIdent 'refresh_interval'"},
      {q_with("'30d', refresh_interval = '1h')"), "'30d'", "expected continuous aggregate option retention",
       "tkString '30d'"},
      {q_with("retention = '30d', 5)"), "5", "expected continuous aggregate option refresh_interval",
       "tkInteger '5'"},
      {q_with("retention = '30d', retention = '7d')"), "retention", "duplicate continuous aggregate option retention",
       "tkIdent 'retention'"},
      {q_with("retention = '30d', RETENTION = '7d')"), "RETENTION", "duplicate continuous aggregate option RETENTION",
       "tkIdent 'RETENTION'"},
      {q_with("ttl = '30d', refresh_interval = '1h')"), "ttl", "unknown continuous aggregate option ttl",
       "tkIdent 'ttl'"},
      {q_with("retention = '30d', TTL = '1h')"), "TTL", "unknown continuous aggregate option TTL", "tkIdent 'TTL'"},
      {q_with("retention '30d', refresh_interval = '1h')"), "'30d'", "expected tkEq", "tkString '30d'"},
      {q_with("retention = 30, refresh_interval = '1h')"), "30",
       "continuous aggregate option retention requires a string duration", "tkInteger '30'"},
      {q_with("retention = '', refresh_interval = '1h')"), "''",
       "continuous aggregate option retention requires a non-empty duration string", "tkString ''"},
      {q_with("retention = '30d', refresh_interval = 1)"), "1)",
       "continuous aggregate option refresh_interval requires a string duration", "tkInteger '1'"},
      {q_with("retention = '30d', refresh_interval = '')"), "''",
       "continuous aggregate option refresh_interval requires a non-empty duration string", "tkString ''"},
      // After the second option.
      {q_with("retention = '30d', refresh_interval = '1h',)"), ")",
       "unexpected trailing comma in continuous aggregate options", "tkRParen ')'"},
      {q_with("retention = '30d', refresh_interval = '1h', refresh_interval = '2h')"), "refresh_interval",
       "duplicate continuous aggregate option refresh_interval", "tkIdent 'refresh_interval'"},
      {q_with("retention = '30d', refresh_interval = '1h', Retention = '2h')"), "Retention",
       "duplicate continuous aggregate option Retention", "tkIdent 'Retention'"},
      {q_with("retention = '30d', refresh_interval = '1h', ttl = '2h')"), "ttl",
       "unknown continuous aggregate option ttl", "tkIdent 'ttl'"},
      {q_with("retention = '30d', refresh_interval = '1h', 5)"), "5", "expected continuous aggregate option",
       "tkInteger '5'"},
      {q_with("retention = '30d', refresh_interval = '1h' x)"), "x", "expected tkRParen", "tkIdent 'x'"},
      {q_with("retention = '30d', refresh_interval = '1h'"), "", "expected tkRParen", "tkEof ''"},
      {with_options(q) + " SELECT 1", "SELECT 1", "unexpected token after continuous aggregate options",
       "tkSelect 'SELECT'"},
      {with_options(q) + " x", "x", "unexpected token after continuous aggregate options", "tkIdent 'x'"},
  };
  for (const Case& c : cases) {
    // Compares the whole message, so a right reason at a wrong column fails as well.
    EXPECT_EQ(parse_error(c.sql), positioned(c.sql, c.at, c.message, c.got)) << c.sql;
  }
}

// Nesting of a query over its own literal, as deep as the parser admits.
std::string nested(int levels) { return std::string(levels, '(') + "1" + std::string(levels, ')'); }

// Finds by trial how many parentheses a plain SELECT may hold, so that the nesting test does not
// depend on how many levels the parser spends on the statement and the expression around them.
int deepest_plain_query() {
  // The loop has no upper bound; it ends because the parser refuses at some depth. A parser
  // without a limit would keep it running.
  for (int levels = 1;; ++levels) {
    // A new arena for each try, so the nodes of earlier tries are not kept.
    NodeArena arena;
    const std::string sql = "SELECT " + nested(levels);
    Parser parser(sql, arena);
    Parsed<NodeList> parsed = parser.parse_statements();
    if (!parsed) {
      // Makes sure the loop stopped at the depth limit; another error would yield a number that
      // says nothing about nesting.
      EXPECT_EQ(parsed.error().message, "maximum SQL syntactic nesting depth of 128 exceeded");
      // The try at `levels` failed, so the one before it is the deepest that parsed. A failure at
      // the very first try gives 0.
      return levels - 1;
    }
  }
}

TEST(ContinuousAggregateGrammarTest, TheStatementTakesOneNestingLevelAndGivesItBack) {
  const int deepest = deepest_plain_query();
  // Guards the measurement: a tiny value would mean that the probe stopped early, and the strings
  // built below from deepest - 1 and deepest would prove nothing.
  ASSERT_GT(deepest, 100);
  // One parenthesis fewer than a plain query may have, because the CREATE statement takes that
  // level. The next string uses the full number and must fail by just that one level.
  const std::string fits = with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT " + nested(deepest - 1) + " FROM cpu");
  const std::string too_deep = with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT " + nested(deepest) + " FROM cpu");
  EXPECT_EQ(parse_error(fits), "parsed");
  EXPECT_EQ(parse_error(too_deep), "maximum SQL syntactic nesting depth of 128 exceeded");

  // After the statement the next one has every level again.
  NodeArena arena;
  // Uses one parser for both statements. If the level taken by the first were not given back at
  // its end, the second, which needs all of `deepest`, would go over the limit.
  const std::string script = fits + "; SELECT " + nested(deepest);
  Parser parser(script, arena);
  Parsed<NodeList> statements = parser.parse_statements();
  // A fatal check, since the size is read from the result on the next line.
  ASSERT_TRUE(statements) << statements.error().message;
  EXPECT_EQ(statements->size(), 2u);
}

TEST(ContinuousAggregateGrammarTest, EnteredOnlyAtTheWordContinuous) {
  // The CREATE router sends nothing else here; entered elsewhere, the
  // routine names the word it needs.
  NodeArena arena;
  // The text begins after the word CREATE, because the routine receives that token as an argument.
  // Its first word therefore stands at column 1, the column the error names.
  Parser parser("MATERIALIZED VIEW v AS SELECT 1", arena);
  Token create;
  // Filled in by hand in place of the token a router would have read. Its span is that of the six
  // letters of CREATE at the start of a line, and the error does not use it: the message names the
  // parser's own current token.
  create.kind = TokenKind::tkCreate;
  create.text = "CREATE";
  create.span = Span{{1, 1}, {1, 6}};
  Parsed<SqlNode*> statement = parser.parse_create_continuous_aggregate(create);
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message,
            "Parse error at line 1, col 1: expected CONTINUOUS (got tkIdent 'MATERIALIZED')");
}

// ---- the record ----

TEST(ContinuousAggregateRecordTest, WholeDocument) {
  // Compares the complete text with spans, so a key that is added, dropped or moved shows up here.
  // Some of the spans are not what one might expect: the call avg(v) has that of its name, 61 to
  // 63; an item with an alias has that of the alias, column 71; the ORDER BY item has that of
  // DESC, 140 to 143; and the comparisons in WHERE and HAVING have that of the whole query, 39 to
  // 160.
  EXPECT_EQ(
      document_of("CREATE CONTINUOUS AGGREGATE hourly AS SELECT DISTINCT host, avg(v) AS m FROM cpu WHERE v > 0 "
                  "GROUP BY host HAVING avg(v) < 9 ORDER BY host DESC LIMIT 5 OFFSET 2 "
                  "WITH (retention = '30d', refresh_interval = '1h')",
                  true),
      "[{kind: {variant: \"CreateContinuousAggregate\", name: \"hourly\", name_span: {start: {line: 1, column: "
      "29}, end: {line: 1, column: 34}}, query: {variant: \"Select\", distinct: true, projection: [{variant: "
      "\"Expr\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"host\"}, span: {start: {line: "
      "1, column: 55}, end: {line: 1, column: 58}}}, alias: nil, span: {start: {line: 1, column: 55}, end: "
      "{line: 1, column: 58}}}, {variant: \"Expr\", expr: {kind: {variant: \"FunctionCall\", name: \"avg\", "
      "args: [{kind: {variant: \"ColumnRef\", table: nil, column: \"v\"}, span: {start: {line: 1, column: 65}, "
      "end: {line: 1, column: 65}}}], distinct: false, star: false, over: nil}, span: {start: {line: 1, column: "
      "61}, end: {line: 1, column: 63}}}, alias: \"m\", span: {start: {line: 1, column: 71}, end: {line: 1, "
      "column: 71}}}], from: [{variant: \"Table\", name: \"cpu\", alias: nil, span: {start: {line: 1, column: "
      "78}, end: {line: 1, column: 80}}}], selection: {kind: {variant: \"BinaryOp\", left: {kind: {variant: "
      "\"ColumnRef\", table: nil, column: \"v\"}, span: {start: {line: 1, column: 88}, end: {line: 1, column: "
      "88}}}, op: \"Gt\", right: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"0\"}}, "
      "span: {start: {line: 1, column: 92}, end: {line: 1, column: 92}}}}, span: {start: {line: 1, column: "
      "39}, end: {line: 1, column: 160}}}, group_by: [{kind: {variant: \"ColumnRef\", table: nil, column: \"host\"}, "
      "span: {start: {line: 1, column: 103}, end: {line: 1, column: 106}}}], having: {kind: {variant: \"BinaryOp\", "
      "left: {kind: {variant: \"FunctionCall\", name: \"avg\", args: [{kind: {variant: \"ColumnRef\", table: "
      "nil, column: \"v\"}, span: {start: {line: 1, column: 119}, end: {line: 1, column: 119}}}], distinct: "
      "false, star: false, over: nil}, span: {start: {line: 1, column: 115}, end: {line: 1, column: 117}}}, "
      "op: \"Lt\", right: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"9\"}}, span: "
      "{start: {line: 1, column: 124}, end: {line: 1, column: 124}}}}, span: {start: {line: 1, column: 39}, "
      "end: {line: 1, column: 160}}}, set_operations: [], order_by: [{expr: {kind: {variant: \"ColumnRef\", "
      "table: nil, column: \"host\"}, span: {start: {line: 1, column: 135}, end: {line: 1, column: 138}}}, "
      "asc: false, nulls_first: nil, span: {start: {line: 1, column: 140}, end: {line: 1, column: 143}}}], "
      "limit: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"5\"}}, span: {start: {line: "
      "1, column: 151}, end: {line: 1, column: 151}}}, offset: {kind: {variant: \"Literal\", literal: {variant: "
      "\"Number\", value: \"2\"}}, span: {start: {line: 1, column: 160}, end: {line: 1, column: 160}}}, span: "
      "{start: {line: 1, column: 39}, end: {line: 1, column: 160}}}, options: [{key: \"retention\", key_span: "
      "{start: {line: 1, column: 168}, end: {line: 1, column: 176}}, value: \"30d\", value_span: {start: {line: "
      "1, column: 180}, end: {line: 1, column: 184}}, span: {start: {line: 1, column: 168}, end: {line: 1, "
      "column: 184}}}, {key: \"refresh_interval\", key_span: {start: {line: 1, column: 187}, end: {line: 1, "
      "column: 202}}, value: \"1h\", value_span: {start: {line: 1, column: 206}, end: {line: 1, column: 209}}, "
      "span: {start: {line: 1, column: 187}, end: {line: 1, column: 209}}}], span: {start: {line: 1, column: "
      "1}, end: {line: 1, column: 210}}}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 210}}}]");
}

// Writes the record once as a whole and then piece by piece, and looks for the joined pieces
// inside the whole. This works because MessagePack values are self-contained: the bytes of a
// nested value do not depend on where it stands.
TEST(ContinuousAggregateRecordTest, QueryAndOptionWritersAloneGiveTheEntriesBytes) {
  NodeArena arena;
  SqlNode* statement = parse_ok(arena, with_options(kQuery));
  ASSERT_NE(statement, nullptr);
  // Gives each piece its own sink and writer, so nothing written earlier can affect the bytes. The
  // result is copied into a string because the sink ends with the call.
  const auto bytes = [](const std::function<Parsed<void>(DocumentWriter&)>& write) {
    BufferSink sink;
    DocumentWriter writer(sink);
    EXPECT_TRUE(write(writer));
    return std::string(sink.buffer());
  };
  // The first child of the options is retention and the second refresh_interval; the pieces below
  // must be joined in that same order to be found in this string.
  const std::string whole =
      bytes([&](DocumentWriter& w) { return w.write_continuous_aggregate_kind(*statement); });
  const std::string query =
      bytes([&](DocumentWriter& w) { return w.write_continuous_aggregate_query(*statement->children()[1]); });
  const SqlNode* options = statement->children()[2];
  const std::string first =
      bytes([&](DocumentWriter& w) { return w.write_continuous_aggregate_option(*options->children()[0]); });
  const std::string second =
      bytes([&](DocumentWriter& w) { return w.write_continuous_aggregate_option(*options->children()[1]); });
  // The record holds the query record, then the option array (0x92) of the two option records.
  EXPECT_NE(whole.find(query + "\xa7options\x92" + first + second + "\xa4span"), std::string::npos);
  // The byte search shows that the pieces fit together but not what they say, so the query and the
  // second option are also compared as text.
  const std::string query_text = testing::msgpack_text(query);
  EXPECT_TRUE(query_text.starts_with("{variant: \"Select\", distinct: false, projection: ")) << query_text;
  // Columns 34 to 75 are the SELECT inside kQuery; the options added behind it must not stretch
  // the query's span.
  EXPECT_TRUE(query_text.ends_with("offset: nil, span: {start: {line: 1, column: 34}, end: {line: 1, column: 75}}}"))
      << query_text;
  // With kQuery 75 characters long, WITH starts at 77, the first key at 83 and the second at 102;
  // its value '1h' with quotes ends at 124, just before the parenthesis.
  EXPECT_EQ(testing::msgpack_text(second),
            "{key: \"refresh_interval\", key_span: {start: {line: 1, column: 102}, end: {line: 1, column: 117}}, "
            "value: \"1h\", value_span: {start: {line: 1, column: 121}, end: {line: 1, column: 124}}, span: {start: "
            "{line: 1, column: 102}, end: {line: 1, column: 124}}}");
}

TEST(ContinuousAggregateRecordTest, PlainWriterKeepsTheKeyAsTyped) {
  // The grammar takes any case and the record writes what was typed; only
  // the staged path's contract then refuses it.
  NodeArena arena;
  SqlNode* statement = parse_ok(
      arena,
      "CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu WITH (Retention = '30d', refresh_interval = '1h')");
  ASSERT_NE(statement, nullptr);
  BufferSink sink;
  DocumentWriter writer(sink);
  // Calls the option writer directly and so goes around the contract, which would refuse this key
  // before anything was written.
  ASSERT_TRUE(writer.write_continuous_aggregate_option(*statement->children()[2]->children()[0]));
  // The first 23 characters reach past the value of the key and into the name of the next field,
  // enough to show that the capital R is kept.
  EXPECT_EQ(testing::msgpack_text(sink.buffer(), false).substr(0, 23), "{key: \"Retention\", key_");
}

// ---- the contract checked before encoding ----

TEST(ContinuousAggregateValidationTest, QueryFeaturesTheGrammarTakesButTheEncoderRefuses) {
  // Holds the SELECT alone; the loop below puts the CREATE part and valid options around it, so
  // the query is the one thing that can fail.
  struct Case {
    std::string query;
    std::string message;
  };
  // One message serves all three clauses, whichever of them is found, so a failure does not tell
  // which one it was.
  const std::string aggregate_clause =
      "staged continuous aggregate query cannot contain aggregate FILTER, WITHIN GROUP, or aggregate ORDER BY";
  // The refusals also reach below the top level: into HAVING, and into a subquery of WHERE.
  // LATERAL and the table function are placed inside a subquery on purpose, because in the outer
  // FROM the grammar's rule of one source measurement would fail first. UNION VALUES parses, but
  // the right side of a set operation has to be a SELECT.
  const Case cases[] = {
      {"SELECT host, avg(v) FROM cpu GROUP BY host WINDOW w AS (PARTITION BY host)",
       "staged continuous aggregate query cannot contain WINDOW"},
      {"SELECT host, avg(v) FROM cpu GROUP BY host QUALIFY avg(v) > 1",
       "staged continuous aggregate query cannot contain QUALIFY"},
      {"SELECT DISTINCT ON (host) host, avg(v) FROM cpu GROUP BY host",
       "staged continuous aggregate query cannot contain DISTINCT ON"},
      {"SELECT host, avg(v) FROM cpu GROUP BY host ORDER BY host FETCH FIRST 5 ROWS WITH TIES",
       "staged continuous aggregate query cannot contain FETCH ... WITH TIES"},
      {"SELECT host, avg(v) FILTER (WHERE v > 0) FROM cpu GROUP BY host", aggregate_clause},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY v) FROM cpu", aggregate_clause},
      {"SELECT string_agg(x, ',' ORDER BY x) FROM cpu", aggregate_clause},
      {"SELECT host FROM cpu GROUP BY host HAVING sum(v) FILTER (WHERE v > 0) > 1", aggregate_clause},
      {"SELECT host FROM cpu WHERE v > (SELECT max(v) FILTER (WHERE v < 9) FROM mem)", aggregate_clause},
      {"SELECT avg(v) FROM cpu AS c (a, b)",
       "staged continuous aggregate query cannot contain a table alias column list"},
      {"SELECT avg(v) FROM cpu WHERE EXISTS (SELECT 1 FROM LATERAL (SELECT 1) AS s)",
       "staged continuous aggregate query cannot contain LATERAL"},
      {"SELECT avg(v) FROM cpu WHERE host IN (SELECT h FROM generate_series(1, 3) AS g (h))",
       "staged continuous aggregate query cannot contain a FROM table function"},
      {"SELECT host, avg(v) FROM cpu GROUP BY host UNION VALUES ('a', 1)",
       "set-operation right input must be nkSelect"},
  };
  for (const Case& c : cases) {
    const std::string sql = with_options("CREATE CONTINUOUS AGGREGATE a AS " + c.query);
    // Goes through the C entry, whose failures the helper marks with "error: ". Unlike the
    // grammar's errors, these messages carry no line or column.
    EXPECT_EQ(document_of(sql), "error: " + c.message) << sql;
  }
}

TEST(ContinuousAggregateValidationTest, QueriesThatMeetTheContract) {
  // Near neighbours of the refused forms, to keep the checks from growing too wide: OVER with its
  // own specification rather than a WINDOW clause, FETCH ... ONLY rather than WITH TIES, a UNION
  // ALL of two SELECTs, an alias without a column list, and subqueries in IN and ANY.
  const std::string queries[] = {
      "SELECT avg(v) FROM cpu AS c",
      "SELECT host, count(*) OVER (PARTITION BY host ORDER BY t) FROM cpu",
      "SELECT sum(v) OVER (ORDER BY t ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM cpu",
      "SELECT host, avg(v) FROM cpu GROUP BY host ORDER BY host FETCH FIRST 5 ROWS ONLY",
      "SELECT host, avg(v) FROM cpu GROUP BY host UNION ALL SELECT host, avg(v) FROM mem GROUP BY host",
      "SELECT CASE WHEN v BETWEEN 1 AND 2 THEN 'a' ELSE 'b' END FROM cpu WHERE host LIKE 'x%'",
      "SELECT CAST(v AS INT), c.* FROM cpu AS c WHERE host IN (SELECT h FROM hosts) AND v > ANY (SELECT w FROM m)",
  };
  for (const std::string& query : queries) {
    const std::string sql = with_options("CREATE CONTINUOUS AGGREGATE a AS " + query);
    // The first 45 characters are the opening of the record up to the end of the variant's name. A
    // refused query gives text that starts with "error: " instead, so the comparison also prints
    // the reason.
    EXPECT_EQ(document_of(sql).substr(0, 45), "[{kind: {variant: \"CreateContinuousAggregate\"") << sql;
  }
}

TEST(ContinuousAggregateValidationTest, OptionKeysMustBeLowerCase) {
  // Both statements parse. The refusal comes from the contract, which compares the keys exactly
  // and names the key it wanted, not the one it found.
  EXPECT_EQ(document_of("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu "
                        "WITH (Retention = '30d', refresh_interval = '1h')"),
            "error: expected option retention");
  EXPECT_EQ(document_of("CREATE CONTINUOUS AGGREGATE a AS SELECT avg(v) FROM cpu "
                        "WITH (retention = '30d', Refresh_Interval = '1h')"),
            "error: expected option refresh_interval");
}

TEST(ContinuousAggregateValidationTest, DepthCountsTreeLevelsNotSyntacticNesting) {
  // Statement, query, select list, then one level per operator of the
  // left-deep chain: n operators put the deepest operand at level n + 4.
  const auto chain = [](int operators) {
    // Starts with one operand and adds one per operator: two operators give "v + v + v".
    std::string sum = "v";
    for (int i = 0; i < operators; ++i) sum += " + v";
    return with_options("CREATE CONTINUOUS AGGREGATE a AS SELECT " + sum + " FROM cpu");
  };
  NodeArena arena;
  // 124 operators put the deepest operand at level 124 + 4 = 128, the last level the contract
  // allows. The validator is called by itself here because the full path fails later, in the
  // encoder.
  SqlNode* deepest = parse_ok(arena, chain(124));
  ASSERT_NE(deepest, nullptr);
  EXPECT_TRUE(validate_continuous_aggregate(*deepest));
  // 125 operators reach level 129, one too many. The message speaks of the AST, which shows that
  // the contract was checked before the encoder met its own limit.
  EXPECT_EQ(document_of(chain(125)), "error: maximum staged AST nesting depth of 128 exceeded");
  // Each operator nests two containers of the document, so the encoder's
  // own limit refuses the tree the contract let through.
  EXPECT_EQ(document_of(chain(124)), "error: maximum staged MessagePack nesting depth of 128 exceeded");
  // The parser takes even 400 operators, since a chain without parentheses does not use up its
  // nesting levels. The tree it builds is deep all the same, so a limit on the syntax alone would
  // not bound a walk over the tree.
  EXPECT_EQ(parse_error(chain(400)), "parsed");
  EXPECT_EQ(document_of(chain(400)), "error: maximum staged AST nesting depth of 128 exceeded");
}

TEST(ContinuousAggregateValidationTest, EveryAggregateOfTheScriptInOrderBeforeAnyByte) {
  NodeArena arena;
  // The three statements share one arena, so they can be put into lists in any order and more than
  // once.
  SqlNode* good = parse_ok(arena, with_options(kQuery));
  SqlNode* window = parse_ok(
      arena, with_options("CREATE CONTINUOUS AGGREGATE b AS SELECT avg(v) FROM cpu WINDOW w AS (ORDER BY t)"));
  SqlNode* qualify =
      parse_ok(arena, with_options("CREATE CONTINUOUS AGGREGATE c AS SELECT avg(v) FROM cpu QUALIFY v > 1"));
  ASSERT_TRUE(good && window && qualify);
  // A statement the writer itself cannot write comes first, yet the
  // contract of the aggregates is what fails.
  SqlNode* unwritable = arena.node(K::nkStatementList, Span{{1, 1}, {1, 1}});
  // Reduces the result to a string: "ok" for a document of whatever content, or else the message
  // of the failure.
  const auto message = [](const NodeList& statements) {
    Parsed<std::string> document = ast_to_msgpack(statements);
    return document ? std::string("ok") : document.error().message;
  };
  // The aggregate with QUALIFY stands before the one with WINDOW in this list, so its message
  // wins. The order of the list counts, not the order in which the statements were parsed.
  EXPECT_EQ(message({unwritable, good, qualify, window}), "staged continuous aggregate query cannot contain QUALIFY");
  EXPECT_EQ(message({window, qualify}), "staged continuous aggregate query cannot contain WINDOW");
  // With no faulty aggregate left, the writer's own failure comes through. This proves that the
  // first statement really cannot be written, and gives the check with QUALIFY above its meaning.
  EXPECT_EQ(message({unwritable, good}), "unsupported statement node for MessagePack: nkStatementList");
  // The same node may stand in the list twice; the second visit is not taken for a cycle.
  EXPECT_EQ(message({good, good}), "ok");
}

// Each case breaks one rule of a statement that meets the contract.
struct Breakage {
  // Labels the case when a check fails; it is not compared with anything.
  const char* name;
  // Changes the statement in place and takes new nodes from the arena, which must be the one that
  // holds the statement, or one that lives as long.
  std::function<void(NodeArena&, SqlNode&)> apply;
  std::string message;
};

// A valid span of one character for the nodes made by hand. A default Span{} is refused as
// invalid, so a node without this span could fail for the wrong reason.
constexpr Span kAt{{1, 1}, {1, 1}};

// For kinds that keep their parts in the child list. CASE, window frames and frame bounds hold
// theirs in separate fields and are filled in through those instead.
SqlNode* make(NodeArena& arena, NodeKind kind, NodeList children = {}) {
  SqlNode* node = arena.node(kind, kAt);
  node->children() = std::move(children);
  return node;
}

// Returns a reference into the tree, so changes made through it alter the statement itself. It
// must be called while the list of children is still whole, for it dereferences the second child
// unchecked.
SqlNode& query_of(SqlNode& statement) { return *statement.children()[1]; }
SqlNode& options_of(SqlNode& statement) { return *statement.children()[2]; }
// Adds `item` to the select list.
void select_item(SqlNode& statement, SqlNode* item) { query_of(statement).children()[0]->children().push_back(item); }

// Either operand may be null; the case about a missing operand relies on that.
SqlNode* binary(NodeArena& a, BinaryOperator op, SqlNode* left, SqlNode* right) {
  return a.binary(op, left, right, kAt);
}
// Makes a new node on each call, so two uses in one tree are two nodes and not a shared one.
SqlNode* id(NodeArena& a) { return a.ident("x", kAt); }
SqlNode* one(NodeArena& a) { return a.int_lit(1, kAt); }

// Builds a call named x whose one other child is the window specification, last as the contract
// wants it. The children of the specification are passed through in the given order, because their
// order is what the window cases test.
SqlNode* window_call(NodeArena& a, NodeList spec_children) {
  return make(a, K::nkFunctionCall, {id(a), make(a, K::nkWindowSpec, std::move(spec_children))});
}
// Start and end go into the frame's fields, not into its children. Either may be null or of a
// wrong kind, so that broken frames can be built.
SqlNode* frame(NodeArena& a, SqlNode* start, SqlNode* end) {
  SqlNode* f = a.node(K::nkWindowFrame, kAt);
  f->frame() = FrameFields{FrameUnit::Rows, start, end};
  return f;
}
// The offset defaults to 0, which is what a bound such as CURRENT ROW has to carry.
SqlNode* bound(NodeArena& a, FrameBoundKind kind, std::uint64_t offset = 0) {
  SqlNode* b = a.node(K::nkWindowFrameBound, kAt);
  b->frame_bound() = FrameBoundFields{kind, offset};
  return b;
}

// Returns one case per broken rule, from the statement down to its clauses and expressions. The
// positions used inside are those of kBaseline: child 0 of the query is the select list and child
// 1 the FROM clause.
std::vector<Breakage> breakages() {
  using B = BinaryOperator;
  using F = FrameBoundKind;
  // The lambdas capture nothing, so a case depends just on the arena and the statement it is
  // given. The two cycle cases hang the query or the statement below its own select list; the walk
  // must notice this by itself and report the cycle, not run on until the depth limit stops it.
  return {
      {"children", [](NodeArena&, SqlNode& s) { s.children().pop_back(); },
       "continuous aggregate statement must have exactly 3 children"},
      {"nil name", [](NodeArena&, SqlNode& s) { s.children()[0] = nullptr; },
       "staged MessagePack tree contains a nil node"},
      {"name kind", [](NodeArena& a, SqlNode& s) { s.children()[0] = a.string_lit("a", kAt); },
       "continuous aggregate name must be nkIdentifier"},
      {"empty name", [](NodeArena&, SqlNode& s) { s.children()[0]->str_val().clear(); },
       "continuous aggregate name must be nkIdentifier"},
      {"query kind", [](NodeArena& a, SqlNode& s) { s.children()[1] = make(a, K::nkValues); },
       "continuous aggregate query must be nkSelect"},
      {"options kind", [](NodeArena& a, SqlNode& s) { s.children()[2] = make(a, K::nkExprList); },
       "continuous aggregate options must be nkWithOptions"},
      {"option count", [](NodeArena&, SqlNode& s) { options_of(s).children().pop_back(); },
       "continuous aggregate must have exactly 2 options"},
      {"option kind", [](NodeArena& a, SqlNode& s) { options_of(s).children()[1] = id(a); },
       "continuous aggregate option must be nkIndexOption"},
      {"option children", [](NodeArena&, SqlNode& s) { options_of(s).children()[0]->children().pop_back(); },
       "continuous aggregate option must have exactly 2 children"},
      {"option key kind",
       [](NodeArena& a, SqlNode& s) { options_of(s).children()[0]->children()[0] = a.string_lit("retention", kAt); },
       "continuous aggregate option key must be nkIdentifier"},
      {"option value kind", [](NodeArena& a, SqlNode& s) { options_of(s).children()[1]->children()[1] = id(a); },
       "continuous aggregate option value must be nkStringLit"},
      {"option order",
       [](NodeArena&, SqlNode& s) { options_of(s).children()[1]->children()[0]->str_val() = "retention"; },
       "expected option refresh_interval"},
      {"option key prefix",
       [](NodeArena&, SqlNode& s) { options_of(s).children()[0]->children()[0]->str_val() = "retentio"; },
       "expected option retention"},
      {"option value", [](NodeArena&, SqlNode& s) { options_of(s).children()[1]->children()[1]->str_val().clear(); },
       "continuous aggregate option value must not be empty"},
      {"cycle", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkExprList, {&query_of(s)})); },
       "staged MessagePack tree contains a cycle"},
      {"statement in itself", [](NodeArena&, SqlNode& s) { select_item(s, &s); },
       "staged MessagePack tree contains a cycle"},
      {"nil list child", [](NodeArena&, SqlNode& s) { select_item(s, nullptr); },
       "staged MessagePack tree contains a nil node"},
      {"empty span", [](NodeArena& a, SqlNode& s) { select_item(s, a.ident("y", Span{})); },
       "staged MessagePack tree contains an invalid span"},
      {"end column before start",
       [](NodeArena& a, SqlNode& s) { select_item(s, a.ident("y", Span{{1, 5}, {1, 4}})); },
       "staged MessagePack tree contains an invalid span"},
      {"end line before start", [](NodeArena& a, SqlNode& s) { select_item(s, a.ident("y", Span{{2, 1}, {1, 9}})); },
       "staged MessagePack tree contains an invalid span"},
      {"column zero", [](NodeArena& a, SqlNode& s) { select_item(s, a.ident("y", Span{{1, 0}, {1, 3}})); },
       "staged MessagePack tree contains an invalid span"},
      {"statement span", [](NodeArena&, SqlNode& s) { s.span.end.line = 0; },
       "staged MessagePack tree contains an invalid span"},
      {"qualified star", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkQualifiedStar)); },
       "qualified wildcard must have exactly 1 child"},
      {"column ref", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkColumnRef, {id(a)})); },
       "column reference must have exactly 2 children"},
      {"binary operand", [](NodeArena& a, SqlNode& s) { select_item(s, binary(a, B::opAdd, id(a), nullptr)); },
       "binary expression operands must not be nil"},
      {"BETWEEN bounds",
       [](NodeArena& a, SqlNode& s) {
         // The operand on the right is a list, as it should be, but holds one bound instead of
         // two. NOT BETWEEN is used here and BETWEEN in the next case, so both operators are
         // covered.
         select_item(s, binary(a, B::opNotBetween, id(a), make(a, K::nkExprList, {one(a)})));
       },
       "BETWEEN bounds must have exactly 2 children"},
      {"BETWEEN list", [](NodeArena& a, SqlNode& s) { select_item(s, binary(a, B::opBetween, id(a), one(a))); },
       "BETWEEN bounds must have exactly 2 children"},
      {"pattern list",
       [](NodeArena& a, SqlNode& s) { select_item(s, binary(a, B::opNotSimilarTo, id(a), make(a, K::nkExprList))); },
       "pattern expression list must not be empty"},
      {"CASE branches", [](NodeArena& a, SqlNode& s) { select_item(s, a.node(K::nkCase, kAt)); },
       "CASE expression must have at least 1 branch"},
      {"CASE branch kind",
       [](NodeArena& a, SqlNode& s) {
         // There is one branch, so the rule about the number of branches is met and the failure
         // comes from its kind: an integer stands where a WHEN node belongs.
         SqlNode* c = a.node(K::nkCase, kAt);
         c->case_fields().branches = {one(a)};
         select_item(s, c);
       },
       "CASE branch must contain WHEN and THEN expressions"},
      {"CASE branch THEN",
       [](NodeArena& a, SqlNode& s) {
         SqlNode* when = a.node(K::nkCaseWhen, kAt);
         // The branch has the right kind and a condition, but its result is null. It gives the
         // same message as a branch of the wrong kind.
         when->case_when() = CaseWhenFields{one(a), nullptr};
         SqlNode* c = a.node(K::nkCase, kAt);
         c->case_fields().branches = {when};
         select_item(s, c);
       },
       "CASE branch must contain WHEN and THEN expressions"},
      {"call without name", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkFunctionCall)); },
       "function call must have at least 1 child"},
      {"window before argument",
       [](NodeArena& a, SqlNode& s) {
         // The order is name, specification, argument. The specification would be accepted at the
         // end; here the argument behind it breaks the rule.
         select_item(s, make(a, K::nkFunctionCall, {id(a), make(a, K::nkWindowSpec), one(a)}));
       },
       "window specification must be the last function-call child"},
      {"window base after PARTITION BY",
       [](NodeArena& a, SqlNode& s) {
         // A bare name in a specification is the window it builds on and has to come first. The
         // accepted order is base, PARTITION BY, ORDER BY, frame; this case and those after it
         // each put one part out of place, empty or twice.
         select_item(s, window_call(a, {make(a, K::nkPartitionByClause, {id(a)}), id(a)}));
       },
       "invalid base in window specification"},
      {"window PARTITION BY after ORDER BY",
       [](NodeArena& a, SqlNode& s) {
         // Both clauses are filled, so their order is the one thing wrong, and the message names
         // the part that came too late.
         select_item(s, window_call(a, {make(a, K::nkOrderByClause, {id(a)}),
                                        make(a, K::nkPartitionByClause, {id(a)})}));
       },
       "invalid PARTITION BY in window specification"},
      {"window empty PARTITION BY",
       [](NodeArena& a, SqlNode& s) { select_item(s, window_call(a, {make(a, K::nkPartitionByClause)})); },
       "invalid PARTITION BY in window specification"},
      {"window ORDER BY twice",
       [](NodeArena& a, SqlNode& s) {
         // Two sound ORDER BY clauses in a row: the part may appear once, so the second is refused
         // although nothing stands between them.
         select_item(s, window_call(a, {make(a, K::nkOrderByClause, {id(a)}), make(a, K::nkOrderByClause, {id(a)})}));
       },
       "invalid ORDER BY in window specification"},
      {"window ORDER BY after frame",
       [](NodeArena& a, SqlNode& s) {
         // The frame is complete, from UNBOUNDED PRECEDING to CURRENT ROW, so the failure comes
         // from the ORDER BY behind it and not from the frame.
         SqlNode* f = frame(a, bound(a, F::UnboundedPreceding), bound(a, F::CurrentRow));
         select_item(s, window_call(a, {f, make(a, K::nkOrderByClause, {id(a)})}));
       },
       "invalid ORDER BY in window specification"},
      {"window frame without end",
       [](NodeArena& a, SqlNode& s) { select_item(s, window_call(a, {frame(a, bound(a, F::CurrentRow), nullptr)})); },
       "invalid frame in window specification"},
      {"window other child", [](NodeArena& a, SqlNode& s) { select_item(s, window_call(a, {one(a)})); },
       "invalid child in window specification"},
      {"frame bound kind",
       [](NodeArena& a, SqlNode& s) { select_item(s, window_call(a, {frame(a, bound(a, F::CurrentRow), one(a))})); },
       "window frame must contain two bounds"},
      {"frame bound offset",
       [](NodeArena& a, SqlNode& s) {
         // The 3 on PRECEDING is in order, since that kind takes an offset; the 1 on CURRENT ROW
         // is what breaks the rule.
         select_item(s, window_call(a, {frame(a, bound(a, F::Preceding, 3), bound(a, F::CurrentRow, 1))}));
       },
       "non-offset window frame bound has an offset"},
      {"WINDOW clause empty",
       [](NodeArena& a, SqlNode& s) { query_of(s).children().push_back(make(a, K::nkWindowClause)); },
       "WINDOW clause must contain a definition"},
      {"WINDOW clause definition",
       [](NodeArena& a, SqlNode& s) { query_of(s).children().push_back(make(a, K::nkWindowClause, {id(a)})); },
       "WINDOW clause contains an invalid definition"},
      {"named window children",
       [](NodeArena& a, SqlNode& s) {
         // A well-formed WINDOW clause is refused as a feature, with "cannot contain WINDOW". The
         // message expected here is about the shape instead, so the shape is checked before the
         // feature. The same holds for the empty QUALIFY clause further down.
         query_of(s).children().push_back(make(a, K::nkWindowClause, {make(a, K::nkNamedWindow, {id(a)})}));
       },
       "named window must have exactly 2 children"},
      {"named window parts",
       [](NodeArena& a, SqlNode& s) {
         // The number of children is right, two, but they are swapped: the specification comes
         // before the name.
         SqlNode* named = make(a, K::nkNamedWindow, {make(a, K::nkWindowSpec), id(a)});
         query_of(s).children().push_back(make(a, K::nkWindowClause, {named}));
       },
       "named window must contain a name and specification"},
      {"QUALIFY clause",
       [](NodeArena& a, SqlNode& s) { query_of(s).children().push_back(make(a, K::nkQualifyClause)); },
       "QUALIFY clause must have exactly 1 child"},
      {"cast", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkTryCast, {id(a)})); },
       "cast expression must have exactly 2 children"},
      {"scalar subquery", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkScalarSubquery)); },
       "subquery must have exactly 1 child"},
      {"EXISTS", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkExists, {one(a), one(a)})); },
       "subquery must have exactly 1 child"},
      {"WHERE clause", [](NodeArena& a, SqlNode& s) { query_of(s).children().push_back(make(a, K::nkWhereClause)); },
       "WHERE clause must have exactly 1 child"},
      {"HAVING clause",
       [](NodeArena& a, SqlNode& s) {
         // The baseline already has a sound HAVING; this adds a second one with two conditions.
         // The message is about the added clause, so the check does not stop at the first clause
         // of a kind.
         query_of(s).children().push_back(make(a, K::nkHavingClause, {one(a), one(a)}));
       },
       "HAVING clause must have exactly 1 child"},
      {"set operation without right",
       [](NodeArena& a, SqlNode& s) { query_of(s).children().push_back(a.node(K::nkSetOperation, kAt)); },
       "set-operation right input must be nkSelect"},
      {"vector literal",
       [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkVectorLiteral, {a.float_lit(1, kAt), one(a)})); },
       "vector literal children must be nkFloatLit"},
      {"IN subquery", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkInSubquery, {id(a)})); },
       "IN subquery must have exactly 2 children"},
      {"quantified", [](NodeArena& a, SqlNode& s) { select_item(s, make(a, K::nkQuantified, {id(a), one(a)})); },
       "quantified expression must have exactly 3 children"},
      {"unary operand", [](NodeArena& a, SqlNode& s) { select_item(s, a.unary(UnaryOperator::opNeg, nullptr, kAt)); },
       "staged MessagePack tree contains a nil node"},
      {"join without right",
       [](NodeArena& a, SqlNode& s) {
         // Replaces the cpu table in the parsed FROM clause by a join whose right input is null.
         // The grammar's rule of one source measurement plays no part here, as the tree is changed
         // after parsing.
         query_of(s).children()[1]->children()[0] = a.join(JoinKind::Inner, id(a), nullptr, nullptr, {}, kAt);
       },
       "staged MessagePack tree contains a nil node"},
  };
}

// Has a FROM, WHERE, GROUP BY and HAVING, so the cases can change or add to clauses that are
// really there. It has to meet the contract itself, or every broken variant would fail without
// proving anything.
const char* kBaseline =
    "CREATE CONTINUOUS AGGREGATE a AS SELECT host, avg(v) FROM cpu WHERE v > 0 GROUP BY host HAVING count(*) > 1 "
    "WITH (retention = '30d', refresh_interval = '1h')";

TEST(ContinuousAggregateValidationTest, EachRuleOfTheContract) {
  {
    // The control for the loop below: the unchanged statement passes, so a failure there comes
    // from the change that was applied.
    NodeArena arena;
    SqlNode* baseline = parse_ok(arena, kBaseline);
    ASSERT_NE(baseline, nullptr);
    ASSERT_TRUE(validate_continuous_aggregate(*baseline));
  }
  for (const Breakage& b : breakages()) {
    // Each case parses the baseline anew into its own arena, because `apply` changes the tree and
    // the damage would otherwise carry over to the next case.
    NodeArena arena;
    SqlNode* statement = parse_ok(arena, kBaseline);
    ASSERT_NE(statement, nullptr);
    b.apply(arena, *statement);
    Parsed<void> checked = validate_continuous_aggregate(*statement);
    EXPECT_FALSE(checked) << b.name;
    // The message is read just when the check failed; a case that passes by mistake has no error
    // to read and is already reported by the line above.
    if (!checked) {
      EXPECT_EQ(checked.error().message, b.message) << b.name;
    }
  }
}

TEST(ContinuousAggregateValidationTest, StatementItself) {
  // A null pointer is an ordinary failure with its own message, not a crash, and is tested before
  // any tree exists.
  EXPECT_EQ(validate_continuous_aggregate(nullptr).error().message, "continuous aggregate statement must not be nil");
  NodeArena arena;
  SqlNode* statement = parse_ok(arena, kBaseline);
  ASSERT_NE(statement, nullptr);
  // Passes the query, which is sound in itself, so what is refused is its kind as the root: the
  // validator takes the whole statement and not a part of it.
  EXPECT_EQ(validate_continuous_aggregate(statement->children()[1]).error().message,
            "expected nkCreateContinuousAggregate statement");
}

TEST(ContinuousAggregateValidationTest, SharedNodesAreNoCycle) {
  NodeArena arena;
  SqlNode* statement = parse_ok(arena, kBaseline);
  ASSERT_NE(statement, nullptr);
  // One node is used three times: as an item of the select list and as both operands of the
  // addition. A cycle means reaching a node from below itself, which does not happen here. A check
  // that refused any node it had seen before would wrongly fail this tree.
  SqlNode* shared = arena.ident("x", kAt);
  select_item(*statement, shared);
  select_item(*statement, arena.binary(BinaryOperator::opAdd, shared, shared, kAt));
  EXPECT_TRUE(validate_continuous_aggregate(*statement));
}

TEST(ContinuousAggregateValidationTest, DepthLimitIsExactlyOneHundredTwentyEightLevels) {
  // Statement 1, query 2, select list 3; a chain of unary operators below.
  for (const int levels : {128, 129}) {
    NodeArena arena;
    SqlNode* statement = parse_ok(arena, kBaseline);
    ASSERT_NE(statement, nullptr);
    // Builds from the bottom up: the identifier is the deepest node, and each operator is put on
    // top of it.
    SqlNode* node = arena.ident("x", kAt);
    // For 128 the loop runs from 128 down to 5, which makes 124 operators. They take levels 4 to
    // 127 below the select list, and the identifier lands on level 128. For 129 there is one
    // operator more, and the identifier goes over the limit.
    for (int level = levels; level > 4; --level) node = arena.unary(UnaryOperator::opNeg, node, kAt);
    select_item(*statement, node);
    // Calls the validator alone; the full path would meet the encoder's own nesting limit as well
    // and blur which limit is being measured.
    Parsed<void> checked = validate_continuous_aggregate(*statement);
    if (levels == 128) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // Fatal, because the next line reads the error, which exists only if the check failed.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, "maximum staged AST nesting depth of 128 exceeded");
    }
  }
}

}  // namespace
}  // namespace quivel_parser
