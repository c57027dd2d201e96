/*
 * Checks what loading a persistent catalog accepts, migrates, removes or refuses. Most tests write
 * raw records under catalog keys, some in the old one-name form, then load and compare both the
 * catalog's cache and the store itself, because some outcomes differ only in what was written.
 * Others replace the transaction source with a faulty one to see which errors reach the caller.
 * The reopen tests commit through the persist_ methods, end the transaction, reopen the store and
 * load again, in that order.
 */
#include <gtest/gtest.h>

#include "catalog_test_util.h"
#include "sql/catalog/keys.h"
#include "sql/catalog/persistent.h"
#include "sql/catalog/json_properties.h"
#include "sql/catalog/records.h"
#include "sql/parser/parser.h"

namespace quivel_sql::catalog {
namespace {

using namespace testing;  // NOLINT: the test helpers

// The put_ helpers write one record each, straight to the store. They add no counters and no
// catalog or namespace records, so a test builds exactly the state it names.
class CatalogLoadTest : public StoreTest {
 protected:
  // The key is built from the table's own names, so key and record agree. Tests that need them to
  // differ, or an old-form key, call store_.put themselves.
  void put_table(const TableMetadata& t) {
    store_.put(table_key(t.catalog_name, t.namespace_name, t.name), serialize_table_meta(PersistedTableMeta::from(t).value()));
  }
  void put_index(const IndexMetadata& i) {
    store_.put(index_key(i.catalog_name, i.namespace_name, i.table, i.name),
               serialize_index_meta(PersistedIndexMeta::from(i)));
  }
  void put_meta(std::uint32_t version, std::uint32_t tables, std::uint32_t indexes) {
    store_.put(std::string(kMetaKey), serialize_catalog_state(CatalogState{version, tables, indexes}));
  }
  // Gives nullopt when there is no meta record. Bytes that do not decode also give nullopt, but
  // add a test failure first.
  std::optional<CatalogState> meta() {
    auto bytes = store_.get(kMetaKey);
    if (!bytes) return std::nullopt;
    auto s = deserialize_catalog_state(*bytes);
    EXPECT_TRUE(s);
    return s ? std::optional<CatalogState>(*s) : std::nullopt;
  }
  // For loads that are expected to work. If one fails, the error text is recorded and an empty
  // catalog is returned, so the test has something to go on with. Tests that expect an error call
  // PersistentCatalog::load directly.
  PersistentCatalog load() {
    auto c = PersistentCatalog::load(store_.kv());
    EXPECT_TRUE(c) << error_text(c);
    return c ? std::move(*c) : PersistentCatalog::create(store_.kv());
  }
};

TEST_P(CatalogLoadTest, EmptyStoreLoadsEmptyAndWritesNothing) {
  PersistentCatalog c = load();
  EXPECT_TRUE(c.cache().tables().empty());
  EXPECT_EQ(c.cache().last_table_id, 0u);
  EXPECT_EQ(c.cache().last_index_id, 0u);
  EXPECT_TRUE(c.catalogs().empty());
  // Not even a meta record is written, so loading a new store leaves no trace in it.
  EXPECT_TRUE(store_.keys().empty());
}

// Version 3 is one above the 2 that a migration writes. The old-form table key would start a
// migration if the load got that far, so the unchanged scan shows that the version is judged
// before anything is rewritten.
TEST_P(CatalogLoadTest, NewerVersionIsRefusedAndTheStoreUntouched) {
  put_meta(3, 0, 0);
  store_.put("__catalog__/tables/old", serialize_table_meta_v1(PersistedTableMeta::from(make_table("old")).value()));
  const auto before = store_.scan();
  auto c = PersistentCatalog::load(store_.kv());
  EXPECT_EQ(error_text(c), "invalid catalog key: unsupported catalog version: 3");
  EXPECT_EQ(store_.scan(), before);
}

// Each counter is chosen on its own. For tables the highest id 12 beats the stored 7; for indexes
// the stored 9 beats the highest id 4. Taking the smaller would issue an id that is already in
// use.
TEST_P(CatalogLoadTest, CountersAreTheLargerOfStoredAndHighestId) {
  put_meta(2, 7, 9);
  put_table(make_table("t", {"id"}, 12));
  put_index(make_index("i", "t", {"id"}, 4));
  PersistentCatalog c = load();
  EXPECT_EQ(c.cache().last_table_id, 12u);
  EXPECT_EQ(c.cache().last_index_id, 9u);
  EXPECT_EQ(meta(), (CatalogState{2, 7, 9}));  // loading writes nothing
}

// With no stored counters the ids alone decide: the larger of 3 and 2 for tables, and 5 for
// indexes. The keys are in the current form, so no migration starts and the meta record stays
// absent.
TEST_P(CatalogLoadTest, WithoutMetaTheCountersAreTheHighestIds) {
  put_table(make_table("t", {"id"}, 3));
  put_table(make_table("u", {"id"}, 2));
  put_index(make_index("i", "t", {"id"}, 5));
  PersistentCatalog c = load();
  EXPECT_EQ(c.cache().last_table_id, 3u);
  EXPECT_EQ(c.cache().last_index_id, 5u);
  EXPECT_FALSE(meta().has_value());
}

// An old-form key holds just the table name after "tables/", the current form holds catalog,
// namespace and name. Both tables move to default/default, and their old keys are gone from the
// full key list below, which is in byte order.
TEST_P(CatalogLoadTest, VersionOneTablesUnderOldFormKeysMigrate) {
  store_.put("__catalog__/tables/t1", serialize_table_meta_v1(PersistedTableMeta::from(make_table("t1", {"id"}, 1)).value()));
  store_.put("__catalog__/tables/t2", serialize_table_meta_v1(PersistedTableMeta::from(make_table("t2", {"id"}, 2)).value()));
  PersistentCatalog c = load();
  EXPECT_EQ(store_.keys(), (std::vector<std::string>{"__catalog__/catalogs/default", "__catalog__/meta",
                                                      "__catalog__/namespaces/default/default",
                                                      "__catalog__/tables/default/default/t1",
                                                      "__catalog__/tables/default/default/t2"}));
  // Version 2, highest table id 2, and 0 for indexes since there are none.
  EXPECT_EQ(meta(), (CatalogState{2, 2, 0}));
  auto catalog_record = deserialize_catalog_meta(*store_.get("__catalog__/catalogs/default"));
  // The migration also adds the parent records that the old form did not have, one for the catalog
  // and one for the namespace, with their remaining fields empty.
  EXPECT_EQ(*catalog_record, (PersistedCatalogMeta{"default", {}, {}}));
  auto namespace_record = deserialize_namespace_meta(*store_.get("__catalog__/namespaces/default/default"));
  EXPECT_EQ(*namespace_record, (PersistedNamespaceMeta{"default", "default", {}, {}}));
  EXPECT_EQ(sorted_names(c.list_tables()), (std::vector<std::string>{"t1", "t2"}));
  for (const auto& t : c.list_tables()) {
    EXPECT_EQ(t.table_type, TableType::Managed);
    EXPECT_EQ(t.data_source_format, DataSourceFormat::Quivel);
    EXPECT_EQ(t.catalog_name, "default");
  }
  ASSERT_TRUE(c.catalogs().contains("default"));
  EXPECT_TRUE(c.namespaces().contains(NamespaceName{"default", "default"}));
  EXPECT_EQ(c.cache().last_table_id, 2u);

  // A committed migration is not repeated.
  const auto after = store_.scan();
  // The second load finds version 2 and no old-form keys, so the store must stay the same byte for
  // byte.
  load();
  EXPECT_EQ(store_.scan(), after);
}

// There is no meta record and the table key already has the current form, so the single index key
// is what starts the migration. Its new key takes the table name from the record, which the old
// key lacks.
TEST_P(CatalogLoadTest, AnOldFormIndexKeyAloneMigrates) {
  put_table(make_table("t", {"id"}, 1));
  store_.put("__catalog__/indexes/i", serialize_index_meta_v1(PersistedIndexMeta::from(make_index("i", "t", {"id"}, 6))));
  PersistentCatalog c = load();
  EXPECT_FALSE(store_.get("__catalog__/indexes/i").has_value());
  EXPECT_TRUE(store_.get("__catalog__/indexes/default/default/t/i").has_value());
  ASSERT_NE(c.get_index("i"), nullptr);
  EXPECT_EQ(c.get_index("i")->index_id, 6u);
  // The migration counts the records it rewrote; the load counts them all.
  EXPECT_EQ(meta(), (CatalogState{2, 0, 6}));
  EXPECT_EQ(c.cache().last_table_id, 1u);
}

// Here the stored version 1 starts the migration, although the only table already has a current
// key and encoding. The table counter stays at 40 because 40 is larger than id 3, and the index
// counter keeps its 2 with no index to compare.
TEST_P(CatalogLoadTest, MetaVersionOneMigratesAndKeepsTheLargerCounters) {
  put_meta(1, 40, 2);
  put_table(make_table("t", {"id"}, 3));
  PersistentCatalog c = load();
  EXPECT_EQ(meta(), (CatalogState{2, 40, 2}));
  EXPECT_TRUE(store_.get("__catalog__/catalogs/default").has_value());
  EXPECT_EQ(c.cache().last_table_id, 40u);
  EXPECT_NE(c.get_table("t"), nullptr);
}

TEST_P(CatalogLoadTest, TemporaryTablesAreNotLoadedAndLeaveNoRecords) {
  TableMetadata temp = make_table("tmp", {"id"}, 7);
  temp.table_type = TableType::Temporary;
  put_table(temp);
  put_index(make_index("tmp_pk", "tmp", {"id"}, 3));
  // A temporary "t" elsewhere, and a later managed "t" that must not inherit its index.
  TableMetadata temp_t = make_table("t", {"id"}, 5, "default", "x");
  temp_t.table_type = TableType::Temporary;
  put_table(temp_t);
  put_index(make_index("x_pk", "t", {"id"}, 2, "default", "x"));
  put_table(make_table("t", {"id"}, 1));

  {
    PersistentCatalog c = load();
    EXPECT_EQ(c.get_table("tmp"), nullptr);
    // Both tables are called "t", and the key under "x" sorts after the one under "default". The
    // temporary one must be left out before names are matched, or it would win as the later key.
    EXPECT_EQ(c.get_table("t")->namespace_name, "default");
    EXPECT_EQ(c.get_index("tmp_pk"), nullptr);
    EXPECT_EQ(c.get_index("x_pk"), nullptr);
    // Ids of removed temporary tables and their indexes still count: 7 is the largest of 7, 5 and
    // 1, and 3 the larger of 3 and 2.
    EXPECT_EQ(c.cache().last_table_id, 7u);
    EXPECT_EQ(c.cache().last_index_id, 3u);
  }
  // Of the five records written above only the managed table is left. The load deleted two tables
  // and two indexes and added the meta record.
  EXPECT_EQ(store_.keys(), (std::vector<std::string>{"__catalog__/meta", "__catalog__/tables/default/default/t"}));
  // The counters have to be stored here, because after the deletion no record carries table id 7
  // or index id 3 any more and a later load could not find them again.
  EXPECT_EQ(meta(), (CatalogState{2, 7, 3}));

  // A table created later under the temporary one's key inherits nothing.
  {
    auto txn = store_.kv().begin(TxnMode::ReadWrite);
    // The last two arguments are the counters after the change. The new table takes 8, the id
    // after the stored 7, and no index is added, so 3 stays.
    ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, make_table("tmp", {"other"}, 8), 8, 3));
    ASSERT_TRUE(txn.commit_self());
  }
  store_.reopen();
  PersistentCatalog again = load();
  EXPECT_TRUE(again.get_indexes_for_table("tmp").empty());
  EXPECT_EQ(again.cache().last_table_id, 8u);
}

