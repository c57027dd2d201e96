// Placeholder scan, literal rendering and splicing of bound parameters, in
// the text and in a parsed template.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast/debug.h"
#include "sql/parser/params.h"
#include "sql/parser/parser.h"

namespace quivel_sql::params {
namespace {

TEST(ParamsPlaceholderTest, OnlyBareQuestionMarksInSyntaxCount) {
  const std::pair<std::string, std::vector<std::size_t>> cases[] = {
      {"SELECT ?, ?", {7, 10}},
      {"", {}},
      {"? ? ?", {0, 2, 4}},
      {"SELECT ?", {7}},
      {"'?' \"?\" -- ?\n? /* ? */ ?", {13, 23}},
      {"'it''s ?' ?", {10}},
      {"\"a\"\"?\" ?", {7}},
      {"'open ? ?", {}},
      {"\"open ? ?", {}},
      {"/* open ? ?", {}},
      {"-- to the end ?", {}},
      {"-- carriage return \r ?", {}},
      {"-- ?\n?", {5}},
      {"/* a /* ? */ ?", {13}},
      {"/*/ ? */ ?", {9}},
      {"a - ? / ?", {4, 8}},
      {"'\\' ?", {4}},
      {"'a\"?' \"b'?\" ?", {12}},
      {"'caf\xc3\xa9?' ?", {9}},
  };
  for (const auto& [text, offsets] : cases) {
    EXPECT_EQ(placeholder_offsets(text), offsets) << text;
    EXPECT_EQ(count_placeholders(text), offsets.size()) << text;
  }
}

TEST(ParamsPlaceholderTest, AJoinedPlaceholderRefusesTheText) {
  // A neighbour that would join the literal into another token: ?1 with 5
  // reads as 51, x? as the name x5, 1.? as 1.5, 'a'? with 'b' as the text
  // a'b, ?? with 1 and 2 as 12.
  const std::pair<std::string, JoinedPlaceholder> refused[] = {
      {"SELECT ?1", {1, 7, "?1"}},
      {"SELECT x?", {1, 8, "x?"}},
      {"SELECT a?b", {1, 8, "a?b"}},
      {"SELECT ?_", {1, 7, "?_"}},
      {"SELECT ?, ?Z", {2, 10, "?Z"}},
      {"SELECT 1.?", {1, 9, ".?"}},
      {"SELECT ?.5", {1, 7, "?."}},
      {"SELECT 'a'?", {1, 10, "'?"}},
      {"SELECT ?'b'", {1, 7, "?'"}},
      {"SELECT 'it''s'?", {1, 14, "'?"}},
      {"??", {1, 0, "??"}},
      {"SELECT ?, ??", {2, 10, "??"}},
      {"SELECT '?1' -- ?2\n, ?3", {1, 20, "?3"}},
      {"?1", {1, 0, "?1"}},
  };
  // The refusal holds the placeholder's number counted from 1, the byte offset of the question
  // mark itself and the characters that join. In "SELECT ?, ?Z" that is placeholder 2 at offset
  // 10. Quoted and commented marks take no number, so ?3 in the row with '?1' and -- ?2 is
  // reported as the first.
  for (const auto& [text, joined] : refused) {
    EXPECT_EQ(placeholder_offsets(text), std::unexpected(joined)) << text;
    EXPECT_EQ(count_placeholders(text), std::unexpected(joined)) << text;
  }
  // Nothing else joins a literal: an operator, a bracket, a separator, a
  // blank, a double quote (no literal starts or ends with one), a comment,
  // a byte of no token.
  const std::string apart[] = {"(?)", "?,?", "= ?", "-?", "+?", "*?", "/?", "[?]", "[?, ?]", "?;",
                               "\"a\"?", "?\"a\"", "?-- c", "?/* c */", "/* c */?", "?\n", "\t?",
                               "?\xc3\xa9", "x ? y", "'?1' ?", "-- ?1\n?"};
  // Only acceptance is checked here. Some of these texts hold two placeholders and some hide one
  // in a quote or comment, so the offsets differ from text to text.
  for (const std::string& text : apart) EXPECT_TRUE(placeholder_offsets(text).has_value()) << text;
}

// A negative number starts with a blank so that a minus ahead of it cannot form "--", which opens
// a comment. The two smallest values are written as a subtraction because their magnitude does not
// fit the signed type: 9223372036854775808 is one more than the 64-bit maximum, so the text is
// (-9223372036854775807-1).
TEST(ParamsRenderTest, IntegersAreDecimalWithABlankAheadOfNegatives) {
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  // Kept as a 64-bit value so that kMin32 - 1 can be formed without overflow. That neighbour,
  // -2147483649, is written plainly; only the exact minimum gets the parenthesized form.
  constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, " -7"},
      {-1, " -1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {kMin64 + 1, " -9223372036854775807"},
      {kMin64, "(-9223372036854775807-1)"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {kMin32 + 1, " -2147483647"},
      {kMin32, "(-2147483647-1)"},
      {kMin32 - std::int64_t{1}, " -2147483649"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(render_i64(value), text) << value;
}

// No exponent is written and a point is always expected, so 1e16 becomes 10000000000000000.0 and
// cannot be read as an integer. Digits are the shortest for the double: 0.1f widened to double
// gives 0.10000000149011612, not 0.1. Negative zero keeps its sign.
TEST(ParamsRenderTest, DoublesAreShortestPositionalDigitsWithAPoint) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-3.0, " -3.0"},
      {1.5e-7, "0.00000015"},
      {-1.5e-7, " -0.00000015"},
      {1e16, "10000000000000000.0"},
      {1e20, "100000000000000000000.0"},
      {-0.0, " -0.0"},
      {0.0, "0.0"},
      {123456.789, "123456.789"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(render_f64(value), text) << value;

  // The extremes stay positional and read back exactly.
  for (const double v : {DBL_MAX, -DBL_MAX, std::numeric_limits<double>::denorm_min(), DBL_MIN}) {
    const auto text = render_f64(v);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find_first_of("eE"), std::string::npos) << *text;
    // std::from_chars does not skip leading blanks, so the one ahead of a negative literal is cut
    // off. The minus sign stays, as from_chars reads it.
    const std::string_view digits = v < 0 ? std::string_view(*text).substr(1) : *text;
    double back = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), back);
    EXPECT_EQ(back, v) << *text;
  }
  // DBL_MAX is about 1.8e308, which takes 309 digits before the point, and ".0" adds two more, 311
  // in all. The negative form adds the blank and the minus, 313.
  EXPECT_EQ(render_f64(DBL_MAX)->size(), 309u + 2u);
  EXPECT_EQ(render_f64(-DBL_MAX)->size(), render_f64(DBL_MAX)->size() + 2u);
}

