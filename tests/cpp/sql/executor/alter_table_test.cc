// ALTER TABLE through scripts on both stores: each action and ALTER
// COLUMN form, the rows it rewrites, the indexes, constraints and
// sequences that follow a change, its refusals, and the records and
// overlay it leaves, or does not leave when the script rolls back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dml_script.h"
#include "sql/catalog/keys.h"
#include "sql/executor/alter_table.h"
#include "sql/executor/sequence.h"
#include "sql/storage/table.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
namespace tc = ast::table_constraint;

// A statement and the error it fails with.
struct Refusal {
  const char* sql;
  const char* error;
};

// Adds lookups to the script fixture so that a test can compare three views of a change: the
// shared catalog's metadata, the raw records in the store, and what later SQL statements read.
// table and index return null for a missing name, which some tests check for; the other catalog
// helpers record a failure for a missing table, column or index and return an empty or placeholder
// value.
class AlterTableExecScript : public DmlScript {
 protected:
  const catalog::TableMetadata* table(std::string_view name) { return shared_->catalog.get_table(name); }
  const catalog::IndexMetadata* index(std::string_view name) { return shared_->catalog.get_index(name); }
  // Copies, empty when missing, so that a failed step does not end the run.
  catalog::ColumnMetadata column(std::string_view table_name, std::string_view name) {
    // A missing table and a missing column both leave c null, so the one expectation below reports
    // either.
    const auto* t = table(table_name);
    const auto* c = t != nullptr ? t->get_column(name) : nullptr;
    EXPECT_NE(c, nullptr) << table_name << "." << name;
    return c != nullptr ? *c : catalog::ColumnMetadata::create("", ResolvedType::Integer{});
  }
  catalog::IndexMetadata index_of(std::string_view name) {
    const auto* i = index(name);
    EXPECT_NE(i, nullptr) << name;
    return i != nullptr ? *i : catalog::IndexMetadata{};
  }
  catalog::TableMetadata table_of(std::string_view name) {
    const auto* t = table(name);
    EXPECT_NE(t, nullptr) << name;
    return t != nullptr ? *t : catalog::TableMetadata{};
  }
  std::vector<std::string> index_names(std::string_view table_name) {
    return catalog::testing::sorted_names(shared_->catalog.get_indexes_for_table(table_name));
  }
  std::vector<std::string> columns(std::string_view table_name) {
    std::vector<std::string> out;
    const auto* t = table(table_name);
    EXPECT_NE(t, nullptr) << table_name;
    if (t != nullptr) {
      for (std::string_view c : t->column_names()) out.emplace_back(c);
    }
    return out;
  }
  // The table's FOREIGN KEYs, in constraint order.
  std::vector<tc::ForeignKey> foreign_keys(std::string_view table_name) {
    std::vector<tc::ForeignKey> out;
    const auto* t = table(table_name);
    EXPECT_NE(t, nullptr) << table_name;
    if (t == nullptr) return out;
    for (const auto& c : t->constraints) {
      if (const auto* fk = std::get_if<tc::ForeignKey>(&c)) out.push_back(*fk);
    }
    return out;
  }
  tc::ForeignKey first_foreign_key(std::string_view table_name) {
    const auto fks = foreign_keys(table_name);
    EXPECT_FALSE(fks.empty()) << table_name;
    return fks.empty() ? tc::ForeignKey{} : fks.front();
  }
  std::optional<sequence::SequenceState> sequence_state(std::string_view name) {
    // Reads the sequence's record from the store itself and not through the catalog, so nullopt
    // shows that the record is gone.
    const auto bytes = store_.get(sequence::key(name));
    if (!bytes) return std::nullopt;
    return sequence::decode(*bytes).value();
  }
  // The table's rows as `kv` reads them.
  std::vector<TableRow> stored_rows(quivel_core::KVTransaction& kv, std::string_view table_name) {
    std::vector<TableRow> rows;
    // Scanning through the caller's transaction shows writes that it has made and not committed.
    // The columns come from the shared catalog, so the rows are decoded by the table's layout
    // there.
    auto scan = TableStorage(table_of(table_name), kv).scan();
    EXPECT_TRUE(scan);
    while (scan) {
      auto next = scan->next();
      EXPECT_TRUE(next);
      // Ends at the last row or at the first read error, which the expectation above has already
      // recorded; without the error test a failed read would be dereferenced.
      if (!next || !*next) break;
      rows.push_back(std::move(**next));
    }
    return rows;
  }
  // Everything the store holds, for comparing before and after.
  std::vector<quivel_core::KVPair> everything() { return store_.scan(""); }
};

