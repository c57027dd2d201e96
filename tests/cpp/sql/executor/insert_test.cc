// INSERT through scripts on both stores: defaults, identity values,
// coercion, ON CONFLICT, RETURNING and index entries; CHECK and FOREIGN KEY
// enforcement with the referential actions; the row change writers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/try.h"
#include "script_fixture.h"
#include "sql/executor/constraints.h"
#include "sql/executor/row_writers.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

// Integer and BigInt print the same digits, and the text 'NULL' prints like a real NULL, so a test
// that cares about the stored type must compare the SqlValue itself.
std::string cell(const SqlValue& v) {
  if (v.is_null()) return "NULL";
  if (const auto* i = v.get_if<SqlValue::Integer>()) return std::to_string(i->value);
  if (const auto* i = v.get_if<SqlValue::BigInt>()) return std::to_string(i->value);
  if (const auto* t = v.get_if<SqlValue::Text>()) return t->value;
  if (const auto* b = v.get_if<SqlValue::Boolean>()) return b->value ? "true" : "false";
  return v.debug_text();
}

// Each row as its cells joined by "|".
std::vector<std::string> row_texts(const StatementOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& row : outcome.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The separator goes before every cell but the first, so a one-column row is its bare cell,
      // "2", and a two-column row reads "1|a".
      if (i) line += '|';
      line += cell(row[i]);
    }
    out.push_back(line);
  }
  return out;
}

using Rows = std::vector<std::string>;

class DmlScript : public ScriptFixture {
 protected:
  Rows select(std::string_view sql) { return row_texts(last(sql)); }
  std::uint64_t affected(std::string_view sql) {
    const auto out = last(sql);
    // A statement that reports no count fails the test here with its error text and then counts as
    // 0, so the caller's own comparison still runs.
    EXPECT_TRUE(out.affected) << sql << ": " << out.error;
    return out.affected.value_or(0);
  }
  // The committed entries of an index.
  std::size_t index_keys(std::string_view index_name) {
    const auto* index = shared_->catalog.get_index(index_name);
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void; the null check below then keeps a missing index from being dereferenced.
    EXPECT_NE(index, nullptr) << index_name;
    // Entries are counted by scanning the store under the index id's key prefix, so leftover or
    // missing entries show up even when the table's rows look right.
    return index ? store_.scan(KeyEncoder::index_prefix(index->index_id)).size() : 0;
  }
};

// The subclass adds nothing but a suite name of its own, which lets its tests be instantiated over
// the backends separately from the other suites.
class InsertExecScript : public DmlScript {};

TEST_P(InsertExecScript, ValuesDefaultsAndCoercion) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, d INTEGER DEFAULT 7, n BIGINT)");
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 'a', 2, 3), (2, 'b', 3, 4), (3, 'c', 4, 5)"), 3u);
  EXPECT_EQ(affected("INSERT INTO t (id, v) VALUES (4, 'x')"), 1u);
  // An integer literal into BIGINT goes through CAST.
  EXPECT_EQ(affected("INSERT INTO t (n, id) VALUES (9, 5)"), 1u);
  // Row 4 left out d and n: d takes its default 7, while n has no default and becomes NULL. Row 5
  // names its columns in another order than the table, so 9 must land in n and 5 in id.
  EXPECT_EQ(select("SELECT id, v, d, n FROM t WHERE id > 3"), (Rows{"4|x|7|NULL", "5|NULL|7|9"}));
  // The row text above cannot tell INTEGER from BIGINT; this comparison proves that the literal
  // was stored as a BIGINT.
  EXPECT_EQ(last("SELECT n FROM t WHERE id = 5").value(), SqlValue::bigint(9));
  EXPECT_EQ(index_keys("__pk_t"), 5u);
}