TEST(ParamsRenderTest, NonFiniteDoublesHaveNoLiteral) {
  const std::pair<double, std::string_view> cases[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // render_f64 reports these by returning no text instead of a wrong literal, and the name comes
  // from a separate function. Infinity keeps its sign in the name.
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(render_f64(value), std::nullopt);
    EXPECT_EQ(non_finite_name(value), name);
  }
}

// Each single quote is doubled and the whole is wrapped in a pair, so a text of two quotes becomes
// six. Backslashes, double quotes, question marks, newlines and non-ASCII bytes pass through
// unchanged; escaping them would change the value that is read back.
TEST(ParamsRenderTest, TextDoublesSingleQuotesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "'it''s'"},
      {"", "''"},
      {"''", "''''''"},
      {"back\\slash \"double\" ?\nline", "'back\\slash \"double\" ?\nline'"},
      {"'); DROP TABLE t; --", "'''); DROP TABLE t; --'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(escape_text(text), literal) << text;
}

TEST(ParamsRenderTest, VectorLiteralsAndRefusals) {
  // Items stand after "[" or ", ": bare, whatever their sign.
  const std::vector<double> v{1, 2.5, -3, -0.0};
  // An item follows a bracket or a blank, so its minus can never meet another one, and the blank
  // that render_f64 puts ahead of negatives is left out.
  EXPECT_EQ(render_vector(v), "[1.0, 2.5, -3.0, -0.0]");
  const std::vector<float> f{0.1f};
  // Floats are widened to double before they are written, which gives the same digits as
  // render_f64 for 0.1f.
  EXPECT_EQ(render_vector(f), "[0.10000000149011612]");
  // An empty vector has no literal. Its refusal equals a default VectorRefusal, whose kind
  // therefore has to stand for the empty case.
  EXPECT_EQ(render_vector(std::span<const double>{}), std::unexpected(VectorRefusal{}));
  const std::vector<double> bad{1, std::numeric_limits<double>::infinity(), std::nan("")};
  const auto refused = render_vector(bad);
  // Calling error() on a result that holds a value is undefined, so the test must stop here if the
  // vector was accepted.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, VectorRefusal::Kind::NonFinite);
  // The index counts from 0 and names the first bad item: the infinity at 1 is reported, not the
  // NaN at 2.
  EXPECT_EQ(refused.error().item, 1u);
  EXPECT_TRUE(std::isinf(refused.error().value));

  // Item by item: a refused item leaves the literal as it was.
  VectorLiteral literal;
  EXPECT_TRUE(literal.empty());
  EXPECT_TRUE(literal.append(1));
  EXPECT_FALSE(literal.append(std::nan("")));
  EXPECT_TRUE(literal.append(2));
  // finish() is called on an rvalue, so the literal is given up here and must not be appended to
  // afterwards. The separator belongs to accepted items, which is why the refused NaN leaves no
  // stray comma.
  EXPECT_EQ(std::move(literal).finish(), "[1.0, 2.0]");
  // With no item there is nothing to close, and the result is empty instead of "[]".
  EXPECT_EQ(VectorLiteral{}.finish(), std::nullopt);
}

