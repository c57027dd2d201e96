// The parse entry with the linked parser library: input limits, the whole-
// text and statement-by-statement roads, set-operation assembly and where
// errors and spans point.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/msgpack/prescan.h"
#include "sql/ast/debug.h"
#include "sql/parser/fake_parser_library.h"
#include "sql/parser/parser.h"
#include "sql/parser/script.h"
#include "sql/unified_error.h"

namespace quivel_sql {
namespace {

using parser_bridge::TextRange;
using parser_bridge::TopLevelToken;
using testing::FakeParserLibrary;

// Each statement's debug rendering, or the unified error's display text.
std::string outcome(std::expected<std::vector<Statement>, ParserError> r) {
  if (!r) return SqlError::from(r.error()).display();
  std::string out;
  for (const Statement& s : *r) out += (out.empty() ? "" : "\n") + ast::debug_string(s);
  return out;
}
std::string parsed(std::string_view sql) { return outcome(Parser::parse_sql(sql)); }

std::string without_spans(const std::string& debug) {
  static const std::regex span(
      R"(Span \{ start: Location \{ line: \d+, column: \d+ \}, end: Location \{ line: \d+, column: \d+ \} \})");
  return std::regex_replace(debug, span, "_");
}

std::string span_text(const ast::Span& s) {
  return std::to_string(s.start.line) + ":" + std::to_string(s.start.column) + "-" + std::to_string(s.end.line) + ":" +
         std::to_string(s.end.column);
}

// The one statement range of `sql`, parsed as a set-operation statement:
// the road a script takes when the library does not take it whole.
std::expected<Statement, ParserError> assembled(std::string_view sql) {
  const auto tokens = parser_bridge::scan_top_level_tokens(sql);
  const auto ranges = parser_bridge::top_level_statement_ranges(sql, tokens);
  EXPECT_EQ(ranges.size(), 1u);
  std::vector<TopLevelToken> words;
  for (const TopLevelToken& t : tokens) {
    if (!t.is_semicolon) words.push_back(t);
  }
  return parser_bridge::parse_set_operation_statement(sql, ranges.at(0), words);
}

const ast::Select& select_of(const ast::QueryBody& body) { return std::get<ast::Select>(body); }
const ast::Select& select_of(const Statement& s) { return std::get<ast::Select>(s.kind); }

// A stand-in that refuses the whole script and hands every fragment to the
// linked library: the statement-by-statement road through parse_sql.
struct RefusesWholeScript {
  explicit RefusesWholeScript(std::string script) : script(std::move(script)) {
    fake.answer = [this](std::string_view text) {
      return text == parser_bridge::fold_ascii_case(this->script) ? fake.message("refused whole") : fake.linked(text);
    };
  }
  std::string script;
  FakeParserLibrary fake;
};

TEST(ParseSqlTest, InputLimitsComeFirst) {
  const std::string limit_error =
      "error[QUIVEL-P001]: unexpected token: expected SQL input at most 1048576 UTF-8 bytes, found SQL input exceeds "
      "byte limit";
  const std::string nul_error =
      "error[QUIVEL-P001]: unexpected token: expected valid SQL without interior NUL bytes, found interior NUL byte";
  std::string at_limit = "SELECT 1 UNION SELECT 2";
  at_limit.resize(1048576, ' ');
  auto ok = Parser::parse_sql(at_limit);
  ASSERT_TRUE(ok.has_value()) << outcome(ok);
  EXPECT_EQ(ok->size(), 1u);

  EXPECT_EQ(parsed(at_limit + " "), limit_error);
  std::string long_with_nul = at_limit + " ";
  long_with_nul[3] = '\0';
  EXPECT_EQ(parsed(long_with_nul), limit_error);
  EXPECT_EQ(parsed(std::string_view("SELECT 1;\0", 10)), nul_error);
  EXPECT_EQ(parsed(std::string_view("SELECT '\0'", 10)), nul_error);
}

TEST(ParseSqlTest, ChainIsTheSameOnBothRoads) {
  const std::string sql = "SELECT 1 AS a UNION SELECT 2 INTERSECT SELECT 3";
  auto whole = Parser::parse_sql(sql);
  auto fragments = assembled(sql);
  ASSERT_TRUE(whole.has_value()) << outcome(whole);
  ASSERT_TRUE(fragments.has_value()) << SqlError::from(fragments.error()).display();
  ASSERT_EQ(whole->size(), 1u);

  for (const Statement* s : {&whole->front(), &*fragments}) {
    const ast::Select& a = select_of(*s);
    ASSERT_EQ(a.set_operations.size(), 1u);
    EXPECT_EQ(a.set_operations[0].op, ast::SetOperator::Union);
    EXPECT_EQ(span_text(a.set_operations[0].span), "1:15-1:19");
    const ast::Select& b = select_of(*a.set_operations[0].right);
    ASSERT_EQ(b.set_operations.size(), 1u);
    EXPECT_EQ(b.set_operations[0].op, ast::SetOperator::Intersect);
    EXPECT_EQ(span_text(b.set_operations[0].span), "1:30-1:38");
    EXPECT_TRUE(select_of(*b.set_operations[0].right).set_operations.empty());
  }
  EXPECT_EQ(without_spans(ast::debug_string(*fragments)), without_spans(ast::debug_string(whole->front())));
  EXPECT_EQ(span_text(fragments->span), "1:1-1:6");

  // The same script through parse_sql when the library refuses it whole.
  RefusesWholeScript refusing(sql);
  auto fallback = Parser::parse_sql(sql);
  ASSERT_TRUE(fallback.has_value()) << outcome(fallback);
  ASSERT_EQ(fallback->size(), 1u);
  EXPECT_EQ(ast::debug_string(fallback->front()), ast::debug_string(*fragments));
  EXPECT_EQ(refusing.fake.texts.size(), 4u);  // the whole script, then each operand
  EXPECT_EQ(refusing.fake.unbalanced_buffers(), 0);
}

TEST(ParseSqlTest, OperandSpansCountFromTheirOwnText) {
  auto s = assembled("SELECT 1 Union All SELECT x");
  ASSERT_TRUE(s.has_value());
  const ast::Select& first = select_of(*s);
  ASSERT_EQ(first.set_operations.size(), 1u);
  const ast::SetOperation& link = first.set_operations[0];
  EXPECT_EQ(link.op, ast::SetOperator::Union);
  EXPECT_TRUE(link.all);
  EXPECT_EQ(span_text(link.span), "1:10-1:14");
  const auto& item = std::get<ast::select_item::Expr>(select_of(*link.right).projection.at(0));
  EXPECT_EQ(span_text(item.span), "1:8-1:8");  // "x" of "SELECT x", not of the whole text
}

TEST(ParseSqlTest, SetOperatorSpansUseWholeTextLinesAndByteColumns) {
  auto s = assembled("SELECT 'é' \nUNION\nSELECT 1 -- x\n  EXCEPT ALL SELECT 2");
  ASSERT_TRUE(s.has_value()) << SqlError::from(s.error()).display();
  const ast::Select& a = select_of(*s);
  ASSERT_EQ(a.set_operations.size(), 2u);
  EXPECT_EQ(span_text(a.set_operations[0].span), "2:1-2:5");
  EXPECT_EQ(span_text(a.set_operations[1].span), "4:3-4:8");
  EXPECT_TRUE(a.set_operations[1].all);

  auto t = assembled("SELECT 'é' UNION SELECT 2");  // é is two bytes
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(span_text(select_of(*t).set_operations.at(0).span), "1:13-1:17");
}

TEST(ParseSqlTest, TrailingClausesBelongToTheWholeChain) {
  auto s = assembled("SELECT a FROM t ORDER BY 2 LIMIT 9 UNION SELECT b FROM u ORDER BY 1 LIMIT 5 OFFSET 2");
  ASSERT_TRUE(s.has_value()) << SqlError::from(s.error()).display();
  const ast::Select& a = select_of(*s);
  ASSERT_EQ(a.order_by.size(), 1u);
  EXPECT_EQ(ast::debug_string(a.order_by[0].expr.kind), "Literal { literal: Number(\"1\") }");
  ASSERT_TRUE(a.limit.has_value());
  EXPECT_EQ(ast::debug_string(a.limit->kind), "Literal { literal: Number(\"5\") }");
  ASSERT_TRUE(a.offset.has_value());
  const ast::Select& b = select_of(*a.set_operations.at(0).right);
  EXPECT_TRUE(b.order_by.empty());
  EXPECT_FALSE(b.limit.has_value());
  EXPECT_FALSE(b.offset.has_value());
}

TEST(ParseSqlTest, IntersectGroupsBeforeUnionAndExcept) {
  // The operator chain of each body, as "op:right-first-projection".
  auto chain = [](const ast::QueryBody& body) {
    std::string out;
    for (const ast::SetOperation& link : std::visit([](auto& b) -> auto& { return b.set_operations; }, body)) {
      const auto& item = std::get<ast::select_item::Expr>(select_of(*link.right).projection.at(0));
      out += std::string(ast::EnumInfo<ast::SetOperator>::names[static_cast<int>(link.op)]) + (link.all ? "All" : "") +
             ":" + ast::debug_string(item.expr.kind) + " ";
    }
    return out;
  };
  auto s = assembled("SELECT 'a' INTERSECT SELECT 'b' UNION SELECT 'c' EXCEPT ALL SELECT 'd'");
  ASSERT_TRUE(s.has_value());
  const ast::QueryBody a(select_of(*s));
  EXPECT_EQ(chain(a),
            "Intersect:Literal { literal: String(\"b\") } Union:Literal { literal: String(\"c\") } "
            "ExceptAll:Literal { literal: String(\"d\") } ");

  auto t = assembled("SELECT 'a' UNION SELECT 'b' INTERSECT SELECT 'c' INTERSECT SELECT 'd' EXCEPT SELECT 'e'");
  ASSERT_TRUE(t.has_value());
  const ast::Select& first = select_of(*t);
  EXPECT_EQ(chain(ast::QueryBody(first)),
            "Union:Literal { literal: String(\"b\") } Except:Literal { literal: String(\"e\") } ");
  EXPECT_EQ(chain(*first.set_operations.at(0).right),
            "Intersect:Literal { literal: String(\"c\") } Intersect:Literal { literal: String(\"d\") } ");
}

TEST(ParseSqlTest, OperandsMustBeOneQueryEach) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1 UNION INSERT INTO t VALUES (1)",
       "error[QUIVEL-P001]: unexpected token: expected SELECT or VALUES query in set operation, found non-query "
       "statement"},
      {"SELECT 1 UNION", "error[QUIVEL-P001]: unexpected token: expected exactly one query body per set-operation "
                         "input, found 0 statements"},
      {"UNION SELECT 1", "error[QUIVEL-P001]: unexpected token: expected exactly one query body per set-operation "
                         "input, found 0 statements"},
  };
  for (const auto& [sql, error] : cases) {
    auto s = assembled(sql);
    ASSERT_FALSE(s.has_value()) << sql;
    EXPECT_EQ(SqlError::from(s.error()).display(), error) << sql;
  }
  auto values = assembled("VALUES (1) UNION SELECT 2");
  ASSERT_TRUE(values.has_value());
  EXPECT_TRUE(std::holds_alternative<ast::Values>(values->kind));
}

