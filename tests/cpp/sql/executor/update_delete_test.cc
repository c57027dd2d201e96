// UPDATE and DELETE through scripts on both stores: batches, the key
// shortcut, SET over the old values, unchanged rows, constraints and
// referential actions, FROM and USING sources, RETURNING.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_change_fixture.h"
#include "sql/executor/delete.h"
#include "sql/executor/update.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
namespace lp = logical_plan;

// Most tests here run whole scripts and read the outcome back through SELECT, index key counts and
// row ids. The few that care how rows are found go through update_counted, which also reports the
// number of scans.
class UpdateExecScript : public DmlChangeScript {
 protected:
  // Gives the executor's own result next to the number of scans made over `table`, so a test can
  // tell a read through the key's index (0 scans) from one that walks the table in batches.
  std::pair<ExecutorResult<ExecutionResult>, int> update_counted(std::string_view sql, std::string_view table) {
    return run_counted(sql, table, [](LogicalPlan& plan, SqlTxn& txn, const catalog::Catalog& view) {
      // The node is dereferenced without a check, so `sql` must plan to a statement whose top node
      // is an UPDATE.
      const auto& u = (*plan.get_if<lp::Update>());
      return execute_update_with_returning(txn, view, u.table, u.assignments, u.filter, u.join_source, u.returning);
    });
  }
};

TEST_P(UpdateExecScript, WithoutWhereEveryRowInBatchesOf512) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  fill("t", 1300);
  auto [result, scans] = update_counted("UPDATE t SET v = v + 1", "t");
  ASSERT_TRUE(result) << result.error().message();
  // A scripted outcome has no place for the scan count, so the affected rows are read from the
  // result variant here; a result of another kind would be a null pointer at this line.
  EXPECT_EQ(result->get_if<ExecutionResult::RowsAffected>()->count, 1300u);
  // 512, 512 and 276 rows, then the empty batch that ends the table.
  EXPECT_EQ(scans, 4);
  // fill stores v equal to id, so a row changed exactly once holds id + 1. A row met again by a
  // later batch would hold id + 2 and show up here.
  EXPECT_EQ(select("SELECT id FROM t WHERE v <> id + 1"), Rows{});
  EXPECT_EQ(select("SELECT id FROM t").size(), 1300u);
  EXPECT_EQ(index_keys("__pk_t"), 1300u);
}

// Rows changed, left as they were and passed over by the WHERE, mixed over
// several batches whose values change kind (NULL, INTEGER): each batch is
// read over the buffers the one before left.
TEST_P(UpdateExecScript, MixedBatchesChangeOnlyTheirRows) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  fill("t", 1300);
  // Sets 260 of the 1300 values to NULL, so that later batches meet both kinds in the same column.
  run_ok("UPDATE t SET v = NULL WHERE id % 5 = 0");
  // Of 1300 ids, 867 are no multiple of 3. Among these, 124 are multiples of 7 and get their own v
  // back, which does not count as a change: 867 - 124 = 743.
  EXPECT_EQ(affected("UPDATE t SET v = CASE WHEN id % 7 = 0 THEN v ELSE coalesce(v, 0) + 5000 END WHERE id % 3 <> 0"),
            743u);
  // The 743 changed rows split by their old value: 149 were NULL, which coalesce turns into 0 and
  // so 5000, and the other 594 held their id.
  EXPECT_EQ(select("SELECT count(*) FROM t WHERE v = id + 5000"), Rows{"594"});
  EXPECT_EQ(select("SELECT count(*) FROM t WHERE v = 5000"), Rows{"149"});
  // The untouched rows are the 433 multiples of 3 that the WHERE passed over and the 124 multiples
  // of 7 that were assigned their old value, together 557.
  EXPECT_EQ(select("SELECT count(*) FROM t WHERE v = id OR (v IS NULL AND id % 5 = 0)"), Rows{"557"});
  EXPECT_EQ(index_keys("__pk_t"), 1300u);
}

