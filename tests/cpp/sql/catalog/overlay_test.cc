/*
 * Checks how a transaction's uncommitted catalog changes, held in a CatalogOverlay, combine with a
 * shared PersistentCatalog when read through a TxnCatalogView. The fixture seeds the shared cache
 * directly with table t and index i, so the tests are about lookup rules and not about stored
 * records. A test changes overlay_ and then queries view_, which sees the change at once because
 * it reads that same overlay object. Lookups take a bare name while overlay entries are keyed by
 * catalog, namespace and name, and many of the cases below come from that difference.
 */
#include "sql/catalog/overlay.h"

#include <gtest/gtest.h>

#include "catalog_test_util.h"
#include "core/internal_fault.h"
#include "sql/catalog/persistent.h"

namespace quivel_sql::catalog {
namespace {

using namespace testing;  // NOLINT: the test helpers

// Deriving the key from the metadata keeps an overlay entry and its key in step; the overloads let
// add() and the tests treat tables and indexes alike.
TableFqn key_of(const TableMetadata& t) { return TableFqn::from(t); }
IndexFqn key_of(const IndexMetadata& i) { return IndexFqn::from(i); }

class OverlayTest : public StoreTest {
 protected:
  void SetUp() override {
    catalog_.cache().insert_table_unchecked(make_table("t", {"a", "b"}, 1));
    catalog_.cache().insert_index_unchecked(make_index("i", "t", {"a"}, 1));
  }
  void add(const TableMetadata& t) { overlay_.add_table(key_of(t), t); }
  void add(const IndexMetadata& i) { overlay_.add_index(key_of(i), i); }

  // Members are initialized in declaration order, and view_ is built from the other two, so it has
  // to stay last.
  PersistentCatalog catalog_ = PersistentCatalog::create(store_.kv());
  CatalogOverlay overlay_;
  TxnCatalogView view_{catalog_, overlay_};
};

TEST_P(OverlayTest, EmptyOverlaySeesTheSharedCatalog) {
  EXPECT_TRUE(overlay_.empty());
  EXPECT_EQ(view_.get_table("t"), catalog_.cache().get_table("t"));
  EXPECT_EQ(view_.get_index("i"), catalog_.cache().get_index("i"));
  EXPECT_EQ(sorted_names(view_.get_indexes_for_table("t")), std::vector<std::string>{"i"});
  EXPECT_EQ(sorted_names(view_.list_tables()), std::vector<std::string>{"t"});
  // Names are matched case-sensitively: T does not find t.
  EXPECT_EQ(view_.get_table("T"), nullptr);
}

TEST_P(OverlayTest, AddedTablesAreSeenOnlyThroughTheView) {
  add(make_table("u", {"x"}, 2));
  add(make_index("u_pk", "u", {"x"}, 2));
  EXPECT_NE(view_.get_table("u"), nullptr);
  EXPECT_TRUE(view_.table_exists("u"));
  EXPECT_NE(view_.get_index("u_pk"), nullptr);
  EXPECT_EQ(sorted_names(view_.get_indexes_for_table("u")), std::vector<std::string>{"u_pk"});
  EXPECT_EQ(sorted_names(view_.list_tables()), (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(catalog_.get_table("u"), nullptr);
  EXPECT_EQ(catalog_.get_index("u_pk"), nullptr);
  // A second view over the same catalog with an empty overlay stands for another transaction,
  // which must not see u.
  const CatalogOverlay none;
  TxnCatalogView other(catalog_, none);
  EXPECT_EQ(other.get_table("u"), nullptr);
}

TEST_P(OverlayTest, CreateThenDropInOneTransaction) {
  const TableMetadata u = make_table("u", {"x"}, 2);
  add(u);
  add(make_index("u_pk", "u", {"x"}, 2));
  // Dropping a table that was added in the same transaction removes it and its added index from
  // the overlay, yet still records the key as dropped. The second drop below finds that key
  // present, so the set stays at one entry.
  overlay_.drop_table(key_of(u));
  EXPECT_TRUE(overlay_.added_tables.empty());
  EXPECT_TRUE(overlay_.added_indexes.empty());
  EXPECT_TRUE(overlay_.dropped_tables.contains(key_of(u)));
  EXPECT_EQ(view_.get_table("u"), nullptr);
  EXPECT_EQ(view_.get_index("u_pk"), nullptr);
  EXPECT_TRUE(view_.get_indexes_for_table("u").empty());
  overlay_.drop_table(key_of(u));
  EXPECT_EQ(overlay_.dropped_tables.size(), 1u);
}

TEST_P(OverlayTest, DroppedCachedTableIsGoneWithItsIndexes) {
  overlay_.drop_table(TableFqn::create("default", "default", "t"));
  EXPECT_EQ(view_.get_table("t"), nullptr);
  EXPECT_FALSE(view_.table_exists("t"));
  EXPECT_EQ(view_.get_index("i"), nullptr);
  EXPECT_TRUE(view_.get_indexes_for_table("t").empty());
  EXPECT_TRUE(view_.list_tables().empty());
  // The drop lives in the overlay alone, so the shared catalog still has t.
  EXPECT_NE(catalog_.get_table("t"), nullptr);
}

TEST_P(OverlayTest, DropThenCreateSeesTheNewDefinition) {
  overlay_.drop_table(TableFqn::create("default", "default", "t"));
  add(make_table("t", {"z"}, 2));
  // Adding a table takes its key out of dropped_tables, so after a drop and a create that set no
  // longer tells that the cached t was replaced.
  EXPECT_FALSE(overlay_.dropped_tables.contains(TableFqn::create("default", "default", "t")));
  ASSERT_NE(view_.get_table("t"), nullptr);
  EXPECT_EQ(view_.get_table("t")->columns[0].name, "z");
}

// The cached index of a dropped table must not attach to the table that
// replaces it under the same name.
TEST_P(OverlayTest, DropThenCreateLeavesNoOldIndexOnTheNewTable) {
  // The drop mark for t is gone once the new t is added, so index i has to be hidden because its
  // table's key is among the added tables, not because the key is marked as dropped.
  overlay_.drop_table(TableFqn::create("default", "default", "t"));
  add(make_table("t", {"z"}, 2));
  EXPECT_TRUE(view_.get_indexes_for_table("t").empty());
  EXPECT_EQ(view_.get_index("i"), nullptr);
  EXPECT_TRUE(catalog_.index_hidden_by_overlay(*catalog_.cache().get_index("i"), overlay_));

  // An index the transaction creates on the new table, even under the old name, is seen.
  add(make_index("i", "t", {"z"}, 2));
  ASSERT_NE(view_.get_index("i"), nullptr);
  EXPECT_EQ(view_.get_index("i")->columns, std::vector<std::string>{"z"});
  EXPECT_EQ(sorted_names(view_.get_indexes_for_table("t")), std::vector<std::string>{"i"});
}

TEST_P(OverlayTest, AlterTableListsEachIndexOnceInItsNewForm) {
  const TableFqn t = TableFqn::create("default", "default", "t");
  // An altered table is expressed as a drop, an add of the new form, and an add of each index to
  // be kept. Without the last step i would vanish, as in the test above.
  overlay_.drop_table(t);
  add(make_table("t", {"a", "b", "c"}, 1));
  IndexMetadata redefined = make_index("i", "t", {"a"}, 1);
  // Makes the overlay's i differ from the cached one, so the comparisons below prove which of the
  // two was returned.
  redefined.column_indices = {0};
  add(redefined);
  const auto indexes = view_.get_indexes_for_table("t");
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(*indexes[0], redefined);
  ASSERT_NE(view_.get_index("i"), nullptr);
  EXPECT_EQ(*view_.get_index("i"), redefined);
  const auto tables = view_.list_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].columns.size(), 3u);
}

TEST_P(OverlayTest, RedefinitionWithoutDropIsListedOnce) {
  // No drop comes first: the added t has the same full key as the cached one and takes its place,
  // giving three columns instead of two.
  add(make_table("t", {"a", "b", "c"}, 1));
  const auto tables = view_.list_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].columns.size(), 3u);
}