TEST(ParseSqlTest, ErrorsPointIntoTheWholeScriptOnEitherRoad) {
  // Without a set operator the library reports on the whole text; with one
  // the failing range is parsed alone and its error moved back.
  const std::string expected_line3 =
      "error[QUIVEL-P001]: unexpected token: expected valid SQL, found Parse error at line 3, col 8: unexpected token "
      "in expression (got tkFrom 'from') at line 3, column 8";
  EXPECT_EQ(parsed("SELECT 1;\nSELECT 3;\nSELECT FROM"),
            "error[QUIVEL-P001]: unexpected token: expected valid SQL, found Parse error at line 3, col 8: unexpected "
            "token in expression (got tkFrom 'from') at line 3, column 8");
  EXPECT_EQ(parsed("SELECT 1 UNION SELECT 2;\nSELECT 3;\nSELECT FROM"), expected_line3);

  // On the range's first line the column moves as well, in the message too.
  const std::string same_line = parsed("SELECT 1 UNION SELECT 2; SELECT FROM");
  EXPECT_TRUE(same_line.ends_with("at line 1, column 33")) << same_line;
  const std::string star = parsed("SELECT 1 UNION SELECT 2; SELECT * FROM");
  EXPECT_NE(star.find("found Parse error at line 1, col 39: "), std::string::npos) << star;
  EXPECT_TRUE(star.ends_with("at line 1, column 39")) << star;
  // An operand's error points into the script too.
  const std::string in_operand = parsed("SELECT 1;\n  SELECT 2 UNION SELECT FROM");
  EXPECT_TRUE(in_operand.ends_with("at line 2, column 25")) << in_operand;
}

