/*
 * Checks how GROUP BY items expand into a list of typed keys and, for ROLLUP, CUBE and GROUPING
 * SETS, one bit mask per grouping set. Grouped puts a wide table w in scope beside t, and expand()
 * parses a clause and hands it to expand_group_by_items. A set bit in a mask means that the key is
 * left out of that set. The refusal tests also fix the order in which limits, empty lists and
 * unknown columns are reported.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/grouping_sets.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using typing::Typing;

// w(c0 .. c69 INTEGER): wide enough for the key limit.
catalog::TableMetadata table_w() {
  std::vector<catalog::ColumnMetadata> columns;
  for (int i = 0; i < 70; ++i) columns.push_back(typing::column_of("c" + std::to_string(i), RT::Integer{}));
  return catalog::TableMetadata::create("w", std::move(columns));
}

// "c0, c1, ..." for columns first..first+n-1 of w.
std::string columns(int first, int n) {
  // For example, columns(40, 24) gives "c40, c41, ..., c63".
  std::string out;
  for (int i = first; i < first + n; ++i) out += (i == first ? "" : ", ") + ("c" + std::to_string(i));
  return out;
}

// w is appended with offset 6, so c3 has index 9 in the combined row. Names are resolved against
// these scopes, which is why clauses may use w although the SQL text names t alone.
struct Grouped : Typing {
  Grouped() { scopes.push_back(ScopedTable::create(table_w(), 6)); }

  PlannerResult<planner::ExpandedGroupBy> expand(std::string_view group_by) {
    // The text before the clause is 25 characters long, so the clause starts at column 26. The
    // columns in the expected errors depend on it: in "a, nope" the bad name is at 29.
    const ast::Select select = typing::parse_select("SELECT 1 FROM t GROUP BY " + std::string(group_by));
    return planner::expand_group_by_items(checker, select, context());
  }
};

std::vector<std::string> key_names(const planner::ExpandedGroupBy& g) {
  std::vector<std::string> names;
  // Drops the table name, so t.a and a read the same. A key that is not a column reference makes
  // std::get throw.
  for (const auto& k : g.keys) names.push_back(std::get<typed_expr::ColumnRef>(k.kind).column);
  return names;
}

using Masks = std::optional<std::vector<std::uint64_t>>;

TEST(GroupingSetsTest, KeysAndMasks) {
  struct Case {
    std::string group_by;
    std::vector<std::string> keys;
    Masks masks;
  };
  // With n keys, key i owns bit n - 1 - i. Several items combine as a cross product with the
  // leftmost varying slowest: for sets (a), (b) crossed with (s), (), the keys a, b, s own 4, 2,
  // 1, so (a, s) is 2, (a) is 3, (b, s) is 4 and (b) is 5. Without grouping sets a repeated key
  // stays in the list twice.
  const std::vector<Case> cases = {
      {"a, b", {"a", "b"}, std::nullopt},
      {"a, a", {"a", "a"}, std::nullopt},
      {"ROLLUP(a, b, s)", {"a", "b", "s"}, std::vector<std::uint64_t>{0, 1, 3, 7}},
      {"CUBE(a, b, s)", {"a", "b", "s"}, std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}},
      {"a, ROLLUP(b, s)", {"a", "b", "s"}, std::vector<std::uint64_t>{0, 1, 3}},
      {"ROLLUP(a), CUBE(b)", {"a", "b"}, std::vector<std::uint64_t>{0, 1, 2, 3}},
      {"GROUPING SETS ((a, b), (b), ())", {"a", "b"}, std::vector<std::uint64_t>{0, 2, 3}},
      // The first key met is the most significant bit.
      {"ROLLUP(b, a)", {"b", "a"}, std::vector<std::uint64_t>{0, 1, 3}},
      // A key written twice is one key, and no set is merged with another.
      {"a, ROLLUP(a)", {"a"}, std::vector<std::uint64_t>{0, 0}},
      {"GROUPING SETS ((a, a), (a))", {"a"}, std::vector<std::uint64_t>{0, 0}},
      {"GROUPING SETS (())", {}, std::vector<std::uint64_t>{0}},
      {"GROUPING SETS ((a), (b)), GROUPING SETS ((s), ())", {"a", "b", "s"}, std::vector<std::uint64_t>{2, 3, 4, 5}},
      {"t.a, ROLLUP(a)", {"a"}, std::vector<std::uint64_t>{0, 0}},
  };
  for (const auto& c : cases) {
    Grouped g;
    auto got = g.expand(c.group_by);
    ASSERT_TRUE(got.has_value()) << c.group_by << ": " << got.error().message();
    EXPECT_EQ(key_names(*got), c.keys) << c.group_by;
    // An absent list differs from a list with one mask: plain grouping has none, while GROUPING
    // SETS (()) has the single mask 0.
    EXPECT_EQ(got->grouping_sets, c.masks) << c.group_by;
  }
}

TEST(GroupingSetsTest, NoGroupByHasNoKeysAndNoSets) {
  Grouped g;
  auto got = planner::expand_group_by_items(g.checker, typing::parse_select("SELECT count(*) FROM t"), g.context());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->keys.empty());
  EXPECT_FALSE(got->grouping_sets.has_value());
}

TEST(GroupingSetsTest, KeysAreTypedColumnReferences) {
  Grouped g;
  auto got = g.expand("CUBE(s, c3)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->keys.size(), 2u);
  const auto& c3 = std::get<typed_expr::ColumnRef>(got->keys[1].kind);
  EXPECT_EQ(c3.table, "w");
  EXPECT_EQ(c3.column_index, 9u);  // w starts after t's six columns
  EXPECT_EQ(got->keys[0].resolved_type, RT::Text{});
}

// 2^12 = 4096 sets is exactly the allowed maximum. The masks count upwards from the full set, mask
// 0, to the grand total, mask 4095.
TEST(GroupingSetsTest, CubeOfTwelveGivesEveryMask) {
  Grouped g;
  auto got = g.expand("CUBE(" + columns(0, 12) + ")");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->grouping_sets->size(), 4096u);
  for (std::uint64_t i = 0; i < 4096; ++i) ASSERT_EQ((*got->grouping_sets)[i], i);
}

TEST(GroupingSetsTest, SixtyThreeKeysFillTheMask) {
  Grouped g;
  auto got = g.expand("GROUPING SETS ((" + columns(0, 63) + "), (c0), ())");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Bits 0 to 62 set, the mask of the grand total over 63 keys. Bit 63 stays clear, so the id is
  // not negative as a BigInt.
  const std::uint64_t all = (std::uint64_t{1} << 63) - 1;
  // c0 is the first key and owns bit 62, so the set (c0) has every other bit set.
  EXPECT_EQ(*got->grouping_sets, (std::vector<std::uint64_t>{0, all & ~(std::uint64_t{1} << 62), all}));
}

TEST(GroupingSetsTest, Refusals) {
  const std::string too_many_sets = "error[QUIVEL-T007]: invalid expression: too many grouping sets (max 4096)";
  const std::string too_many_columns = "error[QUIVEL-T007]: invalid expression: too many grouping columns (max 63)";
  struct Case {
    std::string group_by;
    std::string message;
  };
  // The set limit applies to one CUBE, where 13 columns would give 8192 sets, and to the product
  // of items, where 4096 * 2 is also 8192. The two ROLLUPs give only 41 * 25 = 1025 sets, so their
  // 64 distinct keys are what is refused.
  const std::vector<Case> cases = {
      {"a + 1", "error[QUIVEL-T007]: invalid expression: GROUP BY expressions must be column references"},
      {"ROLLUP(a, upper(s))", "error[QUIVEL-T007]: invalid expression: GROUP BY expressions must be column references"},
      {"count(*)", "error[QUIVEL-T007]: invalid expression: GROUP BY cannot contain aggregate functions"},
      {"a, nope", "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, column 29"},
      // The CUBE limit comes before its expressions are typed.
      {"CUBE(" + columns(0, 12) + ", nope)", too_many_sets},
      {"CUBE(" + columns(0, 12) + "), ROLLUP(a)", too_many_sets},
      {"GROUPING SETS ((" + columns(0, 64) + "))", too_many_columns},
      {"ROLLUP(" + columns(0, 40) + "), ROLLUP(" + columns(40, 24) + ")", too_many_columns},
      // The key limit comes only after every item is typed.
      {"GROUPING SETS ((" + columns(0, 64) + ")), nope",
       "error[QUIVEL-C003]: column 'nope' not found in table 't' at line 1, column 354"},
  };
  for (const auto& c : cases) {
    Grouped g;
    auto got = g.expand(c.group_by);
    ASSERT_FALSE(got.has_value()) << c.group_by;
    EXPECT_EQ(got.error().message(), c.message) << c.group_by;
  }
}

// The limit of 63 comes with the masks; plain grouping builds none, so 64 keys pass.
TEST(GroupingSetsTest, PlainGroupingHasNoKeyLimit) {
  Grouped g;
  auto got = g.expand(columns(0, 64));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->keys.size(), 64u);
  EXPECT_FALSE(got->grouping_sets.has_value());
}

// Empty ROLLUP, CUBE and GROUPING SETS lists, built directly: the item's
// own check comes before anything inside later items is typed.
TEST(GroupingSetsTest, EmptyItems) {
  namespace gb = ast::group_by_item;
  // Still an untyped tree, so the unknown column causes no error until the expansion types it.
  const ast::Expr missing = typing::select_items("SELECT nope FROM t").front();
  struct Case {
    ast::GroupByItem item;
    std::string message;
  };
  const std::vector<Case> cases = {
      {gb::Rollup{}, "ROLLUP requires at least one expression"},
      {gb::Cube{}, "CUBE requires at least one expression"},
      {gb::GroupingSets{}, "GROUPING SETS requires at least one grouping set"},
  };
  for (const auto& c : cases) {
    Grouped g;
    ast::Select select;
    // If the second item were typed first, the error would name the unknown column and not the
    // empty list.
    select.group_by = std::vector<ast::GroupByItem>{c.item, gb::Rollup{{missing}}};
    auto got = planner::expand_group_by_items(g.checker, select, g.context());
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), "error[QUIVEL-T007]: invalid expression: " + c.message);
  }
}

}  // namespace
}  // namespace quivel_sql
