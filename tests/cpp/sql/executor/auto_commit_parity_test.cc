// The two roads of a statement give one answer: every case runs once as
// a script in one transaction (Executor::execute_in_txn) and once statement
// by statement through the auto-commit entry (Executor::execute), each on a
// store of its own, and the outcomes, the stored keys and values and the
// shared catalogs must agree. A failing auto-commit statement must leave
// its store and shared catalog as they were before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dml_script.h"
#include "sql/catalog/keys.h"
#include "sql/evaluator/plan_time.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
using catalog::testing::TestStore;

// An outcome as one text: the error, the affected count, or the columns
// and the rows of a query.
std::string rendered(const StatementOutcome& out) {
  // The tests run from the most to the least specific, since an outcome may fill more than one
  // field. affected is tested for presence, not for its value, so an UPDATE that changes nothing
  // gives "rows 0" and stays distinct from the "ok" of a DDL statement.
  if (!out.ok()) return "error: " + out.error;
  if (out.affected) return "rows " + std::to_string(*out.affected);
  if (out.columns.empty()) return "ok";
  std::string text;
  // A result with columns but no rows still shows its header: an UPDATE ... RETURNING id that
  // matches nothing renders as "id". With rows, two columns and one row give a text such as "id,v
  // [1|a]".
  for (const auto& c : out.columns) text += (text.empty() ? "" : ",") + c;
  for (const auto& row : row_texts(out)) text += " [" + row + "]";
  return text;
}

// Every table and view with its indexes, sorted by name, and the counters
// ids are drawn from.
std::string catalog_text(SharedCatalog& shared) {
  // The lock is taken here and held until the text is complete, so a caller must not already hold
  // shared.lock in the same thread: a std::shared_mutex may not be locked twice by one thread.
  std::shared_lock lock(shared.lock);
  std::vector<catalog::TableMetadata> tables = shared.catalog.list_tables();
  // Two catalogs may list the same tables in a different order, for instance after a reload.
  // Sorting by name takes that order out of the text, so that equal content gives equal strings.
  std::ranges::sort(tables, {}, &catalog::TableMetadata::name);
  std::string text;
  // The loop variable is a non-const reference because the body trims the properties before
  // printing. The vector holds TableMetadata by value, so the trimming stays in this list.
  for (auto& table : tables) {
    // The JSON forms a reloaded table keeps beside its constraints and
    // defaults are the stored record's business, not the catalog's.
    std::erase_if(table.properties, [](const auto& p) { return p.first.starts_with("quivel.relational."); });
    text += table.debug_text() + "\n";
    // These are pointers, not copies, and are used only while the lock above is held. They are
    // sorted by name for the same reason as the tables.
    std::vector<const catalog::IndexMetadata*> indexes = shared.catalog.get_indexes_for_table(table.name);
    std::ranges::sort(indexes, {}, [](const catalog::IndexMetadata* i) { return i->name; });
    for (const auto* index : indexes) text += "  " + index->debug_text() + "\n";
  }
  return text;
}

using StoredPairs = std::vector<quivel_core::KVPair>;

// The first difference of two stores' contents, or "" when they agree.
std::string first_difference(const StoredPairs& a, const StoredPairs& b) {
  // Both lists are walked in step, so they must come from scans with the same key order. Only the
  // common length is compared pair by pair; a surplus on either side is handled after the loop.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The key is compared before the value, because values under different keys say nothing about
    // each other. A pair missing in the middle of one store shows up here as a key mismatch at its
    // position, not as a size difference.
    if (a[i].key != b[i].key) return "key " + quivel_test::hex(a[i].key) + " vs " + quivel_test::hex(b[i].key);
    if (a[i].value != b[i].value) return "value of " + quivel_test::hex(a[i].key);
  }
  // Reached only when the common part agrees. With 3 pairs against 2, n is 2 and longer[2] is the
  // first pair the shorter list lacks; the index is valid because the longer list has more than n
  // entries.
  if (a.size() != b.size()) {
    const auto& longer = a.size() > b.size() ? a : b;
    return std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " pairs, first extra " +
           quivel_test::hex(longer[n].key);
  }
  return "";
}

// Statement outcomes as the script fixture reports them.
struct Outcomes : ScriptFixture {
  // A static pass-through to the inherited outcome_of, so that Database and execute_plan, which
  // are no fixtures, get their outcomes from the same conversion as the script tests.
  static StatementOutcome of(ExecutorResult<ExecutionResult> r) { return outcome_of(std::move(r)); }
};

// One database of its own, reached either way: a script's statements in
// one transaction through the in-transaction entry, or each statement
// through the auto-commit entry. Every statement is planned against the
// catalog as the statements before it left it.
class Database {
 public:
  // The catalog is loaded from the store, so store_ has to be built first; the declaration order
  // of the members sees to that. The loading sits in open() because ASSERT_TRUE returns from its
  // function and so cannot be used in a constructor.
  explicit Database(Backend backend) : store_(backend) { open(); }

  // The old catalog is dropped before the store is reopened and a new one is then read from the
  // store, so that later checks see what was persisted and not what was left in memory. Index
  // pointers taken from the old catalog must be looked up again afterwards.
  void reopen() {
    shared_.reset();
    store_.reopen();
    open();
  }

  std::vector<StatementOutcome> auto_commit(std::string_view sql) { return auto_commit(parse(sql)); }
  // Gives one outcome for each statement and, unlike script(), goes on after a failure, because
  // each statement stands on its own. A caller that needs a clean setup has to check all the
  // outcomes.
  std::vector<StatementOutcome> auto_commit(const std::vector<ast::Statement>& statements) {
    std::vector<StatementOutcome> outcomes;
    // The overlay stays empty on this road: a statement's catalog changes are in the shared
    // catalog once it has run, so the next one is planned against the shared catalog alone.
    const catalog::CatalogOverlay none;
    for (const auto& statement : statements) {
      auto plan = plan_statement(statement, none);
      // plan_statement has released its shared lock by the time it returns, so execution does not
      // run under a catalog lock of this thread. A planning failure becomes an outcome like any
      // other, with only its error set, and does not reach the executor.
      outcomes.push_back(plan ? Outcomes::of(executor().execute(std::move(*plan)))
                              : StatementOutcome{plan.error(), {}, {}, {}});
    }
    return outcomes;
  }