TEST_P(AlterTableExecScript, AddColumnFillsEveryRowWithOneValue) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  // The table already has two rows, and without a default they would have to hold NULL in the new
  // column. An explicit DEFAULT NULL, tried next, is refused for the same reason.
  EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN c INTEGER NOT NULL"),
            "invalid operation: ALTER TABLE ADD COLUMN - NOT NULL column 'c' requires a non-NULL default");
  EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN c TEXT DEFAULT NULL NOT NULL"),
            "invalid operation: ALTER TABLE ADD COLUMN - NOT NULL column 'c' requires a non-NULL default");
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"id", "v"}));

  run_ok("ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 7");
  run_ok("ALTER TABLE t ADD COLUMN d INTEGER");
  EXPECT_EQ(select("SELECT * FROM t"), (Rows{"1|a|7|NULL", "2|b|7|NULL"}));
  // The new columns are columns like any other.
  run_ok("INSERT INTO t (id, v) VALUES (3, 'c')");
  EXPECT_EQ(select("SELECT c, d FROM t WHERE id = 3"), Rows{"7|NULL"});
  // NULLIF(1, 1) gives an explicit NULL, which the default of 7 does not replace, so the
  // constraint added with the column must catch it.
  EXPECT_EQ(error_of("INSERT INTO t VALUES (4, 'd', NULLIF(1, 1), 0)"),
            "constraint violation: NOT NULL constraint violated on column: c");
  // A default that changes by the call is still one value for all rows.
  run_ok("ALTER TABLE t ADD COLUMN stamp TEXT DEFAULT CAST(gen_random_uuid() AS TEXT)");
  const Rows stamps = select("SELECT stamp FROM t");
  ASSERT_EQ(stamps.size(), 3u);
  // Checked first because three NULLs would also pass the comparison below. A UUID made anew for
  // each row would give three different strings and fail it.
  EXPECT_NE(stamps[0], "NULL");
  EXPECT_EQ(stamps, Rows(3, stamps[0]));

  // An empty table takes a NOT NULL column without a default.
  run_ok("CREATE TABLE e (a INTEGER); ALTER TABLE e ADD COLUMN c INTEGER NOT NULL");
  EXPECT_TRUE(column("e", "c").not_null);
  reopen();
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"id", "v", "c", "d", "stamp"}));
  EXPECT_EQ(select("SELECT id, c FROM t"), (Rows{"1|7", "2|7", "3|7"}));
}

TEST_P(AlterTableExecScript, Refusals) {
  // The rows and columns are chosen for the cases: n holds a NULL so that SET NOT NULL must fail,
  // u has an implicit unique index, and solo has a single column that cannot be dropped.
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, u INTEGER UNIQUE, n INTEGER);"
         "INSERT INTO t VALUES (1, 'x', 1, NULL); CREATE TABLE solo (a INTEGER)");
  // A rename to the current name, of a column or of the table, is refused as a duplicate and is
  // not treated as a change without effect.
  const std::vector<Refusal> cases{
      {"ALTER TABLE t ADD COLUMN v INTEGER", "invalid operation: ALTER TABLE ADD COLUMN - column 'v' already exists"},
      {"ALTER TABLE t ADD COLUMN k INTEGER PRIMARY KEY",
       "invalid operation: ALTER TABLE ADD COLUMN - ALTER TABLE ADD COLUMN supports DEFAULT and NOT NULL; add key "
       "indexes separately"},
      {"ALTER TABLE t ADD COLUMN k INTEGER UNIQUE",
       "invalid operation: ALTER TABLE ADD COLUMN - ALTER TABLE ADD COLUMN supports DEFAULT and NOT NULL; add key "
       "indexes separately"},
      {"ALTER TABLE t DROP COLUMN id", "invalid operation: ALTER TABLE - column 'id' is referenced by index '__pk_t'"},
      {"ALTER TABLE t DROP COLUMN u", "invalid operation: ALTER TABLE - column 'u' is referenced by index '__uq_t_0'"},
      {"ALTER TABLE t DROP COLUMN nope", "column not found: nope"},
      {"ALTER TABLE solo DROP COLUMN a",
       "invalid operation: ALTER TABLE DROP COLUMN - a table must retain at least one column"},
      {"ALTER TABLE t RENAME COLUMN v TO n",
       "invalid operation: ALTER TABLE RENAME COLUMN - column 'n' already exists"},
      {"ALTER TABLE t RENAME COLUMN v TO v",
       "invalid operation: ALTER TABLE RENAME COLUMN - column 'v' already exists"},
      {"ALTER TABLE t RENAME COLUMN nope TO w", "column not found: nope"},
      {"ALTER TABLE t RENAME TO solo", "table already exists: solo"},
      {"ALTER TABLE t RENAME TO t", "table already exists: t"},
      {"ALTER TABLE t ALTER COLUMN nope SET NOT NULL", "column not found: nope"},
      {"ALTER TABLE t ALTER COLUMN nope DROP DEFAULT", "column not found: nope"},
      {"ALTER TABLE t ALTER COLUMN id SET DATA TYPE BIGINT",
       "invalid operation: ALTER TABLE - column 'id' is referenced by index '__pk_t'"},
      {"ALTER TABLE t ALTER COLUMN n SET NOT NULL",
       "invalid operation: ALTER TABLE SET NOT NULL - column 'n' contains NULL values"},
      {"ALTER TABLE t ALTER COLUMN id DROP NOT NULL",
       "invalid operation: ALTER TABLE DROP NOT NULL - primary key column 'id' must remain NOT NULL"},
  };
  // Taken once before the loop, so the comparison after it proves that none of the refused
  // statements left a record, row or index key behind.
  const auto before = everything();
  for (const Refusal& c : cases) {
    EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    // The column list is checked after each case, so a statement that changed the table before
    // failing is named by its own SQL.
    EXPECT_EQ(columns("t"), (std::vector<std::string>{"id", "v", "u", "n"})) << c.sql;
  }
  EXPECT_EQ(everything(), before);
  // An implicit index cannot follow the table to a name another index holds.
  ASSERT_TRUE(shared_->catalog.create_index(catalog::testing::make_index("__uq_w_0", "solo", {"a"}, 99)));
  EXPECT_EQ(error_of("ALTER TABLE t RENAME TO w"), "index already exists: __uq_w_0");
  EXPECT_NE(table("t"), nullptr);
  // The refused SET NOT NULL left the column nullable.
  EXPECT_FALSE(column("t", "n").not_null);
  run_ok("INSERT INTO t VALUES (2, 'y', 2, NULL)");
}

