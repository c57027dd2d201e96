/*
 * Checks how a ScopedTable pairs shared table metadata with its own offset, depth, hidden names
 * and merged names. The tests build metadata from plain name lists, wrap it with
 * ScopedTable::create or planner::borrowed_scope, and then look up names or compare scopes. Lookup
 * takes one of two paths, a scan up to 32 columns and a name index above that, so several tests
 * run the same checks at a narrow and a wide width. Expected positions come from first_match, a
 * plain scan over the same names, or are written out by hand.
 */
#include "sql/planner/scoped_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/planner/from_planning.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {
namespace {

using catalog::ColumnMetadata;
using catalog::TableMetadata;

// The table name and the column type are fixed, so two calls with equal name lists give equal but
// separate metadata. Tests can therefore vary the column names alone. Repeated and empty names are
// passed through as given.
TableMetadata table_of(const std::vector<std::string>& names) {
  std::vector<ColumnMetadata> columns;
  for (const auto& n : names) columns.push_back(ColumnMetadata::create(n, ResolvedType::Integer{}));
  return TableMetadata::create("t", std::move(columns));
}

// c0, c1, ... c{n-1}
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("c" + std::to_string(i));
  return names;
}

// Written independently of the catalog so the index is checked against
// first-match semantics, not against the code that builds it.
std::optional<std::size_t> first_match(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

TEST(ScopedTableTest, CreateStartsUnhiddenUnmergedAtDepthZero) {
  const TableMetadata meta = table_of({"a", "b"});
  const ScopedTable s = ScopedTable::create(meta, 7);
  ASSERT_NE(s.table, nullptr);
  EXPECT_EQ(*s.table, meta);
  EXPECT_EQ(s.column_offset, 7u);
  EXPECT_EQ(s.depth, 0u);
  EXPECT_TRUE(s.hidden_columns.empty());
  EXPECT_TRUE(s.merged_columns.empty());
}

TEST(ScopedTableTest, IndexIsBuiltOnlyAbove32Columns) {
  // 32 and 33 sit on either side of the threshold, so an off-by-one in the width test would show
  // here.
  const struct {
    std::size_t width;
    bool indexed;
  } cases[] = {{0, false}, {1, false}, {32, false}, {33, true}, {200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const auto names = numbered(c.width);
    // The metadata is a temporary that ends with this statement, so the lookup below works only if
    // the scope keeps the record alive itself.
    const ScopedTable s = ScopedTable::create(table_of(names), 0);
    EXPECT_EQ(s.name_index != nullptr, c.indexed);
    // Width 0 has no last name, and back() on an empty vector is undefined. For the others the
    // last column is the one an incomplete index or scan would miss: width 200 expects c199 at
    // 199.
    if (!names.empty()) {
      EXPECT_EQ(s.column_position(names.back()), c.width - 1);
    }
  }
}

// The lookup rules hold on both paths: the scan (narrow) and the index (wide).
TEST(ScopedTableTest, PositionIsFirstExactMatchOnBothPaths) {
  // The narrow width must be at least 8, because the cases below expect c7 at position 7.
  for (const std::size_t width : {std::size_t{8}, std::size_t{40}}) {
    SCOPED_TRACE(width);
    auto names = numbered(width);
    names[0] = "id";
    names[2] = "Name";
    names[3] = "id";  // a duplicate: the first occurrence wins
    names[4] = "na\xC3\xAFve";  // bytes, not characters
    names[5] = "";
    // The large offset makes a mix-up visible: if it were added to the result, c7 would give 107
    // instead of 7.
    const ScopedTable s = ScopedTable::create(table_of(names), 100);
    // Stops the test if a width no longer selects the path it is meant to exercise.
    ASSERT_EQ(s.name_index != nullptr, width > 32);

    const struct {
      std::string_view name;
      std::optional<std::size_t> position;
    } cases[] = {
        {"id", 0},
        {"Name", 2},
        {"name", std::nullopt},  // case-sensitive
        {"NAME", std::nullopt},
        {"na\xC3\xAFve", 4},
        {"naive", std::nullopt},
        {"", 5},
        {"id ", std::nullopt},
        {"c1", 1},
        {"c7", 7},  // positions are the relation's own, not offset by column_offset
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(s.column_position(c.name), c.position);
    }
  }
}

TEST(ScopedTableTest, WideRelationWithRepeatedNamesResolvesAsAScan) {
  // 33 is the smallest width that gets an index, so the repeats below go through index building.
  auto names = numbered(33);
  names[10] = "c3";  // repeats an earlier name
  names[32] = "c0";  // the last column repeats the first
  names[20] = "dup";
  names[21] = "dup";
  const ScopedTable s = ScopedTable::create(table_of(names), 0);
  ASSERT_NE(s.name_index, nullptr);

  // A repeated name is looked up once per occurrence, and both lookups must give the earlier
  // position: c0 stands at 0 and 32, and the answer is 0 each time.
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(s.column_position(n), first_match(names, n));
  }
  EXPECT_EQ(s.column_position("c0"), 0u);
  EXPECT_EQ(s.column_position("c3"), 3u);
  EXPECT_EQ(s.column_position("dup"), 20u);
  EXPECT_EQ(s.column_position("c10"), std::nullopt);  // its name was replaced
  EXPECT_EQ(s.column_position("nope"), std::nullopt);

  // The index itself agrees with the scan, entry by entry, and holds
  // nothing but the relation's names.
  for (const auto& [name, position] : *s.name_index) EXPECT_EQ(first_match(names, name), position) << name;
  // Three names occur twice (c3, c0 and dup), which leaves 30 distinct keys. The loop above would
  // also pass with entries missing; the size check rules that out.
  EXPECT_EQ(s.name_index->size(), 33u - 3u);
}

// A borrowed scope reads the record it is given, never a copy of it,
// and finds names as a created scope does on both lookup paths.
TEST(ScopedTableTest, BorrowedScopeReadsTheRecordInPlace) {
  for (const std::size_t width : {std::size_t{3}, std::size_t{40}}) {
    SCOPED_TRACE(width);
    const auto names = numbered(width);
    // The borrowed scope points at this very object, so it has to outlive the scope and the
    // shifted copy.
    const TableMetadata meta = table_of(names);
    const ScopedTable borrowed = planner::borrowed_scope(meta, 5);
    const ScopedTable created = ScopedTable::create(meta, 5);
    EXPECT_EQ(borrowed.table.get(), &meta);
    EXPECT_EQ(borrowed.name_index != nullptr, width > 32);
    // The two scopes hold different table pointers, so this equality rests on the metadata's
    // value.
    EXPECT_EQ(borrowed, created);
    // c39 exists only at width 40; at width 3 first_match gives nullopt, so the same list covers a
    // hit and a miss.
    for (const std::string_view name : {std::string_view("c0"), std::string_view("c2"), std::string_view("c39"),
                                        std::string_view("missing")}) {
      EXPECT_EQ(borrowed.column_position(name), first_match(names, name)) << name;
    }
    // Shifting moves the offset from 5 to 7 yet still refers to the caller's record, without
    // cloning it.
    const ScopedTable copy = borrowed.shifted(2, 1);
    EXPECT_EQ(copy.table.get(), &meta);
    EXPECT_EQ(copy.column_offset, 7u);
  }
}

TEST(ScopedTableTest, CopiesShareMetadataAndIndexButOwnTheRest) {
  for (const std::size_t width : {std::size_t{3}, std::size_t{33}}) {
    SCOPED_TRACE(width);
    ScopedTable original = ScopedTable::create(table_of(numbered(width)), 4);
    original.hidden_columns.insert("c0");
    original.merged_columns["c1"] = {10, 11};

    ScopedTable copy = original;
    EXPECT_EQ(copy.table.get(), original.table.get());
    EXPECT_EQ(copy.name_index.get(), original.name_index.get());
    EXPECT_EQ(copy.name_index != nullptr, width > 32);
    // Compared before the edits below, while the copy and the original still agree in every field.
    EXPECT_EQ(copy, original);

    // Each field that copies must not share is changed here, so any leak would show up in the
    // original. The push_back reaches into a nested list: the copy then holds {10, 11, 12} while
    // the original keeps {10, 11}.
    copy.hidden_columns.insert("c2");
    copy.hidden_columns.erase("c0");
    copy.merged_columns["c1"].push_back(12);
    copy.merged_columns["c2"] = {20};
    copy.column_offset = 9;
    copy.depth = 1;

    EXPECT_EQ(original.hidden_columns, (ScopedTable::NameSet{"c0"}));
    ASSERT_EQ(original.merged_columns.size(), 1u);
    EXPECT_EQ(original.merged_columns.at("c1"), (std::vector<std::size_t>{10, 11}));
    EXPECT_EQ(original.column_offset, 4u);
    EXPECT_EQ(original.depth, 0u);
    // c2 is now hidden and merged in the copy alone, yet both scopes must report the same
    // position: lookup by name does not consult those two sets.
    EXPECT_EQ(copy.column_position("c2"), original.column_position("c2"));
  }
}

TEST(ScopedTableTest, EqualityComparesTheTableByValueAndEveryScopeField) {
  const ScopedTable base = ScopedTable::create(table_of({"a", "b"}), 2);

  // Built separately over equal metadata: not shared, still equal.
  const ScopedTable rebuilt = ScopedTable::create(table_of({"a", "b"}), 2);
  // Distinct pointers are required first, since otherwise the equality below could pass on
  // identity alone.
  ASSERT_NE(rebuilt.table.get(), base.table.get());
  EXPECT_EQ(rebuilt, base);

  // Each entry departs from base in one respect. The lambdas edit a copy, so base stays intact for
  // later entries. In the last one, operator[] inserts the key with an empty list, so the mere
  // presence of a merged name must count as a difference.
  const struct {
    const char* what;
    ScopedTable scope;
  } differing[] = {
      {"other columns", ScopedTable::create(table_of({"a", "c"}), 2)},
      {"other offset", ScopedTable::create(table_of({"a", "b"}), 3)},
      {"other depth", [&] { auto s = base; s.depth = 1; return s; }()},
      {"a hidden name", [&] { auto s = base; s.hidden_columns.insert("a"); return s; }()},
      {"a merged name", [&] { auto s = base; s.merged_columns["a"] = {5}; return s; }()},
      {"an empty merge list", [&] { auto s = base; s.merged_columns["a"]; return s; }()},
  };
  for (const auto& d : differing) {
    SCOPED_TRACE(d.what);
    // Checked in both directions, so a comparison that looks at only one side's entries would be
    // caught.
    EXPECT_NE(d.scope, base);
    EXPECT_NE(base, d.scope);
  }
}

}  // namespace
}  // namespace quivel_sql