// A filter over the row alone runs as the rows are read, before the SET
// list of the rows it kept before; the errors still come as row by row: a
// kept row's refused assignment before a later row's failing filter, a
// failing filter before any kept row, and a damaged row anywhere in the
// batch of the failing filter before either. Nothing is changed.
TEST_P(UpdateExecScript, FilterErrorsComeInRowOrder) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
  fill("t", 1300);
  // Row 1 passes the filter (10 / -2 is -5) and its SET then fails on casting 'x1'. The filter
  // would divide by zero only at row 3, so the cast error has to win even though the filter has
  // read ahead.
  const std::string cast =
      error_of("UPDATE t SET v = CAST('x' || CAST(id AS TEXT) AS INTEGER) WHERE 10 / (id - 3) <> 0");
  EXPECT_NE(cast.find("cannot cast"), std::string::npos) << cast;
  // Here the filter fails on row 1 itself, before any row is kept, so no assignment can fail ahead
  // of it.
  EXPECT_NE(error_of("UPDATE t SET v = v + 1 WHERE 10 / (id - 1) <> 0").find("division by zero"), std::string::npos);
  // Checked before any row is damaged, since this SELECT reads the whole table and would fail on a
  // corrupted row.
  EXPECT_EQ(select("SELECT count(*) FROM t WHERE v <> id"), Rows{"0"});
  // Rows 513 to 1024 are the second batch.
  store_.put(KeyEncoder::row_key(table_id("t"), 1100), "\x01");
  // The filter fails at row 520 in the second batch. Damaged row 1100 lies in the third, rows 1025
  // to 1300, which is never reached, so the division error is the one reported.
  EXPECT_NE(error_of("UPDATE t SET v = v + 1 WHERE 10 / (id - 520) <> 0").find("division by zero"),
            std::string::npos);
  // Row 600 shares the second batch with row 520. Although it comes later in the table, its damage
  // is now reported first, because the batch is read from storage before the filter's error is
  // raised.
  store_.put(KeyEncoder::row_key(table_id("t"), 600), "\x01");
  EXPECT_TRUE(error_of("UPDATE t SET v = v + 1 WHERE 10 / (id - 520) <> 0").starts_with("storage error: corrupted"));
}

TEST_P(UpdateExecScript, KeyEqualsConstantReadsThroughTheIndex) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  fill("t", 20);
  // The constant may stand on either side of the equality, and may be an expression without
  // columns such as a CAST.
  for (const char* sql : {"UPDATE t SET v = 0 WHERE id = 5", "UPDATE t SET v = 0 WHERE 6 = id",
                          "UPDATE t SET v = 0 WHERE id = CAST('7' AS INTEGER)"}) {
    auto [result, scans] = update_counted(sql, "t");
    ASSERT_TRUE(result) << sql << ": " << result.error().message();
    EXPECT_EQ(result->get_if<ExecutionResult::RowsAffected>()->count, 1u) << sql;
    EXPECT_EQ(scans, 0) << sql;
  }
  // Any other WHERE scans, the key's equality with more conditions too.
  auto [more, scans] = update_counted("UPDATE t SET v = 0 WHERE id = 8 AND v = 8", "t");
  ASSERT_TRUE(more) << more.error().message();
  EXPECT_EQ(more->get_if<ExecutionResult::RowsAffected>()->count, 1u);
  // One scan for the 20 rows and one that finds the table at its end.
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(select("SELECT id FROM t WHERE v = 0"), (Rows{"5", "6", "7", "8"}));
}

