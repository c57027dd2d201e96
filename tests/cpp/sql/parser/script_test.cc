// The top-level scan, the cut into statements, set-operator words, text
// positions and the relocation of fragment errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/regions.h"
#include "sql/parser/script.h"
#include "sql/unified_error.h"

namespace quivel_sql::parser_bridge {
namespace {

// The tokens as text: words as written, separators as ";".
std::string tokens_of(std::string_view text) {
  std::string out;
  for (const TopLevelToken& t : scan_top_level_tokens(text)) {
    if (!out.empty()) out += ' ';
    // A word token can't consist of a semicolon, so the flag has to agree with the token's own
    // slice of the text.
    EXPECT_EQ(t.is_semicolon, text.substr(t.start, t.end - t.start) == ";");
    out += text.substr(t.start, t.end - t.start);
  }
  return out;
}

// The cut takes its separators from the scan, so both steps must read the same text: the token
// offsets index into it.
std::vector<std::string> ranges_of(std::string_view text) {
  const auto tokens = scan_top_level_tokens(text);
  std::vector<std::string> out;
  for (const TextRange& r : top_level_statement_ranges(text, tokens)) {
    out.emplace_back(text.substr(r.start, r.end - r.start));
  }
  return out;
}

TEST(TopLevelScanTest, WordsAndSeparatorsOutsideQuotesCommentsAndParentheses) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1;;SELECT 2;", "SELECT ; ; SELECT ;"},
      {"select 'a;b' ; select \"x;y\"", "select ; select"},
      {"select 'it''s; here'; x", "select ; x"},
      {"select 'open; union", "select"},
      {"select \"open; union", "select"},
      {"select a from t -- union; x\nfrom", "select a from t from"},
      {"select a -- to the end; union", "select a"},
      {"a /* union; */ b /* open; union", "a b"},
      {"a /*/ union */ b", "a b"},
      {"((SELECT 1 UNION SELECT 2)) x", "x"},
      {"f(a; b) ; c", "f ; c"},
      {"a ) ) b ( c ) d", "a b d"},
      {"(  'x)' ) y", "y"},
      {"1union 2_a _b3 a$b", "union _a _b3 a b"},
      {"a - b / c - - d", "a b c d"},
      {"caf\xc3\xa9 x", "caf x"},
      {"t.col_1, T2", "t col_1 T2"},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokens_of(text), tokens) << text;
}

TEST(TopLevelScanTest, TokenOffsetsAreBytesIntoTheText) {
  const auto tokens = scan_top_level_tokens("ab; c");
  ASSERT_EQ(tokens.size(), 3u);
  // Ends are exclusive: "ab" covers bytes 0 and 1, and the semicolon at byte 2 is the range 2 to
  // 3.
  EXPECT_EQ(tokens[0], (TopLevelToken{0, 2, false}));
  EXPECT_EQ(tokens[1], (TopLevelToken{2, 3, true}));
  EXPECT_EQ(tokens[2], (TopLevelToken{4, 5, false}));
}

TEST(StatementRangesTest, NonBlankRangesKeepTheirSurroundings) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ranges_of("SELECT 1;;SELECT 2;"), (V{"SELECT 1", "SELECT 2"}));
  // The spaces and the comment around a statement stay in its range; just the blank piece after
  // the last semicolon is dropped.
  EXPECT_EQ(ranges_of(" a ; -- c\n b ;  "), (V{" a ", " -- c\n b "}));
  EXPECT_EQ(ranges_of(" ;\t;\n"), V{});
  EXPECT_EQ(ranges_of(""), V{});
  // U+00A0, U+2003 and U+3000 are white space; U+200B is not.
  EXPECT_EQ(ranges_of("a;\xc2\xa0\xe2\x80\x83\xe3\x80\x80;b"), (V{"a", "b"}));
  EXPECT_EQ(ranges_of("a;\xe2\x80\x8b;b"), (V{"a", "\xe2\x80\x8b", "b"}));
  // A byte that isn't valid UTF-8 counts as content, so its range is kept.
  EXPECT_EQ(ranges_of("a;\xff;b"), (V{"a", "\xff", "b"}));
  // A comment alone is not blank.
  EXPECT_EQ(ranges_of("a; /* c */"), (V{"a", " /* c */"}));
}

