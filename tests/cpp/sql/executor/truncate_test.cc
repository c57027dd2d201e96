// TRUNCATE through scripts on both stores: the rows, the row-id counter and
// the index entries go, the definition, the records and the sequences stay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_change_fixture.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

class TruncateExecScript : public DmlChangeScript {
 protected:
  // t with an identity key, a UNIQUE column, a secondary index and three rows.
  void make_table() {
    run_ok("CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, code TEXT UNIQUE, v INTEGER);"
           "CREATE INDEX t_v ON t (v);"
           "INSERT INTO t (code, v) VALUES ('a', 1), ('b', 2), ('c', NULL)");
  }
  std::vector<std::size_t> entries() {
    return {index_keys("__pk_t"), index_keys("__uq_t_0"), index_keys("t_v")};
  }
};

TEST_P(TruncateExecScript, EmptiesTheTableAndRestartsRowIds) {
  make_table();
  const std::uint32_t id = table_id("t");
  const auto records = store_.keys();
  const auto outcomes = script("TRUNCATE t; SELECT id FROM t; INSERT INTO t (code, v) VALUES ('a', 5)");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].error, "");
  EXPECT_FALSE(outcomes[0].affected);
  EXPECT_EQ(row_texts(outcomes[1]), Rows{});
  // Row ids start again at 1; the identity goes on where it stood, and the
  // old 'a' no longer holds its unique key.
  EXPECT_EQ(row_ids("t"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(select("SELECT id, code, v FROM t"), Rows{"4|a|5"});
  EXPECT_EQ(entries(), (std::vector<std::size_t>{1, 1, 1}));
  // Same table, same indexes, same records.
  EXPECT_EQ(table_id("t"), id);
  EXPECT_EQ(catalog::testing::sorted_names(shared_->catalog.get_indexes_for_table("t")),
            (std::vector<std::string>{"__pk_t", "__uq_t_0", "t_v"}));
  EXPECT_EQ(store_.keys(), records);
}

TEST_P(TruncateExecScript, TableCreatedInTheSameScript) {
  run_ok("CREATE TABLE n (id INTEGER PRIMARY KEY, v INTEGER); CREATE INDEX n_v ON n (v);"
         "INSERT INTO n VALUES (1, 1), (2, 2); TRUNCATE n; INSERT INTO n VALUES (2, 20)");
  EXPECT_EQ(row_ids("n"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(select("SELECT id, v FROM n"), Rows{"2|20"});
  EXPECT_EQ(index_keys("__pk_n"), 1u);
  EXPECT_EQ(index_keys("n_v"), 1u);
}

TEST_P(TruncateExecScript, RollbackGivesTheRowsBack) {
  make_table();
  const auto outcomes = script("TRUNCATE t; INSERT INTO t (code) VALUES ('z'); SELECT * FROM nope");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_NE(outcomes[2].error, "");
  EXPECT_EQ(select("SELECT id, code, v FROM t"), (Rows{"1|a|1", "2|b|2", "3|c|NULL"}));
  EXPECT_EQ(entries(), (std::vector<std::size_t>{3, 3, 3}));
  EXPECT_EQ(row_ids("t"), (std::vector<std::uint64_t>{1, 2, 3}));
  run_ok("INSERT INTO t (code) VALUES ('d')");
  EXPECT_EQ(row_ids("t"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_P(TruncateExecScript, Refusals) {
  make_table();
  run_ok("CREATE VIEW v AS SELECT id FROM t;"
         "CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1);"
         "CREATE TABLE c2 (pid INTEGER REFERENCES p (id)); CREATE TABLE c1 (pid INTEGER REFERENCES p (id));"
         "CREATE TABLE gone (id INTEGER)");
  auto late = plan_alone("TRUNCATE gone", catalog::CatalogOverlay{});
  ASSERT_TRUE(late) << late.error();
  run_ok("DROP TABLE gone");
  EXPECT_EQ(run_plans({std::move(*late)}).back().error, "table not found: gone");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TRUNCATE v", "invalid operation: TRUNCATE - 'v' is a view"},
      {"TRUNCATE p", "invalid operation: TRUNCATE - table 'p' is referenced by a foreign key of 'c1'"},
  };
  for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error) << sql;
  EXPECT_EQ(select("SELECT id FROM p"), Rows{"1"});
  // Views that read the table do not hold it back, and neither does a
  // foreign key of the table on itself.
  run_ok("TRUNCATE t; CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s (id));"
         "INSERT INTO s VALUES (1, NULL), (2, 1); TRUNCATE s");
  EXPECT_EQ(select("SELECT id FROM t"), Rows{});
  EXPECT_EQ(select("SELECT id FROM s"), Rows{});
}

INSTANTIATE_TEST_SUITE_P(Backends, TruncateExecScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