TEST_P(UpdateExecScript, SetListSeesTheOldRow) {
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER); INSERT INTO p VALUES (1, 10, 20), (2, 3, 3)");
  // Both assignments read the row as it was before the statement, so row 1 swaps to 20 and 10. If
  // they ran one after the other, b would be assigned the new a and stay 20.
  EXPECT_EQ(affected("UPDATE p SET a = b, b = a"), 1u);  // row 2 is unchanged
  EXPECT_EQ(select("SELECT a, b FROM p"), (Rows{"20|10", "3|3"}));
  EXPECT_EQ(affected("UPDATE p SET a = a"), 0u);
  // A column may be assigned more than once; the last assignment wins, so a becomes 2.
  EXPECT_EQ(affected("UPDATE p SET a = 1, a = 2 WHERE id = 1"), 1u);
  EXPECT_EQ(select("SELECT a FROM p WHERE id = 1"), Rows{"2"});
  // The last assignment to a column decides whether the row changes.
  EXPECT_EQ(affected("UPDATE p SET a = 7, a = a"), 0u);
  // The mirror of the case above: the last assignment is now the one that differs from the stored
  // 2, so the row counts as changed.
  EXPECT_EQ(affected("UPDATE p SET a = a, a = 7 WHERE id = 1"), 1u);
  EXPECT_EQ(select("SELECT a FROM p WHERE id = 1"), Rows{"7"});
  // A WHERE that is NULL keeps no row.
  EXPECT_EQ(affected("UPDATE p SET a = 0 WHERE a = NULL"), 0u);
  EXPECT_EQ(affected("UPDATE p SET a = 0 WHERE id = 99"), 0u);
}

TEST_P(UpdateExecScript, IndexEntriesFollowTheirColumnsAlone) {
  run_ok("CREATE TABLE x (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, f DOUBLE); CREATE INDEX xb ON x (b); "
         "CREATE INDEX xf ON x (f); INSERT INTO x VALUES (1, 1, 10, 0.5), (2, 2, 20, 1.5)");
  EXPECT_EQ(affected("UPDATE x SET a = a + 1"), 2u);  // no index holds a
  EXPECT_EQ(affected("UPDATE x SET b = b + 1, a = a + 1 WHERE id = 2"), 1u);
  // Row 2's a went from 2 to 3 in the first UPDATE and to 4 in the second, while its b moved from
  // 20 to 21.
  EXPECT_EQ(select("SELECT id, a FROM x WHERE b = 21"), Rows{"2|4"});
  EXPECT_EQ(select("SELECT id, a FROM x WHERE b = 10"), Rows{"1|2"});
  // The entry for the old b must be gone along with the old value; one left in xb could still lead
  // a lookup to row 2.
  EXPECT_EQ(select("SELECT id FROM x WHERE b = 20"), Rows{});
  EXPECT_EQ(affected("UPDATE x SET a = 0 WHERE f = 1.5"), 1u);
  // Only a was written, so the row must still be found by its f value, which was the very column
  // the UPDATE searched by.
  EXPECT_EQ(select("SELECT id, a FROM x WHERE f = 1.5"), Rows{"2|0"});
}

TEST_P(UpdateExecScript, ReturningGivesTheNewValuesOfChangedRows) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  const auto changed = last("UPDATE t SET v = 'x' WHERE id <> 2 RETURNING id, v");
  ASSERT_TRUE(changed.ok()) << changed.error;
  EXPECT_EQ(changed.columns, (std::vector<std::string>{"id", "v"}));
  EXPECT_EQ(row_texts(changed), (Rows{"1|x", "3|x"}));
  // Unchanged and unmatched rows are not returned.
  const auto none = last("UPDATE t SET v = v RETURNING id");
  ASSERT_TRUE(none.ok()) << none.error;
  // The column names come even when no row does.
  EXPECT_EQ(none.columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(none.rows.empty());
  // A new key keeps the row's row id.
  const auto before = row_ids("t");
  EXPECT_EQ(row_texts(last("UPDATE t SET id = 9 WHERE id = 3 RETURNING id")), Rows{"9"});
  EXPECT_EQ(row_ids("t"), before);
  // The entry for key 3 is replaced by one for key 9; an entry left behind would make four.
  EXPECT_EQ(index_keys("__pk_t"), 3u);
}

