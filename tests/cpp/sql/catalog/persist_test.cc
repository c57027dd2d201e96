/*
 * Tests how catalog changes reach the key-value store and the shared cache, and that the two agree
 * after a reload. The static persist functions write records directly into a transaction,
 * persist_overlay checks an overlay and writes its contents at commit, and apply_overlay carries
 * the overlay into the cache. The fixture helpers imitate DDL by doing the direct write and the
 * overlay change together, and commit_owned then runs persist, commit and apply in that order.
 * Tests compare the exact list of stored keys, so a leftover or extra record fails them.
 */
#include <gtest/gtest.h>

#include "catalog_test_util.h"
#include "sql/catalog/keys.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/catalog/records.h"

namespace quivel_sql::catalog {
namespace {

using namespace testing;  // NOLINT: the test helpers
using quivel_core::AnyKVTransaction;

// Several helpers return void because the ASSERT macros need it. A failed ASSERT leaves only the
// helper, not the test that called it.
class PersistTest : public StoreTest {
 protected:
  AnyKVTransaction begin() { return store_.kv().begin(TxnMode::ReadWrite); }

  // Commits table t(a, b) with its index i, as auto-commit DDL would, and loads.
  PersistentCatalog committed_t_with_index() {
    auto txn = begin();
    // The last two arguments are the highest table id and index id so far, and each create call
    // stores both in the meta record. The index call therefore repeats table id 1 and raises the
    // index id from 0 to 1.
    EXPECT_TRUE(PersistentCatalog::persist_create_table(txn, make_table("t", {"a", "b"}, 1), 1, 0));
    EXPECT_TRUE(PersistentCatalog::persist_create_index(txn, make_index("i", "t", {"a"}, 1), 1, 1));
    EXPECT_TRUE(txn.commit_self());
    return load();
  }
  PersistentCatalog load() {
    auto c = PersistentCatalog::load(store_.kv());
    // EXPECT is used since this function returns a value. On failure the test is marked as failed
    // and goes on with an empty catalog.
    EXPECT_TRUE(c) << error_text(c);
    return c ? std::move(*c) : PersistentCatalog::create(store_.kv());
  }
  // Gives nullopt when no meta record exists, which differs from a record whose counters are zero.
  std::optional<CatalogState> meta() {
    auto bytes = store_.get(kMetaKey);
    if (!bytes) return std::nullopt;
    return *deserialize_catalog_state(*bytes);
  }

  // What the DDL handlers do inside a transaction, with the id counters.
  static void create_table(PersistentCatalog& c, CatalogOverlay& o, KVTransaction& txn, TableMetadata t) {
    // The id comes from the shared cache's counter, which is raised before anything is committed.
    // The record and the overlay entry then carry the same id.
    t.table_id = ++c.cache().last_table_id;
    ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, t, c.cache().last_table_id, c.cache().last_index_id));
    o.add_table(TableFqn::from(t), t);
  }
  static void create_index(PersistentCatalog& c, CatalogOverlay& o, KVTransaction& txn, IndexMetadata i) {
    i.index_id = ++c.cache().last_index_id;
    ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, i, c.cache().last_table_id, c.cache().last_index_id));
    o.add_index(IndexFqn::from(i), i);
  }
  // Takes no catalog, unlike the create helpers, because a drop uses up no id.
  static void drop_table(CatalogOverlay& o, KVTransaction& txn, const TableFqn& t) {
    ASSERT_TRUE(PersistentCatalog::persist_drop_table(txn, t));
    o.drop_table(t);
  }
  static void drop_index(CatalogOverlay& o, KVTransaction& txn, const IndexFqn& i) {
    ASSERT_TRUE(PersistentCatalog::persist_drop_index(txn, i));
    o.drop_index(i);
  }
  // The commit of an owned transaction.
  void commit_owned(PersistentCatalog& c, CatalogOverlay& o, AnyKVTransaction& txn) {
    // The cache is changed last, after the commit has succeeded, so that it never shows tables the
    // store does not have. The exchange leaves o empty and ready for another transaction.
    ASSERT_TRUE(c.persist_overlay(txn, o)) << error_text(c.persist_overlay(txn, o));
    ASSERT_TRUE(txn.commit_self());
    c.apply_overlay(std::exchange(o, CatalogOverlay{}));
  }
};