// The index is stored under a/b, but the only "t" lives in a/c. The load looks the table up by
// name and gives the index that table's namespace. "orphan" finds no table and is left out, yet
// its id 2 still raises the counter.
TEST_P(CatalogLoadTest, IndexTakesTheNamespaceOfTheTableFoundByName) {
  put_table(make_table("t", {"id"}, 1, "a", "c"));
  put_index(make_index("i", "t", {"id"}, 1, "a", "b"));
  put_index(make_index("orphan", "missing", {"id"}, 2));
  PersistentCatalog c = load();
  ASSERT_NE(c.get_index("i"), nullptr);
  EXPECT_EQ(c.get_index("i")->catalog_name, "a");
  EXPECT_EQ(c.get_index("i")->namespace_name, "c");
  EXPECT_EQ(c.get_index("orphan"), nullptr);
  EXPECT_EQ(c.cache().last_index_id, 2u);
}

// The names inside each record differ on purpose from those in its key, and the key wins. Fields
// that the key does not carry, such as "note", come from the record.
TEST_P(CatalogLoadTest, KeyPartsReplaceStoredNames) {
  store_.put("__catalog__/catalogs/c", serialize_catalog_meta(PersistedCatalogMeta{"other", "note", {}}));
  store_.put("__catalog__/namespaces/c/n/m", serialize_namespace_meta(PersistedNamespaceMeta{"x", "y", {}, {}}));
  store_.put("__catalog__/tables/c/n/t", serialize_table_meta(PersistedTableMeta::from(make_table("zzz", {"id"}, 1, "q", "r")).value()));
  store_.put("__catalog__/indexes/c/n/t/i",
             serialize_index_meta(PersistedIndexMeta::from(make_index("j", "u", {"id"}, 1, "q", "r"))));
  PersistentCatalog c = load();
  EXPECT_EQ(c.catalogs().at("c"), (PersistedCatalogMeta{"c", "note", {}}));
  // A namespace key is split at its first slash only: "c/n/m" gives the catalog "c" and the
  // namespace "n/m".
  EXPECT_EQ(c.namespaces().at(NamespaceName{"c", "n/m"}), (PersistedNamespaceMeta{"n/m", "c", {}, {}}));
  const TableMetadata* t = c.get_table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TableFqn::from(*t), TableFqn::create("c", "n", "t"));
  const IndexMetadata* i = c.get_index("i");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(IndexFqn::from(*i), IndexFqn::create("c", "n", "t", "i"));
}

