// The query pipeline beside SQLite, in one program.
//
// Sort: 10,000,000 rows (a random BIGINT key k and a 16-byte TEXT v,
// QUIVEL_BENCH_SORT_ROWS overrides the count) come from a streaming source
// into SortIterator ordered by k, and are pulled out to the last row: once
// in memory and once under a 64 MiB budget, where the sort writes sorted
// runs under a private spill directory and merges them (its runs and bytes
// spilled are counters). Beside it SQLite steps `SELECT k, v FROM t ORDER
// BY k` over a file database holding the same rows, with cache_size 64 MiB
// and temp_store FILE, so that its sorter spills to files too.
//
// Scan and filter: `SELECT k, v FROM t WHERE k % 10 = 3` over 1,000,000
// rows of an in-memory store, through the front end, the planner and the
// query entry, beside SQLite stepping the same statement on an in-memory
// database of the same rows.
//
// Data is built once, untimed; the SQLite file lives in a directory under
// the system's temporary directory that is removed at exit. After the runs
// a summary prints rows per second of each side and the ratios; the goal is
// the spilled sort within 1.5 times SQLite's time.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/query/sort.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/storage/bridge.h"
#include "sql/unified_error.h"
#include "scratch_dir.h"

namespace {

using namespace quivel_sql;
using query::RowIterator;
using query::RowResult;
using query::Schema;

// Ends through std::exit, which still destroys statics that finished construction, so a fully
// built SqliteSortDb closes its database and removes its directory.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "query_bench: %s\n", what.c_str());
  std::exit(1);
}

// 64 << 20 is 67,108,864 bytes, the same amount as the 65536 KiB cache given to SQLite below;
// change both together or the comparison is uneven.
constexpr std::uint64_t kSortBudget = 64ULL << 20;
constexpr std::size_t kScanRows = 1'000'000;
constexpr const char* kFilterSql = "SELECT k, v FROM t WHERE k % 10 = 3";

// The environment is read once, on the first call, so the source, the row checks and the SQLite
// file all use the same count. Text with no leading digits reads as 0.
std::size_t sort_rows() {
  static const std::size_t n = [] {
    const char* env = std::getenv("QUIVEL_BENCH_SORT_ROWS");
    return env != nullptr ? static_cast<std::size_t>(std::strtoull(env, nullptr, 10)) : std::size_t{10'000'000};
  }();
  return n;
}

// Depends on x alone, so both engines get the same rows without storing them. The addition, the
// xor-shifts and the multiplications by odd constants can each be undone, so distinct row numbers
// give distinct keys.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Row i of every workload: its key and its 16-byte text.
std::int64_t key_of(std::size_t i) { return static_cast<std::int64_t>(mix(i)); }
// The XOR feeds mix a different input from the one key_of uses: row 0 has the key mix(0) but the
// text of mix(0x5555).
std::string text_of(std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  std::uint64_t x = mix(i ^ 0x5555);
  // Takes four bits at a time, lowest first, and fills from the right: a value ending in 0x2F ends
  // in "2f". All 16 positions are written, so the width is fixed.
  for (int d = 15; d >= 0; --d, x >>= 4) out[static_cast<std::size_t>(d)] = kHex[x & 0xF];
  return out;
}

// The column order matters: the sort key refers to index 0 and run_sort reads values[0], both
// meaning k.
Schema kv_schema() {
  return {catalog::ColumnMetadata::create("k", ResolvedType::BigInt{}),
          catalog::ColumnMetadata::create("v", ResolvedType::Text{})};
}

// The rows made as they are pulled, as a scan would hand them over.
class GeneratedRows final : public RowIterator {
 public:
  explicit GeneratedRows(std::size_t n) : n_(n) {}
  RowResult next_row() override {
    // An empty optional marks the end. next_ stays at n_, so further calls return the end again.
    if (next_ == n_) return std::nullopt;
    const std::size_t i = next_++;
    std::vector<SqlValue> values;
    values.reserve(2);
    values.push_back(SqlValue::bigint(key_of(i)));
    values.push_back(SqlValue::text(text_of(i)));
    // Row ids start at 1, as they do for the rows ScanEngine inserts.
    return Row{i + 1, std::move(values)};
  }
  const Schema& schema() const override { return schema_; }

 private:
  std::size_t n_;
  std::size_t next_ = 0;
  Schema schema_ = kv_schema();
};

// Index 0 is k, and the first flag asks for ascending order, which the order check in run_sort
// depends on.
const std::vector<SortExpr>& sort_keys() {
  static const std::vector<SortExpr> keys = {
      SortExpr{TypedExpr{typed_expr::ColumnRef{"t", "k", 0}, ResolvedType::BigInt{}, {}}, true, false}};
  return keys;
}

struct SpillCounts {
  std::uint64_t runs = 0;
  std::uint64_t bytes = 0;
};
// Overwritten by every pass of either sort, with zeros when there is no budget. The spilled sort
// must therefore run after the in-memory one for the summary to show its figures.
SpillCounts last_spill;