TEST(ParamsSpliceTest, RenderedTextsReplaceThePlaceholders) {
  struct Case {
    std::string sql;
    std::vector<std::string> rendered;
    std::string bound;
  };
  const Case cases[] = {
      {"SELECT ?, ?", {"1", "'it''s'"}, "SELECT 1, 'it''s'"},
      {"VALUES (?, ?)", {"TRUE", "NULL"}, "VALUES (TRUE, NULL)"},
      {"SELECT 1", {}, "SELECT 1"},
      {"", {}, ""},
      {"SELECT ?", {"'?'"}, "SELECT '?'"},
      {"SELECT 0-?", {" -5"}, "SELECT 0- -5"},
      {"SELECT '?', ? -- ?\n, ?", {"'a'", "'b'"}, "SELECT '?', 'a' -- ?\n, 'b'"},
      {"?", {"[1.0, 2.0]"}, "[1.0, 2.0]"},
  };
  // Placeholders are found in the original text, not in what has been spliced in, so binding '?'
  // into "SELECT ?" gives "SELECT '?'" and the new mark is not replaced again. The blank of " -5"
  // shows its use in 0-?, which becomes 0- -5.
  for (const Case& c : cases) EXPECT_EQ(bind_rendered_params(c.sql, c.rendered), c.bound) << c.sql;
}

TEST(ParamsSpliceTest, CountsMustAgree) {
  const std::vector<std::string> one{"1"};
  // The last two fields are the placeholders found and the texts given: 1 and 0 for a missing
  // value, 0 and 1 for a surplus one. In the third text the mark sits in an unclosed string, so it
  // is not counted and the value is left over.
  EXPECT_EQ(bind_rendered_params("SELECT ?", {}), std::unexpected(SpliceRefusal{{}, 1, 0}));
  EXPECT_EQ(bind_rendered_params("SELECT 1", one), std::unexpected(SpliceRefusal{{}, 0, 1}));
  EXPECT_EQ(bind_rendered_params("SELECT 'open ?", one), std::unexpected(SpliceRefusal{{}, 0, 1}));
}

TEST(ParamsSpliceTest, AJoinedPlaceholderIsRefusedBeforeTheCount) {
  const std::vector<std::string> one{"5"};
  const SpliceRefusal joined{JoinedPlaceholder{1, 7, "?1"}};
  EXPECT_EQ(bind_rendered_params("SELECT ?1", one), std::unexpected(joined));
  // This call is wrong in two ways, with a joined placeholder and no value for it. The joined
  // placeholder must win, as a caller told only about the count would add a value and fail again.
  EXPECT_EQ(bind_rendered_params("SELECT ?1", {}), std::unexpected(joined));
}

// The statements without their spans: what a text means, wherever its
// pieces stand.
std::string without_spans(const std::vector<Statement>& statements) {
  ast::DebugWriter w;
  w.without_spans();
  for (const Statement& statement : statements) debug(w, statement);
  return w.take();
}

TEST(ParamsSpliceTest, ANegativeLiteralStaysOneOperandWhateverPrecedesIt) {
  // Spliced right after an operator, a literal must read as it reads set
  // apart by a blank: a bare -5 after "-" would open a comment (7--5 is 7),
  // and the smallest integers must stay one operand of "*".
  const std::string literals[] = {
      render_i64(-5), render_i64(std::numeric_limits<std::int64_t>::min()),
      render_i64(std::numeric_limits<std::int32_t>::min()), *render_f64(-1.5), *render_f64(-0.0)};
  // Without its parentheses the smallest integer after "*" would be read as
  // (7*-9223372036854775807)-1, because multiplication binds tighter than the minus that follows.
  for (const char* op : {"-", "+", "*", "/", "%", "<", "=", "||"}) {
    for (const std::string& literal : literals) {
      const std::string sql = std::string("SELECT 7") + op + "? AND TRUE";
      const auto spliced = bind_rendered_params(sql, std::vector<std::string>{literal});
      ASSERT_TRUE(spliced.has_value()) << sql;
      const auto parsed = Parser::parse_sql(*spliced);
      // The reference text has one more blank ahead of the literal, so an operator and a sign
      // cannot run together in it.
      const auto apart = Parser::parse_sql(std::string("SELECT 7") + op + " " + literal + " AND TRUE");
      ASSERT_TRUE(parsed.has_value()) << *spliced;
      ASSERT_TRUE(apart.has_value()) << *spliced;
      // That extra blank moves every later position by one, so the trees are compared without
      // spans.
      EXPECT_EQ(without_spans(*parsed), without_spans(*apart)) << *spliced;
    }
  }
}