// The cache holds one table per bare name, whatever the namespace. Keys are read in order, so
// default/b/t comes after default/a/t and replaces it, which leaves one table.
TEST_P(CatalogLoadTest, OfTwoTablesOfOneNameTheLaterKeyWins) {
  put_table(make_table("t", {"a"}, 1, "default", "a"));
  put_table(make_table("t", {"b"}, 2, "default", "b"));
  PersistentCatalog c = load();
  EXPECT_EQ(c.get_table("t")->namespace_name, "b");
  EXPECT_EQ(c.cache().tables().size(), 1u);
}

TEST_P(CatalogLoadTest, KeysThatDoNotParseFailTheLoad) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  // The message quotes the part of the key after its kind, such as "c/n/t". A key that is not
  // valid UTF-8 is printed whole as byte values instead: the last one has 21 plain characters and
  // then 0xC3, a lead byte with nothing after it, so 22 numbers ending in 195.
  const Case cases[] = {
      {"__catalog__/namespaces/c", serialize_namespace_meta({"c", "c", {}, {}}), "invalid catalog key: c"},
      // An old-form key in a version 2 catalog.
      {"__catalog__/tables/t", serialize_table_meta(PersistedTableMeta::from(make_table("t")).value()), "invalid catalog key: t"},
      {"__catalog__/indexes/c/n/t", serialize_index_meta(PersistedIndexMeta::from(make_index("i", "t"))),
       "invalid catalog key: c/n/t"},
      {"__catalog__/tables/default/default/t", "\x01\x00", "serialize error: io error: unexpected end of file"},
      {std::string("__catalog__/catalogs/\xC3", 22), serialize_catalog_meta({"c", {}, {}}),
       "invalid catalog key: [95, 95, 99, 97, 116, 97, 108, 111, 103, 95, 95, 47, 99, 97, 116, 97, 108, 111, 103, 115, "
       "47, 195]"},
  };
  for (const auto& c : cases) {
    // Each case needs a new store, since one bad key fails the whole load and would hide the next
    // case.
    TestStore store(GetParam());
    // The version 2 record matters for the old-form case: without it, such a key would start a
    // migration instead of failing.
    store.put(std::string(kMetaKey), serialize_catalog_state(CatalogState{2, 0, 0}));
    store.put(c.key, c.value);
    EXPECT_EQ(error_text(PersistentCatalog::load(store.kv())), c.error) << c.key;
  }
}