TEST_P(InsertExecScript, RefusalsLeaveTheTableAsItWas) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
  run_ok("CREATE TABLE s (a INTEGER); INSERT INTO s VALUES (NULL)");
  struct Case {
    const char* sql;
    const char* error;
  };
  // The cases run one after another on the same table, so a row left behind by one would spoil the
  // next. In the two-row cases the first row is valid by itself and has to vanish with the second.
  // DO NOTHING does not help (5, 'a'), (5, 'b'): it covers conflicts with stored rows, not
  // duplicates within the statement.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 'c')",
       "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None"},
      {"INSERT INTO t (v) VALUES ('z')", "column required: id"},
      {"INSERT INTO t VALUES (5, 'a'), (5, 'b') ON CONFLICT (id) DO NOTHING",
       "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None"},
      {"INSERT INTO t VALUES (6, 'a'), (6, 'b')",
       "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None"},
      {"INSERT INTO t SELECT a, 'n' FROM s", "constraint violation: NOT NULL constraint violated on column: id"},
      {"INSERT INTO t VALUES (7, 'a') ON CONFLICT ON CONSTRAINT nope DO NOTHING",
       "invalid operation: INSERT - constraint nope does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    EXPECT_EQ(select("SELECT id, v FROM t"), Rows{"1|a"}) << c.sql;
  }
  // The rows alone would not reveal an index entry left by a refused insert, such as the one for
  // the first row with id 5 or 6.
  EXPECT_EQ(index_keys("__pk_t"), 1u);
}

TEST_P(InsertExecScript, ValueCountMustMatchTheColumnList) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  // The planner refuses such a row itself; a plan that carries one anyway
  // fails before any row is written.
  const catalog::CatalogOverlay empty;
  // The statement is planned without being run, against an overlay with no changes, so that its
  // plan can be altered before execution.
  auto planned = plan_alone("INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b')", empty);
  ASSERT_TRUE(planned) << planned.error();
  auto& insert = planned->get_if<logical_plan::Insert>()->values;
  // Repeating the second row's last expression gives it three values for two columns, while the
  // first row stays valid.
  insert[1].push_back(insert[1].back());
  std::vector<LogicalPlan> plans;
  plans.push_back(std::move(*planned));
  const auto outcomes = run_plans(std::move(plans));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].error, "invalid operation: INSERT - column/value count mismatch: 2 vs 3");
  // The first row (1, 'a') matched its columns, yet it must not be stored either.
  EXPECT_EQ(select("SELECT id FROM t"), Rows{});
}

TEST_P(InsertExecScript, NullKeysNeverEnterUniqueIndexes) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, k INTEGER)");
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, NULL, NULL), (2, NULL, NULL), (3, 5, 1)"), 3u);
  // Three rows but one entry: both NULLs in u stay out of the index, which is also why they do not
  // collide with each other. Only the 5 of row 3 is there, and the next insert runs into it.
  EXPECT_EQ(index_keys("__uq_t_0"), 1u);
  EXPECT_EQ(error_of("INSERT INTO t VALUES (4, 5, 0)"),
            "constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None");
}

TEST_P(InsertExecScript, IdentityValuesAdvanceOnlyWhenDrawn) {
  run_ok("CREATE TABLE t (id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v TEXT)");
  run_ok("INSERT INTO t (v) VALUES ('a'); INSERT INTO t VALUES (10, 'b'); INSERT INTO t (v) SELECT 'c'");
  // 'a' draws 1, the explicit 10 draws nothing, and 'c' then draws 2 rather than 11. The last
  // insert takes its row from a SELECT, so that path must draw identity values as well.
  EXPECT_EQ(select("SELECT id, v FROM t"), (Rows{"1|a", "10|b", "2|c"}));
}

TEST_P(InsertExecScript, OnConflictDoNothingAndDoUpdate) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, hits INTEGER); INSERT INTO t VALUES (1, 'a', 0)");
  // Row 1 conflicts and is skipped without being counted, so the count of 1 is row 2 alone.
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 'x', 0), (2, 'b', 0) ON CONFLICT (id) DO NOTHING"), 1u);
  // The changed row counts, like the inserted one.
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 'y', 0) ON CONFLICT (id) DO UPDATE SET v = excluded.v, "
                     "hits = t.hits + 1"),
            1u);
  // hits is 1 after the previous statement, so the WHERE refuses the update: the row keeps 'y' and
  // is not counted.
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 'z', 0) ON CONFLICT (id) DO UPDATE SET v = excluded.v "
                     "WHERE t.hits > 5"),
            0u);
  const auto returned = last("INSERT INTO t VALUES (3, 'c', 0), (2, 'w', 0) ON CONFLICT (id) DO UPDATE "
                             "SET v = excluded.v RETURNING id, v");
  // Row 3 is new and row 2 is updated. The updated row is expected first, although VALUES lists it
  // second.
  EXPECT_EQ(row_texts(returned), (Rows{"2|w", "3|c"}));
  // Row 1 has hits 1 because t.hits reads the stored 0 and adds 1; excluded.v supplies the new
  // row's value. Row 2 keeps hits 0, since its update set only v.
  EXPECT_EQ(select("SELECT id, v, hits FROM t"), (Rows{"1|y|1", "2|w|0", "3|c|0"}));
  EXPECT_EQ(index_keys("__pk_t"), 3u);
  // Duplicates within one statement fail under the clause's name.
  run_ok("CREATE TABLE u (a INTEGER, b INTEGER)");
  // Table u has no unique index on a, so the two rows with 1 are caught by the conflict columns
  // themselves and there is no index name to report.
  EXPECT_EQ(error_of("INSERT INTO u VALUES (1, 1), (1, 2), (NULL, 3), (NULL, 4) ON CONFLICT (a) DO NOTHING"),
            "constraint violation: UNIQUE constraint violated on index: ON CONFLICT, columns: [\"a\"], value: None");
  // NULL does not equal NULL, so these two rows are not duplicates and both go in.
  EXPECT_EQ(affected("INSERT INTO u VALUES (NULL, 3), (NULL, 4) ON CONFLICT (a) DO NOTHING"), 2u);
}