  // Stops at the first failing statement and rolls back, else commits and
  // applies the transaction's catalog changes.
  std::vector<StatementOutcome> script(std::string_view sql) {
    std::vector<StatementOutcome> outcomes;
    // One read-write transaction carries all the statements of the script, so that later ones see
    // the rows written by earlier ones and a failure can undo them together.
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    // Collects the catalog changes of the uncommitted script. They reach the shared catalog only
    // after the commit, or are thrown away with this object when the script fails.
    catalog::CatalogOverlay overlay;
    {
      // The SQL transaction only borrows kv and overlay. The inner block ends it before kv is
      // committed or rolled back and before the overlay is moved from, so it cannot outlive the
      // state it refers to.
      BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
      for (const auto& statement : parse(sql)) {
        // Planning sees the overlay on top of the shared catalog. In "CREATE TABLE t ...; INSERT
        // INTO t ..." the INSERT finds t here although the shared catalog does not know it yet.
        auto plan = plan_statement(statement, overlay);
        outcomes.push_back(plan ? Outcomes::of(executor().execute_in_txn(std::move(*plan), txn))
                                : StatementOutcome{plan.error(), {}, {}, {}});
        // The failed outcome is kept as the last entry, so a result shorter than the script tells
        // the caller where it stopped.
        if (!outcomes.back().ok()) break;
      }
    }
    // Rolling back undoes the setup statements of the script too, not just the failing one. The
    // overlay is left unapplied, which keeps the shared catalog in step with the store.
    if (!outcomes.empty() && !outcomes.back().ok()) {
      EXPECT_TRUE(kv.rollback_self());
      return outcomes;
    }
    // The store commits before the shared catalog changes, so that no reader of the catalog is
    // shown a definition that is not yet stored.
    auto committed = kv.commit_self();
    EXPECT_TRUE(committed) << committed.error().message();
    // The exclusive lock is taken only when there are changes to apply. TruncateRunsBesideReaders
    // depends on this: there a reader holds the shared lock, and an unconditional exclusive lock
    // would make TRUNCATE wait for it.
    if (!overlay.empty()) {
      std::unique_lock lock(shared_->lock);
      shared_->catalog.apply_overlay(std::move(overlay));
    }
    return outcomes;
  }

  // Static, so that run_case can split a text into statements without a database. A syntax error
  // is recorded as a test failure with ADD_FAILURE, which unlike ASSERT_TRUE works in a function
  // that returns a value, and gives an empty list.
  static std::vector<ast::Statement> parse(std::string_view sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed) {
      ADD_FAILURE() << sql << ": " << SqlError::from(parsed.error()).display();
      return {};
    }
    return std::move(*parsed);
  }

  // A new Executor for each call, built on the current shared_. After a reopen it therefore works
  // with the reloaded catalog and not the dropped one.
  Executor executor() { return Executor(store_.kv(), shared_); }
  TestStore& store() { return store_; }
  SharedCatalog& shared() { return *shared_; }

 private:
  // Must return void for the ASSERT_TRUE below. Each call puts a new SharedCatalog, with its own
  // lock, in place of the previous one.
  void open() {
    auto opened = catalog::PersistentCatalog::open(store_.kv());
    ASSERT_TRUE(opened) << opened.error().message();
    shared_ = std::make_shared<SharedCatalog>(std::move(*opened));
  }

  // Gives the plan, or the error text with "plan: " in front. The prefix keeps planner errors
  // apart from executor errors in the expected texts, as in "error: plan: error[QUIVEL-C005]:
  // index 'u_w' already exists".
  std::expected<LogicalPlan, std::string> plan_statement(const ast::Statement& statement,
                                                         const catalog::CatalogOverlay& overlay) {
    // Held for the whole of planning, because the view built next refers to the shared catalog and
    // the planner reads through it. It is released on return, before the plan is executed.
    std::shared_lock lock(shared_->lock);
    const catalog::TxnCatalogView view(shared_->catalog, overlay);
    Planner planner(view, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(statement);
    if (!planned) return std::unexpected("plan: " + planned.error().message());
    return std::move(*planned);
  }

  // Declared before shared_, and members are destroyed in reverse order, so the catalog goes
  // before the store it was loaded from, in the same order as in reopen().
  TestStore store_;
  std::shared_ptr<SharedCatalog> shared_;
};

// The last two fields have defaults, so a case that expects an error lists just three strings.
// Leaving check empty skips the follow-up query; a check given to a failing statement is not run,
// because run_case returns before it.
struct ParityCase {
  std::string setup;      // statements both roads must run without failure
  std::string statement;  // the statement under test
  std::string expected;   // its outcome, as rendered()
  std::string check = {};  // a query both roads run after it when it succeeded
  std::string checked = {};  // its outcome, as rendered()
};

// Each case on two fresh databases of the parameter's kind: the whole
// case as one script on one, statement by statement in auto-commit on the
// other.
class AutoCommitParity : public ::testing::TestWithParam<Backend> {
 protected:
  // The setup runs as a part of the script on one database and as separate statements on the
  // other. The statement under test is found as the last parsed one, so c.statement has to be a
  // single statement, while c.setup may hold several joined by "; ".
  void run_case(const ParityCase& c) {
    SCOPED_TRACE(c.setup + " | " + c.statement);
    Database scripted(GetParam());
    Database automatic(GetParam());
    // One text for both roads, so that the spans the catalog keeps agree.
    const std::string sql = c.setup.empty() ? c.statement : c.setup + "; " + c.statement;
    // Comes back shorter than the case when a setup statement fails. When all goes well it is
    // already committed here, so the scripted store can be compared further down.
    const auto in_txn = scripted.script(sql);
    std::vector<ast::Statement> statements = Database::parse(sql);
    ASSERT_FALSE(statements.empty());
    std::vector<ast::Statement> tested;
    // The last statement is set apart so that the auto-commit database can be stopped between
    // setup and test. For kKeyed plus one INSERT, statements keeps the CREATE TABLE and tested
    // holds the INSERT.
    tested.push_back(std::move(statements.back()));
    statements.pop_back();
    std::vector<StatementOutcome> outcomes = automatic.auto_commit(statements);
    // A broken setup ends the case here. Otherwise the tested statement could fail for the wrong
    // reason and still look like an expected error.
    for (const auto& out : outcomes) ASSERT_TRUE(out.ok()) << "setup: " << out.error;
    // Taken after the setup and before the tested statement, so that the failure branch compares
    // the effect of that one statement and not of the setup.
    const StoredPairs before = automatic.store().scan("");
    const std::string catalog_before = catalog_text(automatic.shared());
    // Appended to the setup outcomes, so that both lists have one entry for each statement and can
    // be compared by index.
    outcomes.push_back(automatic.auto_commit(tested).front());

    // Fatal, because the loop indexes both lists by the length of the first. in_txn.back() names
    // the statement at which a shortened script stopped.
    ASSERT_EQ(in_txn.size(), outcomes.size()) << "the script stopped at: " << in_txn.back().error;
    for (std::size_t i = 0; i < in_txn.size(); ++i) {
      EXPECT_EQ(rendered(in_txn[i]), rendered(outcomes[i])) << "statement " << i;
    }
    // Agreement of the roads is not enough, since both could be wrong in the same way. The literal
    // text pins the answer itself.
    EXPECT_EQ(rendered(outcomes.back()), c.expected);

    // Only the auto-commit database is inspected after a failure. The script has rolled back its
    // setup as well, so its store lacks the setup's tables and the two cannot be compared.
    if (!outcomes.back().ok()) {
      // Nothing of the failed statement stays, in the store or the catalog.
      EXPECT_EQ(first_difference(before, automatic.store().scan("")), "");
      EXPECT_EQ(catalog_text(automatic.shared()), catalog_before);
      return;
    }
    // Compares raw keys and values, so row ids, index ids and index entries have to match as well,
    // not just what a query would show.
    EXPECT_EQ(first_difference(scripted.store().scan(""), automatic.store().scan("")), "");
    EXPECT_EQ(catalog_text(scripted.shared()), catalog_text(automatic.shared()));
    std::string checked;
    if (!c.check.empty()) {
      // The scripted answer is checked against the literal text and then becomes the reference for
      // the auto-commit database, both now and after the reopen.
      checked = rendered(scripted.script(c.check).front());
      EXPECT_EQ(checked, c.checked) << c.check;
      EXPECT_EQ(rendered(automatic.auto_commit(c.check).front()), checked) << c.check;
    }
    // What the auto-commit road stored reads back the same after a reopen.
    const StoredPairs stored = automatic.store().scan("");
    // Both snapshots must be taken before reopen(), which replaces the catalog they describe.
    const std::string catalog_after = catalog_text(automatic.shared());
    automatic.reopen();
    EXPECT_EQ(first_difference(stored, automatic.store().scan("")), "");
    EXPECT_EQ(catalog_text(automatic.shared()), catalog_after);
    if (!c.check.empty()) {
      // Compared with the answer from before the reopen, so an index or a default that reloads
      // wrongly shows up even when the stored bytes are unchanged.
      EXPECT_EQ(rendered(automatic.auto_commit(c.check).front()), checked) << "after reopen";
    }
  }
};

