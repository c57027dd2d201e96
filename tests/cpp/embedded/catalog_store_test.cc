// The process-wide catalog store: byte order of names, the errors in their
// order of checks, deep copies, the epoch counter and the table summary
// cache. The store lives for the whole test process, so every test works
// under catalog names of its own and removes them at the end.

#include "embedded/catalog_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace quivel_embedded::catalog {
namespace {

using E = Error;

// Removes the catalogs a test made, whatever the test's outcome.
struct Scratch {
  std::vector<std::string> names;
  // Deletes the names before the test as well, so that leftovers in the shared store cannot make
  // its first create fail. The result is dropped because a missing catalog is the normal case.
  explicit Scratch(std::vector<std::string> n) : names(std::move(n)) {
    for (const auto& name : names) (void)Catalog::delete_catalog(name);
  }
  // Runs even when an ASSERT leaves the test early. Deleting the catalog is enough, since its
  // namespaces and tables go with it.
  ~Scratch() {
    for (const auto& name : names) (void)Catalog::delete_catalog(name);
  }
};

// Other catalogs may exist in the shared store, so the listing is filtered down to the wanted
// names. The output follows the order of the listing, not that of the set, so callers can check
// the store's own ordering.
std::vector<std::string> listed_among(const std::set<std::string>& wanted) {
  auto all = Catalog::list_catalogs();
  EXPECT_TRUE(all.has_value());
  std::vector<std::string> out;
  for (const auto& c : *all) {
    if (wanted.contains(c.name)) out.push_back(c.name);
  }
  return out;
}

// Only name and position vary between calls; the type and the remaining members are fixed.
ColumnInfo column(std::string name, std::uint64_t position) {
  return ColumnInfo{std::move(name), "INT64", position, true, std::nullopt};
}

// Returns void because the ASSERT macros can only be used in functions without a return value.
void make_namespace(const std::string& catalog, const std::string& name_space) {
  ASSERT_TRUE(Catalog::create_catalog(catalog).has_value());
  ASSERT_TRUE(Catalog::create_namespace(catalog, name_space).has_value());
}

// The hook functions take no arguments, so their count lives in this global. Both hooks in these
// tests share it, and each test that reads it sets it to zero first.
std::atomic<int> store_lookups{0};
void count_lookup() { store_lookups.fetch_add(1); }

// Counts the store consultations of the cached lookup while it lives.
struct LookupCounter {
  // The count is cleared before the hook goes in, so lookups counted by an earlier test do not
  // show up here.
  LookupCounter() {
    store_lookups = 0;
    testing::set_store_lookup_hook(&count_lookup);
  }
  // The hook is global too; left in place it would go on counting lookups made by later tests.
  ~LookupCounter() { testing::set_store_lookup_hook(nullptr); }
  int count() const { return store_lookups.load(); }
};

TEST(CatalogStoreOrdering, CatalogsListInByteOrderAndCaseMatters) {
  Scratch scratch({"b", "a", "_x", "B", "Main", "main", "ma"});
  // The names are created in an order unlike the expected one, so a listing in insertion order
  // would fail.
  for (const auto& name : scratch.names) ASSERT_TRUE(Catalog::create_catalog(name).has_value());
  // In bytes, capitals come before the underscore and the underscore before small letters, which
  // puts _x between Main and a. A prefix sorts before the longer name, so ma precedes main, and
  // Main and main are two catalogs.
  EXPECT_EQ(listed_among({"b", "a", "_x", "B", "Main", "main", "ma"}),
            (std::vector<std::string>{"B", "Main", "_x", "a", "b", "ma", "main"}));
  auto all = Catalog::list_catalogs();
  for (const auto& c : *all) {
    EXPECT_FALSE(c.comment.has_value());
    EXPECT_FALSE(c.storage_root.has_value());
  }
}

TEST(CatalogStoreOrdering, NamespacesAndTablesListInByteOrder) {
  Scratch scratch({"ord_cat"});
  ASSERT_TRUE(Catalog::create_catalog("ord_cat").has_value());
  for (const char* n : {"b", "a", "C"}) ASSERT_TRUE(Catalog::create_namespace("ord_cat", n).has_value());
  // All three tables go into namespace a, which leaves b empty for the check at the end.
  for (const char* t : {"b", "a", "C"}) {
    ASSERT_TRUE(Catalog::create_table("ord_cat", "a", t, {}, std::nullopt, std::nullopt).has_value());
  }
  auto namespaces = Catalog::list_namespaces("ord_cat");
  ASSERT_TRUE(namespaces.has_value());
  std::vector<std::string> names;
  for (const auto& n : *namespaces) {
    names.push_back(n.name);
    EXPECT_EQ(n.catalog_name, "ord_cat");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
  auto tables = Catalog::list_tables("ord_cat", "a");
  ASSERT_TRUE(tables.has_value());
  names.clear();
  for (const auto& t : *tables) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
  // An existing namespace without tables gives an empty list, not an error; errors are kept for
  // levels that do not exist.
  auto empty = Catalog::list_tables("ord_cat", "b");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(CatalogStoreErrors, DuplicatesAndMissingLevelsInOrderOfLookup) {
  Scratch scratch({"err_cat"});
  make_namespace("err_cat", "default");
  // Stored with a format so that the last check can tell this record from the later duplicate,
  // which gives none.
  ASSERT_TRUE(Catalog::create_table("err_cat", "default", "users", {}, std::nullopt, "parquet").has_value());

  // Holds the result itself and not a function, so the calls run while the list below is built,
  // from top to bottom, before any check is made.
  struct Case {
    const char* what;
    Result<void> result;
    std::string message;
  };
  // Where several levels are missing, the outermost is reported: nope_cat with namespace nope
  // gives the catalog error. The namespace error appears only once the catalog exists, and the
  // table error only once both do.
  const std::vector<Case> cases = {
      {"catalog twice", Catalog::create_catalog("err_cat"), "カタログは既に存在します: err_cat"},
      {"namespace twice", Catalog::create_namespace("err_cat", "default"),
       "ネームスペースは既に存在します: err_cat.default"},
      {"table twice", Catalog::create_table("err_cat", "default", "users", {}, std::nullopt, std::nullopt),
       "テーブルは既に存在します: err_cat.default.users"},
      {"namespace in missing catalog", Catalog::create_namespace("nope_cat", "x"), "カタログが見つかりません: nope_cat"},
      {"table in missing catalog", Catalog::create_table("nope_cat", "nope", "t", {}, std::nullopt, std::nullopt),
       "カタログが見つかりません: nope_cat"},
      {"table in missing namespace", Catalog::create_table("err_cat", "nope", "t", {}, std::nullopt, std::nullopt),
       "ネームスペースが見つかりません: err_cat.nope"},
      {"missing table", Catalog::delete_table("err_cat", "default", "nope"), "table not found: err_cat.default.nope"},
      {"missing namespace", Catalog::delete_namespace("err_cat", "nope"), "ネームスペースが見つかりません: err_cat.nope"},
      {"missing catalog", Catalog::delete_catalog("nope_cat"), "カタログが見つかりません: nope_cat"},
      // The format is refused before any name is looked up.
      {"format before lookup", Catalog::create_table("nope_cat", "x", "t", {}, std::nullopt, "PARQUET"),
       "unsupported data source format: PARQUET"},
      {"format of other case", Catalog::create_table("err_cat", "default", "t2", {}, std::nullopt, "Parquet"),
       "unsupported data source format: Parquet"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  // The same call with the exact lower-case spelling succeeds, which shows that the two refusals
  // above came from letter case.
  EXPECT_TRUE(Catalog::create_table("err_cat", "default", "t3", {}, std::nullopt, "parquet").has_value());

  // From here on the error is checked by its type, which callers can branch on without parsing the
  // message.
  auto missing = Catalog::get_table_info("err_cat", "default", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<E::TableNotFound>());
  // The namespace is missing as well, so listing follows the same outermost-first order as
  // creating.
  auto missing_catalog = Catalog::list_tables("nope_cat", "nope");
  ASSERT_FALSE(missing_catalog.has_value());
  EXPECT_TRUE(missing_catalog.error().is<E::CatalogNotFound>());
  // The first table is unchanged by the refused duplicate.
  auto users = Catalog::get_table_info("err_cat", "default", "users");
  ASSERT_TRUE(users.has_value());
  // The refused second create passed no format; had it overwritten the record, this would be
  // empty.
  EXPECT_EQ(users->data_source_format, std::optional<std::string>("parquet"));
}

TEST(CatalogStoreRecords, TablesAreKeptAsGivenAndHandedOutAsCopies) {
  Scratch scratch({"rec_cat"});
  make_namespace("rec_cat", "ns");
  // Two columns share the name id and the positions run 7, 0, 2. The store must return them
  // unchanged, so it neither rejects repeats nor sorts or renumbers columns.
  std::vector<ColumnInfo> columns{column("id", 7), column("id", 0), ColumnInfo{"c", "TEXT", 2, false, "note"}};
  ASSERT_TRUE(Catalog::create_table("rec_cat", "ns", "t", columns, "s3://b/t", std::nullopt).has_value());
  auto first = Catalog::get_table_info("rec_cat", "ns", "t");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (TableInfo{"t", "rec_cat", "ns", columns, "s3://b/t", std::nullopt}));
  // Changes only the caller's record. If the store handed out its own data, the next read would
  // come back without columns.
  first->columns.clear();
  auto again = Catalog::get_table_info("rec_cat", "ns", "t");
  EXPECT_EQ(again->columns, columns);
}

TEST(CatalogStoreRecords, DeletingACatalogTakesEverythingBelowIt) {
  Scratch scratch({"del_cat"});
  make_namespace("del_cat", "default");
  ASSERT_TRUE(Catalog::create_table("del_cat", "default", "t", {}, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(Catalog::delete_catalog("del_cat").has_value());
  auto gone = Catalog::list_namespaces("del_cat");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<E::CatalogNotFound>());
  // Creating the same name again must give an empty catalog; a namespace that outlived the
  // deletion would turn up in the listing below.
  ASSERT_TRUE(Catalog::create_catalog("del_cat").has_value());
  EXPECT_TRUE(Catalog::list_namespaces("del_cat")->empty());
  ASSERT_TRUE(Catalog::create_namespace("del_cat", "default").has_value());
  // Deleting the namespace leaves its catalog in place, so the listing after it succeeds and is
  // empty.
  ASSERT_TRUE(Catalog::delete_namespace("del_cat", "default").has_value());
  EXPECT_TRUE(Catalog::list_namespaces("del_cat")->empty());
}

TEST(CatalogStoreEpoch, EveryChangeAttemptIncrementsOnce) {
  Scratch scratch({"ep_cat"});
  make_namespace("ep_cat", "ns");
  struct Case {
    const char* what;
    // A function and not a result, since the change has to run between the two readings of the
    // epoch.
    Result<void> (*change)();
  };
  // The order matters, because later entries build on earlier ones: ep_other is created, then
  // deleted, and only then is it missing for the second delete and for the namespace create. The
  // table t goes through the same steps.
  const Case cases[] = {
      {"create catalog", [] { return Catalog::create_catalog("ep_other"); }},
      {"create existing catalog", [] { return Catalog::create_catalog("ep_cat"); }},
      {"delete catalog", [] { return Catalog::delete_catalog("ep_other"); }},
      {"delete missing catalog", [] { return Catalog::delete_catalog("ep_other"); }},
      {"create namespace", [] { return Catalog::create_namespace("ep_cat", "n2"); }},
      {"create namespace in missing catalog", [] { return Catalog::create_namespace("ep_other", "n2"); }},
      {"delete namespace", [] { return Catalog::delete_namespace("ep_cat", "n2"); }},
      {"create table", [] { return Catalog::create_table("ep_cat", "ns", "t", {}, std::nullopt, std::nullopt); }},
      {"refused format", [] { return Catalog::create_table("ep_cat", "ns", "u", {}, std::nullopt, "csv"); }},
      {"delete table", [] { return Catalog::delete_table("ep_cat", "ns", "t"); }},
      {"delete missing table", [] { return Catalog::delete_table("ep_cat", "ns", "t"); }},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, so one wrong step does not carry over into the cases after it.
    const std::uint64_t before = table_info_cache_epoch();
    (void)c.change();
    // The step is exactly one for failures too, including a format refused before any name lookup.
    // The counter covers the whole process, so nothing else may change the store while this test
    // runs.
    EXPECT_EQ(table_info_cache_epoch(), before + 1) << c.what;
  }
  // Reads must leave the epoch alone, or each one would make all cached summaries stale. By now
  // table t is deleted, so this covers a lookup that fails as well.
  const std::uint64_t before = table_info_cache_epoch();
  (void)Catalog::list_catalogs();
  (void)Catalog::list_namespaces("ep_cat");
  (void)Catalog::list_tables("ep_cat", "ns");
  (void)Catalog::get_table_info("ep_cat", "ns", "t");
  EXPECT_EQ(table_info_cache_epoch(), before);
}

TEST(CatalogStoreCache, HitsWithoutTheStoreUntilAnyChange) {
  Scratch scratch({"cache_cat", "cache_unrelated"});
  make_namespace("cache_cat", "ns");
  ASSERT_TRUE(Catalog::create_table("cache_cat", "ns", "t", {column("id", 0)}, "/data/t", std::nullopt).has_value());
  // The table was created without a format, yet the summary reports PARQUET, so the cached form
  // fills in a default.
  const CachedTableInfo expected{"PARQUET", "/data/t"};

  // Installed after the setup, so the counts below start from the first cached lookup.
  LookupCounter lookups;
  EXPECT_EQ(Catalog::get_table_info_cached("cache_cat", "ns", "t"), expected);
  EXPECT_EQ(lookups.count(), 1);
  EXPECT_EQ(Catalog::get_table_info_cached("cache_cat", "ns", "t"), expected);
  EXPECT_EQ(lookups.count(), 1) << "a current entry answers without the store";

  // The epoch is one number for the whole store and not one per table, so any change makes this
  // entry stale: the answer stays the same but costs a second consultation.
  ASSERT_TRUE(Catalog::create_catalog("cache_unrelated").has_value());
  EXPECT_EQ(Catalog::get_table_info_cached("cache_cat", "ns", "t"), expected);
  EXPECT_EQ(lookups.count(), 2) << "an unrelated change makes the entry stale";

  // The name already exists, so nothing in the store changes, but the attempt still moves the
  // epoch and costs one more consultation.
  EXPECT_FALSE(Catalog::create_catalog("cache_unrelated").has_value());
  EXPECT_EQ(Catalog::get_table_info_cached("cache_cat", "ns", "t"), expected);
  EXPECT_EQ(lookups.count(), 3) << "a failed change makes the entry stale too";
  EXPECT_EQ(Catalog::get_table_info_cached("cache_cat", "ns", "t"), expected);
  EXPECT_EQ(lookups.count(), 3);
}

TEST(CatalogStoreCache, StoredFormatIsUpperCasedAndDeletedTableIsNotFound) {
  Scratch scratch({"cache_del"});
  make_namespace("cache_del", "ns");
  ASSERT_TRUE(Catalog::create_table("cache_del", "ns", "t", {}, std::nullopt, "parquet").has_value());
  // The summary gives the format in capitals, while get_table_info returns it as it was given.
  EXPECT_EQ(Catalog::get_table_info_cached("cache_del", "ns", "t"), (CachedTableInfo{"PARQUET", std::nullopt}));
  // The entry was cached just above. The deletion moves the epoch, so the next lookup must go to
  // the store and may not answer from that entry.
  ASSERT_TRUE(Catalog::delete_table("cache_del", "ns", "t").has_value());
  auto gone = Catalog::get_table_info_cached("cache_del", "ns", "t");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "table not found: cache_del.ns.t");
  // The cached lookup keeps the levels apart too: a missing namespace has its own error and is not
  // reported as a missing table.
  auto missing_namespace = Catalog::get_table_info_cached("cache_del", "nope", "t");
  ASSERT_FALSE(missing_namespace.has_value());
  EXPECT_TRUE(missing_namespace.error().is<E::NamespaceNotFound>());
}

// A change that lands between reading the epoch and storing the summary
// leaves the new entry stale: the next lookup consults the store again and
// sees the change.
void change_during_lookup() {
  store_lookups.fetch_add(1);
  // The change is made only on the first consultation. Made on each one, it would leave every new
  // entry stale, and the third lookup could not be answered from the cache.
  if (store_lookups.load() == 1) {
    ASSERT_TRUE(Catalog::delete_table("cache_race", "ns", "t").has_value());
    ASSERT_TRUE(Catalog::create_table("cache_race", "ns", "t", {}, "/moved", std::nullopt).has_value());
  }
}

TEST(CatalogStoreCache, EntryKeepsTheEpochReadBeforeTheStore) {
  Scratch scratch({"cache_race"});
  make_namespace("cache_race", "ns");
  ASSERT_TRUE(Catalog::create_table("cache_race", "ns", "t", {}, "/first", std::nullopt).has_value());
  // Reset by hand because this test installs a different hook than LookupCounter does.
  store_lookups = 0;
  testing::set_store_lookup_hook(&change_during_lookup);
  auto first = Catalog::get_table_info_cached("cache_race", "ns", "t");
  auto second = Catalog::get_table_info_cached("cache_race", "ns", "t");
  auto third = Catalog::get_table_info_cached("cache_race", "ns", "t");
  // Removed before the assertion below, which may return early and would otherwise leave the hook
  // active for later tests.
  testing::set_store_lookup_hook(nullptr);
  ASSERT_TRUE(first && second && third);
  // The first lookup returns /first although the table has been replaced by the time it ends, so
  // it had read the record before the hook ran.
  EXPECT_EQ(first->storage_location, std::optional<std::string>("/first"));
  // Had the first entry been stored with the epoch after the change, it would look current and
  // this lookup would still answer /first.
  EXPECT_EQ(second->storage_location, std::optional<std::string>("/moved"));
  EXPECT_EQ(third->storage_location, std::optional<std::string>("/moved"));
  // The first two lookups consulted the store; the third was answered from the entry the second
  // one left.
  EXPECT_EQ(store_lookups.load(), 2);
}

}  // namespace
}  // namespace quivel_embedded::catalog