TEST_P(AlterTableExecScript, IfExistsFormsEndWithoutChange) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
  const auto before = everything();
  for (const char* sql : {"ALTER TABLE IF EXISTS nope ADD COLUMN c INTEGER", "ALTER TABLE IF EXISTS nope RENAME TO x",
                          "ALTER TABLE t ADD COLUMN IF NOT EXISTS v INTEGER",
                          "ALTER TABLE t DROP COLUMN IF EXISTS nope"}) {
    EXPECT_EQ(error_of(sql), "") << sql;
  }
  EXPECT_EQ(everything(), before);
  // The skipped ADD COLUMN asked for INTEGER. IF NOT EXISTS goes by the name alone, so the
  // existing TEXT column stays as it is and the differing type is no error.
  EXPECT_TRUE(column("t", "v").data_type.is<ResolvedType::Text>());

  // Nothing is written or recorded, in the transaction either.
  auto kv = store_.kv().begin(TxnMode::ReadWrite);
  catalog::CatalogOverlay overlay;
  BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
  BorrowedSqlTxn sql = txn.txn();
  // The leading true is IF NOT EXISTS. The definition can leave its other parts empty because v
  // exists and the action ends there.
  const ast::AlterTableAction add = ast::alter_table_action::AddColumn{true, ast::ColumnDef{"v", {}, {}, {}}};
  ASSERT_TRUE(execute_alter_table_in_txn(shared_->catalog, sql, overlay, "t", false, add));
  const ast::AlterTableAction drop = ast::alter_table_action::DropColumn{true, "nope"};
  ASSERT_TRUE(execute_alter_table_in_txn(shared_->catalog, sql, overlay, "t", false, drop));
  // The flag before the action is the IF EXISTS of the table, separate from the one inside the
  // action for the column. With it a missing table is a success; the same call with false, below,
  // fails with table not found.
  ASSERT_TRUE(execute_alter_table_in_txn(shared_->catalog, sql, overlay, "nope", true, drop));
  EXPECT_TRUE(overlay.empty());
  const auto missing = execute_alter_table_in_txn(shared_->catalog, sql, overlay, "nope", false, drop);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "table not found: nope");
  ASSERT_TRUE(kv.rollback_self());
}

TEST_P(AlterTableExecScript, DropColumnKeepsIndexesOnTheirColumns) {
  run_ok("CREATE TABLE t (a TEXT, b INTEGER, id INTEGER PRIMARY KEY, u INTEGER UNIQUE);"
         "INSERT INTO t VALUES ('x', 10, 1, 100), ('y', 20, 2, 200), ('z', 30, 3, 300)");
  run_ok("ALTER TABLE t DROP COLUMN a");
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"b", "id", "u"}));
  // Dropping a, the first column, moves each later one down by one: id goes from position 2 to 1
  // and u from 3 to 2. An index that kept its old positions would read u in place of id.
  EXPECT_EQ(index_of("__pk_t").column_indices, std::vector<std::size_t>{1});
  EXPECT_EQ(index_of("__uq_t_0").column_indices, std::vector<std::size_t>{2});
  EXPECT_EQ(select("SELECT * FROM t"), (Rows{"10|1|100", "20|2|200", "30|3|300"}));

  // Inserts, key lookups and uniqueness all read the shifted positions.
  run_ok("INSERT INTO t VALUES (40, 4, 400)");
  EXPECT_EQ(select("SELECT b FROM t WHERE id = 4"), Rows{"40"});
  EXPECT_EQ(select("SELECT b FROM t WHERE id = 2"), Rows{"20"});
  // Key 2 belongs to a row stored before the drop and 300 to another, so both refusals show that
  // entries written under the old layout still match keys built under the new one.
  EXPECT_EQ(error_of("INSERT INTO t VALUES (50, 2, 500)"),
            "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None");
  EXPECT_EQ(error_of("INSERT INTO t VALUES (50, 5, 300)"),
            "constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None");
  // An update of the key has to remove the entry for 1 and add one for 9, both at the shifted
  // position.
  EXPECT_EQ(affected("UPDATE t SET id = 9 WHERE id = 1"), 1u);
  EXPECT_EQ(select("SELECT b, u FROM t WHERE id = 9"), Rows{"10|100"});
  // Three original rows and one inserted make four keys in each index. The two refused inserts
  // must have left none, and the update must have replaced its key and not added a fifth.
  EXPECT_EQ(index_keys("__pk_t"), 4u);
  EXPECT_EQ(index_keys("__uq_t_0"), 4u);

  // Dropping the last column in front of the key, in the same script as a
  // lookup through it.
  EXPECT_EQ(select("ALTER TABLE t DROP COLUMN b; SELECT u FROM t WHERE id = 3"), Rows{"300"});
  reopen();
  EXPECT_EQ(index_of("__pk_t").column_indices, std::vector<std::size_t>{0});
  EXPECT_EQ(index_of("__uq_t_0").column_indices, std::vector<std::size_t>{1});
  EXPECT_EQ(select("SELECT u FROM t WHERE id = 4"), Rows{"400"});
}

