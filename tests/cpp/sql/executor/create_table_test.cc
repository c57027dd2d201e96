// CREATE TABLE and CREATE VIEW inside scripts, their table options, their
// implicit indexes and owned sequences, and the catalog records they leave.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_fixture.h"
#include "sql/catalog/keys.h"
#include "sql/catalog/records.h"
#include "sql/executor/catalog_persistence.h"
#include "sql/executor/create_table.h"
#include "sql/executor/sequence.h"
#include "sql/executor/storage_options.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::Compression;
using catalog::RowIdMode;
using catalog::StorageType;
using catalog::testing::all_backends;
using catalog::testing::backend_name;

// The lookups read shared_->catalog directly, so a test sees what its scripts left behind rather
// than what a statement reported. table() and index() give null for an absent name. The expected
// ids in the tests count from 1, so they rely on each test starting with a fresh fixture and an
// empty catalog.
class CreateTableExecScript : public ScriptFixture {
 protected:
  const catalog::TableMetadata* table(std::string_view name) { return shared_->catalog.get_table(name); }
  // The names pass through sorted_names, so the expected lists in the tests are written in name
  // order, not creation order.
  std::vector<std::string> index_names(std::string_view table_name) {
    return catalog::testing::sorted_names(shared_->catalog.get_indexes_for_table(table_name));
  }
  const catalog::IndexMetadata* index(std::string_view name) { return shared_->catalog.get_index(name); }
};

TEST_P(CreateTableExecScript, SecondTableOfTheSameNameInOneScriptFails) {
  // Planned before the script runs, so that the executor's own check is
  // the one that meets the name.
  const catalog::CatalogOverlay empty;
  std::vector<LogicalPlan> plans;
  // The second statement carries an unknown option and must still succeed: IF NOT EXISTS ends at
  // the taken name before the options are parsed.
  for (const char* sql : {"CREATE TABLE x (a INTEGER)", "CREATE TABLE IF NOT EXISTS x (b INTEGER) WITH (foo = '1')",
                          "CREATE VIEW x AS SELECT 1", "CREATE TABLE x (b INTEGER)"}) {
    auto planned = plan_alone(sql, empty);
    ASSERT_TRUE(planned) << sql << ": " << planned.error();
    plans.push_back(std::move(*planned));
  }
  const auto outcomes = run_plans(std::move(plans));
  // Four plans give three outcomes, because the script stops at its first failure, the CREATE
  // VIEW. Its error also shows that views and tables share one set of names.
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].error, "");
  EXPECT_EQ(outcomes[1].error, "");
  EXPECT_EQ(outcomes[2].error, "table already exists: x");
  // The failed script left nothing.
  EXPECT_EQ(table("x"), nullptr);
}

TEST_P(CreateTableExecScript, PrimaryKeyIndexFollowsTheKeyOrder) {
  // The key lists b before a, the reverse of the column order, so an index built in column order
  // would be caught.
  run_ok("CREATE TABLE t (a INTEGER, b TEXT, c INTEGER, PRIMARY KEY (b, a))");
  const auto* pk = index("__pk_t");
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->columns, (std::vector<std::string>{"b", "a"}));
  // Positions count from 0 in the table's column list but stand in key order: b is column 1 and a
  // is column 0, giving {1, 0}.
  EXPECT_EQ(pk->column_indices, (std::vector<std::size_t>{1, 0}));
  EXPECT_TRUE(pk->unique);
  EXPECT_FALSE(pk->method);
  // Tables and indexes draw from separate counters, so the first of each gets 1.
  EXPECT_EQ(pk->index_id, 1u);
  EXPECT_EQ(table("t")->table_id, 1u);
}