TEST_P(CatalogLoadTest, ListTablesGivesCopies) {
  for (std::uint32_t id = 1; id <= 3; ++id) put_table(make_table("t" + std::to_string(id), {"id"}, id));
  PersistentCatalog c = load();
  auto tables = c.list_tables();
  ASSERT_EQ(tables.size(), 3u);
  // Clearing the columns changes only the returned copy. The catalog's own table, looked up by the
  // same name, still has its one column.
  tables[0].columns.clear();
  EXPECT_EQ(c.get_table(tables[0].name)->columns.size(), 1u);
}

TEST_P(CatalogLoadTest, FailedMigrationLeavesTheStoreAsItWas) {
  store_.put("__catalog__/tables/t", serialize_table_meta_v1(PersistedTableMeta::from(make_table("t")).value()));
  const auto before = store_.scan();
  // Transactions come from source, where each commit fails after rolling back. The old-form key
  // makes the load try to migrate, so the equal scans show that none of the rewriting reached the
  // store.
  FaultySource source(store_.kv(), Faults::on_commit(quivel_core::Error::TxnConflict{}));
  EXPECT_EQ(error_text(PersistentCatalog::load(store_.kv(), source)), "kv error: transaction conflict");
  EXPECT_EQ(store_.scan(), before);
}