void run_sort(benchmark::State& state, bool budget) {
  const std::size_t n = sort_rows();
  for (auto _ : state) {
    // Declared ahead of the sort because the policy's callback refers to it: locals are destroyed
    // in reverse order, so the counts outlive the iterator.
    SpillCounts counts;
    MemoryPolicy policy;
    if (budget) {
      policy = MemoryPolicy{kSortBudget, SpillDirectory::private_temporary(),
                            [&](std::uint64_t bytes, std::uint64_t runs) {
                              // Adds instead of assigning, so several reports within one sort are
                              // summed.
                              counts.bytes += bytes;
                              counts.runs += runs;
                            }};
    }
    // The source makes its rows while being pulled, so the measured time covers generating the
    // rows as well as sorting and draining them.
    auto sort = query::SortIterator::new_with_policy(std::make_unique<GeneratedRows>(n), sort_keys(), policy);
    if (!sort) fail(sort.error().message());
    std::size_t rows = 0;
    // The smallest possible key, so the first row passes the order check whatever its value.
    std::int64_t last = INT64_MIN;
    for (;;) {
      auto r = (*sort)->next_row();
      // A result has three outcomes: an error, an empty optional at the end, or a row. The error
      // has to be tested before the optional inside is looked at.
      if (!r) fail(r.error().message());
      if (!*r) break;
      const std::int64_t k = (*r)->values[0].get_if<SqlValue::BigInt>()->value;
      if (k < last) fail("rows out of order");
      last = k;
      ++rows;
    }
    // The order check alone would accept a sort that dropped rows, so the count is compared too.
    if (rows != n) fail("rows lost");
    state.counters["runs"] = static_cast<double>(counts.runs);
    state.counters["bytes_spilled"] = static_cast<double>(counts.bytes);
    last_spill = counts;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_sort_in_memory(benchmark::State& state) { run_sort(state, false); }
void BM_sort_spilled(benchmark::State& state) { run_sort(state, true); }

// ---- SQLite ----

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail(std::string("SQLite: ") + error);
}

// The caller owns the statement and must finalize it, since sqlite3_close refuses to close a
// connection that still has one open.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(std::string("SQLite: ") + sqlite3_errmsg(db));
  return stmt;
}

void fill_sqlite(sqlite3* db, std::size_t n) {
  // There is no index on k, so ORDER BY k has to go through SQLite's sorter.
  exec(db, "CREATE TABLE t(k INTEGER, v TEXT)");
  // One transaction around all the inserts avoids a commit for each row.
  exec(db, "BEGIN");
  sqlite3_stmt* insert = prepare(db, "INSERT INTO t VALUES (?, ?)");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string v = text_of(i);
    sqlite3_bind_int64(insert, 1, key_of(i));
    // SQLITE_TRANSIENT makes SQLite copy the bytes, needed because v is destroyed at the end of
    // each pass.
    sqlite3_bind_text(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("SQLite insert: ") + sqlite3_errmsg(db));
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
}

class TempDir {
 public:
  TempDir() {
    path_ = quivel_bench::make_scratch_dir("query-bench");
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The destructor body closes the database before the member dir is destroyed, so the file is
// closed by the time its directory is deleted.
struct SqliteSortDb {
  TempDir dir;
  sqlite3* db = nullptr;
  SqliteSortDb() {
    const std::string file = (dir.path() / "sort.db").string();
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("SQLite cannot open its file");
    exec(db, "PRAGMA journal_mode = OFF");
    exec(db, "PRAGMA synchronous = OFF");
    // A negative cache_size counts KiB, not pages: 65536 KiB is 64 MiB, equal to kSortBudget.
    exec(db, "PRAGMA cache_size = -65536");
    exec(db, "PRAGMA temp_store = FILE");
    fill_sqlite(db, sort_rows());
  }
  ~SqliteSortDb() { sqlite3_close(db); }
};

// An expected count of 0 turns the row count check off.
void step_all(sqlite3* db, const char* sql, std::size_t expected, bool ordered) {
  sqlite3_stmt* stmt = prepare(db, sql);
  std::size_t rows = 0;
  std::int64_t last = INT64_MIN;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const std::int64_t k = sqlite3_column_int64(stmt, 0);
    // Reads the text column as well, so that SQLite delivers both selected values.
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
    if (ordered && k < last) fail("SQLite rows out of order");
    last = k;
    ++rows;
  }
  // The loop stops at any code but SQLITE_ROW, so an error midway must be told apart from the
  // normal end.
  if (rc != SQLITE_DONE) fail(std::string("SQLite step: ") + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  if (expected != 0 && rows != expected) fail("SQLite rows lost");
}

void BM_sqlite_sort(benchmark::State& state) {
  // Built on the first call, ahead of the timed loop, and kept for later calls, so loading the
  // file is not measured.
  static SqliteSortDb sqlite;
  for (auto _ : state) step_all(sqlite.db, "SELECT k, v FROM t ORDER BY k", sort_rows(), true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sort_rows()));
}

// ---- scan and filter ----

struct ScanEngine {
  // Must stay declared before shared, whose initializer uses it; members are initialized in
  // declaration order.
  quivel_core::AnyKV store = [] {
    auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
    if (!kv) fail("cannot open an in-memory store");
    return std::move(*kv);
  }();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  std::optional<LogicalPlan> plan;
  std::size_t matching = 0;
  sqlite3* db = nullptr;