TEST_P(PersistTest, DirectOperationsWriteTheRecordAndThenTheMeta) {
  auto txn = begin();
  ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, make_table("t", {"id"}, 4), 4, 2));
  ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, make_index("t_pk", "t", {"id"}, 3), 4, 3));
  ASSERT_TRUE(txn.commit_self());
  EXPECT_EQ(store_.keys(), (std::vector<std::string>{"__catalog__/indexes/default/default/t/t_pk", "__catalog__/meta",
                                                      "__catalog__/tables/default/default/t"}));
  // The last two numbers are the table and index counters. The first call stored 4 and 2, the
  // second 4 and 3, and the later write wins.
  EXPECT_EQ(meta(), (CatalogState{2, 4, 3}));
}

TEST_P(PersistTest, DropTableDeletesOnlyItsOwnRecords) {
  auto txn = begin();
  ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, make_table("t"), 1, 0));
  // The name t2 begins with t, so deleting by a prefix that lacked the closing slash would also
  // take t2's index records.
  ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, make_table("t2"), 2, 0));
  ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, make_table("bare"), 3, 0));
  ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, make_index("i1", "t"), 3, 1));
  // An index name may contain a slash, as it is the last part of its key. The drop of t has to
  // remove this record too.
  ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, make_index("i/2", "t"), 3, 2));
  ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, make_index("j", "t2"), 3, 3));
  ASSERT_TRUE(txn.commit_self());

  auto drop = begin();
  ASSERT_TRUE(PersistentCatalog::persist_drop_table(drop, TableFqn::create("default", "default", "t")));
  // A table without indexes can be dropped, and dropping an index that does not exist, as on the
  // next line, succeeds as well.
  ASSERT_TRUE(PersistentCatalog::persist_drop_table(drop, TableFqn::create("default", "default", "bare")));
  ASSERT_TRUE(PersistentCatalog::persist_drop_index(drop, IndexFqn::create("default", "default", "t2", "missing")));
  ASSERT_TRUE(drop.commit_self());
  EXPECT_EQ(store_.keys(), (std::vector<std::string>{"__catalog__/indexes/default/default/t2/j", "__catalog__/meta",
                                                      "__catalog__/tables/default/default/t2"}));
}

TEST_P(PersistTest, NamesThatWouldNotSurviveAReloadAreRefusedBeforeWriting) {
  auto txn = begin();
  // Names are joined with slashes to form a key. Namespace x/y with table t would give
  // default/x/y/t, which reads just as well as table y/t in namespace x.
  EXPECT_EQ(error_text(PersistentCatalog::persist_create_table(txn, make_table("t", {"id"}, 1, "default", "x/y"), 1, 0)),
            "invalid catalog key: namespace name 'x/y' must not contain '/'");
  EXPECT_EQ(error_text(PersistentCatalog::persist_create_index(txn, make_index("i", "t", {"id"}, 1, "a/b"), 1, 1)),
            "invalid catalog key: catalog name 'a/b' must not contain '/'");
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  CatalogOverlay o;
  o.added_catalogs.emplace("c/d", PersistedCatalogMeta{"c/d", {}, {}});
  EXPECT_EQ(error_text(c.persist_overlay(txn, o)), "invalid catalog key: catalog name 'c/d' must not contain '/'");
  // The refused calls leave the transaction usable, and committing it stores nothing, not even a
  // meta record.
  ASSERT_TRUE(txn.commit_self());
  EXPECT_TRUE(store_.keys().empty());
}