// A load that fails with key-not-found must not open an empty catalog over
// existing records: their ids would be issued again and rows mixed.
TEST_P(CatalogLoadTest, KeyNotFoundOpensEmptyOnlyWithoutCatalogKeys) {
  // The fault makes each get answer key-not-found, whatever the store holds. On a store without
  // catalog keys, open takes this as a new catalog and starts empty.
  FaultySource missing(store_.kv(), Faults::on_get(quivel_core::Error::KeyNotFound{}));
  auto empty = PersistentCatalog::open(store_.kv(), missing);
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_TRUE(empty->cache().tables().empty());

  put_table(make_table("t", {"id"}, 4));
  // With one table stored, the same error is reported by load and by open alike. Only open ever
  // turns it into an empty catalog, and only when no catalog key exists.
  EXPECT_EQ(error_text(PersistentCatalog::load(store_.kv(), missing)), "kv error: key not found");
  EXPECT_EQ(error_text(PersistentCatalog::open(store_.kv(), missing)), "kv error: key not found");

  // Any other error goes through open unchanged.
  FaultySource conflict(store_.kv(), Faults::on_get(quivel_core::Error::TxnConflict{}));
  EXPECT_EQ(error_text(PersistentCatalog::open(store_.kv(), conflict)), "kv error: transaction conflict");

  // The record was there all along: without the faults the same store opens and yields the table's
  // id 4.
  auto opened = PersistentCatalog::open(store_.kv());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->cache().last_table_id, 4u);
}

// The get for the meta record works here, so the error can only come from the prefix scan that
// reads the records.
TEST_P(CatalogLoadTest, ScanFailureFailsTheLoad) {
  FaultySource source(store_.kv(), Faults::on_scan(quivel_core::Error::TxnClosed{}));
  EXPECT_EQ(error_text(PersistentCatalog::load(store_.kv(), source)), "kv error: transaction is closed");
}

TEST_P(CatalogLoadTest, ReopenedCatalogHasWhatWasCommitted) {
  TableMetadata t = make_table("orders", {"id", "total"}, 1);
  t.primary_key = std::vector<std::string>{"id"};
  IndexMetadata pk = make_index("orders_pk", "orders", {"id"}, 1);
  pk.unique = true;
  // Position 0 is "id" in the table's column list. The position is stored with the index, and the
  // comparison of whole objects below would show its loss.
  pk.column_indices = {0};
  {
    auto txn = store_.kv().begin(TxnMode::ReadWrite);
    // Table and index go into one transaction, so either both are stored or neither. Each call
    // passes both counters as they stand after it: 1 and 0 for the table, then 1 and 1 once the
    // index is added.
    ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, t, 1, 0));
    ASSERT_TRUE(PersistentCatalog::persist_create_index(txn, pk, 1, 1));
    ASSERT_TRUE(txn.commit_self());
  }
  store_.reopen();
  PersistentCatalog c = load();
  ASSERT_NE(c.get_table("orders"), nullptr);
  EXPECT_EQ(*c.get_table("orders"), t);
  ASSERT_NE(c.get_index("orders_pk"), nullptr);
  EXPECT_EQ(*c.get_index("orders_pk"), pk);
  EXPECT_EQ(c.cache().last_table_id, 1u);
  EXPECT_EQ(c.cache().last_index_id, 1u);
}

// A table as CREATE TABLE declares it: its columns with their defaults and
// its table constraints, from the parsed statement.
TableMetadata table_from_sql(std::string_view sql, std::uint32_t id) {
  auto statements = Parser::parse_sql(sql);
  EXPECT_TRUE(statements);
  // create refers into statements, which therefore has to live until the function returns.
  const auto& create = std::get<ast::CreateTable>(statements->at(0).kind);
  TableMetadata t = TableMetadata::create(create.name, {});
  t.table_id = id;
  // Only the name and the default are taken from a column. Its type stays the Integer that col
  // gives, even for a TEXT column, so tables built here suit comparisons between themselves, not
  // checks of the declared types.
  for (const ast::ColumnDef& def : create.columns) {
    ColumnMetadata c = col(def.name);
    for (const ast::ColumnConstraint& cc : def.constraints) {
      if (const auto* d = std::get_if<ast::column_constraint::Default>(&cc)) c.default_value = d->value;
    }
    t.columns.push_back(std::move(c));
  }
  t.constraints = create.constraints;
  return t;
}

