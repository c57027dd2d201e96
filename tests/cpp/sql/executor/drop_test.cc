// DROP TABLE, DROP VIEW and DROP INDEX through scripts on both stores: what
// they remove, what they refuse, and what a rollback gives back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dml_change_fixture.h"
#include "sql/catalog/keys.h"
#include "sql/executor/sequence.h"
#include "sql/planner/view_planning.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
namespace lp = logical_plan;

// Tests build tables through scripts, drop objects, and compare three views of the result: the
// shared catalog, the raw keys in the store and what queries return. make_tables must come first
// in a test that uses t_id_ or index_ids_, because those ids let data_of_t look for leftovers once
// the names no longer resolve. Refused and rolled-back drops end in expect_tables_intact,
// successful ones in empty key counts. Some tests reopen the store, so that the catalog has to
// come from what was written. MissingObjects and the auto-commit test also run hand-built plans,
// which skip the planner.
constexpr std::string_view kIdentity = "__quivel_auto__t__id";

class DropExecScript : public DmlChangeScript {
 protected:
  // t with an identity key, a UNIQUE column, a secondary index and three
  // rows, and an unrelated table u with one row.
  void make_tables() {
    // The inserts leave id out, so the identity hands out 1, 2 and 3. The NULL in v still gets an
    // entry in t_v, which is why that index is expected to hold three.
    run_ok("CREATE TABLE t (id INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY, code TEXT UNIQUE, v INTEGER);"
           "CREATE INDEX t_v ON t (v);"
           "INSERT INTO t (code, v) VALUES ('a', 1), ('b', 2), ('c', NULL);"
           "CREATE TABLE u (id INTEGER PRIMARY KEY); INSERT INTO u VALUES (1)");
    // Kept now because the name stops resolving after a drop, and gives another id once a new t is
    // created.
    t_id_ = table_id("t");
    // The order fixes the positions in index_ids_: 0 is the key index, 1 the UNIQUE index and 2 is
    // t_v. DropIndexRemovesItsEntriesAndRecordOnly relies on it.
    for (const char* name : {"__pk_t", "__uq_t_0", "t_v"}) {
      const auto* index = shared_->catalog.get_index(name);
      ASSERT_NE(index, nullptr) << name;
      index_ids_.push_back(index->index_id);
    }
  }

  // The keys the first t stored: rows, row-id counter, index entries and
  // the identity sequence.
  std::size_t data_of_t() {
    // Rows and counter are looked up by the remembered table id, so a later table named t adds
    // nothing here. The sequence is looked up by name instead, so a later t with an identity id
    // would count.
    std::size_t n = store_.keys(KeyEncoder::table_prefix(t_id_)).size() +
                    store_.keys(KeyEncoder::sequence_key(t_id_)).size() +
                    store_.keys(sequence::key(kIdentity)).size();
    for (std::uint32_t id : index_ids_) n += store_.keys(KeyEncoder::index_prefix(id)).size();
    return n;
  }
  // The catalog records of a table named t and of its indexes.
  std::vector<std::string> records_of_t() {
    std::vector<std::string> keys = store_.keys(catalog::table_key("default", "default", "t"));
    // The empty index name turns the key into a prefix that matches the records of all of t's
    // indexes.
    for (auto& k : store_.keys(catalog::index_key("default", "default", "t", ""))) keys.push_back(std::move(k));
    return keys;
  }

  // Rows of t and u, t's index entries, and t's catalog state.
  void expect_tables_intact() {
    EXPECT_EQ(select("SELECT id, code, v FROM t"), (Rows{"1|a|1", "2|b|2", "3|c|NULL"}));
    EXPECT_EQ(select("SELECT id FROM u"), Rows{"1"});
    EXPECT_EQ(index_keys("__pk_t"), 3u);
    EXPECT_EQ(index_keys("__uq_t_0"), 3u);
    EXPECT_EQ(index_keys("t_v"), 3u);
    // 3 rows, the counter, 9 index entries and the sequence.
    EXPECT_EQ(data_of_t(), 14u);
    // One table record and three index records: __pk_t, __uq_t_0 and t_v.
    EXPECT_EQ(records_of_t().size(), 4u);
  }