TEST(ParamsSpliceTest, AnEscapedTextIsOneClosedRegionWhateverItHolds) {
  // Whatever a text parameter holds, its literal leaves no placeholder, no
  // comment and no open quote behind: a `?` after it still counts.
  const std::string hostile[] = {"'); DROP TABLE t; --", "'", "''?", "/*", "--\n?", "\"?\"", "?'?"};
  for (const std::string& h : hostile) {
    const std::vector<std::string> rendered{escape_text(h)};
    const std::vector<std::string> two{escape_text(h), "1"};
    const auto bound = bind_rendered_params("INSERT INTO t VALUES (?, ?)", two);
    ASSERT_TRUE(bound.has_value()) << h;
    // A question mark inside the value must now be plain string content. If the literal closed too
    // early, the mark in ''? would be seen as a placeholder.
    EXPECT_EQ(count_placeholders(*bound), 0u) << *bound;
    // One text is given, so this succeeds only if exactly the appended mark counts. An open quote
    // or comment left behind by the first binding would hide it, and the counts would disagree.
    const auto again = bind_rendered_params(*bound + " ?", rendered);
    EXPECT_TRUE(again.has_value()) << *bound;
  }
}

// The template of a text that must parse.
std::unique_ptr<ParsedTemplate> parsed_template(const std::string& sql) {
  auto parsed = Parser::parse_sql(sql);
  EXPECT_TRUE(parsed.has_value()) << sql;
  // A text that does not parse is recorded as a failure above and gives a template without
  // statements, so the caller goes on without reading a value that is not there.
  return std::make_unique<ParsedTemplate>(sql, parsed ? std::move(*parsed) : std::vector<Statement>{});
}

// What binding gives, copied.
std::optional<std::vector<Statement>> bound(ParsedTemplate& tmpl, const std::vector<std::string>& rendered) {
  const std::vector<Statement>* statements = tmpl.bind(rendered);
  if (statements == nullptr) return std::nullopt;
  // bind() hands out a pointer, and the template may be bound again. Returning a copy lets a
  // result be kept and compared after that; a null pointer, the refusal to bind, becomes an empty
  // optional.
  return *statements;
}

// The first `n` literals of `pool`, from `first` on, round and round.
std::vector<std::string> literals(const std::vector<std::string>& pool, std::size_t first, std::size_t n) {
  std::vector<std::string> out;
  // The index wraps, so with a pool of 3, first 2 and n 4 the result is items 2, 0, 1 and 2. A
  // pool of one fills all places with the same text.
  for (std::size_t i = 0; i < n; ++i) out.push_back(pool[(first + i) % pool.size()]);
  return out;
}