// A script whose one document exceeds the pre-scan's bounds is read
// statement by statement, and comes out as the whole text would have:
// spans and errors in the whole script's lines and columns.
TEST(ParseSqlTest, OversizedScriptDocumentIsReadStatementByStatement) {
  const std::vector<std::string> scripts = {
      "SELECT 1;\n  SELECT a + 1 AS b FROM t WHERE c = 'x';\nINSERT INTO t VALUES (1, 2); COMMIT",
      "SELECT 1;\nSELECT 2;\n  SELECT FROM",
      "SELECT 1; SELECT * FROM",
  };
  for (const std::string& sql : scripts) {
    SCOPED_TRACE(sql);
    const std::string whole = parsed(sql);  // the linked library, one document
    FakeParserLibrary fake;
    const std::string folded = parser_bridge::fold_ascii_case(sql);
    fake.answer = [&](std::string_view text) {
      // The size is refused before the bytes are looked at.
      return text == folded ? fake.document_claiming("\x90", quivel_core::msgpack::kScanMaxBytes + 1)
                            : fake.linked(text);
    };
    EXPECT_EQ(parsed(sql), whole);
    EXPECT_GT(fake.texts.size(), 1u);
    EXPECT_EQ(fake.unbalanced_buffers(), 0);
  }
  // A single statement has no smaller pieces: its bound is the error.
  FakeParserLibrary fake;
  fake.answer = [&](std::string_view) { return fake.document_claiming("\x90", quivel_core::msgpack::kScanMaxBytes + 1); };
  EXPECT_NE(parsed("SELECT 1").find("MessagePack payload exceeds 134217728 bytes"), std::string::npos);
  EXPECT_EQ(fake.texts.size(), 1u);
}