  // Zero until make_tables has run; it stays the id of the first t even when a test creates
  // another.
  std::uint32_t t_id_ = 0;
  std::vector<std::uint32_t> index_ids_;
};

TEST_P(DropExecScript, DropTableRemovesEverythingOfTheTable) {
  make_tables();
  // Shows that the counts start at 14 and 4, so the zeros after the drop mean something.
  expect_tables_intact();
  const auto out = last("DROP TABLE t");
  ASSERT_TRUE(out.ok()) << out.error;
  // A drop reports no affected count at all, rather than a count of zero.
  EXPECT_FALSE(out.affected);
  EXPECT_EQ(data_of_t(), 0u);
  EXPECT_EQ(records_of_t(), std::vector<std::string>{});
  EXPECT_EQ(shared_->catalog.get_table("t"), nullptr);
  EXPECT_TRUE(shared_->catalog.get_indexes_for_table("t").empty());
  EXPECT_EQ(shared_->catalog.get_index("t_v"), nullptr);
  // u lies in the same store under its own prefixes, so a delete range that reached too far would
  // show here.
  EXPECT_EQ(select("SELECT id FROM u"), Rows{"1"});
  EXPECT_EQ(index_keys("__pk_u"), 1u);
  // The records are gone from the store, not only from the cache.
  reopen();
  EXPECT_EQ(shared_->catalog.get_table("t"), nullptr);
  EXPECT_EQ(shared_->catalog.get_index("__pk_t"), nullptr);
  // u must still be found, or the nulls above could just mean that the catalog came back empty.
  ASSERT_NE(shared_->catalog.get_table("u"), nullptr);
}

// The failure has to come after the drop has worked inside the transaction: the SELECT fails
// because t is already gone for it. DROP INDEX names an index that went with its table, which IF
// EXISTS allows.
TEST_P(DropExecScript, RollbackGivesEverythingBack) {
  make_tables();
  // The last statement fails, so the script rolls back.
  const auto outcomes = script("DROP TABLE t; DROP INDEX IF EXISTS t_v; SELECT * FROM t");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].error, "");
  EXPECT_NE(outcomes[2].error, "");
  // The counts use the ids remembered before the drop, so t must be back under its old ids and not
  // merely under its name.
  expect_tables_intact();
  reopen();
  expect_tables_intact();
  // The identity goes on where it stood.
  run_ok("INSERT INTO t (code, v) VALUES ('d', 4)");
  // Ids 1 to 3 were used before the drop, so 4 shows that the sequence's position came back with
  // the rows.
  EXPECT_EQ(select("SELECT id FROM t WHERE code = 'd'"), Rows{"4"});
}

