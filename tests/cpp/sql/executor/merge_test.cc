// MERGE through scripts on both stores: matching, clause choice in written
// order, updates before inserts, insert groups by column list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_script.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

class MergeExecScript : public DmlScript {
 protected:
  void tables(std::string_view target_rows, std::string_view source_rows) {
    run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE s (k INTEGER, w TEXT)");
    if (!target_rows.empty()) run_ok("INSERT INTO t VALUES " + std::string(target_rows));
    if (!source_rows.empty()) run_ok("INSERT INTO s VALUES " + std::string(source_rows));
  }
};

TEST_P(MergeExecScript, UpdatesAndInsertsAreCounted) {
  // Two matched rows (one already holds its new value) and three unmatched.
  tables("(1, 'a'), (2, 'same'), (9, 'z')", "(1, 'A'), (2, 'same'), (3, 'C'), (4, 'D'), (5, 'E')");
  EXPECT_EQ(affected("MERGE INTO t USING s ON t.id = s.k WHEN MATCHED THEN UPDATE SET v = s.w "
                     "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.k, s.w)"),
            4u);
  EXPECT_EQ(select("SELECT id, v FROM t ORDER BY id"), (Rows{"1|A", "2|same", "3|C", "4|D", "5|E", "9|z"}));
  EXPECT_EQ(index_keys("__pk_t"), 6u);
}

TEST_P(MergeExecScript, ATargetRowMatchedTwiceFails) {
  tables("(1, 'a')", "(1, 'x'), (1, 'y')");
  for (const char* action : {"UPDATE SET v = s.w", "DO NOTHING"}) {
    EXPECT_EQ(error_of(std::string("MERGE INTO t USING s ON t.id = s.k WHEN MATCHED THEN ") + action),
              "invalid operation: MERGE - target row matched more than once")
        << action;
  }
  EXPECT_EQ(select("SELECT v FROM t"), Rows{"a"});
  // One source row may match several target rows.
  run_ok("DELETE FROM s; INSERT INTO s VALUES (0, 'all'); INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(affected("MERGE INTO t USING s ON t.id > s.k WHEN MATCHED THEN UPDATE SET v = s.w"), 2u);
  EXPECT_EQ(select("SELECT v FROM t"), (Rows{"all", "all"}));
}

TEST_P(MergeExecScript, TheFirstApplicableClauseDecides) {
  tables("(1, 'a'), (2, 'b')", "(1, 'x'), (2, 'y'), (3, 'n'), (4, 'm')");
  EXPECT_EQ(affected("MERGE INTO t USING s ON t.id = s.k "
                     "WHEN MATCHED AND s.w = 'x' THEN UPDATE SET v = 'updated' "
                     "WHEN MATCHED THEN DO NOTHING "
                     "WHEN MATCHED THEN UPDATE SET v = 'never' "
                     "WHEN NOT MATCHED AND t.id IS NULL AND s.k = 3 THEN INSERT (id, v) VALUES (s.k, 'three')"),
            2u);
  // Row 2 took DO NOTHING; source row 4 met no NOT MATCHED clause. The
  // target part of an unmatched row is NULL.
  EXPECT_EQ(select("SELECT id, v FROM t ORDER BY id"), (Rows{"1|updated", "2|b", "3|three"}));
}

TEST_P(MergeExecScript, InsertGroupsByColumnListInTheOrderTheyArose) {
  tables("", "(1, 'a'), (2, 'b'), (3, 'c')");
  EXPECT_EQ(affected("MERGE INTO t USING s ON t.id = s.k "
                     "WHEN NOT MATCHED AND s.k = 2 THEN INSERT (v, id) VALUES (s.w, s.k) "
                     "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.k, s.w)"),
            3u);
  // Rows 1 and 3 form the first group, row 2 the second.
  EXPECT_EQ(select("SELECT id FROM t"), (Rows{"1", "3", "2"}));
}

TEST_P(MergeExecScript, EmptyTablesAndFreedKeys) {
  tables("(1, 'a')", "");
  EXPECT_EQ(affected("MERGE INTO t USING s ON t.id = s.k WHEN MATCHED THEN UPDATE SET v = s.w"), 0u);
  // The update frees key 1 before the insert takes it.
  run_ok("INSERT INTO s VALUES (-3, 'x'), (1, 'moved')");
  EXPECT_EQ(affected("MERGE INTO t USING s ON t.id = s.k + 4 "
                     "WHEN MATCHED THEN UPDATE SET id = 10 "
                     "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.k, s.w)"),
            2u);
  EXPECT_EQ(select("SELECT id, v FROM t ORDER BY id"), (Rows{"1|moved", "10|a"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, MergeExecScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