// Parsing the spliced text is the reference, and binding must give an equal tree without parsing.
// The start moves through the whole pool, so each placeholder meets each literal once, next to
// changing neighbours.
TEST(ParamsTemplateTest, BoundTreesAreTheSplicedTextsParse) {
  const std::string templates[] = {
      "INSERT INTO t VALUES (?, ?, ?)",
      "insert into t (a, b) values (?,?), (?, ?) returning a, b AS \"B\"",
      "INSERT INTO t VALUES (?, 'x') ON CONFLICT (id) DO UPDATE SET name = excluded.name WHERE t.id > 2",
      "INSERT INTO t\nVALUES (\n  ?,\n  ? /* ? */ , ?)\nRETURNING id, upper(name)",
      "INSERT INTO t VALUES (?); INSERT INTO u VALUES (?, 1) -- ?",
      "INSERT INTO t VALUES (-- a\n?\n,?)",
      "INSERT INTO t VALUES ((?), ( ? ))",
      "SELECT 1; SELECT 'a' || 'b'",
      "SELECT * FROM t WHERE id = ?",
      "SELECT a, b FROM t WHERE a BETWEEN ? AND ? AND s <> ? ORDER BY a LIMIT 5",
      "select * from t where ? < a or not (b >= ?) and c in (?, 1, ?)",
      "SELECT id FROM t WHERE\n  id=?\n  AND name = ? -- ?\n  AND x NOT BETWEEN ? AND 3",
      "SELECT 1 FROM t WHERE a = ?; INSERT INTO t VALUES (?, ?)",
      "SELECT * FROM t WHERE f(?) = 1",
      "SELECT id FROM v ORDER BY vector_distance(e, ?, 'l2') LIMIT 10",
      "SELECT row_id, rank FROM FTS_SEARCH('docs', 'body', ?) ORDER BY rank DESC, row_id LIMIT 10",
      "SELECT * FROM generate_series(?,\n ?) AS g (n) WHERE n > ? AND n <> ?",
      "SELECT rank FROM fts_search(?, 'body',\n  ?, ?) WHERE rank >= ? ORDER BY f(?)",
      "SELECT id, name FROM v WHERE id > ? AND g(a, ?) < ?\nORDER BY  vector_distance( e ,\n ? ) DESC, id, f(?, ?) LIMIT 3",
  };
  const std::vector<std::string> pool = {
      "1",        "'a''b'",    "0.25",          " -5",  "NULL",         "TRUE",       "FALSE",
      "'line\nfeed'", " -0.0", "'caf\xc3\xa9 \xf0\x9f\x98\x80'", "100000000000000000000.0",
      "9223372036854775807", "'tab\there'", "'?'", "'--'", "''", "'\r'", " -1.5", "'\n\n'",
      *render_f64(5e-324), *render_f64(1e300), escape_text("'); DROP TABLE t; --"),
      render_i64(-9223372036854775807LL), *render_f64(-5e-324), *render_f64(-1e300),
      "[1.0, 2.0]", *render_vector(std::vector<double>{-0.0, 5e-324, -1e300, 0.1, 3.0}), "[-0.5]",
      *render_vector(std::vector<float>{1.5f, -2.25f, 3.4028235e38f, 1.17549435e-38f}),
  };
  // The vector literals' values, for binding them counted.
  std::vector<std::pair<std::string, std::vector<double>>> vector_values;
  // The last vector is written with float constants widened to double. It renders to the same text
  // as the float vector in the pool, so the lookup by text below finds it.
  for (const std::vector<double>& values :
       {std::vector<double>{1, 2}, std::vector<double>{-0.0, 5e-324, -1e300, 0.1, 3.0}, std::vector<double>{-0.5},
        std::vector<double>{1.5f, -2.25f, 3.4028235e38f, 1.17549435e-38f}}) {
    vector_values.emplace_back(*render_vector(values), values);
  }
  for (const std::string& sql : templates) {
    const auto tmpl = parsed_template(sql);
    for (std::size_t first = 0; first < pool.size(); ++first) {
      const std::vector<std::string> rendered = literals(pool, first, tmpl->placeholder_count());
      const auto spliced = bind_rendered_params(sql, rendered);
      ASSERT_TRUE(spliced.has_value()) << sql;
      const auto expected = Parser::parse_sql(*spliced);
      ASSERT_TRUE(expected.has_value()) << *spliced;
      // One template is bound again for each start. Anything left over from the literals bound
      // before, such as a shifted position or an old value, would show up as a difference here.
      const std::vector<Statement>* statements = tmpl->bind(rendered);
      ASSERT_NE(statements, nullptr) << *spliced;
      // Literals that hold newlines or multi-byte characters, or that differ in length from the
      // question mark, move whatever stands after them, so the bound tree must have its later
      // positions moved to match.
      EXPECT_EQ(*statements, *expected) << *spliced;

      // Each vector only counted: its "[", its values and its text's size
      // bind the same tree, every position after it included.
      std::vector<std::string> counted = rendered;
      // Both lists run parallel to the rendered texts. An empty vector and a size of 0 stay in
      // place for literals that are not vectors.
      std::vector<std::vector<double>> vectors(rendered.size());
      std::vector<std::size_t> sizes(rendered.size(), 0);
      for (std::size_t i = 0; i < rendered.size(); ++i) {
        const auto it = std::ranges::find(vector_values, rendered[i], &std::pair<std::string, std::vector<double>>::first);
        // A literal that is no vector keeps its full text in the counted list, so one binding
        // mixes both kinds.
        if (it == vector_values.end()) continue;
        // In counted mode the literal keeps track of how long its text would be without writing
        // it.
        VectorLiteral literal(VectorLiteral::Mode::Counted);
        for (const double x : it->second) ASSERT_TRUE(literal.append(x));
        // The size has to be read before finish() gives the literal up. It already includes the
        // closing bracket: [1.0, 2.0] counts as 10 characters.
        sizes[i] = literal.text_size();
        ASSERT_EQ(sizes[i], rendered[i].size());
        counted[i] = *std::move(literal).finish();
        ASSERT_EQ(counted[i], "[");
        vectors[i] = it->second;
      }
      // The text is now only "[", so the size is what tells bind() how far the rest of the
      // statement moves, and the values have to come from the vectors.
      statements = tmpl->bind(counted, vectors, sizes);
      ASSERT_NE(statements, nullptr) << *spliced;
      EXPECT_EQ(*statements, *expected) << *spliced;
    }
  }
}