// These fragments carry no trailing semicolon, because the cases and run_case join them with "; ".
// The expected texts rely on the table name t, from which the implicit index names __pk_t and
// __uq_t_0 are formed.
const std::string kKeyed = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";
const std::string kUnique = "CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE)";
// Two statements in one constant. Keys 1 and 2 exist from the start, so the foreign key cases can
// refer to either of them and remove one while the other stays.
const std::string kParent = "CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1), (2)";
// Only the start of the message, with the "error: " that rendered() adds. The cases append the
// column list and value, as in [\"id\"], value: None.
const std::string kPkViolation = "error: constraint violation: PRIMARY KEY constraint violated on columns: ";

// The SERIAL case shows when an id is drawn: the setup row gets 1, the NULL in (NULL, 'a') draws
// 2, and the explicit 10 is stored as given. In the self-referencing table (1, NULL), (2, 1)
// passes, while the reverse order fails because row 2 names a parent not yet inserted.
TEST_P(AutoCommitParity, InsertAndConstraints) {
  // ON CONFLICT DO NOTHING does not cover two equal keys within one statement: (5, 'a'), (5, 'b')
  // is a key violation. Without a key there is nothing to conflict with, so (1), (1) stores two
  // rows. Two NULLs in a UNIQUE column do not conflict either, and a DO UPDATE whose WHERE
  // compares with NULL changes nothing and counts 0.
  const std::vector<ParityCase> cases = {
      // A repeated name as long as the column list passes the column check
      // and fails at the write.
      {"CREATE TABLE t (a INTEGER, b INTEGER NOT NULL)", "INSERT INTO t (a, a) VALUES (1, 2)",
       "error: constraint violation: NOT NULL constraint violated on column: b"},
      {"CREATE TABLE t (a INTEGER, b INTEGER NOT NULL DEFAULT 7)", "INSERT INTO t (a) VALUES (1)", "rows 1",
       "SELECT * FROM t", "a,b [1|7]"},
      {"CREATE TABLE t (a INTEGER, b INTEGER NOT NULL, c INTEGER NOT NULL)", "INSERT INTO t (a) VALUES (1)",
       "error: column required: b"},
      {"CREATE TABLE t (id SERIAL, v TEXT); INSERT INTO t (v) VALUES ('x')",
       "INSERT INTO t VALUES (NULL, 'a'), (10, 'b')", "rows 2", "SELECT * FROM t", "id,v [1|x] [2|a] [10|b]"},
      {kKeyed, "INSERT INTO t VALUES (5, 'a'), (5, 'b') ON CONFLICT (id) DO NOTHING",
       kPkViolation + "[\"id\"], value: None"},
      {kUnique, "INSERT INTO t VALUES (1, NULL), (2, NULL) ON CONFLICT (u) DO NOTHING", "rows 2", "SELECT * FROM t",
       "id,u [1|NULL] [2|NULL]"},
      {"CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (1), (1) ON CONFLICT DO NOTHING", "rows 2"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')",
       "INSERT INTO t VALUES (1, 'z') ON CONFLICT (id) DO UPDATE SET v = excluded.v",
       "rows 1", "SELECT * FROM t", "id,v [1|z]"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a'), (2, 'b')",
       "INSERT INTO t VALUES (3, 'c'), (2, 'w') ON CONFLICT (id) DO UPDATE SET v = excluded.v RETURNING id, v",
       "id,v [2|w] [3|c]", "SELECT * FROM t", "id,v [1|a] [2|w] [3|c]"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')",
       "INSERT INTO t VALUES (1, 'z') ON CONFLICT (id) DO UPDATE SET v = excluded.v WHERE t.v = NULL", "rows 0",
       "SELECT * FROM t", "id,v [1|a]"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')",
       "INSERT INTO t VALUES (1, 'z') ON CONFLICT ON CONSTRAINT __pk_t DO UPDATE SET v = excluded.v RETURNING v",
       "v [z]"},
      {"CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES n (id))",
       "INSERT INTO n VALUES (1, NULL), (2, 1)", "rows 2"},
      {"CREATE TABLE n (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES n (id))",
       "INSERT INTO n VALUES (2, 1), (1, NULL)",
       "error: constraint violation: FOREIGN KEY constraint violated: n(parent)"},
      {kUnique + "; INSERT INTO t VALUES (1, NULL), (2, NULL)", "INSERT INTO t VALUES (3, 5), (4, 5)",
       "error: constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (1, 'x')",
       kPkViolation + "[\"id\"], value: None"},
      {kKeyed + "; CREATE TABLE s (k INTEGER, w TEXT)", "INSERT INTO t SELECT k, w FROM s WHERE k > 0", "rows 0"},
      {"CREATE TABLE c (a INTEGER CHECK (a > 0)); INSERT INTO c VALUES (NULL)", "INSERT INTO c VALUES (0)",
       "error: constraint violation: CHECK constraint violated: CHECK"},
      {"CREATE TABLE p (a INTEGER, b INTEGER, PRIMARY KEY (a, b)); "
       "CREATE TABLE c (x INTEGER, y INTEGER, FOREIGN KEY (x, y) REFERENCES p (a, b)); INSERT INTO c VALUES (1, NULL)",
       "INSERT INTO c VALUES (1, 2)", "error: constraint violation: FOREIGN KEY constraint violated: c(x, y)"},
      // Foreign keys compare after conversion to the parent's key type.
      {"CREATE TABLE p (id BIGINT PRIMARY KEY); CREATE TABLE c (pid INTEGER REFERENCES p (id)); INSERT INTO p VALUES "
       "(1)",
       "INSERT INTO c VALUES (1)", "rows 1"},
      {"CREATE TABLE customers (id INTEGER PRIMARY KEY); "
       "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id))",
       "INSERT INTO orders VALUES (1, 9)",
       "error: constraint violation: FOREIGN KEY constraint violated: orders(customer_id)"},
      {"CREATE TABLE customers (id INTEGER PRIMARY KEY); "
       "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id)); "
       "INSERT INTO customers VALUES (1); INSERT INTO orders VALUES (1, 1)",
       "DELETE FROM customers", "error: constraint violation: FOREIGN KEY constraint violated: orders(customer_id)"},
  };
  // A case gets two new databases, so the order of the list does not matter. A fatal assertion
  // inside run_case returns from that function only, and the loop goes on with the next case.
  for (const auto& c : cases) run_case(c);
}