TEST_P(AlterTableExecScript, ConstraintsKeepTheColumnsTheyName) {
  // Named and unnamed constraints stand side by side because the refusals word them differently: a
  // named one is reported by its name, such as small or by_code, and an unnamed one by its kind,
  // CHECK or FOREIGN KEY.
  run_ok("CREATE TABLE k (a INTEGER, b INTEGER CHECK (b > 0), c INTEGER, CONSTRAINT small CHECK (c < 100));"
         "CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER UNIQUE);"
         "CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id), pcode INTEGER, w INTEGER,"
         " CONSTRAINT by_code FOREIGN KEY (pcode) REFERENCES p (code));"
         "CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES n (id), w INTEGER)");
  const std::vector<Refusal> cases{
      {"ALTER TABLE k DROP COLUMN b", "invalid operation: ALTER TABLE - column 'b' is referenced by constraint CHECK"},
      {"ALTER TABLE k DROP COLUMN c", "invalid operation: ALTER TABLE - column 'c' is referenced by constraint small"},
      {"ALTER TABLE k RENAME COLUMN b TO bb",
       "invalid operation: ALTER TABLE - column 'b' is referenced by constraint CHECK"},
      {"ALTER TABLE k RENAME COLUMN c TO cc",
       "invalid operation: ALTER TABLE - column 'c' is referenced by constraint small"},
      {"ALTER TABLE ch DROP COLUMN pid",
       "invalid operation: ALTER TABLE - column 'pid' is referenced by constraint FOREIGN KEY"},
      {"ALTER TABLE ch DROP COLUMN pcode",
       "invalid operation: ALTER TABLE - column 'pcode' is referenced by constraint by_code"},
      {"ALTER TABLE n DROP COLUMN parent",
       "invalid operation: ALTER TABLE - column 'parent' is referenced by constraint FOREIGN KEY"},
  };
  for (const Refusal& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
  // A referenced column that no index lists (its UNIQUE index dropped) is
  // still named by the key of the table that references it.
  catalog::TableMetadata parent = catalog::testing::make_table("q", {"id", "code"}, 90);
  // These tables go into the catalog directly, so q.code is referenced without any index on it. In
  // a table made by SQL the unique index would be found to hold the column, and the search through
  // other tables' foreign keys would not be seen to work.
  catalog::TableMetadata child = catalog::testing::make_table("qc", {"ref"}, 91);
  tc::ForeignKey to_q;
  to_q.name = "to_q";
  to_q.columns = {"ref"};
  to_q.referenced_table = "q";
  to_q.referenced_columns = {"code"};
  child.constraints.emplace_back(std::move(to_q));
  ASSERT_TRUE(shared_->catalog.create_table(std::move(parent)));
  ASSERT_TRUE(shared_->catalog.create_table(std::move(child)));
  EXPECT_EQ(error_of("ALTER TABLE q DROP COLUMN code"),
            "invalid operation: ALTER TABLE - column 'code' is referenced by constraint to_q");
  // Columns no constraint names go freely.
  run_ok("ALTER TABLE k DROP COLUMN a; ALTER TABLE ch DROP COLUMN w; ALTER TABLE n RENAME COLUMN w TO x");
  // With a gone, k is (b, c), and this row meets both checks.
  run_ok("INSERT INTO k VALUES (1, 1)");
  // Here b is 0 and c is 1. A check that still read the old position of b, now held by c, would
  // find 1 > 0 and let the row in.
  EXPECT_EQ(error_of("INSERT INTO k VALUES (0, 1)"), "constraint violation: CHECK constraint violated: CHECK");
}

TEST_P(AlterTableExecScript, RenameColumnFollowsIntoKeysIndexesAndReferences) {
  // The parent has a primary key and a unique column, each referenced by its own foreign key, so
  // the two renames must reach the parent's metadata, two indexes and two constraints of another
  // table.
  run_ok("CREATE TABLE p (id INTEGER, code TEXT UNIQUE, PRIMARY KEY (id)); INSERT INTO p VALUES (1, 'one');"
         "CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id), pcode TEXT REFERENCES p (code));"
         "INSERT INTO ch VALUES (1, 1, 'one')");
  run_ok("ALTER TABLE p RENAME COLUMN id TO pk; ALTER TABLE p RENAME COLUMN code TO label");
  EXPECT_EQ(columns("p"), (std::vector<std::string>{"pk", "label"}));
  EXPECT_EQ(table_of("p").primary_key, std::vector<std::string>{"pk"});
  EXPECT_EQ(index_of("__pk_p").columns, std::vector<std::string>{"pk"});
  EXPECT_EQ(index_of("__uq_p_1").columns, std::vector<std::string>{"label"});
  const auto fks = foreign_keys("ch");
  ASSERT_EQ(fks.size(), 2u);
  // Constraint order follows the column order of ch: the key of pid comes first and that of pcode
  // second.
  EXPECT_EQ(fks[0].referenced_columns, std::vector<std::string>{"pk"});
  EXPECT_EQ(fks[1].referenced_columns, std::vector<std::string>{"label"});
  EXPECT_EQ(select("SELECT pk, label FROM p"), Rows{"1|one"});

  // Writes of both tables resolve the keys by their new names.
  run_ok("INSERT INTO p VALUES (2, 'two'); INSERT INTO ch VALUES (2, 2, 'two')");
  // pcode is NULL and so is not checked, which leaves pid as the one key that can fail.
  EXPECT_EQ(error_of("INSERT INTO ch VALUES (3, 9, NULL)"),
            "constraint violation: FOREIGN KEY constraint violated: ch(pid)");
  EXPECT_EQ(error_of("DELETE FROM p WHERE pk = 1"), "constraint violation: FOREIGN KEY constraint violated: ch(pid)");
  // A table that references a key of its own, and a FOREIGN KEY of a
  // column that is renamed itself.
  run_ok("CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES n (id));"
         "ALTER TABLE n RENAME COLUMN id TO k; ALTER TABLE ch RENAME COLUMN pid TO parent");
  // For a table that references itself a rename of id touches the referenced side alone. The
  // referencing column, parent, keeps its name, and mixing up the two sides would show here.
  EXPECT_EQ(first_foreign_key("n").columns, std::vector<std::string>{"parent"});
  EXPECT_EQ(first_foreign_key("n").referenced_columns, std::vector<std::string>{"k"});
  // The opposite side: pid itself was renamed, so the constraint's own column list changes while
  // the referenced one still says pk.
  EXPECT_EQ(first_foreign_key("ch").columns, std::vector<std::string>{"parent"});
  run_ok("INSERT INTO n VALUES (1, NULL), (2, 1); INSERT INTO ch (id, parent) VALUES (4, 2)");
  EXPECT_EQ(error_of("INSERT INTO n VALUES (3, 7)"),
            "constraint violation: FOREIGN KEY constraint violated: n(parent)");
  reopen();
  EXPECT_EQ(first_foreign_key("ch").referenced_columns, std::vector<std::string>{"pk"});
  // Row 3 was refused and is absent. The rows written before and after the renames read alike.
  EXPECT_EQ(select("SELECT id, parent, pcode FROM ch"), (Rows{"1|1|one", "2|2|two", "4|2|NULL"}));
}

TEST_P(AlterTableExecScript, RenameTableTakesItsIndexesSequencesAndReferences) {
  // The table owns one of each thing a rename must carry: an identity sequence, a primary key
  // index, an implicit unique index, a unique constraint with a name of its own, and a reference
  // from another table.
  run_ok("CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, code TEXT, v INTEGER,"
         " UNIQUE (code), CONSTRAINT named_v UNIQUE (v));"
         "INSERT INTO t (code, v) VALUES ('a', 1), ('b', 2);"
         "CREATE TABLE ch (x INTEGER REFERENCES t (id)); INSERT INTO ch VALUES (1)");
  // The old name is free at once, for the table and all it owned.
  run_ok("ALTER TABLE t RENAME TO u;"
         "CREATE TABLE t (code TEXT UNIQUE, id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v INTEGER);"
         "INSERT INTO t (code) VALUES ('new')");
  // Implicit index names are built from the table's name and follow it, while named_v was given by
  // the user and stays. The second table t then has __pk_t and __uq_t_0 for itself, which would
  // collide if the first had kept them.
  EXPECT_EQ(index_names("u"), (std::vector<std::string>{"__pk_u", "__uq_u_0", "named_v"}));
  EXPECT_EQ(index_names("t"), (std::vector<std::string>{"__pk_t", "__uq_t_0"}));
  EXPECT_EQ(column("u", "id").generated_sequence, "__quivel_auto__u__id");
  const auto moved = sequence_state("__quivel_auto__u__id");
  ASSERT_TRUE(moved);
  // The owner is recorded as table.column, so it has to be rewritten along with the sequence's own
  // name.
  EXPECT_EQ(moved->owned_by, "u.id");
  // The two rows took 1 and 2. The position moves with the sequence; starting again at 1 would
  // hand out keys already in use.
  EXPECT_EQ(moved->next_value, 3);
  EXPECT_EQ(sequence_state("__quivel_auto__t__id").value_or(sequence::SequenceState{}).owned_by, "t.id");
  EXPECT_EQ(first_foreign_key("ch").referenced_table, "u");

  // Both tables go on numbering, keying and referencing on their own.
  run_ok("INSERT INTO u (code, v) VALUES ('c', 3); INSERT INTO t (code) VALUES ('newer'); INSERT INTO ch VALUES (3)");
  // u goes on from its old count with 3, while the new t numbers its rows 1 and 2 from a sequence
  // of its own.
  EXPECT_EQ(select("SELECT id, code FROM u WHERE id = 3"), Rows{"3|c"});
  EXPECT_EQ(select("SELECT id, code FROM t"), (Rows{"1|new", "2|newer"}));
  EXPECT_EQ(error_of("INSERT INTO u (code, v) VALUES ('a', 9)"),
            "constraint violation: UNIQUE constraint violated on index: __uq_u_0, columns: [\"code\"], value: None");
  EXPECT_EQ(error_of("DELETE FROM u WHERE id = 1"), "constraint violation: FOREIGN KEY constraint violated: ch(x)");
  // u holds its two old rows and one new one, t its two. Entries written before the rename are
  // still counted under the new index name, and none has strayed into the other table's index.
  EXPECT_EQ(index_keys("__pk_u"), 3u);
  EXPECT_EQ(index_keys("__pk_t"), 2u);
  reopen();
  EXPECT_EQ(index_names("u"), (std::vector<std::string>{"__pk_u", "__uq_u_0", "named_v"}));
  EXPECT_EQ(index_names("t"), (std::vector<std::string>{"__pk_t", "__uq_t_0"}));
  EXPECT_EQ(select("SELECT code FROM u WHERE id = 2"), Rows{"b"});
  EXPECT_EQ(first_foreign_key("ch").referenced_table, "u");
  EXPECT_EQ(error_of("INSERT INTO ch VALUES (9)"), "constraint violation: FOREIGN KEY constraint violated: ch(x)");
}

TEST_P(AlterTableExecScript, RenameTableLeavesNoRecordUnderTheOldName) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER REFERENCES t (id)); INSERT INTO t VALUES (1, NULL)");
  // Kept to show that the rename does not assign a new id. Stored row keys are built from the
  // table id, so the rows can stay where they are.
  const std::uint32_t id = table_of("t").table_id;
  run_ok("ALTER TABLE t RENAME TO u");
  EXPECT_EQ(table("t"), nullptr);
  EXPECT_EQ(index("__pk_t"), nullptr);
  EXPECT_EQ(table_of("u").table_id, id);
  EXPECT_EQ(index_of("__pk_u").table, "u");
  // Its own FOREIGN KEY names it by the new name.
  EXPECT_EQ(first_foreign_key("u").referenced_table, "u");
  run_ok("INSERT INTO u VALUES (2, 1)");
  // Catalog records are keyed by table name, so a rename has to delete the old table and index
  // records as well as write new ones. A leftover record would make the old name exist again once
  // the catalog is read back.
  EXPECT_FALSE(store_.get(catalog::table_key("default", "default", "t")));
  EXPECT_FALSE(store_.get(catalog::index_key("default", "default", "t", "__pk_t")));
  EXPECT_TRUE(store_.get(catalog::index_key("default", "default", "u", "__pk_u")));
  // A rename back restores every name.
  run_ok("ALTER TABLE u RENAME TO t");
  reopen();
  EXPECT_EQ(table("u"), nullptr);
  EXPECT_EQ(index_names("t"), std::vector<std::string>{"__pk_t"});
  // Row 2 was inserted while the table was called u, and it is still found after the name has
  // changed back.
  EXPECT_EQ(select("SELECT id, n FROM t"), (Rows{"1|NULL", "2|1"}));
}