TEST(ParamsTemplateTest, AnyLiteralBindsAsItsSplicedTextParsesOrIsLeftToTheParser) {
  // Texts no renderer writes, or writes only at the edges of its range: a
  // bound tree must never differ from the parse, whichever way each goes.
  const std::string templates[] = {
      "INSERT INTO t VALUES (?)",
      "INSERT INTO t\n  VALUES (1, ?,\n ?), (?, 'after')\n  RETURNING id",
      "INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?) -- ?",
      // A literal right after an operator is an operand, no whole value.
      "INSERT INTO t VALUES (?, 0-?, 0+?, 0*?)",
      "INSERT INTO t VALUES (1-?), (2+?), (3*?)",
      "SELECT * FROM t WHERE a = ? AND b BETWEEN ? AND ?",
      "SELECT * FROM t WHERE a IN (?, ?) OR ? = b OR NOT ? = c",
      // Calls the parser reads in words of their own, or that take other
      // clauses beside the arguments.
      "SELECT * FROM t WHERE position(? IN s) = ? AND substring(s FROM ? FOR ?) = s",
      "SELECT * FROM t WHERE position(s IN ?) > 0 OR count(DISTINCT ?) > 1 OR substring(? FROM 2) = s",
      "SELECT * FROM t WHERE extract(year FROM ?) = 1 ORDER BY f(?) DESC NULLS LAST, g(? ORDER BY a)",
      "SELECT * FROM t ORDER BY coalesce(?, ?) , h(?)[1], k(?) FILTER (WHERE a > ?)",
      "SELECT * FROM t ORDER BY vector_distance(e, ?, 'l2') LIMIT 1",
  };
  // Many entries stand next to a limit or one character away from a form that a renderer writes.
  // Examples are the 64-bit maximum and the number after it, integers of 18 and 19 digits, and "
  // -5" beside "  -5", " - 5" and " -5 ".
  const std::vector<std::string> pool = {
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "99999999999999999999999",
      "-9223372036854775807", "0", "-0", "007", "0", "00", "10", "999999999999999999", "099999999999999999",
      "1000000000000000000", "-999999999999999999", "00.50", "1.50", "0.1", "-0.0", "1e5", "1.", ".5",
      "1.7976931348623157e308", "179769313486231570000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000.0",
      "0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000000000000000000000000000000000000000000000001",
      "NULL", "null", "True", "FALSE", "'a\r\nb'", "'\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n\xf0\x9f\x98\x80'",
      "'\xc3'", "'''", "''''", "'a''''b'", "'it''s'", "'\\'", "'/* x */'", "'\n'", "' ? '", "- 1", "--1",
      "-'a'", "(1)", "1 ", " 1", "'a' 'b'", "TRUE AND FALSE",
      "(-5)", "(-0.0)", "(-1.5)", "(-0)", "(-007)", "(-9223372036854775807)", "(-9223372036854775808)",
      "(-9223372036854775807-1)", "(-2147483647-1)", "(-2147483648)", "(- 5)", "(-5", "-5)", "(-)", "(-'a')",
      "((-5))", "(-(-5))", "(-5.)", "(-.5)", "(-1e5)",
      " -5", " -0.0", " -1.5", " -0", " -007", " -9223372036854775807", " -9223372036854775808",
      " -2147483648", "  -5", " - 5", " -5 ", " -", " -'a'", " -5.", " -.5", " -1e5", " --5", "\n-5",
      "[1.0, 2.0]", "[1.0,2.0]", "[ 1.0]", "[1.0 ]", "[1.0, ]", "[, 1.0]", "[]", "[-1]", "[- 1.0]", "[1e5]",
      "[1.]", "[.5]", "[1.0, 2.0] ", " [1.0]", "[--1.0]", "[1.0, -0.0, 007, 00.50]", "[1.0,  2.0]", "[1.0]]",
      "[[1.0]]", "[1.0, 'a']", "[NULL]", "[1.0\n, 2.0]", "[1.0] [2.0]", "[-0]", "[-00.000]", "[1.0, -2]",
      "[" + std::string(400, '9') + ".0]",
      "[0." + std::string(400, '0') + "1, -0." + std::string(330, '0') + "5]",
  };
  for (const std::string& sql : templates) {
    const auto tmpl = parsed_template(sql);
    for (const std::string& literal : pool) {
      for (std::size_t at = 0; at < tmpl->placeholder_count(); ++at) {
        // The other placeholders get ordinary texts, rotated with the position under test. With at
        // 0 the second placeholder gets -2, which turns 0-? into 0--2, where a comment begins. A
        // bound tree must not pretend that a value stands there.
        std::vector<std::string> rendered = literals({"'x'", "-2", "NULL"}, at, tmpl->placeholder_count());
        rendered[at] = literal;
        const auto spliced = bind_rendered_params(sql, rendered);
        ASSERT_TRUE(spliced.has_value()) << sql;
        const auto expected = Parser::parse_sql(*spliced);
        const std::vector<Statement>* statements = tmpl->bind(rendered);
        // Refusing is a valid outcome for any of these texts, since the caller can still parse the
        // spliced one. What must not happen is a tree that the parser would not have given.
        if (statements == nullptr) continue;
        // This check comes before the comparison because a refused parse has no tree to compare
        // with, and binding such a text is itself the failure.
        ASSERT_TRUE(expected.has_value()) << "bound a text the parser refuses: " << *spliced;
        EXPECT_EQ(*statements, *expected) << *spliced;
      }
    }
  }
}