TEST_P(AutoCommitParity, UpdateDeleteAndMerge) {
  // One row with id 1, a 1 and b 2. The different values make the swap "SET a = b, b = a" visible:
  // both right sides read the old row, which gives 1|2|1, whereas assigning one after the other
  // would give 1|2|2.
  const std::string ab =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 1, 2)";
  // Key 1 is in both tables, keys 2 and 3 only in s. The first MERGE therefore takes all three of
  // its branches once: 1 is updated, 2 goes through the conditional insert with its columns
  // reversed, 3 through the last insert, which makes "rows 3".
  const std::string source = kKeyed + "; INSERT INTO t VALUES (1, 'a'); CREATE TABLE s (k INTEGER, w TEXT); "
                                      "INSERT INTO s VALUES (1, 'one'), (2, 'two'), (3, 'three')";
  // The count covers rows really changed, so "SET a = a" gives 0, and rows reached by a cascade
  // are not added: deleting p 1 also removes c 10 and g 10 but reports 1. "SET u = 3 - u" on 1 and
  // 2 would end without duplicates, yet is refused because the new 2 meets the 2 still stored.
  const std::vector<ParityCase> cases = {
      {ab, "UPDATE t SET a = a", "rows 0"},
      {ab, "UPDATE t SET a = 9 WHERE a = NULL", "rows 0"},
      {ab, "UPDATE t SET a = b, b = a", "rows 1", "SELECT * FROM t", "id,a,b [1|2|1]"},
      {"CREATE TABLE k (a INTEGER PRIMARY KEY, b INTEGER); INSERT INTO k VALUES (1, 1)", "UPDATE k SET a = b + NULL",
       "error: constraint violation: NOT NULL constraint violated on column: a"},
      {kKeyed + "; INSERT INTO t (id, v) SELECT * , 'a' FROM generate_series(1, 1025)", "UPDATE t SET v = 'b'",
       "rows 1025", "SELECT count(*) FROM t WHERE v = 'b'", "count_0 [1025]"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a'); CREATE TABLE e (k INTEGER, w TEXT)",
       "UPDATE t SET v = e.w FROM e WHERE t.id = e.k", "rows 0"},
      {kUnique + "; INSERT INTO t VALUES (1, 1), (2, 2)", "UPDATE t SET u = 3 - u",
       "error: constraint violation: UNIQUE constraint violated on index: __uq_t_0, columns: [\"u\"], value: None"},
      {kUnique + "; INSERT INTO t VALUES (1, 1); UPDATE t SET u = NULL", "UPDATE t SET u = 1", "rows 1",
       "SELECT * FROM t", "id,u [1|1]"},
      {ab, "UPDATE t SET a = 5 WHERE id = 99 RETURNING id", "id"},
      {ab + "; CREATE TABLE s (k INTEGER, w INTEGER); INSERT INTO s VALUES (1, 7), (1, 8)",
       "UPDATE t SET a = s.w FROM s WHERE t.id = s.k", "rows 1", "SELECT a FROM t", "a [7]"},
      {ab, "UPDATE t SET a = 5 WHERE id = 1 RETURNING id, a", "id,a [1|5]"},
      {kParent + "; CREATE TABLE c (pid INTEGER REFERENCES p (id)); INSERT INTO c VALUES (2)", "DELETE FROM p",
       "error: constraint violation: FOREIGN KEY constraint violated: c(pid)"},
      {kParent + "; CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE); "
                 "CREATE TABLE g (cid INTEGER REFERENCES c (id) ON DELETE CASCADE); "
                 "INSERT INTO c VALUES (10, 1), (20, 2); INSERT INTO g VALUES (10), (20)",
       "DELETE FROM p WHERE id = 1", "rows 1", "SELECT * FROM g", "cid [20]"},
      // Cascades skip the rows they already handle.
      {"CREATE TABLE n (id INTEGER PRIMARY KEY, other INTEGER REFERENCES n (id) ON DELETE CASCADE); "
       "INSERT INTO n VALUES (1, NULL); UPDATE n SET other = 1",
       "DELETE FROM n", "rows 1"},
      {kParent + "; CREATE TABLE c (pid INTEGER NOT NULL REFERENCES p (id) ON DELETE SET NULL); INSERT INTO c VALUES "
       "(1)",
       "DELETE FROM p WHERE id = 1", "error: constraint violation: NOT NULL constraint violated on column: pid"},
      {kParent + "; CREATE TABLE c (id INTEGER PRIMARY KEY REFERENCES p (id) ON UPDATE CASCADE); "
                 "CREATE TABLE g (cid INTEGER REFERENCES c (id) ON UPDATE CASCADE); "
                 "INSERT INTO c VALUES (1); INSERT INTO g VALUES (1)",
       "UPDATE p SET id = 10 WHERE id = 1", "rows 1", "SELECT * FROM g", "cid [10]"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a'), (2, 'b')", "DELETE FROM t WHERE id = 2 RETURNING v", "v [b]"},
      {source,
       "MERGE INTO t USING s ON t.id = s.k WHEN MATCHED THEN UPDATE SET v = s.w "
       "WHEN NOT MATCHED AND s.k = 2 THEN INSERT (v, id) VALUES (s.w, s.k) "
       "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.k, s.w)",
       "rows 3", "SELECT * FROM t", "id,v [1|one] [2|two] [3|three]"},
      {source, "MERGE INTO t USING s ON t.id = s.k WHEN MATCHED THEN DELETE",
       "error: plan: error[QUIVEL-F001]: feature 'MERGE DELETE' is not supported in this version. Expected in a later "
       "release"},
      {source, "MERGE INTO t USING s ON t.id = s.k WHEN NOT MATCHED THEN INSERT (id, v) VALUES (1, s.w)",
       kPkViolation + "[\"id\"], value: None"},
  };
  // In the UPDATE ... FROM case two source rows match one target row, with 7 and 8. Both roads
  // must count one row and keep the 7, so the choice between several matches has to be the same on
  // each.
  for (const auto& c : cases) run_case(c);
}