TEST_P(InsertExecScript, OnConstraintTargetsTheNamedKey) {
  run_ok(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT, v TEXT, CONSTRAINT t_code UNIQUE (code));"
      "INSERT INTO t VALUES (1, 'a', 'one'), (2, 'b', 'two')");
  // The new row shares its code with row 2 and its id with nothing: the
  // named key finds row 2, the primary key would find none.
  EXPECT_EQ(affected("INSERT INTO t VALUES (9, 'b', 'new') ON CONFLICT ON CONSTRAINT t_code "
                     "DO UPDATE SET v = excluded.v"),
            1u);
  // Only v changes: row 2 keeps its id, and the 9 of the proposed row is stored nowhere.
  EXPECT_EQ(select("SELECT id, code, v FROM t"), (Rows{"1|a|one", "2|b|new"}));
  // The primary key's generated name works as a target too. Here the id matches row 1 while the
  // code 'z' matches nothing, the reverse of the case before.
  EXPECT_EQ(affected("INSERT INTO t VALUES (1, 'z', 'pk') ON CONFLICT ON CONSTRAINT __pk_t "
                     "DO UPDATE SET v = excluded.v"),
            1u);
  EXPECT_EQ(select("SELECT id, code, v FROM t WHERE id = 1"), Rows{"1|a|pk"});
  // With a named constraint the duplicate is reported under that constraint's name, not under "ON
  // CONFLICT" as for a plain column list.
  EXPECT_EQ(error_of("INSERT INTO t VALUES (5, 'q', 'x'), (6, 'q', 'y') ON CONFLICT ON CONSTRAINT t_code DO NOTHING"),
            "constraint violation: UNIQUE constraint violated on index: t_code, columns: [\"code\"], value: None");
}

TEST_P(InsertExecScript, InsertSelectAndReturning) {
  run_ok("CREATE TABLE s (a INTEGER, b TEXT); INSERT INTO s VALUES (1, 'x'), (2, 'y')");
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT DEFAULT 'dflt')");
  // The column list leaves out v, so the default has to fill it for rows that come from a SELECT
  // just as for VALUES.
  EXPECT_EQ(affected("INSERT INTO t (id) SELECT a FROM s"), 2u);
  // Without a column list the SELECT's columns are taken by position: a + 10 becomes id, giving 11
  // and 12, and b becomes v.
  EXPECT_EQ(row_texts(last("INSERT INTO t SELECT a + 10, b FROM s RETURNING id, v")),
            (Rows{"11|x", "12|y"}));
  EXPECT_EQ(select("SELECT id, v FROM t"), (Rows{"1|dflt", "2|dflt", "11|x", "12|y"}));
}

// Runs every test of the suite once for each backend, with backend_name supplying the suffix of
// the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, InsertExecScript, ::testing::ValuesIn(all_backends()), backend_name);

class ConstraintExecScript : public DmlScript {};