TEST(ParamsTemplateTest, OtherShapesAreLeftToTheParser) {
  // Placeholders that are not whole row values or whole operands of a
  // condition: a bound tree's positions could differ from the spliced
  // text's, and a minus ahead of a number could bind otherwise.
  const std::string templates[] = {
      "SELECT * FROM t WHERE id = ? + 1",
      "SELECT * FROM t WHERE a = ? * 2",
      "SELECT * FROM t WHERE b < -?",
      "SELECT * FROM t WHERE c = CAST(? AS INT)",
      "SELECT * FROM t WHERE ? IS NULL",
      "SELECT * FROM t WHERE d = ? || 'x'",
      "SELECT * FROM t WHERE NOT ?",
      "SELECT ? FROM t",
      "SELECT * FROM t WHERE id = (SELECT ?)",
      "SELECT * FROM t WHERE f(? + 1) = 1",
      "SELECT * FROM t ORDER BY f(-?)",
      "SELECT * FROM t ORDER BY ?",
      "SELECT * FROM t ORDER BY f(g(?))",
      "SELECT * FROM t WHERE id = ? GROUP BY id HAVING count(*) > ?",
      "INSERT INTO t VALUES (? + 1)",
      "INSERT INTO t VALUES (1) RETURNING ?",
      "INSERT INTO t SELECT ?",
      "UPDATE t SET a = ?",
      "INSERT INTO t VALUES (?) ON CONFLICT (id) DO UPDATE SET a = ?",
      "SELECT * FROM FTS_SEARCH('docs', 'body', ? || 'x')",
      "SELECT * FROM t JOIN generate_series(1, ?) AS g (n) ON true",
      "SELECT * FROM (SELECT * FROM FTS_SEARCH('docs', 'body', ?)) AS s",
      "SELECT * FROM t, generate_series(?, 2) AS g (n)",
  };
  for (const std::string& sql : templates) {
    const auto tmpl = parsed_template(sql);
    // Each placeholder gets a plain 1 and the count is right, so only the place of the placeholder
    // can be the reason for the refusal.
    EXPECT_EQ(bound(*tmpl, literals({"1"}, 0, tmpl->placeholder_count())), std::nullopt) << sql;
  }
  // Literals of other forms, or ones the parser refuses, and counts that differ.
  const auto values = parsed_template("INSERT INTO t VALUES (?)");
  // The string with the NUL is built with its length of 6, as a plain C string would end at the
  // NUL and lose the closing quote. A bare -5 is refused here although " -5" is what render_i64
  // writes, so the leading blank is part of the accepted form.
  const std::string others[] = {"DECIMAL '1.5'", "'2024-01-01 00:00:00'::timestamp", "[1.0,2.0]", "-9223372036854775808",
                                "'a'b'", "x", "1e5", "1.", std::string("'nul\0'", 6), "'\xff'", "--1", "- 1",
                                "-5", "(-9223372036854775807-1)", "(-2147483647-1)", "(-9223372036854775808)"};
  for (const std::string& literal : others) EXPECT_EQ(bound(*values, {literal}), std::nullopt) << literal;
  // One value too few and one too many both give no tree, whatever the literals are.
  EXPECT_EQ(bound(*values, {}), std::nullopt);
  EXPECT_EQ(bound(*values, {"1", "2"}), std::nullopt);
  // A text the parser would refuse as too long.
  const std::vector<std::string> huge{escape_text(std::string(1 << 20, 'a'))};
  EXPECT_EQ(bound(*values, huge), std::nullopt);
}

TEST(ParamsTemplateTest, AVectorsOwnValuesBindAsItsTextParses) {
  // The values a vector literal was rendered from are placed as they are:
  // the tree is still the spliced text's parse, and so is the next binding
  // of a text alone.
  const std::string sql = "SELECT id FROM v WHERE id > ? ORDER BY vector_distance(e, ?) LIMIT 10";
  const auto tmpl = parsed_template(sql);
  const std::vector<std::vector<double>> cases = {
      {1.5, -0.0, 5e-324, -1e300, 0.1},
      {static_cast<double>(0.1f), static_cast<double>(-3.4028235e38f), 7.0},
      {-1.0},
  };
  for (const std::vector<double>& values : cases) {
    const std::vector<std::string> rendered{"3", *render_vector(values)};
    // The vectors run parallel to the literals, so the plain number 3 has an empty entry and the
    // values stand in the second place.
    const std::vector<std::vector<double>> vectors{{}, values};
    const auto expected = Parser::parse_sql(*bind_rendered_params(sql, rendered));
    ASSERT_TRUE(expected.has_value());
    const std::vector<Statement>* statements = tmpl->bind(rendered, vectors);
    ASSERT_NE(statements, nullptr);
    EXPECT_EQ(*statements, *expected);
    // The way to the vector is the first ORDER BY expression, a function call, and its second
    // argument. std::get throws if the tree has another shape there.
    const auto& call = std::get<ast::expr_kind::FunctionCall>(
        std::get<ast::Select>(statements->front().kind).order_by[0].expr.kind);
    const auto& items = std::get<ast::expr_kind::VectorLiteral>(call.args[1].kind).values;
    ASSERT_EQ(items.size(), values.size());
    // -0.0 == 0.0 holds, so equal trees and equal values would not show a lost sign; the sign bits
    // are compared for that reason.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::signbit(items[i]), std::signbit(values[i]));
    // No values are passed this time and the new vector has one item, so items kept from the
    // longer vectors bound just before would be noticed.
    EXPECT_EQ(bound(*tmpl, {"4", "[2.5]"}), Parser::parse_sql("SELECT id FROM v WHERE id > 4 ORDER BY vector_distance(e, [2.5]) LIMIT 10").value());
  }
  // A count of vectors other than the literals' binds nothing.
  const std::vector<std::vector<double>> short_list{{1.0}};
  const std::vector<std::string> rendered{"3", "[1.0]"};
  EXPECT_EQ(tmpl->bind(rendered, short_list), nullptr);
}