TEST_P(AlterTableExecScript, AlterColumnForms) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, m INTEGER NOT NULL);"
         "INSERT INTO t VALUES (1, 5, '12', 0), (2, NULL, 'abc', 0)");
  // The stored 5 becomes the text 5, while NULL stays NULL and does not turn into a text.
  run_ok("ALTER TABLE t ALTER COLUMN n SET DATA TYPE TEXT");
  const auto texts = last("SELECT n FROM t");
  ASSERT_EQ(texts.rows.size(), 2u);
  EXPECT_EQ(texts.rows[0][0], SqlValue::text("5"));
  EXPECT_TRUE(texts.rows[1][0].is_null());
  // DROP DEFAULT succeeds on a column that has no default, and also on a key column, since it
  // touches neither the type nor the index.
  run_ok("ALTER TABLE t ALTER COLUMN id DROP DEFAULT; ALTER TABLE t ALTER COLUMN m SET DATA TYPE BIGINT");
  // The value is compared with its type, so a row left as INTEGER 0 would not pass as BIGINT 0.
  EXPECT_EQ(last("SELECT m FROM t WHERE id = 1").value(), SqlValue::bigint(0));

  // A value that does not convert fails the statement; the script's
  // rollback leaves the column as it was.
  EXPECT_EQ(error_of("ALTER TABLE t ALTER COLUMN s SET DATA TYPE INTEGER").rfind("evaluation error: ", 0), 0u);
  EXPECT_TRUE(column("t", "s").data_type.is<ResolvedType::Text>());
  EXPECT_EQ(select("SELECT s FROM t"), (Rows{"12", "abc"}));

  // Defaults: set, typed only when an insert uses it, dropped.
  run_ok("ALTER TABLE t ALTER COLUMN s SET DEFAULT 'dflt'; INSERT INTO t (id, m) VALUES (3, 0)");
  EXPECT_EQ(select("SELECT s FROM t WHERE id = 3"), Rows{"dflt"});
  // The column is BIGINT by now, yet this text is accepted as its default, because the conversion
  // is left to the insert that needs it. That insert then fails in the next check.
  run_ok("ALTER TABLE t ALTER COLUMN m SET DEFAULT 'not a number'");
  EXPECT_EQ(error_of("INSERT INTO t (id) VALUES (4)").rfind("evaluation error: ", 0), 0u);
  run_ok("ALTER TABLE t ALTER COLUMN s DROP DEFAULT; ALTER TABLE t ALTER COLUMN m DROP DEFAULT;"
         "INSERT INTO t (id, m) VALUES (4, 1)");
  EXPECT_EQ(select("SELECT s FROM t WHERE id = 4"), Rows{"NULL"});

  // NOT NULL: set over a column without NULLs, then dropped again.
  run_ok("ALTER TABLE t ALTER COLUMN m SET NOT NULL");
  // m was declared NOT NULL and is set so again, which is no error. The NULL comes from NULLIF and
  // has to be caught when the row is written.
  EXPECT_EQ(error_of("INSERT INTO t (id, m) VALUES (5, NULLIF(1, 1))"),
            "constraint violation: NOT NULL constraint violated on column: m");
  run_ok("ALTER TABLE t ALTER COLUMN m DROP NOT NULL; INSERT INTO t (id, m) VALUES (5, NULL)");
  // Rows 4 and 5 were inserted without s and hold NULL. They are filled first because SET NOT NULL
  // refuses a column that contains one.
  run_ok("UPDATE t SET s = 'x' WHERE s IS NULL; ALTER TABLE t ALTER COLUMN s SET NOT NULL");
  EXPECT_EQ(error_of("UPDATE t SET s = NULLIF(s, s) WHERE id = 1"),
            "constraint violation: NOT NULL constraint violated on column: s");
  reopen();
  // Repeats the checks after reopen, so that the types, the nullability and the removed default
  // are those in the stored records.
  EXPECT_TRUE(column("t", "n").data_type.is<ResolvedType::Text>());
  EXPECT_TRUE(column("t", "m").data_type.is<ResolvedType::BigInt>());
  EXPECT_FALSE(column("t", "m").not_null);
  EXPECT_TRUE(column("t", "s").not_null);
  EXPECT_FALSE(column("t", "s").default_value);
}