std::string and_chain(int operators) {
  std::string sql = "SELECT * FROM t WHERE a = 0";
  for (int i = 1; i <= operators; ++i) sql += " AND a = " + std::to_string(i);
  return sql;
}

// Ordinary SQL is never refused by the bounds of the document between the
// library and the reader, however long the statement or the script.
TEST(ParseSqlTest, LongStatementsAndScriptsAreRead) {
  for (int operators : {100, 500, 1000}) {
    auto r = Parser::parse_sql(and_chain(operators));
    ASSERT_TRUE(r) << operators << ": " << outcome(r);
  }
  const std::string too_deep = parsed(and_chain(10000));
  EXPECT_NE(too_deep.find("MessagePack nesting exceeds 3072 levels"), std::string::npos) << too_deep.substr(0, 200);

  std::string select = "SELECT abs(a) + length(s)";
  for (int i = 1; i < 5000; ++i) select += ", abs(a) + length(s)";
  auto items = Parser::parse_sql(select + " FROM t");
  ASSERT_TRUE(items) << outcome(items).substr(0, 200);
  EXPECT_EQ(select_of(items->at(0)).projection.size(), 5000u);

  std::string insert = "INSERT INTO t (a, b, c) VALUES (0, 'x', 1.5)";
  for (int i = 1; i < 2000; ++i) insert += ", (" + std::to_string(i) + ", 'x', 1.5)";
  auto rows = Parser::parse_sql(insert);
  ASSERT_TRUE(rows) << outcome(rows).substr(0, 200);

  // About 900 KB of small statements, one a line, no set operator.
  std::string script;
  int lines = 0;
  while (script.size() < 900 * 1024) {
    script += "INSERT INTO t VALUES (" + std::to_string(lines) + ", 'v');\n";
    ++lines;
  }
  auto all = Parser::parse_sql(script);
  ASSERT_TRUE(all) << outcome(all).substr(0, 200);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(lines));
  const std::string broken = parsed(script + "SELECT FROM t");
  EXPECT_TRUE(broken.ends_with("at line " + std::to_string(lines + 1) + ", column 8")) << broken;
}