TEST_P(PersistTest, OwnedTransactionCreatingATableWithItsPrimaryKey) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  CatalogOverlay o;
  auto txn = begin();
  create_table(c, o, txn, make_table("orders", {"id"}));
  create_index(c, o, txn, make_index("orders_pk", "orders", {"id"}));
  commit_owned(c, o, txn);
  // The records are written directly by the helpers and the overlay is persisted again at commit.
  // Both use the same keys, so each object ends up with one record.
  EXPECT_EQ(store_.keys(),
            (std::vector<std::string>{"__catalog__/indexes/default/default/orders/orders_pk", "__catalog__/meta",
                                      "__catalog__/tables/default/default/orders"}));
  EXPECT_EQ(meta(), (CatalogState{2, 1, 1}));
  ASSERT_NE(c.get_table("orders"), nullptr);
  ASSERT_NE(c.get_index("orders_pk"), nullptr);
  EXPECT_TRUE(o.empty());

  PersistentCatalog reloaded = load();
  // Compares metadata decoded from the store with what apply_overlay put into the cache; a field
  // lost in either path would show here.
  EXPECT_EQ(*reloaded.get_table("orders"), *c.get_table("orders"));
  EXPECT_EQ(*reloaded.get_index("orders_pk"), *c.get_index("orders_pk"));
}

TEST_P(PersistTest, CreateThenDropInOneOwnedTransactionLeavesNothing) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  CatalogOverlay o;
  auto txn = begin();
  create_table(c, o, txn, make_table("t"));
  create_index(c, o, txn, make_index("t_pk", "t"));
  drop_table(o, txn, TableFqn::create("default", "default", "t"));
  commit_owned(c, o, txn);
  // The create calls wrote the meta record and the drop does not take it back, so the counters
  // outlive the table.
  EXPECT_EQ(store_.keys(), std::vector<std::string>{"__catalog__/meta"});
  EXPECT_EQ(c.get_table("t"), nullptr);
  EXPECT_EQ(c.get_index("t_pk"), nullptr);
  EXPECT_EQ(c.cache().last_table_id, 1u);  // ids are not given back
}

TEST_P(PersistTest, OverlayWithoutTablesOrIndexesWritesNoMeta) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  CatalogOverlay o;
  // These drops name objects that were never stored. An overlay holding nothing but drops of this
  // kind is accepted and leaves the store empty, meta included.
  o.drop_index(IndexFqn::create("default", "default", "t", "i"));
  o.drop_table(TableFqn::create("default", "default", "u"));
  auto txn = begin();
  ASSERT_TRUE(c.persist_overlay(txn, o));
  ASSERT_TRUE(txn.commit_self());
  EXPECT_TRUE(store_.keys().empty());
}

TEST_P(PersistTest, TableNamesMustNotClashAcrossNamespaces) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  c.cache().insert_table_unchecked(make_table("t", {"id"}, 1, "default", "b"));
  CatalogOverlay o;
  const TableMetadata clash = make_table("t", {"id"}, 2, "default", "a");
  o.add_table(TableFqn::from(clash), clash);
  auto txn = begin();
  // Since lookups go by bare name, default.a.t may not join the cached default.b.t. The message
  // names the cached table's namespace first.
  EXPECT_EQ(error_text(c.persist_overlay(txn, o)),
            "invalid catalog key: table name 't' conflicts across namespaces: default.b vs default.a");

  // Redefining default.b.t under its own full key is a replacement and not a clash.
  CatalogOverlay same;
  const TableMetadata redefined = make_table("t", {"id", "x"}, 1, "default", "b");
  same.add_table(TableFqn::from(redefined), redefined);
  EXPECT_TRUE(c.persist_overlay(txn, same));

  // Once the cached table is dropped, the name is free.
  o.drop_table(TableFqn::create("default", "b", "t"));
  o.add_table(TableFqn::from(clash), clash);
  EXPECT_TRUE(c.persist_overlay(txn, o));

  CatalogOverlay two;
  const TableMetadata other = make_table("u", {"id"}, 3, "default", "x");
  const TableMetadata other2 = make_table("u", {"id"}, 4, "default", "y");
  two.add_table(TableFqn::from(other), other);
  two.add_table(TableFqn::from(other2), other2);
  // Here both tables are in the overlay and the cache knows neither. The test checks the message
  // only up to the first namespace, so it does not depend on which of x and y is named first.
  auto r = c.persist_overlay(txn, two);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r).starts_with("invalid catalog key: table name 'u' conflicts across namespaces: default."));
}