TEST_P(UpdateExecScript, KeyAndUniqueRefusals) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, n INTEGER NOT NULL);"
         "INSERT INTO t VALUES (1, 10, 0), (2, 20, 0), (3, NULL, 0)");
  // Each statement is paired with the full error text, so a change in the wording of a message
  // fails the test as well.
  struct Case {
    const char* sql;
    const char* error;
  };
  // NULLIF(x, x) gives NULL for any x that is not NULL, which puts a computed NULL into the NOT
  // NULL columns. In the two cases that trade values, row 1 is written first and meets the key
  // still held by the other row: u 20 of row 2, then id 3 of row 3.
  const std::vector<Case> cases{
      {"UPDATE t SET id = NULLIF(id, id) WHERE id = 1", "constraint violation: NOT NULL constraint violated on column: id"},
      {"UPDATE t SET n = NULLIF(n, n)", "constraint violation: NOT NULL constraint violated on column: n"},
      {"UPDATE t SET id = 2 WHERE id = 1",
       "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None"},
      {"UPDATE t SET u = 20 WHERE id = 1",
       "constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None"},
      // Index entries are rewritten change by change: swapping collides.
      {"UPDATE t SET u = CASE WHEN id = 1 THEN 20 ELSE 10 END WHERE id < 3",
       "constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None"},
      {"UPDATE t SET id = 4 - id WHERE id <> 2",
       "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    // Every refused statement must leave all three rows as they were, which the next case also
    // relies on.
    EXPECT_EQ(select("SELECT id, u FROM t"), (Rows{"1|10", "2|20", "3|NULL"})) << c.sql;
  }
  // Any number of NULL keys.
  EXPECT_EQ(affected("UPDATE t SET u = NULL WHERE id = 1"), 1u);
  // Only row 2 still holds a value, 20. Rows 1 and 3 are NULL already and stay unchanged, so the
  // count is 1.
  EXPECT_EQ(affected("UPDATE t SET u = NULLIF(u, u)"), 1u);
  // A NULL key has no entry in the unique index, which is why any number of rows can hold one.
  EXPECT_EQ(index_keys("__uq_t_0"), 0u);
  EXPECT_EQ(affected("UPDATE t SET u = id"), 3u);
  EXPECT_EQ(index_keys("__uq_t_0"), 3u);
}

TEST_P(UpdateExecScript, FromTakesTheFirstMatchingSourceRow) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b');"
         "CREATE TABLE s (k INTEGER, w TEXT); INSERT INTO s VALUES (1, 'first'), (1, 'second'), (3, 'none')");
  // Target row 1 matches two source rows but is changed and counted once, with the earlier
  // 'first'. Target row 2 has no match and keeps its value, and the source row with k 3 adds
  // nothing.
  EXPECT_EQ(affected("UPDATE t SET v = s.w FROM s WHERE s.k = t.id"), 1u);
  EXPECT_EQ(select("SELECT id, v FROM t"), (Rows{"1|first", "2|b"}));
  run_ok("CREATE TABLE e (k INTEGER, w TEXT)");
  // An empty source matches no target row, so nothing changes.
  EXPECT_EQ(affected("UPDATE t SET v = e.w FROM e WHERE e.k = t.id"), 0u);
}