TEST_P(AlterTableExecScript, FailedConversionWritesNoRow) {
  // The value that cannot convert is in the last row, so the first two have converted by the time
  // the statement fails.
  run_ok("CREATE TABLE t (s TEXT); INSERT INTO t VALUES ('1'), ('2'), ('x')");
  // The reading transaction lives inside the lambda and ends with it, before the writing one below
  // begins.
  const std::vector<TableRow> before = [&] {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    return stored_rows(kv, "t");
  }();
  auto kv = store_.kv().begin(TxnMode::ReadWrite);
  catalog::CatalogOverlay overlay;
  BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
  BorrowedSqlTxn sql = txn.txn();
  const ast::AlterTableAction retype =
      ast::alter_table_action::AlterColumn{"s", ast::alter_column_action::SetDataType{ast::data_type::Integer{}}};
  // The action is called directly and not through a script, whose rollback would hide rows written
  // before the failure.
  ASSERT_FALSE(execute_alter_table_in_txn(shared_->catalog, sql, overlay, "t", false, retype));
  EXPECT_TRUE(overlay.empty());
  // Inside the same transaction, the rows that did convert are untouched.
  EXPECT_EQ(stored_rows(kv, "t"), before);
  ASSERT_TRUE(kv.rollback_self());
}

TEST_P(AlterTableExecScript, ViewsBlockEveryAction) {
  run_ok("CREATE TABLE t (a INTEGER, b INTEGER); CREATE VIEW v AS SELECT a FROM t; CREATE VIEW w AS SELECT a FROM t");
  const std::string dependency = "invalid operation: DependencyCheck - relation 't' is referenced by view(s): v, w";
  // The views read column a alone, yet changes to b are refused too, and so is an ADD COLUMN IF
  // NOT EXISTS that would change nothing. The dependency check therefore comes before the action
  // is looked at.
  for (const char* sql : {"ALTER TABLE t ADD COLUMN c INTEGER", "ALTER TABLE t DROP COLUMN b",
                          "ALTER TABLE t RENAME COLUMN b TO c", "ALTER TABLE t RENAME TO u",
                          "ALTER TABLE t ALTER COLUMN b SET DEFAULT 1", "ALTER TABLE t ALTER COLUMN b DROP NOT NULL",
                          "ALTER TABLE t ADD COLUMN IF NOT EXISTS a INTEGER"}) {
    EXPECT_EQ(error_of(sql), dependency) << sql;
  }
  EXPECT_EQ(error_of("ALTER TABLE v ADD COLUMN c INTEGER"), "invalid operation: ALTER TABLE - 'v' is a view");
}