TEST_P(PersistTest, IndexNamesMustNotClashAcrossTables) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  c.cache().insert_table_unchecked(make_table("t"));
  c.cache().insert_index_unchecked(make_index("i", "t", {"id"}, 1, "default", "b"));
  CatalogOverlay o;
  // The two indexes differ in table as well as namespace, yet the shared bare name i is enough for
  // a conflict.
  const IndexMetadata clash = make_index("i", "u", {"id"}, 2, "default", "a");
  o.add_index(IndexFqn::from(clash), clash);
  auto txn = begin();
  EXPECT_EQ(error_text(c.persist_overlay(txn, o)),
            "invalid catalog key: index name 'i' conflicts across namespaces: default.b vs default.a");
  // Dropping the cached index frees its name for the added one.
  o.drop_index(IndexFqn::create("default", "b", "t", "i"));
  o.add_index(IndexFqn::from(clash), clash);
  EXPECT_TRUE(c.persist_overlay(txn, o));
}

TEST_P(PersistTest, DropIndexThenCreateItOnAnotherTable) {
  PersistentCatalog c = committed_t_with_index();
  auto setup = begin();
  ASSERT_TRUE(PersistentCatalog::persist_create_table(setup, make_table("u", {"x"}, 2), 2, 1));
  ASSERT_TRUE(setup.commit_self());
  // create_index takes both counters from the cache and writes them to the meta record, so c has
  // to learn of u's table id 2 first.
  c = load();

  CatalogOverlay o;
  auto txn = begin();
  // The drop has to be in the overlay by commit time, or the new i on u would clash with the
  // cached i on t. The two have different keys, so the old record must be deleted and is not
  // simply overwritten.
  drop_index(o, txn, IndexFqn::create("default", "default", "t", "i"));
  create_index(c, o, txn, make_index("i", "u", {"x"}));
  commit_owned(c, o, txn);
  ASSERT_NE(c.get_index("i"), nullptr);
  EXPECT_EQ(c.get_index("i")->table, "u");
  EXPECT_EQ(store_.keys(kIndexesPrefix), std::vector<std::string>{"__catalog__/indexes/default/default/u/i"});
}

TEST_P(PersistTest, ApplyingADroppedTableRemovesAllItsCachedIndexes) {
  PersistentCatalog c = committed_t_with_index();
  // This index is in other.ns while the dropped table is in default.default. It is removed all the
  // same, so the cache matches indexes to a dropped table by bare table name.
  c.cache().insert_index_unchecked(make_index("unmentioned", "t", {"b"}, 9, "other", "ns"));
  CatalogOverlay o;
  o.drop_table(TableFqn::create("default", "default", "t"));
  c.apply_overlay(std::move(o));
  EXPECT_EQ(c.get_table("t"), nullptr);
  EXPECT_TRUE(c.cache().indexes().empty());
}

TEST_P(PersistTest, ApplyingAnIndexOfAnUncachedTableInsertsIt) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  CatalogOverlay o;
  // Table nowhere is not in the cache; applying an overlay does not require an index's table to be
  // there.
  const IndexMetadata i = make_index("i", "nowhere");
  o.add_index(IndexFqn::from(i), i);
  c.apply_overlay(std::move(o));
  EXPECT_NE(c.get_index("i"), nullptr);
}

TEST_P(PersistTest, ApplyingAnEmptyOverlayChangesNothing) {
  PersistentCatalog c = committed_t_with_index();
  const auto tables = c.list_tables();
  c.apply_overlay(CatalogOverlay{});
  EXPECT_EQ(c.list_tables(), tables);
  EXPECT_NE(c.get_index("i"), nullptr);
  EXPECT_EQ(c.cache().last_table_id, 1u);
}