TEST_P(CreateTableExecScript, UniqueConstraintsGetTheirIndexes) {
  // An unnamed UNIQUE is named after its position in the list of table constraints, counted from 0
  // with the CHECK included. UNIQUE (a) at 1 gets no index since the primary key covers it, (b, c)
  // at 2 gives __uq_t_2 and (c, b) at 3 gives __uq_t_3, as column order matters. The repeated (b,
  // c) at 4 is dropped, and the one at 5 keeps its own name.
  run_ok(
      "CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, c INTEGER, x INTEGER, CHECK (x > 0), UNIQUE (a), "
      "UNIQUE (b, c), UNIQUE (c, b), UNIQUE (b, c), CONSTRAINT named UNIQUE (x))");
  EXPECT_EQ(index_names("t"), (std::vector<std::string>{"__pk_t", "__uq_t_2", "__uq_t_3", "named"}));
  const auto* bc = index("__uq_t_2");
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->column_indices, (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(bc->unique);

  // The CHECK takes position 0 here as well, so the first UNIQUE ends in 1. Changing how positions
  // are counted would change index names.
  run_ok("CREATE TABLE u (x INTEGER, CHECK (x > 0), UNIQUE (x))");
  EXPECT_EQ(index_names("u"), std::vector<std::string>{"__uq_u_1"});
  // Index names are unique across tables: "named" already belongs to t, so w cannot use it.
  EXPECT_EQ(error_of("CREATE TABLE w (x INTEGER, CONSTRAINT named UNIQUE (x))"), "index already exists: named");
}

TEST_P(CreateTableExecScript, ForeignKeyTargetsAreChecked) {
  // p offers a primary key, a unique column and a plain column, while q has no key at all; the
  // cases below need each of these.
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER, other INTEGER, UNIQUE (code)); CREATE TABLE q (v INTEGER)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE c (a INTEGER REFERENCES missing (id))", "table not found: missing"},
      {"CREATE TABLE c (a INTEGER REFERENCES q)", "invalid operation: CREATE TABLE - referenced table q has no primary key"},
      {"CREATE TABLE c (a INTEGER, b INTEGER, FOREIGN KEY (a, b) REFERENCES p (id))",
       "invalid operation: CREATE TABLE - foreign key column count does not match referenced key"},
      {"CREATE TABLE c (a INTEGER REFERENCES p (other))",
       "invalid operation: CREATE TABLE - referenced columns on p must be PRIMARY KEY or UNIQUE"},
      {"CREATE TABLE c (a INTEGER REFERENCES p (nope))", "column not found: nope"},
      {"CREATE TABLE c (a INTEGER REFERENCES p (id))", ""},
      {"CREATE TABLE c2 (a INTEGER REFERENCES p (code))", ""},
      {"CREATE TABLE c3 (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES c3 (id))", ""},
      // A table created earlier in the same script is a valid target.
      {"CREATE TABLE n (k INTEGER PRIMARY KEY); CREATE TABLE m (k INTEGER REFERENCES n)", ""},
  };
  // The cases share one catalog and run in order. The sixth can create c only because the five
  // failures before it, also for a table c, left nothing behind. The last case leaves the table m
  // that is examined next.
  for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error) << sql;
  // A foreign key without columns is stored with the referenced primary key.
  const auto* m = table("m");
  ASSERT_NE(m, nullptr);
  // The foreign key is the one constraint m declares, so back() finds it. get_if gives null for
  // any other kind of constraint, which the assertion below catches before the dereference.
  const auto* fk = std::get_if<ast::table_constraint::ForeignKey>(&m->constraints.back());
  ASSERT_NE(fk, nullptr);
  EXPECT_EQ(fk->referenced_columns, std::vector<std::string>{"k"});
}

TEST_P(CreateTableExecScript, KeysMustBeEncodableInAnOrderedIndex) {
  // Refusals name UNIQUE even when the key is a PRIMARY KEY. In the UNIQUE (a, b) case one
  // unsuitable column is enough to refuse the whole key. The last case has a DECIMAL column
  // outside the key and succeeds, so the check looks at key columns alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE t (a DECIMAL(10,2) PRIMARY KEY)",
       "invalid operation: UNIQUE - index keys of type DECIMAL(10,2) are not supported"},
      {"CREATE TABLE t (a INTERVAL UNIQUE)", "invalid operation: UNIQUE - index keys of type INTERVAL are not supported"},
      {"CREATE TABLE t (a VECTOR(3) PRIMARY KEY)",
       "invalid operation: UNIQUE - index keys of type VECTOR(3, Cosine) are not supported"},
      {"CREATE TABLE t (a JSON PRIMARY KEY)", "invalid operation: UNIQUE - Quivel does not define a JSON sort order"},
      {"CREATE TABLE t (a INTEGER, b ARRAY<INTEGER>, UNIQUE (a, b))",
       "invalid operation: UNIQUE - Quivel does not define a nested-value sort order"},
      {"CREATE TABLE t (a DECIMAL(10,2), b TIMESTAMP PRIMARY KEY)", ""},
  };
  for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error) << sql;
}