  ScanEngine() {
    catalog::TableMetadata t = catalog::TableMetadata::create("t", kv_schema());
    t.table_id = 1;
    if (!shared.create_table(t)) fail("cannot create t");
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadWrite));
    TableStorage storage = txn.table(t);
    for (std::size_t i = 0; i < kScanRows; ++i) {
      if (!storage.insert(i + 1, {SqlValue::bigint(key_of(i)), SqlValue::text(text_of(i))})) fail("insert");
      // Counts the expected matches from the keys, independently of both engines. The remainder
      // keeps the sign in C++ and in SQLite: 13 % 10 is 3 and counts, -13 % 10 is -3 and does not.
      if (key_of(i) % 10 == 3) ++matching;
    }
    if (!std::move(txn).commit()) fail("commit");
    auto parsed = Parser::parse_sql(kFilterSql);
    if (!parsed || parsed->size() != 1) fail("cannot parse the filter");
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(shared, overlay);
    auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!planned) fail(planned.error().message());
    // Planned once and kept, so BM_scan_filter times the execution of a ready plan.
    plan.emplace(std::move(*planned));

    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    fill_sqlite(db, kScanRows);
  }
  ~ScanEngine() { sqlite3_close(db); }
};

// One instance serves both scan benchmarks, so they read the same rows and check against the same
// matching count.
ScanEngine& scan_engine() {
  static ScanEngine e;
  return e;
}

void BM_scan_filter(benchmark::State& state) {
  ScanEngine& e = scan_engine();
  for (auto _ : state) {
    SqlTransaction txn(e.store.begin(quivel_core::TxnMode::ReadOnly));
    auto result = query::execute_query(txn, e.shared, *e.plan);
    if (!result) fail(result.error().message());
    if (result->rows.size() != e.matching) fail("filter rows differ");
    benchmark::DoNotOptimize(result);
  }
  // Counts the rows scanned, not the fewer rows returned; the SQLite side does the same.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanRows));
}

void BM_sqlite_scan_filter(benchmark::State& state) {
  ScanEngine& e = scan_engine();
  // step_all prepares the statement on every pass, so its preparation is part of the time.
  for (auto _ : state) step_all(e.db, kFilterSql, e.matching, false);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanRows));
}

class QueryReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    // These names must match the strings registered in main.
    const double spilled = items_per_second("BM_sort_spilled"), sqlite = items_per_second("BM_sqlite_sort");
    quivel_bench::SideBySide sort(out,
                                  "Sort of " + std::to_string(sort_rows()) + " rows by a BIGINT key beside SQLite " +
                                      sqlite3_libversion() + " (cache_size 64 MiB, temp_store FILE)",
                                  "rows per second", "SQLite");
    sort.row("in memory", items_per_second("BM_sort_in_memory"), sqlite);
    sort.row("spilled (64 MiB)", spilled, sqlite);
    out << "spilled sort: " << last_spill.runs << " runs, " << last_spill.bytes << " bytes written\n";
    quivel_bench::SideBySide scan(out, "Scan and filter of " + std::to_string(kScanRows) + " rows: " + kFilterSql,
                                  "rows per second", "SQLite");
    scan.row("query pipeline", items_per_second("BM_scan_filter"), items_per_second("BM_sqlite_scan_filter"));
    // Over equal row counts, time is the inverse of rate, so SQLite's rate over ours is our time
    // over SQLite's: 3 million against 2 million rows per second gives 1.5, just within the goal.
    quivel_bench::print_goal(out, "the spilled sort within 1.5x of SQLite's time",
                             quivel_bench::goal_met(spilled, sqlite, sqlite / spilled <= 1.5));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so the next check sees just the leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto* b : {benchmark::RegisterBenchmark("BM_sort_in_memory", BM_sort_in_memory),
                  benchmark::RegisterBenchmark("BM_sort_spilled", BM_sort_spilled),
                  benchmark::RegisterBenchmark("BM_sqlite_sort", BM_sqlite_sort)}) {
    // One iteration, because a single pass already sorts the whole row set.
    b->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_scan_filter", BM_scan_filter)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_sqlite_scan_filter", BM_sqlite_scan_filter)->Unit(benchmark::kMillisecond);
  QueryReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