TEST_P(DropExecScript, DropAndCreateInOneScriptGivesANewEmptyTable) {
  make_tables();
  const auto outcomes = script(
      "DROP TABLE t; CREATE TABLE t (id INTEGER PRIMARY KEY, w TEXT); SELECT id FROM t;"
      "INSERT INTO t VALUES (7, 'x'); SELECT id, w FROM t");
  // One outcome per statement: 0 is the drop, 1 the create, 2 the first SELECT, 3 the insert and 4
  // the last SELECT.
  ASSERT_EQ(outcomes.size(), 5u) << outcomes.back().error;
  EXPECT_EQ(outcomes.back().error, "");
  // The three old rows must be invisible to the new t even before anything is committed.
  EXPECT_EQ(row_texts(outcomes[2]), Rows{});
  EXPECT_EQ(row_texts(outcomes[4]), Rows{"7|x"});
  // The new table gets a higher id instead of reusing the old one, so the two never share a key
  // prefix.
  EXPECT_GT(table_id("t"), t_id_);
  // The row id is the storage counter, not the id column: the row with id 7 is the first of the
  // new table and gets row id 1.
  EXPECT_EQ(row_ids("t"), std::vector<std::uint64_t>{1});
  // Only the new table's key index remains, with the one new entry.
  EXPECT_EQ(catalog::testing::sorted_names(shared_->catalog.get_indexes_for_table("t")),
            std::vector<std::string>{"__pk_t"});
  EXPECT_EQ(index_keys("__pk_t"), 1u);
  // Counted under the old ids, so the new row does not show. The sequence is gone too, as the new
  // id column has no identity.
  EXPECT_EQ(data_of_t(), 0u);
  EXPECT_EQ(records_of_t(), (std::vector<std::string>{catalog::table_key("default", "default", "t"),
                                                      catalog::index_key("default", "default", "t", "__pk_t")}));
  reopen();
  EXPECT_EQ(select("SELECT id, w FROM t"), Rows{"7|x"});
  EXPECT_EQ(shared_->catalog.get_index("t_v"), nullptr);
}

// Each statement is refused with its full error text, and IF EXISTS softens none of the refusals,
// since it only covers a missing object.
TEST_P(DropExecScript, RefusalsLeaveEverythingInPlace) {
  make_tables();
  run_ok("CREATE VIEW v2 AS SELECT id FROM t; CREATE VIEW v1 AS SELECT code FROM t; CREATE VIEW v3 AS SELECT * FROM v1;"
         "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c2 (pid INTEGER REFERENCES p (id));"
         "CREATE TABLE c1 (pid INTEGER REFERENCES p (id))");
  // The views are created as v2, v1, v3 but reported as v1, v2, so the list is sorted. v3 is left
  // out for t because it reads only v1. For p the error names c1 although c2 was created first.
  // __pk_none does not exist and is still refused, so the name's prefix is tested before any
  // lookup.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DROP TABLE t", "invalid operation: DependencyCheck - relation 't' is referenced by view(s): v1, v2"},
      {"DROP TABLE IF EXISTS t", "invalid operation: DependencyCheck - relation 't' is referenced by view(s): v1, v2"},
      {"DROP TABLE v1", "invalid operation: DROP TABLE - 'v1' is a view; use DROP VIEW"},
      {"DROP VIEW v1", "invalid operation: DependencyCheck - relation 'v1' is referenced by view(s): v3"},
      {"DROP VIEW IF EXISTS t", "invalid operation: DROP VIEW - 't' is not a view"},
      {"DROP TABLE p", "invalid operation: DROP TABLE - table 'p' is referenced by a foreign key of 'c1'"},
      {"DROP INDEX __pk_t", "invalid operation: DROP INDEX - Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE"},
      {"DROP INDEX IF EXISTS __pk_t",
       "invalid operation: DROP INDEX - Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE"},
      {"DROP INDEX IF EXISTS __pk_none",
       "invalid operation: DROP INDEX - Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE"},
  };
  for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error) << sql;
  expect_tables_intact();
  // Views are found through get_table like tables, so one loop covers both.
  for (const char* name : {"v1", "v2", "v3", "p", "c1", "c2"}) EXPECT_NE(shared_->catalog.get_table(name), nullptr) << name;

  // Without the views and the referencing tables the drops go through;
  // a table that references itself does not hold itself back.
  run_ok("DROP VIEW v3; DROP VIEW v1; DROP VIEW v2; DROP TABLE t; DROP TABLE c1; DROP TABLE c2; DROP TABLE p;"
         "CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s (id)); INSERT INTO s VALUES (1, NULL), (2, 1);"
         "DROP TABLE s");
  // The drops above run from dependents to what they depend on: v3 before v1, the views before t,
  // and c1 and c2 before p. Another order would be refused.
  for (const char* name : {"t", "v1", "v2", "v3", "p", "c1", "c2", "s"}) {
    EXPECT_EQ(shared_->catalog.get_table(name), nullptr) << name;
  }
  EXPECT_TRUE(store_.keys(catalog::table_key("default", "default", "v1")).empty());
}