// Option names are compared without regard to case, so storage and STORAGE count as a duplicate.
// Values are trimmed: ' Columnar ', '+5000' and ' 5000 ' pass, while '999', '5,000' and an empty
// size are refused with the given text in the message.
TEST_P(AutoCommitParity, CreateTableAndOptions) {
  // With IF NOT EXISTS an existing table ends the statement before its options are examined, so
  // the unknown option foo gives "ok" there and an error for a new table. REFERENCES p without
  // columns means the primary key of p, and fails when p has none.
  const std::vector<ParityCase> cases = {
      {"", "CREATE TABLE t (a INTEGER)", "ok"},
      {"", "CREATE TABLE t (a INTEGER) WITH (storage = ' Columnar ', compression = 'zstd', row_group_size = '+5000')",
       "ok"},
      {"", "CREATE TABLE t (a INTEGER) WITH (STORAGE = 'row')", "ok"},
      {"", "CREATE TABLE t (a INTEGER) WITH (storage = 'row', STORAGE = 'columnar')",
       "error: duplicate option: storage"},
      {"", "CREATE TABLE t (a INTEGER) WITH (row_group_size = '999')", "error: invalid row_group_size: 999"},
      {"", "CREATE TABLE t (a INTEGER) WITH (row_group_size = ' 5000 ')", "ok"},
      {"", "CREATE TABLE t (a INTEGER) WITH (row_group_size = '5,000')", "error: invalid row_group_size: 5,000"},
      {"", "CREATE TABLE t (a INTEGER) WITH (row_group_size = '')", "error: invalid row_group_size: "},
      {"", "CREATE TABLE t (a INTEGER) WITH (compression = 'gzip')", "error: invalid compression: gzip"},
      {"", "CREATE TABLE t (a INTEGER) WITH (foo = '1')", "error: unknown table option: foo"},
      {"CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)", "CREATE TABLE IF NOT EXISTS t (b TEXT) WITH (foo = '1')",
       "ok", "SELECT * FROM t", "a [1]"},
      {"", "CREATE TABLE t (a INTEGER, PRIMARY KEY (a), UNIQUE (a))", "ok"},
      {"", "CREATE TABLE t (a INTEGER, b INTEGER, UNIQUE (a, b), UNIQUE (b, a))", "ok"},
      {"", "CREATE TABLE t (x INTEGER, CHECK (x > 0), UNIQUE (x))", "ok"},
      {"", "CREATE TABLE n (id INTEGER PRIMARY KEY, up INTEGER REFERENCES n (id))", "ok"},
      {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "CREATE TABLE c (pid INTEGER REFERENCES p)", "ok"},
      {"CREATE TABLE p (id INTEGER PRIMARY KEY, b INTEGER)", "CREATE TABLE c (a INTEGER REFERENCES p (b))",
       "error: invalid operation: CREATE TABLE - referenced columns on p must be PRIMARY KEY or UNIQUE"},
      {"CREATE TABLE p (id INTEGER)", "CREATE TABLE c (a INTEGER REFERENCES p)",
       "error: invalid operation: CREATE TABLE - referenced table p has no primary key"},
      {"", "CREATE TABLE c (a INTEGER REFERENCES missing (id))", "error: table not found: missing"},
      // A key on a JSON column is refused on both roads.
      {"", "CREATE TABLE j (doc JSON PRIMARY KEY)",
       "error: invalid operation: UNIQUE - Quivel does not define a JSON sort order"},
      {"", "CREATE TABLE j (id INTEGER PRIMARY KEY, tags ARRAY<INTEGER> UNIQUE)",
       "error: invalid operation: UNIQUE - Quivel does not define a nested-value sort order"},
      {"", "CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT)", "ok"},
      {"CREATE TABLE t (a INTEGER)", "CREATE TABLE u (a INTEGER, CONSTRAINT c1 UNIQUE (a), CONSTRAINT c1 UNIQUE (a))",
       "ok"},
  };
  // Many cases here have no setup. run_case then uses the statement alone as the text and compares
  // a failure with the freshly opened database.
  for (const auto& c : cases) run_case(c);
}

TEST_P(AutoCommitParity, DropAndTruncate) {
  // sales_v is created before audit_v, but the expected error lists audit_v first. The dependent
  // views are thus reported by name and not by creation order.
  const std::string views =
      kKeyed + "; CREATE VIEW sales_v AS SELECT id FROM t; CREATE VIEW audit_v AS SELECT v FROM t";
  // The SERIAL cases set DROP against TRUNCATE. A table dropped and created again starts over, so
  // its first id is 1. TRUNCATE removes the rows but keeps the counter: after 'a' and 'b' took 1
  // and 2, the next row gets 3.
  const std::vector<ParityCase> cases = {
      {"", "DROP TABLE IF EXISTS nope", "ok"},
      {views, "DROP TABLE t",
       "error: invalid operation: DependencyCheck - relation 't' is referenced by view(s): audit_v, sales_v"},
      {views, "DROP VIEW audit_v", "ok"},
      {views + "; CREATE VIEW top_v AS SELECT * FROM sales_v", "DROP VIEW sales_v",
       "error: invalid operation: DependencyCheck - relation 'sales_v' is referenced by view(s): top_v"},
      {kKeyed, "DROP VIEW IF EXISTS t", "error: invalid operation: DROP VIEW - 't' is not a view"},
      {"CREATE VIEW w AS SELECT 1", "DROP TABLE w",
       "error: invalid operation: DROP TABLE - 'w' is a view; use DROP VIEW"},
      {kKeyed + "; CREATE INDEX t_v ON t (v); INSERT INTO t VALUES (1, 'a')", "DROP TABLE t", "ok"},
      {"CREATE TABLE t (id SERIAL, v TEXT); INSERT INTO t (v) VALUES ('a'); DROP TABLE t; "
       "CREATE TABLE t (id SERIAL, v TEXT)",
       "INSERT INTO t (v) VALUES ('b') RETURNING id", "id [1]"},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t (v); "
       "INSERT INTO t (v) VALUES ('a'), ('b')",
       "TRUNCATE t", "ok", "SELECT count(*) FROM t", "count_0 [0]"},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t (v); "
       "INSERT INTO t (v) VALUES ('a'), ('b'); TRUNCATE t",
       "INSERT INTO t (v) VALUES ('c') RETURNING id, v", "id,v [3|c]", "SELECT * FROM t WHERE v = 'c'", "id,v [3|c]"},
      {"", "TRUNCATE nope", "error: plan: error[QUIVEL-C001]: table 'nope' not found at line 1, column 1"},
      {kParent + "; CREATE TABLE c (pid INTEGER REFERENCES p (id))", "TRUNCATE p",
       "error: invalid operation: TRUNCATE - table 'p' is referenced by a foreign key of 'c'"},
      {kParent + "; CREATE TABLE c (pid INTEGER REFERENCES p (id))", "DROP TABLE p",
       "error: invalid operation: DROP TABLE - table 'p' is referenced by a foreign key of 'c'"},
      {views, "TRUNCATE sales_v", "error: invalid operation: TRUNCATE - 'sales_v' is a view"},
  };
  for (const auto& c : cases) run_case(c);
}

// The prefix __pk_ is reserved, but a user index may be named __uq_x. Likewise the implicit index
// of a UNIQUE constraint can be dropped by name, while that of the primary key goes only with its
// table.
TEST_P(AutoCommitParity, CreateAndDropIndex) {
  // Has one column of each kind that no index accepts, JSON and an array, beside an ordinary key,
  // so that the table itself can be created.
  const std::string j = "CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSON, tags ARRAY<INTEGER>)";
  // Index names are looked up across tables: u_w on table u makes CREATE INDEX u_w ON t fail, and
  // with IF NOT EXISTS turns it into an "ok" that builds nothing on t.
  const std::vector<ParityCase> cases = {
      {kKeyed, "CREATE INDEX __pk_x ON t (v)",
       "error: invalid index name: __pk_x - Index names starting with '__pk_' are reserved for PRIMARY KEY"},
      {kKeyed, "CREATE INDEX __uq_x ON t (v)", "ok"},
      {kKeyed + "; CREATE TABLE u (w TEXT); CREATE INDEX u_w ON u (w)", "CREATE INDEX IF NOT EXISTS u_w ON t (v)",
       "ok"},
      {kKeyed + "; CREATE TABLE u (w TEXT); CREATE INDEX u_w ON u (w)", "CREATE INDEX u_w ON t (v)",
       "error: plan: error[QUIVEL-C005]: index 'u_w' already exists"},
      {j, "CREATE INDEX j_doc ON j (doc)",
       "error: invalid operation: CREATE INDEX - Quivel does not define a JSON sort order"},
      {j, "CREATE INDEX j_tags ON j (tags)",
       "error: invalid operation: CREATE INDEX - Quivel does not define a nested-value sort order"},
      {kUnique, "DROP INDEX __uq_t_0", "ok"},
      {kUnique, "DROP INDEX __pk_t",
       "error: invalid operation: DROP INDEX - Cannot drop implicit PRIMARY KEY index directly; use DROP TABLE"},
      {kKeyed, "DROP INDEX IF EXISTS nope", "ok"},
      {kKeyed + "; CREATE INDEX t_v ON t (v); INSERT INTO t VALUES (1, 'a')", "DROP INDEX t_v", "ok"},
  };
  for (const auto& c : cases) run_case(c);
}