TEST(SetOperatorTest, OnlyTheThreeWordsInAnyAsciiCase) {
  EXPECT_EQ(set_operator("union"), ast::SetOperator::Union);
  EXPECT_EQ(set_operator("UnIoN"), ast::SetOperator::Union);
  EXPECT_EQ(set_operator("INTERSECT"), ast::SetOperator::Intersect);
  EXPECT_EQ(set_operator("Except"), ast::SetOperator::Except);
  for (std::string_view word : {"unions", "unio", "all", "", "minus", "excepT_", "\xc3\xbcnion"}) {
    EXPECT_EQ(set_operator(word), std::nullopt) << word;
  }
}

TEST(TextPositionsTest, LinesCountLineFeedsAndColumnsCountBytes) {
  const std::string text = "ab\n\xc3\xa9x\n\nz";
  const TextPositions p(text);
  const std::pair<std::size_t, ast::Location> cases[] = {
      {0, {1, 1}}, {1, {1, 2}}, {2, {1, 3}}, {3, {2, 1}}, {5, {2, 3}}, {6, {2, 4}}, {7, {3, 1}}, {8, {4, 1}},
      {9, {4, 2}},
  };
  for (const auto& [offset, location] : cases) EXPECT_EQ(p.location(offset), location) << offset;
}

TEST(RelocateTest, FragmentErrorsMoveToTheWholeText) {
  using E = ParserError;
  const ast::Location start{3, 5};  // the fragment begins on line 3, column 5
  auto shown = [&](ParserError e) { return SqlError::from(relocate(std::move(e), start)).display(); };
  EXPECT_EQ(shown(E::UnexpectedToken{1, 2, "a", "b"}),
            "error[QUIVEL-P001]: unexpected token: expected a, found b at line 3, column 6");
  // Later lines begin at column 1 in both texts, so the line moves to 2 + 3 - 1 = 4 and the column
  // stays 2.
  EXPECT_EQ(shown(E::UnexpectedToken{2, 2, "a", "b"}),
            "error[QUIVEL-P001]: unexpected token: expected a, found b at line 4, column 2");
  // Line and column 0 mean no position, which must not turn into a real one.
  EXPECT_EQ(shown(E::UnexpectedToken{0, 0, "a", "b"}), "error[QUIVEL-P001]: unexpected token: expected a, found b");
  EXPECT_EQ(shown(E::UnterminatedString{1, 1}), "error[QUIVEL-P003]: unterminated string literal at line 3, column 5");
  EXPECT_EQ(shown(E::RecursionLimitExceeded{9}), "error[QUIVEL-P006]: recursion limit exceeded (depth: 9)");
}

TEST(RegionTest, RegionsEndWhereTheScannersAgree) {
  const std::tuple<std::string, std::size_t, std::optional<std::size_t>> cases[] = {
      {"'ab'c", 0, 4},   {"'a''b'c", 0, 6},  {"'a''", 0, 4},     {"'ab", 0, 3},     {"\"A\"\"\"x", 0, 5},
      {"--x\ny", 0, 3},  {"--x", 0, 3},      {"/**/x", 0, 4},    {"/*/", 0, 3},     {"/* */*/", 0, 5},
      {"-x", 0, std::nullopt}, {"/x", 0, std::nullopt}, {"-", 0, std::nullopt}, {"a'b'", 1, 4},
      {"x", 0, std::nullopt},
  };
  for (const auto& [text, pos, end] : cases) EXPECT_EQ(region_end(text, pos), end) << text;
}

}  // namespace
}  // namespace quivel_sql::parser_bridge
