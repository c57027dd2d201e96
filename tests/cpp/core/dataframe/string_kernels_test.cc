/*
 * Checks text kernels over columns of optional string views: case mapping, length, stripping,
 * splitting, regex search and replacement, and joining lists back into text. Results line up with
 * the input rows, and a null row gives a null result. The regex kernels compile a caller's
 * pattern, so they return a value or an Error, while the others return their column directly. The
 * views own nothing, so the texts behind them must outlive the kernel call.
 */
#include "core/dataframe/string_kernels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataframe/list_kernels.h"
#include "core/dataframe/regex_kernels.h"

namespace quivel_core::dataframe {
namespace {

using Rows = std::vector<std::optional<std::string_view>>;

// The one row of a kernel's result over one text.
template <class F>
auto one(F kernel, std::string_view text) {
  const Rows in = {text};
  // The auto return type yields a value, so the row is copied or moved out before the kernel's
  // temporary column is destroyed.
  return kernel(in)[0];
}

TEST(DataFrameKernelStringTest, CaseMappingFollowsUnicode) {
  // Capital sigma U+03A3, small sigma U+03C3, final sigma U+03C2.
  const Rows in = {"\u039F\u0394\u039F\u03A3", "Stra\u00DFe", std::nullopt, "\u00C0B"};
  EXPECT_EQ(str_to_lowercase(in), (Texts{"\u03BF\u03B4\u03BF\u03C2", "stra\u00DFe", std::nullopt, "\u00E0b"}));
  EXPECT_EQ(str_to_uppercase(in), (Texts{"\u039F\u0394\u039F\u03A3", "STRASSE", std::nullopt, "\u00C0B"}));
  // Only the capital sigma that ends a word becomes the final sigma.
  EXPECT_EQ(one(str_to_lowercase, "\u03A3\u0391\u03A3 \u03A3\u0391"), "\u03C3\u03B1\u03C2 \u03C3\u03B1");
}

TEST(DataFrameKernelStringTest, LenCountsCharacters) {
  const Rows in = {"naïve", "", std::nullopt, "日本"};
  // 日本 takes six UTF-8 bytes but counts as 2. An empty text counts 0, which stays distinct from
  // null.
  EXPECT_EQ(str_len_chars(in), (Counts{5, 0, std::nullopt, 2}));
}

TEST(DataFrameKernelStringTest, StripChars) {
  struct Case {
    std::string_view text;
    // nullopt means strip White_Space, while an empty set strips nothing, so the two must stay
    // distinct.
    std::optional<std::string_view> chars;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {"xxabcxx", "x", "abc"},
      {"xxabcxx", "", "xxabcxx"},
      {"  a b \t\n", std::nullopt, "a b"},
      {"\u3000a\u00A0", std::nullopt, "a"},  // White_Space beyond ASCII
      {"xyaxyb yx", "yx", "axyb "},          // a set strips from the start, then the end; never inside
      {"ééaé", "é", "a"},
      {"xxx", "x", ""},
      {"", "x", ""},
  };
  for (const Case& c : cases) {
    const Rows in = {c.text};
    EXPECT_EQ(str_strip_chars(in, c.chars)[0], c.stripped) << c.text;
  }
  const Rows nulls = {std::nullopt};
  EXPECT_EQ(str_strip_chars(nulls, "x")[0], std::nullopt);
}

TEST(DataFrameKernelStringTest, SplitKeepsEmptyPieces) {
  using P = std::vector<std::string>;
  struct Case {
    std::string_view text;
    std::string_view separator;
    P pieces;
  };
  // Matches are taken from the left without overlap: in "a--b---c" the second separator uses the
  // first two of three dashes, leaving "-c". An empty separator matches at both ends and between
  // characters, so three characters give five pieces. Empty text still gives one piece, not an
  // empty list.
  const std::vector<Case> cases = {
      {"", ",", {""}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"abc", "", {"", "a", "b", "c", ""}},
      {"é日", "", {"", "é", "日", ""}},
      {"a--b---c", "--", {"a", "b", "-c"}},
      {"abc", "x", {"abc"}},
  };
  for (const Case& c : cases) {
    const Rows in = {c.text};
    EXPECT_EQ(str_split(in, c.separator)[0], c.pieces) << c.text << " at " << c.separator;
  }
  const Rows nulls = {std::nullopt};
  EXPECT_EQ(str_split(nulls, ",")[0], std::nullopt);
}

TEST(DataFrameKernelRegexTest, ReplaceExpandsGroupReferences) {
  struct Case {
    std::string_view text, pattern, replacement, replaced;
  };
  // A reference name runs as far as it can, so "$kx" is not group k followed by x; braces end it
  // early, as in "${1}x". With "b*" on "abc", matches fall at 0 (empty), 1 ("b") and 3 (empty);
  // the one at 2 is skipped.
  const std::vector<Case> cases = {
      {"a1b22", "\\d+", "#", "a#b#"},
      {"a1b22", "\\d+", "<$0>", "a<1>b<22>"},
      {"a1b22", "\\d+", "$$", "a$b$"},
      {"id=42", "(?<k>\\w+)=(\\d+)", "$2:${k}", "42:id"},
      {"id=42", "(?P<k>\\w+)=(\\d+)", "${1}x $kx|", "idx |"},   // $kx names the missing group kx
      {"ab", "(a)|(b)", "[$2]", "[][b]"},                        // a group that took no part inserts nothing
      {"ab", "b", "$", "a$"},                                    // a $ that starts no reference is itself
      {"abc", "x*", "-", "-a-b-c-"},
      {"abc", "b*", "-", "-a-c-"},                               // no empty match right after a match
      {"١٢x", "\\d+", "N", "Nx"},                                // \d is Unicode
      {"no match", "\\d", "#", "no match"},
  };
  for (const Case& c : cases) {
    const Rows in = {c.text};
    auto out = str_replace(in, c.pattern, c.replacement);
    // The streamed error is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(out.has_value()) << c.pattern << ": " << out.error();
    EXPECT_EQ((*out)[0], std::string(c.replaced)) << c.text << " / " << c.pattern << " / " << c.replacement;
  }
}

TEST(DataFrameKernelRegexTest, ContainsAndExtract) {
  const Rows in = {"id=42", "none", std::nullopt, "ID=7 id=8"};
  auto contains = str_contains(in, "id=\\d");
  ASSERT_TRUE(contains.has_value());
  EXPECT_EQ(*contains, (Booleans{true, false, std::nullopt, true}));

  // The first match in a row supplies the group. "ID=7 id=8" gives 8 because matching is
  // case-sensitive. Group 2 does not exist in the pattern, which yields nulls rather than an
  // error.
  const std::vector<std::pair<std::size_t, Texts>> groups = {
      {1, {"42", std::nullopt, std::nullopt, "8"}},
      {0, {"id=42", std::nullopt, std::nullopt, "id=8"}},
      {2, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& [group, expected] : groups) {
    auto extracted = str_extract(in, "id=(\\d+)", group);
    ASSERT_TRUE(extracted.has_value());
    EXPECT_EQ(*extracted, expected) << group;
  }
  // The pattern matches "b", but group 1 took no part, so the result is null; str_replace inserts
  // empty text in that case.
  auto optional_group = str_extract(Rows{"b"}, "(a)?b", 1);
  ASSERT_TRUE(optional_group.has_value());
  EXPECT_EQ((*optional_group)[0], std::nullopt);
}

TEST(DataFrameKernelRegexTest, BadPatternFailsBeforeAnyRow) {
  // Null rows and an empty column leave no text to match, so these failures must come from
  // compiling the pattern.
  const Rows nulls = {std::nullopt, std::nullopt};
  auto contains = str_contains(nulls, "(");
  auto replace = str_replace(Rows{}, "(", "x");
  auto extract = str_extract(nulls, "(", 0);
  ASSERT_FALSE(contains.has_value());
  ASSERT_FALSE(replace.has_value());
  ASSERT_FALSE(extract.has_value());
  const std::vector<std::pair<std::string, const Error*>> failures = {
      {"str.contains", &contains.error()}, {"str.replace", &replace.error()}, {"str.extract", &extract.error()}};
  for (const auto& [parameter, error] : failures) {
    const auto* e = error->get_if<Error::InvalidParameter>();
    ASSERT_NE(e, nullptr) << parameter;
    EXPECT_EQ(e->parameter, parameter);
    EXPECT_FALSE(e->reason.empty());
    EXPECT_EQ(error->message(), "invalid parameter " + parameter + ": " + e->reason);
  }
  auto too_large = str_contains(nulls, "\\w{1000}\\w{1000}\\w{1000}");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(),
            "invalid parameter str.contains: Compiled regex exceeds size limit of 10485760 bytes.");
}

TEST(DataFrameKernelListTest, JoinReplacesOrPropagatesNullItems) {
  using L = std::optional<TextList>;
  const std::vector<L> lists = {TextList{"a", std::nullopt, "c"}, TextList{}, std::nullopt, TextList{"x"}};
  // With a substitute, a null item becomes "?" and the join goes on; without one, a single null
  // item makes its whole row null. An empty list joins to "" either way, unlike a null list.
  EXPECT_EQ(list_join(lists, "-", "?"), (Texts{"a-?-c", "", std::nullopt, "x"}));
  EXPECT_EQ(list_join(lists, "-", std::nullopt), (Texts{std::nullopt, "", std::nullopt, "x"}));
  // Empty items still get separators: "" + ", " + "b" + ", " + "" gives ", b, ".
  const std::vector<L> empty_items = {TextList{"", "b", ""}};
  EXPECT_EQ(list_join(empty_items, ", ", std::nullopt), (Texts{", b, "}));
}

}  // namespace
}  // namespace quivel_core::dataframe