// The dependency property is text that the drop has to parse. A list that cannot be read, or that
// does not hold the exact name, must not hold the table back.
TEST_P(DropExecScript, OnlyWellFormedDependencyListsBlock) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  std::uint32_t id = 900;
  // In turn: no JSON, an object instead of an array, an array naming another table, a name in the
  // wrong case, and an array where a number precedes the match. They become w900 to w904, so only
  // w904 blocks, and the number before "t" is skipped over.
  for (const char* deps : {"not json", "{\"t\": 1}", "[1, \"u\"]", "[\"T\"]", "[1, \"t\"]"}) {
    auto view = catalog::testing::make_table(fmt::format("w{}", id), {"id"}, id);
    view.table_type = catalog::TableType::View;
    view.properties.emplace(planner::kViewDependenciesProperty, deps);
    // Goes straight to the catalog, so the property can hold text of any form.
    ASSERT_TRUE(shared_->catalog.create_table(std::move(view)));
    ++id;
  }
  // Only the last one reads t.
  EXPECT_EQ(error_of("DROP TABLE t"), "invalid operation: DependencyCheck - relation 't' is referenced by view(s): w904");
  // With w904 gone the other four views still exist, so the drop that follows shows that none of
  // them blocks.
  ASSERT_TRUE(shared_->catalog.drop_table("w904"));
  run_ok("DROP TABLE t");
  EXPECT_EQ(shared_->catalog.get_table("t"), nullptr);
}

TEST_P(DropExecScript, ReferencingTablesDroppedEarlierInTheScriptNoLongerCount) {
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid INTEGER REFERENCES p (id))");
  // Both drops must be in one script: c's drop is not committed yet when p is checked, so the
  // check has to see the transaction's own changes.
  run_ok("DROP TABLE c; DROP TABLE p");
  EXPECT_EQ(shared_->catalog.get_table("p"), nullptr);
}

TEST_P(DropExecScript, MissingObjects) {
  run_ok("CREATE TABLE gone (id INTEGER PRIMARY KEY); CREATE INDEX gone_i ON gone (id); CREATE VIEW gone_v AS SELECT 1");
  // Planned while the objects were there, run after they went.
  std::vector<LogicalPlan> plans;
  // The table goes last, because dropping it first would take gone_i with it.
  for (const char* sql : {"DROP VIEW gone_v", "DROP INDEX gone_i", "DROP TABLE gone"}) {
    plans.push_back(plan_alone(sql, catalog::CatalogOverlay{}).value());
  }
  const auto dropped = run_plans(std::move(plans));
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped.back().error, "");

  // The objects of another catalog or namespace are out of reach too.
  ASSERT_TRUE(shared_->catalog.create_table(catalog::testing::make_table("far", {"id"}, 900, "other", "ns")));
  ASSERT_TRUE(shared_->catalog.create_index(catalog::testing::make_index("far_i", "far", {"id"}, 900, "other", "ns")));
  // An empty error means that the plan must succeed. The flag in each plan is IF EXISTS, which
  // turns "not found" into success.
  struct Case {
    LogicalPlan plan;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({lp::DropTable{"gone", false}, "table not found: gone"});
  cases.push_back({lp::DropTable{"gone", true}, ""});
  cases.push_back({lp::DropView{"gone_v", false}, "table not found: gone_v"});
  cases.push_back({lp::DropView{"gone_v", true}, ""});
  cases.push_back({lp::DropIndex{"gone_i", false}, "index not found: gone_i"});
  cases.push_back({lp::DropIndex{"gone_i", true}, ""});
  // The index went with its table, yet the answer is the refusal and not "index not found",
  // because the name is judged first.
  cases.push_back({lp::DropIndex{"__pk_gone", false},
                   "invalid operation: DROP INDEX - Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE"});
  cases.push_back({lp::DropTable{"far", false}, "table not found: far"});
  cases.push_back({lp::DropTable{"far", true}, ""});
  cases.push_back({lp::DropIndex{"far_i", false}, "index not found: far_i"});
  cases.push_back({lp::DropIndex{"far_i", true}, ""});
  for (auto& c : cases) {
    // Taken before the plan is moved away, for use in the failure messages.
    const std::string what = c.plan.debug_text();
    const auto outcomes = run_plans({std::move(c.plan)});
    ASSERT_EQ(outcomes.size(), 1u) << what;
    EXPECT_EQ(outcomes[0].error, c.error) << what;
  }
  // The catalog still finds far by its bare name, so the "not found" answers above come from its
  // catalog and namespace not matching. The IF EXISTS runs succeeded without dropping it.
  EXPECT_NE(shared_->catalog.get_table("far"), nullptr);
  EXPECT_NE(shared_->catalog.get_index("far_i"), nullptr);
}