TEST_P(CreateTableExecScript, TableOptionsAreStored) {
  // Option names and values match without regard to case, blanks around a value are trimmed, and a
  // leading plus sign is accepted in the number.
  run_ok("CREATE TABLE t (a INTEGER) WITH (STORAGE = ' Columnar ', compression = 'zstd', row_group_size = '+5000')");
  ASSERT_NE(table("t"), nullptr);
  const catalog::StorageOptions& o = table("t")->storage_options;
  EXPECT_EQ(o.storage_type, StorageType::Columnar);
  EXPECT_EQ(o.compression, Compression::Zstd);
  EXPECT_EQ(o.row_group_size, 5000u);
  // rowid_mode was not given, so this is the default, kept while the other three options were set.
  EXPECT_EQ(o.row_id_mode, RowIdMode::Direct);
  EXPECT_EQ(error_of("CREATE TABLE u (a INTEGER) WITH (compression = 'gzip')"), "invalid compression: gzip");
}

TEST_P(CreateTableExecScript, IdentityColumnOwnsItsSequence) {
  run_ok("CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 7), v TEXT)");
  const auto* id = table("t")->get_column("id");
  ASSERT_NE(id, nullptr);
  // The column stores the name of its sequence, and that name leads to the stored state; an unset
  // name would make the lookup below meaningless, so the test stops here.
  ASSERT_TRUE(id->generated_sequence);
  auto bytes = store_.get(sequence::key(*id->generated_sequence));
  ASSERT_TRUE(bytes);
  const auto state = sequence::decode(*bytes).value();
  EXPECT_EQ(state.owned_by, "t.id");
  // The state holds the value to be handed out next. No row has been inserted, so it is still the
  // START WITH value.
  EXPECT_EQ(state.next_value, 7);
}

TEST_P(CreateTableExecScript, FailedSequenceStillConsumesItsIds) {
  // Takes the name that the identity column id of table t would need for its own sequence, so that
  // creating t fails after its ids have been drawn.
  run_ok("CREATE SEQUENCE __quivel_auto__t__id");
  EXPECT_EQ(error_of("CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY)"),
            "invalid operation: CREATE SEQUENCE - sequence already exists: __quivel_auto__t__id");
  EXPECT_EQ(table("t"), nullptr);
  // A bad option fails before any id is drawn.
  EXPECT_EQ(error_of("CREATE TABLE v (a INTEGER PRIMARY KEY) WITH (storage = 'tape')"), "invalid storage type: tape");
  run_ok("CREATE TABLE u (a INTEGER PRIMARY KEY)");
  // The failed t used up table id 1 and index id 1, and neither is given back. The refused v drew
  // nothing, otherwise both numbers here would be 3.
  EXPECT_EQ(table("u")->table_id, 2u);
  EXPECT_EQ(index("__pk_u")->index_id, 2u);
}

TEST_P(CreateTableExecScript, LeftoverKeysOfTheNewIdAreCleared) {
  // The keys are planted before the table exists, under id 1, which the first table will draw.
  // Without the clearing, t would start with a row it never received.
  store_.put(KeyEncoder::row_key(1, 5), "stale row");
  store_.put(KeyEncoder::sequence_key(1), "stale counter");
  store_.put(KeyEncoder::row_key(2, 1), "another table's row");
  run_ok("CREATE TABLE t (a INTEGER)");
  EXPECT_EQ(table("t")->table_id, 1u);
  EXPECT_FALSE(store_.get(KeyEncoder::row_key(1, 5)));
  EXPECT_FALSE(store_.get(KeyEncoder::sequence_key(1)));
  // Clearing stops at the new table's own id, so rows stored under id 2 survive.
  EXPECT_TRUE(store_.get(KeyEncoder::row_key(2, 1)));
}