TEST(ParseSqlTest, StatementsOfTheScriptRoadKeepTheirOwnSpans) {
  const std::string sql = "SELECT 1 UNION SELECT 2; SELECT 3;\nCOMMIT";
  RefusesWholeScript refusing(sql);
  auto r = Parser::parse_sql(sql);
  ASSERT_TRUE(r.has_value()) << outcome(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(span_text((*r)[1].span), "1:2-1:7");  // " SELECT 3" counts from its own start
  EXPECT_EQ(span_text((*r)[2].span), "2:1-2:6");
  EXPECT_TRUE(std::holds_alternative<ast::statement_kind::Commit>((*r)[2].kind));
  // The two ranges without an operator went whole; the chain by operands.
  EXPECT_EQ(refusing.fake.texts.size(), 5u);
}

TEST(ParseSqlTest, HiddenSetOperatorsTakeOneLibraryCall) {
  for (std::string sql : {"select a from t -- union", "(SELECT 1 UNION SELECT 2)", "SELECT 'union'",
                          "SELECT \"except\" FROM t", "SELECT 1 /* intersect */"}) {
    FakeParserLibrary fake;
    fake.answer = [&](std::string_view text) { return fake.linked(text); };
    Parser::parse_sql(sql);
    EXPECT_EQ(fake.texts.size(), 1u) << sql;
  }
  // The count of statements is not checked then.
  EXPECT_EQ(parsed(";;"), "");
}

TEST(ParseSqlTest, ScriptCountMismatchFallsBackToRanges) {
  // Two ranges, but a stand-in that makes the whole script one statement.
  FakeParserLibrary fake;
  fake.answer = [&](std::string_view text) {
    return text.find(';') != std::string_view::npos ? fake.linked("commit") : fake.linked(text);
  };
  auto r = Parser::parse_sql("SELECT 1 UNION SELECT 2; ROLLBACK");
  ASSERT_TRUE(r.has_value()) << outcome(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ast::Select>((*r)[0].kind));
  EXPECT_TRUE(std::holds_alternative<ast::statement_kind::Rollback>((*r)[1].kind));
  EXPECT_EQ(fake.unbalanced_buffers(), 0);
}

TEST(ParseSqlTest, ConcurrentParsesAgree) {
  const std::string sql = "SELECT a FROM t UNION SELECT b FROM u; SELECT 1";
  const std::string expected = parsed(sql);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) results[i] = parsed(sql);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, expected);
}

// The NATURAL flag comes from the library's document: on exactly the join
// written NATURAL, wherever the join stands.
TEST(ParseSqlTest, NaturalFlagIsOnExactlyThatJoin) {
  const std::string natural_join =
      R"(right: Table \{ name: "d", alias: None, columns: \[\], span: _ \}, join_type: Inner, condition: None, )"
      R"(using: None, natural: true)";
  const char* scripts[] = {
      "INSERT INTO t SELECT * FROM c NATURAL JOIN d JOIN b ON b.x = d.x",
      "SELECT * FROM a JOIN b ON a.x = b.x WHERE a.y IN (SELECT y FROM c NATURAL JOIN d)",
      "UPDATE t SET v = 1 FROM c NATURAL JOIN d LEFT JOIN b ON b.x = d.x WHERE t.k = b.k",
      "MERGE INTO t USING (SELECT * FROM c NATURAL JOIN d) AS s ON t.k = s.k "
      "WHEN MATCHED THEN UPDATE SET v = (SELECT max(x) FROM a JOIN b ON a.x = b.x)",
  };
  for (const char* sql : scripts) {
    const std::string debug = without_spans(parsed(sql));
    std::ptrdiff_t trues = 0;
    std::ptrdiff_t falses = 0;
    for (std::size_t at = debug.find("natural: "); at != std::string::npos; at = debug.find("natural: ", at + 1)) {
      (debug.compare(at, 13, "natural: true") == 0 ? trues : falses) += 1;
    }
    EXPECT_EQ(trues, 1) << sql << "\n" << debug;
    EXPECT_EQ(falses, 1) << sql << "\n" << debug;
    EXPECT_TRUE(std::regex_search(debug, std::regex(natural_join))) << sql << "\n" << debug;
  }
}

// The join words LEFT and RIGHT followed by a parenthesis reach the front
// end as the ordinary calls of those names, as the quoted names would
// (which keep their case where the words fold to lower case).
TEST(ParseSqlTest, JoinWordsNameCalls) {
  const std::string words = without_spans(parsed(
      "SELECT left('hello', 2), RIGHT('hello', 2) FROM t LEFT JOIN u ON left(t.a, 1) = right(u.b, 1)"));
  const std::string quoted = without_spans(parsed(
      "SELECT \"left\"('hello', 2), \"right\"('hello', 2) FROM t LEFT JOIN u ON \"left\"(t.a, 1) = \"right\"(u.b, 1)"));
  EXPECT_EQ(words, quoted);
  EXPECT_NE(words.find(R"(name: "left")"), std::string::npos) << words;
  EXPECT_NE(words.find(R"(name: "right")"), std::string::npos) << words;
  EXPECT_NE(words.find("join_type: Left"), std::string::npos) << words;
}

}  // namespace
}  // namespace quivel_sql