TEST_P(DropExecScript, DropIndexRemovesItsEntriesAndRecordOnly) {
  make_tables();
  // Unlike a __pk_ index, the index behind a UNIQUE column may be dropped by name.
  run_ok("DROP INDEX t_v; DROP INDEX __uq_t_0");
  EXPECT_EQ(shared_->catalog.get_index("t_v"), nullptr);
  EXPECT_EQ(shared_->catalog.get_index("__uq_t_0"), nullptr);
  // Looked up by remembered id, since the names no longer resolve.
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(index_ids_[1])).empty());
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(index_ids_[2])).empty());
  EXPECT_EQ(store_.keys(catalog::index_key("default", "default", "t", "")),
            std::vector<std::string>{catalog::index_key("default", "default", "t", "__pk_t")});
  EXPECT_EQ(index_keys("__pk_t"), 3u);
  EXPECT_EQ(select("SELECT code FROM t"), (Rows{"a", "b", "c"}));
  // The name is free again, and a duplicate code is no longer refused.
  run_ok("CREATE INDEX t_v ON t (code); INSERT INTO t (code, v) VALUES ('a', 9)");
  // Three entries are built from the existing rows and one comes from the insert; both rows with
  // code 'a' have their own.
  EXPECT_EQ(index_keys("t_v"), 4u);

  // An index created and dropped in one script leaves nothing behind.
  run_ok("CREATE INDEX j ON t (v); DROP INDEX j");
  // The name j is gone, but it was the last index created, so the last id handed out is its id.
  const std::uint32_t j_id = shared_->catalog.cache().last_index_id;
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(j_id)).empty());
  EXPECT_TRUE(store_.keys(catalog::index_key("default", "default", "t", "j")).empty());
  EXPECT_EQ(shared_->catalog.get_index("j"), nullptr);
}

TEST_P(DropExecScript, AutoCommitRoadRunsTheSameHandlers) {
  make_tables();
  Executor exec = executor();
  auto plan = plan_alone("DROP TABLE t", catalog::CatalogOverlay{});
  ASSERT_TRUE(plan) << plan.error();
  // Runs the plan directly on an executor instead of in a script; the checks below show that the
  // drop was committed without a further call.
  const auto dropped = exec.execute(std::move(*plan));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(shared_->catalog.get_table("t"), nullptr);
  EXPECT_EQ(data_of_t(), 0u);
  EXPECT_EQ(records_of_t(), std::vector<std::string>{});
  // The refusal must be worded as in a script, and IF EXISTS does not change it here either.
  const auto refused = exec.execute(lp::DropIndex{"__pk_u", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid operation: DROP INDEX - Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE");
}

INSTANTIATE_TEST_SUITE_P(Backends, DropExecScript, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