// DROP TABLE then CREATE TABLE of the same name: the old table's index must
// attach neither in the cache nor after a reload.
TEST_P(PersistTest, DropThenCreateTableLeavesNoOldIndexOnEitherRoad) {
  for (const bool owned : {true, false}) {
    TestStore store(GetParam());
    // Each pass needs an empty store. The replacement comes before the catalog is loaded, because
    // the catalog is built from store_.kv().
    store_ = std::move(store);
    PersistentCatalog c = committed_t_with_index();
    CatalogOverlay o;
    auto txn = begin();
    // The drop deletes the records of t and i, and the create then writes t again under the same
    // key. In the opposite order the drop would delete the new table.
    drop_table(o, txn, TableFqn::create("default", "default", "t"));
    create_table(c, o, txn, make_table("t", {"z"}));
    create_index(c, o, txn, make_index("z_idx", "t", {"z"}));
    if (owned) {
      commit_owned(c, o, txn);
    } else {
      ASSERT_TRUE(txn.commit_self());  // the script road: direct writes only
      // The owned road also runs persist_overlay before its commit; here the direct writes alone
      // must leave the same result.
      c.apply_overlay(std::move(o));
    }
    EXPECT_EQ(c.get_index("i"), nullptr) << owned;
    EXPECT_EQ(sorted_names(c.get_indexes_for_table("t")), std::vector<std::string>{"z_idx"}) << owned;
    PersistentCatalog reloaded = load();
    EXPECT_EQ(reloaded.get_index("i"), nullptr) << owned;
    EXPECT_EQ(reloaded.get_table("t")->columns[0].name, "z") << owned;
    EXPECT_EQ(sorted_names(reloaded.get_indexes_for_table("t")), std::vector<std::string>{"z_idx"}) << owned;
  }
}

TEST_P(PersistTest, PersistOverlayRewritesAReplacedTableWithoutItsOldIndexes) {
  PersistentCatalog c = committed_t_with_index();
  // Only the overlay: its records are written at commit.
  CatalogOverlay o;
  // Nothing is written directly here, and adding t clears its drop mark. persist_overlay must
  // still remove the stored record of i, or a reload would attach it to the new t.
  o.drop_table(TableFqn::create("default", "default", "t"));
  const TableMetadata t = make_table("t", {"z"}, 2);
  o.add_table(TableFqn::from(t), t);
  auto txn = begin();
  ASSERT_TRUE(c.persist_overlay(txn, o));
  ASSERT_TRUE(txn.commit_self());
  EXPECT_TRUE(store_.keys(kIndexesPrefix).empty());
  EXPECT_EQ(load().get_table("t")->table_id, 2u);
}

// Two transactions creating the same table cannot both commit.
TEST_P(PersistTest, ConcurrentCreatesOfOneTableConflict) {
  for (const bool index : {false, true}) {
    // Both transactions begin before either commits, so neither can see the other's record and the
    // clash has to surface at the second commit.
    auto first = begin();
    auto second = begin();
    if (index) {
      ASSERT_TRUE(PersistentCatalog::persist_create_index(first, make_index("i", "t", {"id"}, 1), 0, 1));
      ASSERT_TRUE(PersistentCatalog::persist_create_index(second, make_index("i", "t", {"id"}, 2), 0, 2));
    } else {
      ASSERT_TRUE(PersistentCatalog::persist_create_table(first, make_table("t", {"a"}, 1), 1, 0));
      ASSERT_TRUE(PersistentCatalog::persist_create_table(second, make_table("t", {"b"}, 2), 2, 0));
    }
    ASSERT_TRUE(first.commit_self());
    auto r = second.commit_self();
    ASSERT_FALSE(r) << index;
    EXPECT_TRUE(r.error().is<quivel_core::Error::TxnConflict>());
  }
  PersistentCatalog c = load();
  // The loser's writes must be absent altogether: the column is a and not b, and the index id is 1
  // and not 2.
  EXPECT_EQ(c.get_table("t")->columns[0].name, "a");
  EXPECT_EQ(c.get_index("i")->index_id, 1u);
}