TEST_P(AlterTableExecScript, IdentityColumnsAddedLaterOwnTheirSequence) {
  run_ok("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b')");
  run_ok("ALTER TABLE t ADD COLUMN id INTEGER GENERATED BY DEFAULT AS IDENTITY (START WITH 10);"
         "ALTER TABLE t ADD COLUMN n SERIAL");
  EXPECT_EQ(column("t", "id").generated_sequence, "__quivel_auto__t__id");
  const auto id = sequence_state("__quivel_auto__t__id");
  ASSERT_TRUE(id);
  // The owner ties the sequence to its column; the automatic name has the same form as for a
  // column declared in CREATE TABLE.
  EXPECT_EQ(id->owned_by, "t.id");
  EXPECT_EQ(sequence_state("__quivel_auto__t__n").value_or(sequence::SequenceState{}).owned_by, "t.n");
  // Existing rows hold NULL; new rows are numbered.
  run_ok("INSERT INTO t (v) VALUES ('c'), ('d')");
  // The two new rows take 10 and 11 from the sequence with START WITH 10, and 1 and 2 from the
  // SERIAL one. The rows that were there before the columns take no numbers.
  EXPECT_EQ(select("SELECT v, id, n FROM t"), (Rows{"a|NULL|NULL", "b|NULL|NULL", "c|10|1", "d|11|2"}));
  // The sequence goes with its column, so the name can be used again.
  run_ok("ALTER TABLE t DROP COLUMN id");
  EXPECT_FALSE(sequence_state("__quivel_auto__t__id"));
  run_ok("ALTER TABLE t ADD COLUMN id INTEGER GENERATED ALWAYS AS IDENTITY; INSERT INTO t (v) VALUES ('e')");
  // A new sequence starts at 1. Had the dropped one survived under the same name, either the ADD
  // COLUMN would have failed or the number would have gone on after 11.
  EXPECT_EQ(select("SELECT id FROM t WHERE v = 'e'"), Rows{"1"});
  // A sequence of the name that already exists fails the column, and the
  // rename that would move a sequence onto it.
  run_ok("CREATE SEQUENCE __quivel_auto__w__id");
  // The rename would move __quivel_auto__t__id to the name that the standalone sequence above
  // already holds, so the whole statement is refused and that sequence is not overwritten.
  EXPECT_EQ(error_of("ALTER TABLE t RENAME TO w"),
            "invalid operation: ALTER TABLE - sequence already exists: __quivel_auto__w__id");
  run_ok("CREATE SEQUENCE __quivel_auto__t__k");
  EXPECT_EQ(error_of("ALTER TABLE t ADD COLUMN k SERIAL"),
            "invalid operation: CREATE SEQUENCE - sequence already exists: __quivel_auto__t__k");
  // The failed sequence must not leave a column behind that would have nothing to number it.
  EXPECT_EQ(table_of("t").get_column("k"), nullptr);
}

