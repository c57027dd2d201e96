/*
 * Checks the in-memory catalog on its own, without a store: which changes it refuses, with which
 * error, and what is left after a refusal or a drop. Tables and indexes are found by bare name,
 * and the create and drop calls check their input while the _unchecked inserts do not. Most tests
 * start from one table "t" with columns "a" and "b" and an index "i" over "a".
 */
#include "sql/catalog/memory.h"

#include <gtest/gtest.h>

#include "catalog_test_util.h"

namespace quivel_sql::catalog {
namespace {

using testing::make_index;
using testing::make_table;
using testing::sorted_names;

std::string error_of(const CatalogChange& r) { return r ? "<ok>" : r.error().message(); }

class MemoryCatalogTest : public ::testing::Test {
 protected:
  // The table has to come first, because create_index looks up the index's table and columns.
  void SetUp() override {
    ASSERT_TRUE(cat_.create_table(make_table("t", {"a", "b"})));
    ASSERT_TRUE(cat_.create_index(make_index("i", "t", {"a"})));
  }
  MemoryCatalog cat_;
};

TEST(MemoryCatalogNewTest, StartsEmpty) {
  MemoryCatalog c;
  EXPECT_EQ(c.last_table_id, 0u);
  EXPECT_EQ(c.last_index_id, 0u);
  EXPECT_TRUE(c.table_names().empty());
  EXPECT_TRUE(c.list_tables().empty());
  EXPECT_TRUE(c.get_indexes_for_table("t").empty());
}

// The other "t" has its own catalog, namespace and id and is still refused, as the bare name is
// the key. The first table stays in place, with "a" and not "x" as its first column.
TEST_F(MemoryCatalogTest, DuplicateTableFailsWhateverItsNamespace) {
  TableMetadata other = make_table("t", {"x"}, 2, "c2", "n2");
  EXPECT_EQ(error_of(cat_.create_table(std::move(other))), "error[QUIVEL-C002]: table 't' already exists");
  EXPECT_EQ(cat_.get_table("t")->columns[0].name, "a");
}

// The checks run as index name, table, then columns. In the third case "a" exists, so "zz" is the
// column reported; the fourth shows that column names match by exact case.
TEST_F(MemoryCatalogTest, IndexErrorsInTheirOrder) {
  struct Case {
    IndexMetadata index;
    std::string error;
  };
  const Case cases[] = {
      // The name check comes before the table check.
      {make_index("i", "missing", {"a"}), "error[QUIVEL-C005]: index 'i' already exists"},
      {make_index("j", "missing", {"a"}), "error[QUIVEL-C001]: table 'missing' not found at line 0, column 0"},
      {make_index("j", "t", {"a", "zz"}),
       "error[QUIVEL-C003]: column 'zz' not found in table 't' at line 0, column 0"},
      {make_index("j", "t", {"A"}), "error[QUIVEL-C003]: column 'A' not found in table 't' at line 0, column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(cat_.create_index(c.index)), c.error) << c.index.name;
  }
  // Three of the refused indexes were called "j", and none of them may have left an entry behind.
  EXPECT_EQ(cat_.get_index("j"), nullptr);
}

// Each column of the index is looked up in the table. An empty list has nothing to look up and
// passes, while a table without columns cannot match any name.
TEST_F(MemoryCatalogTest, IndexOverNoColumnsPassesButTableWithoutColumnsFails) {
  ASSERT_TRUE(cat_.create_table(make_table("bare", {})));
  EXPECT_TRUE(cat_.create_index(make_index("none", "t", {})));
  EXPECT_EQ(error_of(cat_.create_index(make_index("k", "bare", {"a"}))),
            "error[QUIVEL-C003]: column 'a' not found in table 'bare' at line 0, column 0");
}

TEST_F(MemoryCatalogTest, DropTableRemovesItsIndexesOnly) {
  ASSERT_TRUE(cat_.create_table(make_table("t2", {"a"})));
  ASSERT_TRUE(cat_.create_index(make_index("i2", "t2", {"a"})));
  ASSERT_TRUE(cat_.drop_table("t"));
  EXPECT_EQ(cat_.get_index("i"), nullptr);
  EXPECT_NE(cat_.get_index("i2"), nullptr);
  // The index name is checked before the table, so an error about the missing table shows that "i"
  // itself is free again after the drop.
  EXPECT_EQ(error_of(cat_.create_index(make_index("i", "t", {"a"}))),
            "error[QUIVEL-C001]: table 't' not found at line 0, column 0");
  ASSERT_TRUE(cat_.create_table(make_table("t", {"a"})));
  EXPECT_TRUE(cat_.create_index(make_index("i", "t", {"a"})));
}

TEST_F(MemoryCatalogTest, DroppingMissingObjectsFails) {
  EXPECT_EQ(error_of(cat_.drop_table("nope")), "error[QUIVEL-C001]: table 'nope' not found at line 0, column 0");
  EXPECT_EQ(error_of(cat_.drop_index("nope")), "error[QUIVEL-C006]: index 'nope' not found");
  ASSERT_TRUE(cat_.drop_index("i"));
  // Dropping an index leaves its table in place.
  EXPECT_NE(cat_.get_table("t"), nullptr);
}

TEST_F(MemoryCatalogTest, DropTableByANameThatLivesInTheTable) {
  // This view points into the table record that the drop removes. drop_table must not read the
  // name after the record is freed, though it also needs it to find the table's indexes. The view
  // is dangling afterwards and is not used again.
  const std::string_view name = cat_.get_table("t")->name;
  ASSERT_TRUE(cat_.drop_table(name));
  EXPECT_TRUE(cat_.indexes().empty());
}

// A name that is not found gives a null pointer, false or an empty list, not an error.
TEST_F(MemoryCatalogTest, LookupsAreCaseSensitiveAndNeverFail) {
  EXPECT_EQ(cat_.get_table("T"), nullptr);
  EXPECT_FALSE(cat_.table_exists("T"));
  EXPECT_TRUE(cat_.table_exists("t"));
  EXPECT_EQ(cat_.get_index("I"), nullptr);
  EXPECT_TRUE(cat_.get_indexes_for_table("T").empty());
  EXPECT_TRUE(cat_.get_indexes_for_table("nope").empty());
  EXPECT_EQ(sorted_names(cat_.get_indexes_for_table("t")), std::vector<std::string>{"i"});
}

TEST_F(MemoryCatalogTest, UncheckedInsertReplacesAndKeepsOldIndexes) {
  // Replaces the table of the same name. Index "i" over column "a" stays although the new table
  // has only "z"; keeping the two in step is left to the caller.
  cat_.insert_table_unchecked(make_table("t", {"z"}, 9));
  EXPECT_EQ(cat_.get_table("t")->table_id, 9u);
  EXPECT_NE(cat_.get_index("i"), nullptr);
  // No check of any kind for indexes either.
  cat_.insert_index_unchecked(make_index("orphan", "missing", {"q"}));
  EXPECT_NE(cat_.get_index("orphan"), nullptr);
  // Inserting a table with id 9 does not move the counter, so whoever issues ids has to raise
  // last_table_id.
  EXPECT_EQ(cat_.last_table_id, 0u);
}

TEST_F(MemoryCatalogTest, ListTablesCopies) {
  ASSERT_TRUE(cat_.create_table(make_table("u")));
  auto tables = cat_.list_tables();
  EXPECT_EQ(sorted_names(tables), (std::vector<std::string>{"t", "u"}));
  // The order of the list is not fixed, so the check below looks up whichever table was cleared by
  // its name.
  tables[0].columns.clear();
  EXPECT_FALSE(cat_.get_table(tables[0].name)->columns.empty());
  EXPECT_EQ(cat_.table_names().size(), 2u);
}

}  // namespace
}  // namespace quivel_sql::catalog