TEST_P(AutoCommitParity, AlterTable) {
  // The NULL in the second row is what makes SET NOT NULL fail; one case first updates it to 'b'
  // and then succeeds. Having rows at all is what makes ADD COLUMN ... NOT NULL need a default,
  // since the same statement passes on the empty kKeyed table.
  const std::string rows = kKeyed + "; INSERT INTO t VALUES (1, 'a'), (2, NULL)";
  // A default is stored without being evaluated: SET DEFAULT 1 / 0 succeeds, and the division
  // fails at the first INSERT that leaves the column out. An added column with DEFAULT 0 fills the
  // existing rows with 0, whereas an added SERIAL column leaves them NULL.
  const std::vector<ParityCase> cases = {
      {"", "ALTER TABLE IF EXISTS nope ADD COLUMN c INTEGER", "ok"},
      {kKeyed, "ALTER TABLE t ADD COLUMN c INTEGER NOT NULL", "ok"},
      {rows, "ALTER TABLE t ADD COLUMN c INTEGER NOT NULL",
       "error: invalid operation: ALTER TABLE ADD COLUMN - NOT NULL column 'c' requires a non-NULL default"},
      {rows, "ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 0", "ok", "SELECT * FROM t",
       "id,v,c [1|a|0] [2|NULL|0]"},
      {rows, "ALTER TABLE t ADD COLUMN c TEXT DEFAULT NULL NOT NULL",
       "error: invalid operation: ALTER TABLE ADD COLUMN - NOT NULL column 'c' requires a non-NULL default"},
      {rows, "ALTER TABLE t ADD COLUMN c INTEGER PRIMARY KEY",
       "error: invalid operation: ALTER TABLE ADD COLUMN - ALTER TABLE ADD COLUMN supports DEFAULT and NOT NULL; add "
       "key indexes separately"},
      {rows, "ALTER TABLE t ADD COLUMN c INTEGER UNIQUE",
       "error: invalid operation: ALTER TABLE ADD COLUMN - ALTER TABLE ADD COLUMN supports DEFAULT and NOT NULL; add "
       "key indexes separately"},
      {rows, "ALTER TABLE t ADD COLUMN IF NOT EXISTS v TEXT", "ok"},
      {rows, "ALTER TABLE t DROP COLUMN IF EXISTS nope", "ok"},
      {rows, "ALTER TABLE t DROP COLUMN id",
       "error: invalid operation: ALTER TABLE - column 'id' is referenced by index '__pk_t'"},
      {"CREATE TABLE one (a INTEGER)", "ALTER TABLE one DROP COLUMN a",
       "error: invalid operation: ALTER TABLE DROP COLUMN - a table must retain at least one column"},
      {rows, "ALTER TABLE t RENAME COLUMN v TO v",
       "error: invalid operation: ALTER TABLE RENAME COLUMN - column 'v' already exists"},
      {rows, "ALTER TABLE t RENAME TO t", "error: table already exists: t"},
      {rows, "ALTER TABLE t RENAME COLUMN id TO pk", "ok", "SELECT * FROM t WHERE pk = 2", "pk,v [2|NULL]"},
      {rows, "ALTER TABLE t RENAME TO u", "ok", "SELECT * FROM u WHERE id = 1", "id,v [1|a]"},
      {"CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)", "ALTER TABLE t ALTER COLUMN a SET DATA TYPE BIGINT",
       "ok", "SELECT * FROM t", "a [1]"},
      {"CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('abc')", "ALTER TABLE t ALTER COLUMN a SET DATA TYPE INTEGER",
       "error: evaluation error: cannot cast Text to INTEGER: invalid integer text"},
      {rows, "ALTER TABLE t ALTER COLUMN v SET NOT NULL",
       "error: invalid operation: ALTER TABLE SET NOT NULL - column 'v' contains NULL values"},
      {rows + "; UPDATE t SET v = 'b' WHERE id = 2", "ALTER TABLE t ALTER COLUMN v SET NOT NULL", "ok"},
      {rows, "ALTER TABLE t ALTER COLUMN v SET DEFAULT 1 / 0", "ok"},
      {rows + "; ALTER TABLE t ALTER COLUMN v SET DEFAULT 1 / 0", "INSERT INTO t (id) VALUES (3)",
       "error: evaluation error: division by zero"},
      {rows + "; CREATE VIEW w AS SELECT v FROM t", "ALTER TABLE t ADD COLUMN c INTEGER",
       "error: invalid operation: DependencyCheck - relation 't' is referenced by view(s): w"},
      {"CREATE VIEW w AS SELECT 1 AS x", "ALTER TABLE w ADD COLUMN c INTEGER",
       "error: invalid operation: ALTER TABLE - 'w' is a view"},
      // Index positions follow the columns a DROP COLUMN moved.
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT); CREATE INDEX t_b ON t (b); "
       "INSERT INTO t VALUES (1, 1, 'x'); ALTER TABLE t DROP COLUMN a",
       "INSERT INTO t VALUES (2, 'y')", "rows 1", "SELECT * FROM t WHERE b = 'y'", "id,b [2|y]"},
      {kParent + "; CREATE TABLE c (pid INTEGER REFERENCES p (id))", "ALTER TABLE p RENAME COLUMN id TO pk", "ok",
       "SELECT * FROM p", "pk [1] [2]"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); ALTER TABLE t ADD COLUMN s SERIAL; ALTER TABLE t RENAME TO u",
       "INSERT INTO u (id, v) VALUES (1, 'z') RETURNING s", "s [1]", "SELECT * FROM u", "id,v,s [1|z|1]"},
      {kParent + "; CREATE TABLE c (pid INTEGER REFERENCES p (id))", "ALTER TABLE c DROP COLUMN pid",
       "error: invalid operation: ALTER TABLE - column 'pid' is referenced by constraint FOREIGN KEY"},
      {"CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (7)", "ALTER TABLE t ADD COLUMN n SERIAL", "ok",
       "SELECT * FROM t", "id,n [7|NULL]"},
  };
  for (const auto& c : cases) run_case(c);
}

// Names the entry a helper should use. The tests below loop over both roads with a new database
// for each and check fixed expectations, instead of comparing two databases as run_case does.
enum class Road { InTxn, AutoCommit };

// The roads differ when a text of several statements fails: the script stops and keeps nothing,
// auto-commit keeps what succeeded and goes on. Setups are therefore passed through expect_all_ok
// before anything is built on them.
std::vector<StatementOutcome> run_on(Database& db, Road road, std::string_view sql) {
  return road == Road::InTxn ? db.script(sql) : db.auto_commit(sql);
}