TEST_P(AlterTableExecScript, RollbackRestoresEverything) {
  run_ok("CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v TEXT, w INTEGER);"
         "INSERT INTO t (v, w) VALUES ('a', 1), ('b', NULL); CREATE TABLE ch (x INTEGER REFERENCES t (id))");
  const auto before = everything();
  // All eight statements run as one script. Seven succeed, each building on the changes before it,
  // and the last reads an unknown column so that everything has to be undone.
  const auto outcomes = script(
      "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 1; ALTER TABLE t DROP COLUMN v;"
      "ALTER TABLE t ALTER COLUMN w SET DATA TYPE TEXT; ALTER TABLE t RENAME COLUMN w TO ww;"
      "ALTER TABLE t ADD COLUMN s SERIAL; ALTER TABLE t RENAME TO u; INSERT INTO u (ww) VALUES ('z');"
      "SELECT nope FROM u");
  ASSERT_EQ(outcomes.size(), 8u);
  // Outcome 6 is the INSERT into the renamed table. Its success shows that the changes had taken
  // hold inside the script, so the rollback has something to undo.
  EXPECT_EQ(outcomes[6].error, "");
  EXPECT_NE(outcomes[7].error, "");
  // Compares every key and value in the store, which covers rows, index entries, catalog records
  // and the sequence at once.
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(table("u"), nullptr);
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"id", "v", "w"}));
  EXPECT_EQ(index_names("t"), std::vector<std::string>{"__pk_t"});
  EXPECT_EQ(first_foreign_key("ch").referenced_table, "t");
  reopen();
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"id", "v", "w"}));
  EXPECT_EQ(select("SELECT * FROM t"), (Rows{"1|a|1", "2|b|NULL"}));
  run_ok("INSERT INTO t (v) VALUES ('c')");
  // The undone INSERT into u had drawn a number as well. The next id is 3, straight after the two
  // original rows, because the sequence went back with the rest.
  EXPECT_EQ(select("SELECT id FROM t WHERE v = 'c'"), Rows{"3"});
}

TEST_P(AlterTableExecScript, AutoCommitRoadRunsTheSameStatement) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES (1, 1)");
  // An empty overlay, since these statements are planned outside any script and have no earlier
  // uncommitted changes to see.
  const catalog::CatalogOverlay none;
  for (const char* sql : {"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 3", "ALTER TABLE t RENAME TO u"}) {
    // Each statement is planned after the one before it has run, because a plan is made against
    // the catalog as it then stands.
    auto plan = plan_alone(sql, none);
    ASSERT_TRUE(plan) << plan.error();
    const auto ran = executor().execute(std::move(*plan));
    ASSERT_TRUE(ran) << sql << ": " << ran.error().message();
  }
  EXPECT_EQ(select("SELECT * FROM u"), Rows{"1|1|3"});
  // Planning succeeds here. Whether the table has rows that need a default is found out when the
  // statement is executed, so the refusal comes from execute.
  auto failing = plan_alone("ALTER TABLE u ADD COLUMN d INTEGER NOT NULL", none);
  ASSERT_TRUE(failing);
  const auto refused = executor().execute(std::move(*failing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid operation: ALTER TABLE ADD COLUMN - NOT NULL column 'd' requires a non-NULL default");
  EXPECT_EQ(columns("u"), (std::vector<std::string>{"id", "v", "c"}));
  reopen();
  EXPECT_EQ(index_names("u"), std::vector<std::string>{"__pk_u"});
  EXPECT_EQ(select("SELECT c FROM u WHERE id = 1"), Rows{"3"});
}

// Runs every test above once for each storage backend, so an expectation that holds for one store
// alone fails under the name of the other.
INSTANTIATE_TEST_SUITE_P(Backends, AlterTableExecScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