TEST_P(OverlayTest, TwoAddedTablesOfOneNameAreAmbiguous) {
  // These are default.a.t and default.b.t, while the cached table is default.default.t, so three
  // different keys share the bare name t.
  add(make_table("t", {"x"}, 2, "default", "a"));
  add(make_table("t", {"y"}, 3, "default", "b"));
  // Several added tables of the name: the visible cached one answers.
  EXPECT_EQ(view_.get_table("t"), catalog_.cache().get_table("t"));
  overlay_.drop_table(TableFqn::create("default", "default", "t"));
  // With the cached table gone, two candidates remain and neither is preferred, so the lookup
  // finds nothing and the listing leaves out both.
  EXPECT_EQ(view_.get_table("t"), nullptr);
  EXPECT_TRUE(view_.list_tables().empty());
}

TEST_P(OverlayTest, AddedTableClashingWithAVisibleCachedOneIsHidden) {
  add(make_table("t", {"x"}, 2, "default", "a"));
  // With exactly one added table of the name, the clash with the cached default.default.t makes
  // the lookup return null, unlike the case of two added tables, where the cached one answers.
  EXPECT_EQ(view_.get_table("t"), nullptr);
  EXPECT_FALSE(view_.table_exists("t"));
  EXPECT_TRUE(catalog_.base_table_conflicts_with_overlay(overlay_, overlay_.added_tables.begin()->second));
  overlay_.drop_table(TableFqn::create("default", "default", "t"));
  ASSERT_NE(view_.get_table("t"), nullptr);
  EXPECT_EQ(view_.get_table("t")->namespace_name, "a");
  // The cached index belongs to the cached table, not to the added one.
  EXPECT_EQ(view_.get_index("i"), nullptr);
  EXPECT_TRUE(view_.get_indexes_for_table("t").empty());
}