TEST_P(UpdateExecScript, KeyChangesReachChildRows) {
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1), (2);"
         "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON UPDATE CASCADE);"
         "INSERT INTO c VALUES (1, 1), (2, 1), (3, 2)");
  // The count covers the target table alone: the two rows of c that follow the key from 1 to 10
  // are not in it.
  EXPECT_EQ(affected("UPDATE p SET id = 10 WHERE id = 1"), 1u);
  EXPECT_EQ(select("SELECT id, pid FROM c"), (Rows{"1|10", "2|10", "3|2"}));
  // The check also runs from the child's side: no row of p has id 7.
  EXPECT_EQ(error_of("UPDATE c SET pid = 7 WHERE id = 3"), "constraint violation: FOREIGN KEY constraint violated: c(pid)");
  run_ok("CREATE TABLE k (v INTEGER CHECK (v > 0)); INSERT INTO k VALUES (1)");
  EXPECT_EQ(error_of("UPDATE k SET v = 0"), "constraint violation: CHECK constraint violated: CHECK");
}

TEST_P(UpdateExecScript, MissingTables) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  auto plan_then_drop = [&](std::string_view sql) {
    const catalog::CatalogOverlay overlay;
    auto plan = plan_alone(sql, overlay);
    // ASSERT_TRUE returns nothing and cannot be used in a lambda that returns a value, so the
    // planner's message is recorded here and the caller stops the test itself.
    EXPECT_TRUE(plan) << (plan ? "" : plan.error());
    return plan;
  };
  auto plan = plan_then_drop("UPDATE t SET id = 1");
  ASSERT_TRUE(plan);
  // The statement was planned against t, which exists, and only then is its target renamed. The
  // error therefore comes from the table lookup at execution, not from the planner.
  plan->get_if<lp::Update>()->table = "gone";
  EXPECT_EQ(run_plans({std::move(*plan)}).back().error, "table not found: gone");
}

// TEST_P bodies run only through an instantiation; this one runs each UPDATE test once per store
// and labels it with the store's name.
INSTANTIATE_TEST_SUITE_P(Backends, UpdateExecScript, ::testing::ValuesIn(all_backends()), backend_name);

// The DELETE counterpart of the UPDATE fixture, with a separate suite of its own. There is no SET
// list to pass on, only the filter, the USING source and the RETURNING list.
class DeleteExecScript : public DmlChangeScript {
 protected:
  std::pair<ExecutorResult<ExecutionResult>, int> delete_counted(std::string_view sql, std::string_view table) {
    return run_counted(sql, table, [](LogicalPlan& plan, SqlTxn& txn, const catalog::Catalog& view) {
      // As with UPDATE, the top node must be of the expected kind, here a DELETE.
      const auto& d = (*plan.get_if<lp::Delete>());
      return execute_delete_with_returning(txn, view, d.table, d.filter, d.join_source, d.returning);
    });
  }
};

TEST_P(DeleteExecScript, WithoutWhereEveryRowInBatchesOf512) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)");
  fill("t", 1300);
  auto [result, scans] = delete_counted("DELETE FROM t", "t");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->get_if<ExecutionResult::RowsAffected>()->count, 1300u);
  // The same 512, 512, 276 and empty batch as for UPDATE: removing the rows of one batch must not
  // make the next one skip any.
  EXPECT_EQ(scans, 4);
  EXPECT_EQ(select("SELECT id FROM t"), Rows{});
  // Both indexes must end up empty; an entry left behind would still claim its key for a row that
  // is gone.
  EXPECT_EQ(index_keys("__pk_t"), 0u);
  EXPECT_EQ(index_keys("__uq_t_0"), 0u);
}

// Every third row over several batches, NULLs among them: the rows kept
// stay, and RETURNING gives the removed ones as they were, in row-id order.
TEST_P(DeleteExecScript, MixedBatchesRemoveOnlyTheirRows) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  fill("t", 1300);
  run_ok("UPDATE t SET v = NULL WHERE id % 5 = 0");
  const auto gone = last("DELETE FROM t WHERE id % 3 = 0 RETURNING id, v");
  ASSERT_TRUE(gone.ok()) << gone.error;
  Rows expected;
  // Builds the expected text in ascending id, the order in which the rows were stored: "3|3",
  // "6|6", and "15|NULL" where the id is also a multiple of 5.
  for (int id = 3; id <= 1300; id += 3) {
    expected.push_back(std::to_string(id) + "|" + (id % 5 == 0 ? "NULL" : std::to_string(id)));
  }
  EXPECT_EQ(row_texts(gone), expected);
  EXPECT_EQ(select("SELECT count(*) FROM t WHERE id % 3 = 0"), Rows{"0"});
  // 1300 rows less the 433 multiples of 3 leaves 867, each still with the value it had before the
  // DELETE.
  EXPECT_EQ(select("SELECT count(*) FROM t WHERE v = id OR (v IS NULL AND id % 5 = 0)"), Rows{"867"});
  EXPECT_EQ(index_keys("__pk_t"), 867u);
}