TEST_P(ConstraintExecScript, CheckFailsOnlyOnFalse) {
  run_ok("CREATE TABLE t (a INTEGER CHECK (a > 0), b INTEGER, CONSTRAINT b_small CHECK (b < 10))");
  // A check written on a column without a name is reported simply as CHECK; the next one has a
  // name and is reported by it.
  EXPECT_EQ(error_of("INSERT INTO t VALUES (0, 1)"), "constraint violation: CHECK constraint violated: CHECK");
  EXPECT_EQ(error_of("INSERT INTO t VALUES (1, 10)"), "constraint violation: CHECK constraint violated: b_small");
  // NULL > 0 and NULL < 10 are NULL, not false, so a row of NULLs passes both checks.
  EXPECT_EQ(affected("INSERT INTO t VALUES (NULL, NULL), (1, 2)"), 2u);
}

TEST_P(ConstraintExecScript, ForeignKeyNeedsItsParent) {
  run_ok(
      "CREATE TABLE customers (id INTEGER PRIMARY KEY);"
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id));"
      "INSERT INTO customers VALUES (1)");
  EXPECT_EQ(error_of("INSERT INTO orders VALUES (1, 2)"),
            "constraint violation: FOREIGN KEY constraint violated: orders(customer_id)");
  // A NULL customer_id references nothing and needs no parent row.
  EXPECT_EQ(affected("INSERT INTO orders VALUES (1, 1), (2, NULL)"), 2u);
}

TEST_P(ConstraintExecScript, SelfReferenceSeesEarlierRowsOfTheStatement) {
  run_ok("CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES n (id))");
  // Each row's parent stands before it in the same statement: 2 finds 1, and 3 finds 2.
  EXPECT_EQ(affected("INSERT INTO n VALUES (1, NULL), (2, 1), (3, 2)"), 3u);
  // The same kind of rows in the wrong order fail: when (5, 4) is checked, row 4 has not been
  // written yet. The check is therefore made row by row, not at the end of the statement.
  EXPECT_EQ(error_of("INSERT INTO n VALUES (5, 4), (4, NULL)"),
            "constraint violation: FOREIGN KEY constraint violated: n(parent)");
}

TEST_P(ConstraintExecScript, KeysCompareInTheReferencedColumnsType) {
  run_ok(
      "CREATE TABLE p (id BIGINT PRIMARY KEY, code TEXT UNIQUE);"
      "CREATE TABLE c (pid INTEGER REFERENCES p (id), code INTEGER REFERENCES p (code));"
      "INSERT INTO p VALUES (1, '7')");
  // The child's INTEGER 1 has to find the BIGINT key 1, and its INTEGER 7 the TEXT key '7'.
  // Looking up the child values in their own type would find neither.
  EXPECT_EQ(affected("INSERT INTO c VALUES (1, 7)"), 1u);
  // 7 still finds its parent, so the error names pid, the one reference that has no match.
  EXPECT_EQ(error_of("INSERT INTO c VALUES (2, 7)"), "constraint violation: FOREIGN KEY constraint violated: c(pid)");
}