TEST_P(CreateTableExecScript, ReopenedDatabaseKeepsTablesIndexesAndSequences) {
  run_ok(
      "CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, code TEXT UNIQUE); "
      "CREATE VIEW v AS SELECT code FROM t; CREATE SEQUENCE s START 3");
  // From here on the lookups depend on what was written to the store, since the reopened catalog
  // has to be rebuilt from it.
  reopen();
  ASSERT_NE(table("t"), nullptr);
  ASSERT_NE(table("v"), nullptr);
  EXPECT_EQ(table("v")->table_type, catalog::TableType::View);
  EXPECT_EQ(index_names("t"), (std::vector<std::string>{"__pk_t", "__uq_t_0"}));
  ASSERT_NE(index("__uq_t_0"), nullptr);
  EXPECT_TRUE(index("__uq_t_0")->unique);
  EXPECT_TRUE(store_.get(sequence::key("__quivel_auto__t__id")));
  EXPECT_EQ(last("SELECT nextval('s')").value(), SqlValue::bigint(3));
  // The counters went on from the stored ones.
  run_ok("CREATE TABLE u (a INTEGER PRIMARY KEY)");
  // Creating a table clears the keys of the id it draws, so a counter that restarted at 1 would
  // give u the id of a live table and wipe its rows. The comparison is greater-than, so gaps
  // between ids are allowed.
  EXPECT_GT(table("u")->table_id, table("v")->table_id);
  EXPECT_GT(index("__pk_u")->index_id, index("__uq_t_0")->index_id);
}

TEST_P(CreateTableExecScript, MissingPrimaryKeyColumnDrawsNoId) {
  // Calls the executor directly with metadata whose primary key names a column the table lacks, so
  // no planning step can refuse it first.
  catalog::TableMetadata t = catalog::testing::make_table("t", {"a"}, 0);
  t.primary_key = std::vector<std::string>{"zz"};
  auto kv = store_.kv().begin(TxnMode::ReadWrite);
  catalog::CatalogOverlay overlay;
  BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
  BorrowedSqlTxn sql = txn.txn();
  const auto r = execute_create_table_in_txn(shared_->catalog, sql, overlay, t, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "column not found: zz");
  // Both counters still stand at 0, so the key columns are resolved before any id is drawn. This
  // differs from a sequence failure, which comes later and costs its ids.
  EXPECT_EQ(shared_->catalog.cache().last_table_id, 0u);
  EXPECT_EQ(shared_->catalog.cache().last_index_id, 0u);
  EXPECT_TRUE(overlay.empty());
}