TEST_P(DeleteExecScript, ByKeyScansToo) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  fill("t", 10);
  auto [result, scans] = delete_counted("DELETE FROM t WHERE id = 5", "t");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->get_if<ExecutionResult::RowsAffected>()->count, 1u);
  // UPDATE with the same WHERE needs no scan, but DELETE has no such shortcut: one scan reads the
  // ten rows and one finds the end.
  EXPECT_EQ(scans, 2);
}

TEST_P(DeleteExecScript, ReturningGivesTheRowsAsTheyWere) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (3, 'c'), (1, 'a'), (2, 'b')");
  const auto gone = last("DELETE FROM t WHERE id <> 1 RETURNING v, id");
  ASSERT_TRUE(gone.ok()) << gone.error;
  // The rows were inserted with ids 3, 1, 2 and so got row ids 1, 2, 3. Key 3 therefore comes
  // before key 2, where key order would put it last.
  EXPECT_EQ(row_texts(gone), (Rows{"c|3", "b|2"}));  // row-id order
  const auto none = last("DELETE FROM t WHERE v = NULL RETURNING id");
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_EQ(none.columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(none.rows.empty());
  // Row ids are not handed out again.
  run_ok("DELETE FROM t; INSERT INTO t VALUES (7, 'g')");
  // The first three inserts took row ids 1 to 3. DELETE leaves the counter where it stood even
  // when the table is emptied, so the next row gets 4, unlike after TRUNCATE, which starts again
  // at 1.
  EXPECT_EQ(row_ids("t"), std::vector<std::uint64_t>{4});
}

TEST_P(DeleteExecScript, UsingDeletesATargetRowOnce) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3);"
         "CREATE TABLE s (k INTEGER); INSERT INTO s VALUES (1), (1), (3)");
  // Target row 1 matches two source rows but is removed and counted once; counting matches would
  // give 3.
  EXPECT_EQ(affected("DELETE FROM t USING s WHERE s.k = t.id"), 2u);
  EXPECT_EQ(select("SELECT id FROM t"), Rows{"2"});
}

TEST_P(DeleteExecScript, ParentRowsTakeTheirChildren) {
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY, u INTEGER UNIQUE); INSERT INTO p VALUES (1, NULL), (2, 20);"
         "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE);"
         "INSERT INTO c VALUES (1, 1), (2, 1), (3, 2);"
         "CREATE TABLE r (pid INTEGER REFERENCES p (id)); INSERT INTO r VALUES (2)");
  // The two rows of c removed by the cascade are not counted either.
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 1"), 1u);  // its unique key is NULL
  EXPECT_EQ(select("SELECT id FROM c"), Rows{"3"});
  // Row 2 is referenced from c, which would cascade, and from r, which names no action. The
  // reference from r alone is enough to refuse the DELETE.
  EXPECT_EQ(error_of("DELETE FROM p WHERE id = 2"), "constraint violation: FOREIGN KEY constraint violated: r(pid)");
  EXPECT_EQ(select("SELECT id FROM p"), Rows{"2"});
}

// Runs the DELETE tests on each store too; the UPDATE instantiation above does not cover this
// fixture.
INSTANTIATE_TEST_SUITE_P(Backends, DeleteExecScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