TEST_P(ConstraintExecScript, StoredConstraintsHoldAfterReopen) {
  run_ok(
      "CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1);"
      "CREATE TABLE c (a INTEGER CHECK (a > 0), pid INTEGER REFERENCES p (id))");
  // After reopening, the check expression and the foreign key have to come from what was stored,
  // no longer from the statements that created them.
  reopen();
  EXPECT_EQ(error_of("INSERT INTO c VALUES (0, 1)"), "constraint violation: CHECK constraint violated: CHECK");
  EXPECT_EQ(error_of("INSERT INTO c VALUES (1, 2)"), "constraint violation: FOREIGN KEY constraint violated: c(pid)");
  EXPECT_EQ(affected("INSERT INTO c VALUES (1, 1)"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConstraintExecScript, ::testing::ValuesIn(all_backends()), backend_name);

// The referential actions through the writers, called the way DELETE and
// UPDATE will call them: actions first, then the statement's own write.
class RowWriterScript : public DmlScript {
 protected:
  // The table must exist, since the lookup's pointer is dereferenced without a check.
  const catalog::TableMetadata& table(std::string_view name) { return *shared_->catalog.get_table(name); }

  // Finds rows by column position, not name, in a read-only transaction of its own. It therefore
  // sees committed data, and the rows it returns are copies that outlive the transaction.
  std::vector<TableRow> rows_where(std::string_view table_name, std::size_t column, const SqlValue& key) {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    HnswEntryMap hnsw;
    BorrowedSqlTxn sql(kv, hnsw, false);
    auto rows = matching_rows(sql, table(table_name), {column}, {key});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<TableRow>{};
  }

  // Runs `write` in a read-write transaction of its own with a fresh set
  // of action visits; commits on success, else rolls back and gives the
  // error's text.
  template <class Write>
  std::string in_txn(Write write) {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    HnswEntryMap hnsw;
    BorrowedSqlTxn sql(kv, hnsw, true);
    const catalog::CatalogOverlay overlay;
    const catalog::TxnCatalogView view(shared_->catalog, overlay);
    // One set serves the whole write, so all rows handled by one call share the record of visits,
    // and the next call starts with an empty one.
    ActionVisits visits;
    ExecutorResult<void> done = write(sql, view, visits);
    if (!done) {
      // Undoes the referential actions that were already applied before the failure as well as the
      // statement's own write.
      EXPECT_TRUE(kv.rollback_self());
      return done.error().message();
    }
    EXPECT_TRUE(kv.commit_self());
    // The empty string stands for success, so callers compare with "" and see the error text when
    // that fails.
    return "";
  }

  // Deletes the rows of `table_name` holding `key` at `column` the way
  // DELETE does: the referential actions of each row, then the rows.
  std::string delete_where(std::string_view table_name, std::size_t column, const SqlValue& key) {
    const auto rows = rows_where(table_name, column, key);
    const auto& t = table(table_name);
    return in_txn([&](SqlTxn& sql, const catalog::Catalog& view, ActionVisits& visits) -> ExecutorResult<void> {
      // Actions for all rows come before any row is deleted, each starting at depth 0. The first
      // one that fails ends the write, and in_txn rolls it back.
      for (const auto& row : rows) QUIVEL_TRY(apply_parent_delete(sql, view, t, row, 0, visits));
      return apply_deletes(sql, view, t, rows);
    });
  }

  // `values` is the whole new row in column order, not just the changed columns, and `row` must
  // hold the values as currently stored.
  std::string update_row(std::string_view table_name, const TableRow& row, std::vector<SqlValue> values) {
    const auto& t = table(table_name);
    return in_txn([&](SqlTxn& sql, const catalog::Catalog& view, ActionVisits& visits) -> ExecutorResult<void> {
      // Gets both the old and the new values, so that it can tell whether a referenced key changes
      // at all.
      QUIVEL_TRY(apply_parent_update(sql, view, t, row, values, 0, visits));
      return apply_changes(sql, view, t, {RowChange{row.row_id, row.values, values}});
    });
  }

  // Builds three levels: children 1 and 2 belong to parent 1 and child 3 to parent 2; in g, row 1
  // belongs to child 1 and row 2 to child 3. `on_delete` is pasted into the SQL as the action from
  // p to c, while key updates cascade and g cascades on delete whatever is passed.
  void make_parent_and_children(std::string_view on_delete) {
    run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY, u INTEGER UNIQUE); INSERT INTO p VALUES (1, 10), (2, 20)");
    run_ok(std::string("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE ") +
           std::string(on_delete) + " ON UPDATE CASCADE); INSERT INTO c VALUES (1, 1), (2, 1), (3, 2)");
    run_ok("CREATE TABLE g (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c (id) ON DELETE CASCADE);"
           "INSERT INTO g VALUES (1, 1), (2, 3)");
  }
};

TEST_P(RowWriterScript, DeleteCascadesDownTheChain) {
  make_parent_and_children("CASCADE");
  // Parent 1 takes children 1 and 2 with it, and child 1 takes row 1 of g. What hangs on parent 2
  // stays: child 3 and row 2 of g.
  EXPECT_EQ(delete_where("p", 0, SqlValue::integer(1)), "");
  EXPECT_EQ(select("SELECT id FROM p"), Rows{"2"});
  EXPECT_EQ(select("SELECT id, pid FROM c"), Rows{"3|2"});
  EXPECT_EQ(select("SELECT id FROM g"), Rows{"2"});
  // Rows removed by a cascade must lose their index entries as well: c goes from three to one, g
  // from two to one, and the UNIQUE index of p from two to one.
  EXPECT_EQ(index_keys("__pk_c"), 1u);
  EXPECT_EQ(index_keys("__pk_g"), 1u);
  EXPECT_EQ(index_keys("__uq_p_0"), 1u);
}

TEST_P(RowWriterScript, DeleteSetsNullOrRefuses) {
  make_parent_and_children("SET NULL");
  EXPECT_EQ(delete_where("p", 0, SqlValue::integer(1)), "");
  EXPECT_EQ(select("SELECT id, pid FROM c"), (Rows{"1|NULL", "2|NULL", "3|2"}));
  // The children lost their parent but were not deleted, so the cascade from c to g never starts.
  EXPECT_EQ(select("SELECT id FROM g"), (Rows{"1", "2"}));
  run_ok("CREATE TABLE h (pid INTEGER REFERENCES p (id))");
  run_ok("INSERT INTO h VALUES (2)");
  // Parent 2 is referenced by child 3, whose action is SET NULL, and by the row in h, which
  // declares no action and so refuses. That one refusal fails the whole delete.
  EXPECT_EQ(delete_where("p", 0, SqlValue::integer(2)),
            "constraint violation: FOREIGN KEY constraint violated: h(pid)");
  EXPECT_EQ(select("SELECT id FROM p"), Rows{"2"});
}

TEST_P(RowWriterScript, KeyChangeCascadesAndUntouchedKeysLeaveChildren) {
  make_parent_and_children("NO ACTION");
  auto parent = rows_where("p", 0, SqlValue::integer(1));
  ASSERT_EQ(parent.size(), 1u);
  // Only the UNIQUE column changes: no child is read or changed.
  EXPECT_EQ(update_row("p", parent[0], {SqlValue::integer(1), SqlValue::integer(11)}), "");
  // Read again because the stored row now has u = 11; the old copy would hand the writer outdated
  // old values.
  parent = rows_where("p", 0, SqlValue::integer(1));
  EXPECT_EQ(update_row("p", parent[0], {SqlValue::integer(5), SqlValue::integer(11)}), "");
  // Children 1 and 2 follow the key from 1 to 5, and child 3 is left alone because its parent did
  // not change.
  EXPECT_EQ(select("SELECT id, pid FROM c"), (Rows{"1|5", "2|5", "3|2"}));
  // The children now reference 5, so NO ACTION refuses to delete it. The cascade on update has no
  // say in deletes.
  EXPECT_EQ(delete_where("p", 0, SqlValue::integer(5)),
            "constraint violation: FOREIGN KEY constraint violated: c(pid)");
}

TEST_P(RowWriterScript, EveryReferencingConstraintFollowsAKeyChange) {
  run_ok(
      "CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1), (2);"
      "CREATE TABLE c (a INTEGER REFERENCES p (id) ON UPDATE CASCADE, b INTEGER REFERENCES p (id) ON UPDATE "
      "CASCADE, d INTEGER REFERENCES p (id) ON UPDATE SET NULL); INSERT INTO c VALUES (1, 1, 1), (1, 2, 2)");
  auto parent = rows_where("p", 0, SqlValue::integer(1));
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_EQ(update_row("p", parent[0], {SqlValue::integer(7)}), "");
  // The first row is changed through three constraints in turn, so each change has to build on the
  // one before it; starting from the original row would undo the earlier ones. In the second row
  // only a held 1, so b and d stay 2.
  EXPECT_EQ(select("SELECT a, b, d FROM c"), (Rows{"7|7|NULL", "7|2|2"}));
}

TEST_P(RowWriterScript, SwappingUniqueKeysFails) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE); INSERT INTO t VALUES (1, 1), (2, 2)");
  auto a = rows_where("t", 0, SqlValue::integer(1));
  auto b = rows_where("t", 0, SqlValue::integer(2));
  ASSERT_EQ(a.size() + b.size(), 2u);
  // Opens the transaction by hand instead of through in_txn, which would roll back at the refused
  // swap; here more writes follow in the same transaction.
  auto kv = store_.kv().begin(TxnMode::ReadWrite);
  HnswEntryMap hnsw;
  BorrowedSqlTxn sql(kv, hnsw, true);
  const catalog::CatalogOverlay overlay;
  const catalog::TxnCatalogView view(shared_->catalog, overlay);
  // The end state, u = 2 and u = 1, would be unique, but when the first row takes 2 the second
  // still holds it.
  const std::vector<RowChange> swap = {
      {a[0].row_id, a[0].values, {SqlValue::integer(1), SqlValue::integer(2)}},
      {b[0].row_id, b[0].values, {SqlValue::integer(2), SqlValue::integer(1)}}};
  auto swapped = apply_changes(sql, view, table("t"), swap);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None");
  // Both may become NULL, and rows with NULL keys go without touching it.
  const std::vector<RowChange> to_null = {
      {a[0].row_id, a[0].values, {SqlValue::integer(1), SqlValue()}},
      {b[0].row_id, b[0].values, {SqlValue::integer(2), SqlValue()}}};
  ASSERT_TRUE(apply_changes(sql, view, table("t"), to_null));
  // A delete needs the row's current values, so row 1 is passed with its new NULL in u, for which
  // there is no index entry to remove.
  ASSERT_TRUE(apply_deletes(sql, view, table("t"), {TableRow{a[0].row_id, to_null[0].new_values}}));
  ASSERT_TRUE(kv.commit_self());
  EXPECT_EQ(select("SELECT id, u FROM t"), Rows{"2|NULL"});
  // The entries for the old keys 1 and 2 are gone and the NULLs added none, although row 2 is
  // still in the table.
  EXPECT_EQ(index_keys("__uq_t_0"), 0u);
  EXPECT_EQ(index_keys("__pk_t"), 1u);
}