TEST_P(CatalogLoadTest, ConstraintsAndDefaultsSurviveAReopen) {
  const TableMetadata t = table_from_sql(
      "CREATE TABLE orders (id INTEGER, owner INTEGER DEFAULT 7, note TEXT DEFAULT 'a' || upper('b'), "
      "total INTEGER, CONSTRAINT orders_pk PRIMARY KEY (id), UNIQUE (owner, total), "
      "CHECK (total > (SELECT min(v) FROM limits WHERE limits.k = owner)), "
      "CONSTRAINT fk_owner FOREIGN KEY (owner) REFERENCES users (id) ON DELETE CASCADE ON UPDATE SET NULL)",
      1);
  // These checks guard the comparison further down: if the parser had dropped the constraints or
  // defaults, two empty values would compare equal and the test would prove nothing.
  ASSERT_EQ(t.constraints.size(), 4u);
  ASSERT_TRUE(t.columns[1].default_value && t.columns[2].default_value);
  {
    auto txn = store_.kv().begin(TxnMode::ReadWrite);
    ASSERT_TRUE(PersistentCatalog::persist_create_table(txn, t, 1, 0));
    ASSERT_TRUE(txn.commit_self());
  }
  store_.reopen();
  PersistentCatalog c = load();
  const TableMetadata* loaded = c.get_table("orders");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->constraints, t.constraints);
  // Columns without a default are compared too, so "id" and "total" must come back with none.
  for (std::size_t k = 0; k < t.columns.size(); ++k) {
    EXPECT_EQ(loaded->columns[k].default_value, t.columns[k].default_value) << t.columns[k].name;
  }
}

TEST_P(CatalogLoadTest, DamagedStoredListFailsTheOpenNamingTheTable) {
  const TableMetadata t = make_table("orders");
  PersistedTableMeta record = PersistedTableMeta::from(t).value();
  // Constraints are stored as a JSON list in a table property. This one is well-formed JSON of a
  // constraint without its `span` field, so it is the decoding that fails. The load reports it
  // instead of opening the table without its constraints.
  record.properties.emplace(std::string(kConstraintsProperty), R"([{"variant":"Unique","columns":["id"]}])");
  store_.put(table_key(t.catalog_name, t.namespace_name, t.name), serialize_table_meta(record));
  EXPECT_EQ(error_text(PersistentCatalog::load(store_.kv())),
            "serialize error: table 'orders': stored constraints do not read: missing field `span` at line 1 column 39");
}

// A CHECK whose stored list would nest past what a load reads is refused
// when the table is created, and nothing of it is written.
TEST_P(CatalogLoadTest, CheckTooDeepToReadBackFailsTheCreate) {
  // Starts as the literal TRUE and is wrapped in NOT 70 times. In each round the old expression is
  // moved into the new node's box before the result is assigned back to e, so the tree grows by
  // one level.
  ast::Expr e{ast::expr_kind::Literal{ast::literal::Boolean{true}}, ast::Span{}};
  for (int k = 0; k < 70; ++k) {
    e = ast::Expr{ast::expr_kind::UnaryOp{ast::UnaryOp::Not, ast::ExprBox(std::move(e))}, ast::Span{}};
  }
  TableMetadata t = make_table("deep");
  t.constraints.push_back(ast::table_constraint::Check{std::nullopt, ast::ExprBox(std::move(e)), ast::Span{}});
  {
    auto txn = store_.kv().begin(TxnMode::ReadWrite);
    EXPECT_EQ(error_text(PersistentCatalog::persist_create_table(txn, t, 1, 0)),
              "serialize error: table 'deep': constraints cannot be stored: recursion limit exceeded");
    // The commit still works after the refusal, which shows that the transaction stays usable.
    // What it commits holds neither the table nor a raised counter, as the missing table and the 0
    // after the reopen show.
    ASSERT_TRUE(txn.commit_self());
  }
  store_.reopen();
  PersistentCatalog c = load();
  EXPECT_EQ(c.get_table("deep"), nullptr);
  EXPECT_EQ(c.cache().last_table_id, 0u);
}

// Runs each test of the suite once per backend.
INSTANTIATE_TEST_SUITE_P(Backends, CatalogLoadTest, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::catalog