TEST_P(PersistTest, DroppedCatalogsAndNamespacesDeleteEveryRecordUnderThem) {
  auto txn = begin();
  // Two catalogs with two namespaces each, holding one table and one index apiece. The table names
  // all differ, so the bare-name rule raises no conflict.
  for (const auto& [cat, ns, name] : {std::tuple{"c", "n1", "a"}, {"c", "n2", "b"}, {"d", "n1", "e"}, {"d", "n2", "f"}}) {
    ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, make_table(name, {"id"}, 1, cat, ns), 4, 4));
    ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, make_index(std::string(name) + "_i", name, {"id"}, 1, cat, ns), 4, 4));
  }
  for (const auto* cat : {"c", "d"}) {
    // Catalog and namespace records are put under their keys by hand, giving the drops below
    // stored records to delete.
    ASSERT_TRUE(txn.put(catalog_key(cat), serialize_catalog_meta({cat, {}, {}})));
    for (const auto* ns : {"n1", "n2"}) ASSERT_TRUE(txn.put(namespace_key(cat, ns), serialize_namespace_meta({ns, cat, {}, {}})));
  }
  ASSERT_TRUE(txn.commit_self());
  PersistentCatalog c = load();
  ASSERT_EQ(c.namespaces().size(), 4u);

  CatalogOverlay o;
  o.dropped_catalogs.insert("c");
  // Dropping catalog c must take n1 and n2 with it, while dropping d.n2 must leave d.n1 untouched
  // although c has namespaces of the same names.
  o.dropped_namespaces.insert(NamespaceName{"d", "n2"});
  o.added_catalogs.emplace("x", PersistedCatalogMeta{"x", "new", {}});
  o.added_namespaces.emplace(NamespaceName{"x", "m"}, PersistedNamespaceMeta{"m", "x", {}, {}});
  auto drop = begin();
  commit_owned(c, o, drop);
  EXPECT_EQ(store_.keys(), (std::vector<std::string>{
                               "__catalog__/catalogs/d", "__catalog__/catalogs/x",
                               "__catalog__/indexes/d/n1/e/e_i", "__catalog__/meta", "__catalog__/namespaces/d/n1",
                               "__catalog__/namespaces/x/m", "__catalog__/tables/d/n1/e"}));
  EXPECT_FALSE(c.catalogs().contains("c"));
  EXPECT_TRUE(c.catalogs().contains("x"));
  // Four namespaces at first, less two with catalog c, less d.n2, plus x.m, leaves two.
  EXPECT_EQ(c.namespaces().size(), 2u);
  EXPECT_TRUE(c.namespaces().contains(NamespaceName{"x", "m"}));
  // The cache keeps the tables of a dropped catalog or namespace.
  EXPECT_NE(c.get_table("a"), nullptr);
  EXPECT_NE(c.get_table("f"), nullptr);
}

TEST_P(PersistTest, FailuresComeBackAsKvErrors) {
  PersistentCatalog c = PersistentCatalog::create(store_.kv());
  CatalogOverlay o;
  const TableMetadata t = make_table("t");
  o.add_table(TableFqn::from(t), t);
  auto read_only = store_.kv().begin(TxnMode::ReadOnly);
  EXPECT_EQ(error_text(c.persist_overlay(read_only, o)), "kv error: transaction is read-only");
  // The store is empty, so there is nothing to delete, but the drop still reports the read-only
  // transaction instead of succeeding.
  EXPECT_EQ(error_text(PersistentCatalog::persist_drop_table(read_only, TableFqn::from(t))),
            "kv error: transaction is read-only");
  auto closed = begin();
  // Committing closes the transaction, and a later write through it comes back as an error value.
  ASSERT_TRUE(closed.commit_self());
  EXPECT_EQ(error_text(PersistentCatalog::persist_create_table(closed, t, 1, 0)), "kv error: transaction is closed");
}

// Runs each test above once per backend, so the key lists, conflicts and error texts must be the
// same on all of them.
INSTANTIATE_TEST_SUITE_P(Backends, PersistTest, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::catalog