// Uses EXPECT and not ASSERT, so that each failing statement of the text is reported and the
// calling test carries on.
void expect_all_ok(const std::vector<StatementOutcome>& outcomes, std::string_view sql) {
  for (const auto& out : outcomes) EXPECT_TRUE(out.ok()) << sql << ": " << out.error;
}

constexpr Road kRoads[] = {Road::InTxn, Road::AutoCommit};

// A plan the SQL text cannot spell, made from one it can.
std::optional<LogicalPlan> plan_of(Database& db, std::string_view sql) {
  // Takes exactly one statement and gives no plan for any other count, a syntax error included.
  // Callers assert on the result before they change the plan.
  auto statements = Database::parse(sql);
  if (statements.size() != 1) return std::nullopt;
  std::shared_lock lock(db.shared().lock);
  // Plans against the shared catalog directly, without an overlay, so the tables the statement
  // names must already be committed. The lock above covers the planner's reads.
  auto planned = Planner(db.shared().catalog, quivel_sql::evaluator::plan_time_evaluation()).plan(statements.front());
  EXPECT_TRUE(planned) << sql << ": " << planned.error().message();
  if (!planned) return std::nullopt;
  return std::move(*planned);
}

// Runs one plan on either road: alone in a committed transaction through
// the in-transaction entry, or through the auto-commit entry.
StatementOutcome execute_plan(Database& db, Road road, LogicalPlan plan) {
  // The plan is taken by value and moved on, because it is used up by one execution. A test that
  // needs a second run has to plan again.
  if (road == Road::AutoCommit) return Outcomes::of(db.executor().execute(std::move(plan)));
  auto kv = db.store().kv().begin(TxnMode::ReadWrite);
  catalog::CatalogOverlay overlay;
  StatementOutcome out;
  {
    // As in script(), the borrowing transaction has to end before kv is finished and the overlay
    // is moved.
    BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
    out = Outcomes::of(db.executor().execute_in_txn(std::move(plan), txn));
  }
  if (!out.ok()) {
    EXPECT_TRUE(kv.rollback_self());
    return out;
  }
  EXPECT_TRUE(kv.commit_self());
  // Takes the catalog's lock exclusively after the commit, so the caller must not hold that lock
  // in any mode.
  std::unique_lock lock(db.shared().lock);
  db.shared().catalog.apply_overlay(std::move(overlay));
  return out;
}

// The statement text has no CREATE UNIQUE INDEX; the plan has the flag.
TEST_P(AutoCommitParity, UniqueIndexOverExistingRows) {
  for (const Road road : kRoads) {
    Database db(GetParam());
    expect_all_ok(run_on(db, road, kKeyed + "; INSERT INTO t VALUES (1, NULL), (2, NULL), (3, 'a')"), "setup");
    auto plan = plan_of(db, "CREATE INDEX t_v ON t (v)");
    ASSERT_TRUE(plan);
    // Changes the plan in place before it is executed. get_if finds the CreateIndex node because
    // the text just planned is a CREATE INDEX.
    plan->get_if<logical_plan::CreateIndex>()->index.unique = true;
    const auto created = execute_plan(db, road, std::move(*plan));
    ASSERT_TRUE(created.ok()) << created.error;
    const auto* index = db.shared().catalog.get_index("t_v");
    ASSERT_NE(index, nullptr);
    // Three rows exist, but two have NULL in v and get no entry in a unique index, so just the
    // entry for 'a' is there.
    EXPECT_EQ(db.store().scan(KeyEncoder::index_prefix(index->index_id)).size(), 1u);
    // Shows that the flag also governs later writes. The refused row has id 4, and the next
    // statement inserts id 4 again with a NULL, which works only if nothing of the refused row
    // stayed behind.
    EXPECT_EQ(run_on(db, road, "INSERT INTO t VALUES (4, 'a')").front().error,
              "constraint violation: UNIQUE constraint violated on index: t_v, columns: [\"v\"], value: None");
    expect_all_ok(run_on(db, road, "INSERT INTO t VALUES (4, NULL)"), "NULL key");

    // A second database whose existing rows already break uniqueness. The index build itself has
    // to fail here, where the first database failed at a later INSERT.
    Database duplicates(GetParam());
    expect_all_ok(run_on(duplicates, road, kKeyed + "; INSERT INTO t VALUES (1, 'a'), (2, 'a')"), "setup");
    plan = plan_of(duplicates, "CREATE INDEX t_v ON t (v)");
    ASSERT_TRUE(plan);
    plan->get_if<logical_plan::CreateIndex>()->index.unique = true;
    // Taken after planning and before execution, so that entries written or an index registered
    // before the duplicate was found would show up as a difference.
    const StoredPairs before = duplicates.store().scan("");
    const std::string catalog_before = catalog_text(duplicates.shared());
    EXPECT_EQ(execute_plan(duplicates, road, std::move(*plan)).error,
              "constraint violation: UNIQUE constraint violated on index: t_v, columns: [\"v\"], value: None");
    EXPECT_EQ(first_difference(before, duplicates.store().scan("")), "");
    EXPECT_EQ(catalog_text(duplicates.shared()), catalog_before);
  }
}

TEST_P(AutoCommitParity, SucceedingStatementsThatChangeNothing) {
  // Pairs of a setup and a statement that succeeds without effect. "ok" alone does not prove that,
  // so the store and the catalog are compared before and after each of them, on both roads.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)",
       "CREATE TABLE IF NOT EXISTS t (b TEXT) WITH (foo = '1')"},
      {kKeyed + "; CREATE TABLE u (w TEXT); CREATE INDEX u_w ON u (w)", "CREATE INDEX IF NOT EXISTS u_w ON t (v)"},
      {kKeyed, "DROP TABLE IF EXISTS nope"},
      {kKeyed, "DROP INDEX IF EXISTS nope"},
      {kKeyed, "DROP VIEW IF EXISTS nope"},
      {kKeyed, "ALTER TABLE IF EXISTS nope ADD COLUMN c INTEGER"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')", "ALTER TABLE t ADD COLUMN IF NOT EXISTS v TEXT"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')", "ALTER TABLE t DROP COLUMN IF EXISTS nope"},
      {kKeyed + "; INSERT INTO t VALUES (1, 'a')", "UPDATE t SET v = v"},
  };
  for (const Road road : kRoads) {
    for (const auto& [setup, statement] : cases) {
      SCOPED_TRACE(statement);
      Database db(GetParam());
      expect_all_ok(run_on(db, road, setup), setup);
      // The setup is already committed on either road, because run_on ends its script transaction.
      // The snapshots are thus the exact state the statement starts from.
      const StoredPairs before = db.store().scan("");
      const std::string catalog_before = catalog_text(db.shared());
      expect_all_ok(run_on(db, road, statement), statement);
      EXPECT_EQ(first_difference(before, db.store().scan("")), "");
      EXPECT_EQ(catalog_text(db.shared()), catalog_before);
    }
  }
}