TEST_P(RowWriterScript, RowsThatReferenceThemselvesOrEachOtherCascade) {
  run_ok(
      "CREATE TABLE n (id INTEGER PRIMARY KEY, other INTEGER REFERENCES n (id) ON DELETE CASCADE);"
      "INSERT INTO n VALUES (1, NULL), (2, NULL), (3, NULL)");
  // 1 references itself; 2 and 3 reference each other.
  for (auto [id, other] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{3, 2}}) {
    auto row = rows_where("n", 0, SqlValue::integer(id));
    ASSERT_EQ(row.size(), 1u);
    ASSERT_EQ(update_row("n", row[0], {SqlValue::integer(id), SqlValue::integer(other)}), "");
  }
  // Row 1 is its own child, so the cascade comes back to the very row being deleted and has to end
  // there.
  EXPECT_EQ(delete_where("n", 0, SqlValue::integer(1)), "");
  EXPECT_EQ(select("SELECT id FROM n"), (Rows{"2", "3"}));
  // 2 leads to 3 and 3 back to 2: the cascade must stop after one round and still remove both
  // rows.
  EXPECT_EQ(delete_where("n", 0, SqlValue::integer(2)), "");
  EXPECT_EQ(select("SELECT id FROM n"), Rows{});
}

TEST_P(RowWriterScript, NullParentKeyMatchesNoChild) {
  run_ok(
      "CREATE TABLE p (id INTEGER PRIMARY KEY, u INTEGER UNIQUE); INSERT INTO p VALUES (1, NULL);"
      "CREATE TABLE c (pu INTEGER REFERENCES p (u) ON DELETE CASCADE); INSERT INTO c VALUES (NULL), (NULL)");
  // The parent's u and both children hold NULL, but NULL equals nothing, so the cascade must not
  // take the children along.
  EXPECT_EQ(delete_where("p", 0, SqlValue::integer(1)), "");
  EXPECT_EQ(select("SELECT pu FROM c"), (Rows{"NULL", "NULL"}));
}

TEST_P(RowWriterScript, CascadeDepthLimit) {
  // A chain in one table: row i references row i - 1.
  for (const int rows : {65, 66}) {
    const std::string name = "chain" + std::to_string(rows);
    run_ok("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, prev INTEGER REFERENCES " + name +
           " (id) ON DELETE CASCADE)");
    std::string insert = "INSERT INTO " + name + " VALUES (0, NULL)";
    // Appends (1, 0), (2, 1) and so on, each parent before its child, since a self-reference sees
    // only the earlier rows of its statement.
    for (int i = 1; i < rows; ++i) insert += ", (" + std::to_string(i) + ", " + std::to_string(i - 1) + ")";
    run_ok(insert);
    const std::string error = delete_where(name, 0, SqlValue::integer(0));
    if (rows == 65) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(select("SELECT id FROM " + name), Rows{});
    } else {
      EXPECT_EQ(error, "invalid operation: FOREIGN KEY CASCADE - cascade depth exceeds 64");
      // All 66 rows are still there: nothing the cascade did before hitting the limit may survive.
      EXPECT_EQ(select("SELECT id FROM " + name).size(), 66u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RowWriterScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