TEST_P(OverlayTest, DroppedIndexes) {
  const IndexMetadata j = make_index("j", "t", {"b"}, 2);
  add(j);
  // As with tables, the drop removes the added entry and also records the key, which then hides a
  // cached index of that key if there is one.
  overlay_.drop_index(key_of(j));
  EXPECT_TRUE(overlay_.added_indexes.empty());
  EXPECT_TRUE(overlay_.dropped_indexes.contains(key_of(j)));
  EXPECT_EQ(view_.get_index("j"), nullptr);
  overlay_.drop_index(IndexFqn::create("default", "default", "t", "i"));
  EXPECT_EQ(view_.get_index("i"), nullptr);
  EXPECT_TRUE(view_.get_indexes_for_table("t").empty());
  EXPECT_NE(view_.get_table("t"), nullptr);
  add(make_index("i", "t", {"b"}, 3));
  // Adding an index clears its drop mark; otherwise the new i would stay hidden behind the earlier
  // drop.
  EXPECT_FALSE(overlay_.dropped_indexes.contains(IndexFqn::create("default", "default", "t", "i")));
  EXPECT_EQ(view_.get_index("i")->columns, std::vector<std::string>{"b"});
}

TEST_P(OverlayTest, DropTableForgetsOnlyThatTablesAddedIndexes) {
  add(make_table("u", {"x"}, 2));
  add(make_index("u1", "u", {"x"}, 2));
  // u2 sits on default.other.u, a different table from the default.default.u dropped below, so it
  // must survive along with t2.
  add(make_index("u2", "u", {"x"}, 3, "default", "other"));
  add(make_index("t2", "t", {"a"}, 4));
  overlay_.drop_table(TableFqn::create("default", "default", "u"));
  std::vector<std::string> left;
  for (const auto& [key, i] : overlay_.added_indexes) left.push_back(key.index);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"t2", "u2"}));
}

TEST_P(OverlayTest, AddedIndexClashingWithAVisibleCachedOneIsHidden) {
  catalog_.cache().insert_table_unchecked(make_table("u", {"x"}, 2));
  // The keys differ, since one i is on t and the other on u, but the bare name is shared. The
  // added index stays hidden until the cached one is dropped.
  add(make_index("i", "u", {"x"}, 5));
  EXPECT_TRUE(catalog_.base_index_conflicts_with_overlay(overlay_, overlay_.added_indexes.begin()->second));
  EXPECT_EQ(view_.get_index("i"), nullptr);
  overlay_.drop_index(IndexFqn::create("default", "default", "t", "i"));
  ASSERT_NE(view_.get_index("i"), nullptr);
  EXPECT_EQ(view_.get_index("i")->table, "u");
}

TEST_P(OverlayTest, DroppedNamespaceOrCatalogHidesItsObjects) {
  CatalogOverlay by_namespace;
  by_namespace.dropped_namespaces.insert(NamespaceName{"default", "default"});
  CatalogOverlay by_catalog;
  by_catalog.dropped_catalogs.insert("default");
  for (const CatalogOverlay* o : {&by_namespace, &by_catalog}) {
    TxnCatalogView view(catalog_, *o);
    // Dropping a catalog counts as dropping the namespaces in it, so the check holds for
    // by_catalog although its dropped_namespaces set is empty.
    EXPECT_TRUE(PersistentCatalog::namespace_dropped(*o, "default", "default"));
    EXPECT_EQ(view.get_table("t"), nullptr);
    EXPECT_EQ(view.get_index("i"), nullptr);
    EXPECT_TRUE(view.list_tables().empty());
  }
  EXPECT_FALSE(PersistentCatalog::namespace_dropped(by_namespace, "default", "other"));
}

TEST_P(OverlayTest, SavepointCopiesAreDeep) {
  // Cloning again at each rollback, rather than moving the savepoint out, lets one savepoint serve
  // several rollbacks. Assigning into overlay_ keeps view_ valid, because the object it reads
  // stays the same.
  const CatalogOverlay savepoint = overlay_.clone();
  add(make_table("u", {"x"}, 2));
  EXPECT_NE(view_.get_table("u"), nullptr);
  // Rolling back to the savepoint replaces the overlay with a fresh copy.
  overlay_ = savepoint.clone();
  EXPECT_EQ(view_.get_table("u"), nullptr);
  add(make_table("v", {"x"}, 3));
  overlay_ = savepoint.clone();
  EXPECT_EQ(view_.get_table("v"), nullptr);
  EXPECT_TRUE(savepoint.empty());

  add(make_table("w", {"x"}, 4));
  CatalogOverlay copy = overlay_.clone();
  // Changes the metadata inside the copy; w must keep its one column, which would fail if the
  // clones shared their tables.
  copy.added_tables.begin()->second.columns.clear();
  EXPECT_EQ(view_.get_table("w")->columns.size(), 1u);
}

TEST_P(OverlayTest, ChangesThroughAViewAreAnInternalFault) {
  TxnCatalogView& view = view_;
  // The view can be passed wherever a Catalog is expected, so the mutating calls exist on it but
  // throw. Changes go into the overlay instead.
  Catalog& as_catalog = view;
  EXPECT_THROW((void)as_catalog.create_table(make_table("x")), quivel_core::InternalFault);
  EXPECT_THROW((void)as_catalog.drop_index("i"), quivel_core::InternalFault);
}

INSTANTIATE_TEST_SUITE_P(Backends, OverlayTest, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::catalog