// A table named like the one-row relation of a query without FROM, and
// columns named like the planner's own, are names like any other: the plan
// marks the one-row relation apart from its name.
TEST_P(CreateTableExecScript, InternalNamesAreOrdinaryUserNames) {
  using V = SqlValue;
  using Rows = std::vector<std::vector<V>>;
  run_ok(
      "CREATE TABLE __literal__ (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE t (id INTEGER, w TEXT); "
      "INSERT INTO __literal__ VALUES (1, 'a'), (2, 'b'); INSERT INTO t VALUES (2, 'x'), (3, 'y'); "
      "CREATE VIEW lv AS SELECT v FROM __literal__ WHERE id > 1");
  // Reports a failing query by its text and still returns its rows, so the comparison that follows
  // fails too instead of ending the test.
  const auto rows = [&](std::string_view sql) {
    const StatementOutcome o = last(sql);
    EXPECT_EQ(o.error, "") << sql;
    return o.rows;
  };
  EXPECT_EQ(rows("SELECT id, v FROM __literal__ ORDER BY id"),
            (Rows{{V::integer(1), V::text("a")}, {V::integer(2), V::text("b")}}));
  EXPECT_EQ(rows("SELECT v FROM __literal__ WHERE id = 2"), (Rows{{V::text("b")}}));
  // Id 2 is the one value present in both tables, which pairs 'b' with 'x'.
  EXPECT_EQ(rows("SELECT l.v, t.w FROM __literal__ l JOIN t ON l.id = t.id"), (Rows{{V::text("b"), V::text("x")}}));
  EXPECT_EQ(rows("SELECT v FROM lv"), (Rows{{V::text("b")}}));
  EXPECT_EQ(rows("SELECT count(*) FROM __literal__"), (Rows{{V::bigint(2)}}));
  // The one-row relation is still no table, and a lone call still reads none.
  EXPECT_EQ(rows("SELECT 1"), (Rows{{V::integer(1)}}));
  // Had a query without FROM picked up the user's __literal__, which holds two rows, the value
  // would come back twice.
  EXPECT_EQ(rows("SELECT abs(-3)"), (Rows{{V::integer(3)}}));

  run_ok(
      "CREATE TABLE g (__grouping_id INTEGER, __window_0 INTEGER, __agg__ INTEGER); "
      "INSERT INTO g VALUES (1, 10, 3), (1, 20, 2), (2, 30, 1)");
  // Group 1 sums 10 + 20 and group 2 has 30 alone, so the totals are equal and the grouping column
  // tells the rows apart. The sum of INTEGER values is a BIGINT.
  EXPECT_EQ(rows("SELECT __grouping_id, sum(__window_0) FROM g GROUP BY __grouping_id ORDER BY __grouping_id"),
            (Rows{{V::integer(1), V::bigint(30)}, {V::integer(2), V::bigint(30)}}));
  // __agg__ falls 3, 2, 1 while __window_0 rises 10, 20, 30, so the row numbers come out reversed.
  // Mixing up the two columns would give 1, 2, 3.
  EXPECT_EQ(rows("SELECT __window_0, row_number() OVER (ORDER BY __agg__) AS n FROM g ORDER BY __window_0"),
            (Rows{{V::integer(10), V::bigint(3)}, {V::integer(20), V::bigint(2)}, {V::integer(30), V::bigint(1)}}));
  EXPECT_EQ(rows("SELECT __agg__ FROM g UNION SELECT 9 ORDER BY __agg__"),
            (Rows{{V::integer(1)}, {V::integer(2)}, {V::integer(3)}, {V::integer(9)}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, CreateTableExecScript, ::testing::ValuesIn(all_backends()), backend_name);

// ---- Table options ----

struct OptionCase {
  // Order matters here: when a name is repeated, the error quotes the later spelling.
  std::vector<TableOption> options;
  std::string error;  // "" when accepted
  catalog::StorageOptions expected;
};

// Spells out all four fields, so that a changed default shows up as a failure rather than moving
// the expected value with it.
catalog::StorageOptions with(StorageType s, Compression c, std::uint32_t g, RowIdMode r) { return {s, c, g, r}; }

TEST(CreateTableExecOptions, ParseTable) {
  // Fills the expected slot of the refused cases, where it is not compared.
  const catalog::StorageOptions defaults;
  // The first case pins the defaults. Repeats are found without regard to case, but a repeated
  // unknown name is reported as unknown, not as duplicate. The row group bounds are inclusive:
  // 1000 and 1000000 pass, 999 and 1000001 do not. 4294967296 is one more than 32 bits hold and
  // must be refused, not wrapped. Messages quote the text as the user wrote it.
  const std::vector<OptionCase> cases = {
      {{}, "", with(StorageType::Row, Compression::Lz4, 100000, RowIdMode::Direct)},
      {{{"storage", " Columnar "}}, "", with(StorageType::Columnar, Compression::Lz4, 100000, RowIdMode::Direct)},
      {{{"STORAGE", "row"}, {"RowId_Mode", "NONE"}}, "", with(StorageType::Row, Compression::Lz4, 100000, RowIdMode::None)},
      {{{"compression", "none"}}, "", with(StorageType::Row, Compression::None, 100000, RowIdMode::Direct)},
      {{{"row_group_size", "1000"}}, "", with(StorageType::Row, Compression::Lz4, 1000, RowIdMode::Direct)},
      {{{"row_group_size", " 5000 "}}, "", with(StorageType::Row, Compression::Lz4, 5000, RowIdMode::Direct)},
      {{{"row_group_size", "+5000"}}, "", with(StorageType::Row, Compression::Lz4, 5000, RowIdMode::Direct)},
      {{{"row_group_size", "1000000"}}, "", with(StorageType::Row, Compression::Lz4, 1000000, RowIdMode::Direct)},
      {{{"storage", "row"}, {"STORAGE", "columnar"}}, "duplicate option: STORAGE", defaults},
      {{{"foo", "1"}, {"foo", "1"}}, "unknown table option: foo", defaults},
      {{{"storage", "Tape"}}, "invalid storage type: Tape", defaults},
      {{{"rowid_mode", "auto"}}, "invalid rowid_mode: auto", defaults},
      {{{"compression", "gzip"}}, "invalid compression: gzip", defaults},
      {{{"row_group_size", "999"}}, "invalid row_group_size: 999", defaults},
      {{{"row_group_size", "1000001"}}, "invalid row_group_size: 1000001", defaults},
      {{{"row_group_size", "-1000"}}, "invalid row_group_size: -1000", defaults},
      {{{"row_group_size", "5,000"}}, "invalid row_group_size: 5,000", defaults},
      {{{"row_group_size", ""}}, "invalid row_group_size: ", defaults},
      {{{"row_group_size", "4294967296"}}, "invalid row_group_size: 4294967296", defaults},
      {{{"Foo", "1"}}, "unknown table option: Foo", defaults},
  };
  for (const auto& c : cases) {
    const auto r = parse_storage_options(c.options);
    // Labels a case by its first option; the empty list needs its own label because front() on an
    // empty vector is undefined.
    const std::string what = c.options.empty() ? "(none)" : c.options.front().first + "=" + c.options.front().second;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << what << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message(), c.error) << what;
    }
  }
}

TEST(CreateTableExecOptions, ColumnResolutionIsExact) {
  // The name a appears twice and resolves to its first position, 0. Matching is case-sensitive, so
  // b does not find B.
  const auto t = catalog::testing::make_table("t", {"a", "B", "a"});
  EXPECT_EQ(resolve_column_indices(t, {"a", "B"}).value(), (std::vector<std::size_t>{0, 1}));
  // An empty list is no error and resolves to no positions.
  EXPECT_TRUE(resolve_column_indices(t, {}).value().empty());
  const auto missing = resolve_column_indices(t, {"a", "b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "column not found: b");
}

// ---- Catalog records of changed tables ----

class CreateTableExecPersistence : public catalog::testing::StoreTest {};

TEST_P(CreateTableExecPersistence, PutsReplaceAndRenamesMoveTheRecord) {
  catalog::TableMetadata t = catalog::testing::make_table("t", {"a", "b"}, 4);
  const catalog::IndexMetadata i = catalog::testing::make_index("i", "t", {"a"}, 9);
  {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    ASSERT_TRUE(ddl::persistence::persist_table(kv, t));
    t.comment = "second";
    // Same name, same key: the second put overwrites the first within the transaction, so one
    // record with the later comment remains.
    ASSERT_TRUE(ddl::persistence::persist_table(kv, t));
    ASSERT_TRUE(ddl::persistence::persist_index(kv, i));
    ASSERT_TRUE(kv.commit_self());
  }
  EXPECT_EQ(store_.keys("__catalog__/tables/"), std::vector<std::string>{catalog::table_key("default", "default", "t")});
  const auto stored = catalog::deserialize_table_meta(*store_.get(catalog::table_key("default", "default", "t")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->comment, "second");
  {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    // The name is part of the key, so a rename is a delete under the old name and a put under the
    // new one. The delete needs the metadata with its old name, hence the separate copy; without
    // it, both records would stay.
    ASSERT_TRUE(ddl::persistence::delete_table(kv, t));
    catalog::TableMetadata renamed = t;
    renamed.name = "r";
    ASSERT_TRUE(ddl::persistence::persist_table(kv, renamed));
    ASSERT_TRUE(kv.commit_self());
  }
  EXPECT_EQ(store_.keys("__catalog__/tables/"), std::vector<std::string>{catalog::table_key("default", "default", "r")});
  // Index records keep their keys until their caller moves them.
  EXPECT_EQ(store_.keys("__catalog__/indexes/"),
            std::vector<std::string>{catalog::index_key("default", "default", "t", "i")});
}

TEST_P(CreateTableExecPersistence, StoreFailuresKeepTheirCoreError) {
  // A read-only transaction makes the put fail, which gives a store error without damaging the
  // store.
  auto kv = store_.kv().begin(TxnMode::ReadOnly);
  const auto r = ddl::persistence::persist_table(kv, catalog::testing::make_table("t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hnsw error: transaction is read-only");
}

INSTANTIATE_TEST_SUITE_P(Backends, CreateTableExecPersistence, ::testing::ValuesIn(all_backends()), backend_name);

TEST(CreateTableExecPersistenceErrors, CatalogErrorsMapByCase) {
  using catalog::CatalogError;
  // A store error keeps the core message behind a prefix, while serialization and key errors
  // become invalid operations attributed to CatalogPersistence.
  EXPECT_EQ(ddl::map_catalog_error(CatalogError::kv(quivel_core::Error::TxnConflict{})).message(),
            "hnsw error: " + quivel_core::Error(quivel_core::Error::TxnConflict{}).message());
  EXPECT_EQ(ddl::map_catalog_error(CatalogError::serialize("too long")).message(),
            "invalid operation: CatalogPersistence - too long");
  EXPECT_EQ(ddl::map_catalog_error(CatalogError::invalid_key("a/b")).message(),
            "invalid operation: CatalogPersistence - a/b");
  EXPECT_EQ(Executor::map_catalog_error(CatalogError::serialize("x")).index(), 14u);
}

}  // namespace
}  // namespace quivel_sql::testing
