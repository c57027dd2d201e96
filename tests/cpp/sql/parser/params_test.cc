// Placeholder scan, literal rendering and splicing of bound parameters.

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/parser/params.h"

namespace quivel_sql::params {
namespace {

TEST(ParamsPlaceholderTest, OnlyBareQuestionMarksInSyntaxCount) {
  const std::pair<std::string, std::vector<std::size_t>> cases[] = {
      {"SELECT ?, ?", {7, 10}},
      {"", {}},
      {"???", {0, 1, 2}},
      {"SELECT ?", {7}},
      {"?1", {0}},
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

TEST(ParamsRenderTest, DoublesAreShortestPositionalDigitsWithAPoint) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-3.0, "-3.0"},
      {1.5e-7, "0.00000015"},
      {1e16, "10000000000000000.0"},
      {1e20, "100000000000000000000.0"},
      {-0.0, "-0.0"},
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
    double back = 0;
    std::from_chars(text->data(), text->data() + text->size(), back);
    EXPECT_EQ(back, v) << *text;
  }
  EXPECT_EQ(render_f64(DBL_MAX)->size(), 309u + 2u);
}

TEST(ParamsRenderTest, NonFiniteDoublesHaveNoLiteral) {
  const std::pair<double, std::string_view> cases[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(render_f64(value), std::nullopt);
    EXPECT_EQ(non_finite_name(value), name);
  }
}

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
  const std::vector<double> v{1, 2.5, -3};
  EXPECT_EQ(render_vector(v), "[1.0, 2.5, -3.0]");
  const std::vector<float> f{0.1f};
  EXPECT_EQ(render_vector(f), "[0.10000000149011612]");
  EXPECT_EQ(render_vector(std::span<const double>{}), std::unexpected(VectorRefusal{}));
  const std::vector<double> bad{1, std::numeric_limits<double>::infinity(), std::nan("")};
  const auto refused = render_vector(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, VectorRefusal::Kind::NonFinite);
  EXPECT_EQ(refused.error().item, 1u);
  EXPECT_TRUE(std::isinf(refused.error().value));

  // Item by item: a refused item leaves the literal as it was.
  VectorLiteral literal;
  EXPECT_TRUE(literal.empty());
  EXPECT_TRUE(literal.append(1));
  EXPECT_FALSE(literal.append(std::nan("")));
  EXPECT_TRUE(literal.append(2));
  EXPECT_EQ(std::move(literal).finish(), "[1.0, 2.0]");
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
      {"SELECT ?1", {"5"}, "SELECT 51"},
      {"SELECT '?', ? -- ?\n, ?", {"'a'", "'b'"}, "SELECT '?', 'a' -- ?\n, 'b'"},
      {"?", {"[1.0, 2.0]"}, "[1.0, 2.0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(bind_rendered_params(c.sql, c.rendered), c.bound) << c.sql;
}

TEST(ParamsSpliceTest, CountsMustAgree) {
  const std::vector<std::string> one{"1"};
  EXPECT_EQ(bind_rendered_params("SELECT ?", {}), std::unexpected(PlaceholderCountMismatch{1, 0}));
  EXPECT_EQ(bind_rendered_params("SELECT 1", one), std::unexpected(PlaceholderCountMismatch{0, 1}));
  EXPECT_EQ(bind_rendered_params("SELECT 'open ?", one), std::unexpected(PlaceholderCountMismatch{0, 1}));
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
    EXPECT_EQ(count_placeholders(*bound), 0u) << *bound;
    const auto again = bind_rendered_params(*bound + " ?", rendered);
    EXPECT_TRUE(again.has_value()) << *bound;
  }
}

}  // namespace
}  // namespace quivel_sql::params