TEST(ParamsTemplateTest, LongVectorsAndLongTemplatesAreLeftToTheParser) {
  // These 70,000 items make a text of 210,000 characters.
  std::string many = "[1";
  for (int i = 1; i < 70'000; ++i) many += ", 1";
  many += "]";
  const std::string sql = "SELECT id FROM v ORDER BY vector_distance(e, ?) LIMIT 1";
  const auto knn = parsed_template(sql);
  EXPECT_EQ(bound(*knn, {many}), std::nullopt);
  // These 60,000 items make 300,000 characters, a longer text than the refused one. The length of
  // the text therefore cannot be what refused the first vector.
  std::string fewer = "[1.5";
  for (int i = 1; i < 60'000; ++i) fewer += ", 1.5";
  fewer += "]";
  const auto spliced = bind_rendered_params(sql, std::vector<std::string>{fewer});
  const auto expected = Parser::parse_sql(*spliced);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(bound(*knn, {fewer}), *expected);
  // Equal trees cannot tell the zeros apart; the parser keeps the sign.
  const auto zeros = bound(*knn, {"[-0.0, 0.0]"});
  ASSERT_TRUE(zeros.has_value());
  const auto* zero = std::get_if<ast::Select>(&zeros->front().kind);
  ASSERT_NE(zero, nullptr);
  const auto& call = std::get<ast::expr_kind::FunctionCall>(zero->order_by[0].expr.kind);
  const auto& items = std::get<ast::expr_kind::VectorLiteral>(call.args[1].kind).values;
  EXPECT_TRUE(std::signbit(items[0]));
  EXPECT_FALSE(std::signbit(items[1]));
  // A long template takes no vector; its other literals still bind.
  const std::string padded = "SELECT id FROM v WHERE id > ? /*" + std::string(1100, ' ') + "*/ ORDER BY f(?)";
  const auto tmpl = parsed_template(padded);
  EXPECT_EQ(bound(*tmpl, {"1", "[1.0]"}), std::nullopt);
  const std::vector<std::string> plain{"1", "2"};
  // The same template has just refused a vector. It must still bind plain literals afterwards, so
  // a refusal may not leave it damaged.
  EXPECT_EQ(bound(*tmpl, plain), Parser::parse_sql(*bind_rendered_params(padded, plain)).value());
}

TEST(ParamsTemplateTest, ADeeplyNestedTemplateIsLeftToTheParser) {
  // Binding walks the tree by recursion; a sum of 200 terms nests 199 deep.
  std::string nested = "1";
  for (int i = 0; i < 199; ++i) nested += "+1";
  // The placeholder is a plain row value beside the sum, not inside it. The depth of a
  // neighbouring expression is enough to refuse the whole template.
  const auto tmpl = parsed_template("INSERT INTO t VALUES (?, " + nested + ")");
  EXPECT_EQ(bound(*tmpl, {"1"}), std::nullopt);
  // Two nested negations still bind, which shows that the refusal above comes from the depth and
  // not from nesting as such.
  const auto shallow = parsed_template("INSERT INTO t VALUES (?, -(-(1)))");
  EXPECT_TRUE(bound(*shallow, {"1"}).has_value());
}

// render_plain picks the renderer by the type the value holds, and the empty alternative becomes
// NULL. Comparing with render_i64 and render_f64 keeps the special cases in step, such as the
// parenthesized minima and the blank ahead of a negative.
TEST(ParamsPlainTest, PlainValuesRenderAsTheirRenderersWriteThem) {
  EXPECT_EQ(render_plain(std::monostate{}), "NULL");
  EXPECT_EQ(render_plain(true), "TRUE");
  EXPECT_EQ(render_plain(false), "FALSE");
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min(),
                               std::int64_t{std::numeric_limits<std::int32_t>::min()}}) {
    EXPECT_EQ(render_plain(n), render_i64(n));
  }
  // These doubles are finite, so render_f64 returns a text and the result can be dereferenced
  // without a check.
  for (const double d : {0.0, -0.0, -1.5, 1e20}) EXPECT_EQ(render_plain(d), *render_f64(d));
  EXPECT_EQ(render_plain(std::string("it's")), "'it''s'");
}

}  // namespace
}  // namespace quivel_sql::params