TEST_P(AutoCommitParity, KeyAndUniqueOverOneColumnMakeOneIndex) {
  for (const Road road : kRoads) {
    Database db(GetParam());
    expect_all_ok(run_on(db, road, "CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a), UNIQUE (a), "
                                   "UNIQUE (a, b), UNIQUE (b, a))"),
                  "CREATE TABLE");
    // Reopening first makes the names come from the stored definitions, so an index kept only in
    // memory, or one stored twice, would be noticed.
    db.reopen();
    std::vector<std::string> names;
    for (const auto* index : db.shared().catalog.get_indexes_for_table("t")) names.push_back(index->name);
    std::ranges::sort(names);
    // UNIQUE (a) covers the same column as the key and adds no index. UNIQUE (a, b) and UNIQUE (b,
    // a) differ in column order and keep one each. Their numbers are their places in the
    // constraint list counted from 0, so the skipped UNIQUE (a) leaves a gap at 1.
    EXPECT_EQ(names, (std::vector<std::string>{"__pk_t", "__uq_t_2", "__uq_t_3"}));
  }
}

TEST_P(AutoCommitParity, IndexOverRowIdsWithWideGapsHoldsEveryRow) {
  for (const Road road : kRoads) {
    Database db(GetParam());
    expect_all_ok(run_on(db, road, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"), "CREATE TABLE");
    // In statements of 1,000 rows, each small enough for the test store's log.
    for (int from = 1; from <= 6000; from += 1000) {
      // Each pass inserts the ids from "from" to from + 999, both included: 1 to 1000, then 1001
      // to 2000, and the sixth pass ends at 6000. The constant 1 fills v, so all rows share one
      // index value.
      const std::string insert = "INSERT INTO t SELECT *, 1 FROM generate_series(" + std::to_string(from) + ", " +
                                 std::to_string(from + 999) + ")";
      expect_all_ok(run_on(db, road, insert), insert);
    }
    // Five deletes remove the ids 1 to 5000 and leave 5001 to 6000, so the index is built over a
    // table whose remaining rows lie behind a long empty stretch.
    for (int below = 1000; below <= 5000; below += 1000) {
      const std::string remove = "DELETE FROM t WHERE id <= " + std::to_string(below);
      expect_all_ok(run_on(db, road, remove), remove);
    }
    expect_all_ok(run_on(db, road, "CREATE INDEX t_v ON t (v)"), "CREATE INDEX");
    const auto* index = db.shared().catalog.get_index("t_v");
    ASSERT_NE(index, nullptr);
    // One entry for each of the 1,000 remaining rows, although all have the same v. A build that
    // stopped early in the gap would give fewer, one that kept deleted rows would give more.
    EXPECT_EQ(db.store().scan(KeyEncoder::index_prefix(index->index_id)).size(), 1000u);
  }
}

// The positions an index keeps follow the columns a DROP COLUMN moved, so
// rows written after it are indexed on the right value.
TEST_P(AutoCommitParity, DropColumnMovesIndexPositions) {
  for (const Road road : kRoads) {
    Database db(GetParam());
    expect_all_ok(run_on(db, road,
                         "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT); "
                         "CREATE INDEX t_c ON t (c); INSERT INTO t VALUES (1, 1, 'x', 'p')"),
                  "setup");
    expect_all_ok(run_on(db, road, "ALTER TABLE t DROP COLUMN a"), "DROP COLUMN");
    expect_all_ok(run_on(db, road, "INSERT INTO t VALUES (2, 'y', 'q')"), "INSERT");
    // The first pass checks the catalog as the ALTER left it, the second the one read back from
    // the store. The index is looked up again in each pass because reopen() replaces the catalog
    // that owned it.
    for (int reopened = 0; reopened < 2; ++reopened) {
      const auto* index = db.shared().catalog.get_index("t_c");
      ASSERT_NE(index, nullptr);
      // Positions count from 0 over id, a, b, c, so c was at 3 and moves to 2 once a is gone. With
      // the old position a new row would have no column there to index.
      EXPECT_EQ(index->column_indices, (std::vector<std::size_t>{2}));
      // Row 2 was inserted after the column was dropped, so the query finds it only if the write
      // and the lookup both use the moved position.
      EXPECT_EQ(rendered(run_on(db, road, "SELECT id FROM t WHERE c = 'q'").front()), "id [2]");
      db.reopen();
    }
  }
}

// TRUNCATE changes no definition: it runs while a reader holds the
// catalog's lock, on either road.
TEST_P(AutoCommitParity, TruncateRunsBesideReaders) {
  for (const Road road : kRoads) {
    Database db(GetParam());
    expect_all_ok(run_on(db, road, kKeyed + "; INSERT INTO t VALUES (1, 'a'), (2, 'b')"), "setup");
    // Stands for the reader and is held by the test's own thread. TRUNCATE has to run on another
    // thread, and this one must not touch the catalog lock again until it lets go.
    std::shared_lock reading(db.shared().lock);
    // std::launch::async forces a thread of its own; a deferred task would not start until get().
    // The captured references stay valid because get() waits for the task before db goes out of
    // scope.
    auto truncated = std::async(std::launch::async, [&] { return run_on(db, road, "TRUNCATE t"); });
    // The time limit turns a TRUNCATE that waits for the exclusive lock into a failed expectation
    // instead of a test that hangs.
    const bool finished = truncated.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Must come before get(): if TRUNCATE is waiting for this lock, get() would otherwise wait
    // forever. It also frees the lock for the count query below, whose planning locks the catalog
    // from this same thread.
    reading.unlock();
    EXPECT_TRUE(finished) << "TRUNCATE waited for the reader";
    expect_all_ok(truncated.get(), "TRUNCATE");
    EXPECT_EQ(rendered(run_on(db, road, "SELECT count(*) FROM t").front()), "count_0 [0]");
  }
}

// A table outside the default namespace keeps its implicit indexes beside
// it, under its own catalog and namespace, and finds them there on reload.
TEST_P(AutoCommitParity, ImplicitIndexesLiveInTheirTablesNamespace) {
  for (const Road road : kRoads) {
    Database db(GetParam());
    auto plan = plan_of(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT UNIQUE)");
    ASSERT_TRUE(plan);
    // Only the table's namespace is set in the plan. The indexes implied by PRIMARY KEY and UNIQUE
    // get no namespace here, so they have to take it from the table when it is executed.
    plan->get_if<logical_plan::CreateTable>()->table.namespace_name = "sales";
    const auto created = execute_plan(db, road, std::move(*plan));
    ASSERT_TRUE(created.ok()) << created.error;
    const std::vector<std::string> expected = {catalog::index_key("default", "sales", "t", "__pk_t"),
                                               catalog::index_key("default", "sales", "t", "__uq_t_0")};
    // Compares the complete list of stored index keys, so a copy left under another namespace
    // would fail the test as well as a missing one.
    EXPECT_EQ(db.store().keys(catalog::kIndexesPrefix), expected);
    db.reopen();
    for (const std::string_view name : {"__pk_t", "__uq_t_0"}) {
      const auto* index = db.shared().catalog.get_index(name);
      ASSERT_NE(index, nullptr) << name;
      EXPECT_EQ(index->namespace_name, "sales") << name;
      EXPECT_EQ(index->catalog_name, "default") << name;
    }
    // Checked again after the reload, because loading the catalog must neither move the index
    // records nor write additional ones.
    EXPECT_EQ(db.store().keys(catalog::kIndexesPrefix), expected);
  }
}

// Runs each TEST_P above once for every backend that all_backends() returns, with backend_name
// giving the suffix of the test name. A backend added to that list is covered without a change
// here.
INSTANTIATE_TEST_SUITE_P(Backends, AutoCommitParity, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
