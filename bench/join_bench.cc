// Joins and set operations over in-memory rows beside SQLite running the
// same statements over the same rows, in one program.
//
// Workloads (every key an INTEGER, every row (k, v)):
//   hash_1to1    10^6 x 10^6 rows, each key once per side, ON l.k = r.k
//   hash_1to10   10^5 x 10^6 rows, each left key ten times on the right
//   loop_2000    2,000 x 2,000 rows, ON l.k + r.k = 2001 (a nested loop in
//                both engines: nothing to hash or index)
//   union        UNION of two 10^6-row single-column inputs, half shared
//   intersect    INTERSECT of the same inputs
// The join conditions are planned from SQL text over a catalog of the same
// tables. Our side starts from the row lists an operator is handed and
// builds every output row; the copy of the inputs that the operator
// consumes is made outside the timing. SQLite steps
// `SELECT count(*) FROM l JOIN r ON l.k = r.k` (and the like) over tables
// in an in-memory database with no index, so it builds its automatic index
// per run.
//
// After the runs a summary prints input rows per second of each engine and
// their ratio; the goal is that the 10^6 x 10^6 join beats SQLite's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "sql/catalog/memory.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/set_operation.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"

namespace {

using namespace quivel_sql;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "join_bench: %s\n", what.c_str());
  std::exit(1);
}

// Keys 0 .. distinct - 1, each `repeat` times, in a shuffled order.
std::vector<std::int32_t> keys(std::size_t distinct, std::size_t repeat, std::uint32_t seed, std::int32_t offset = 0) {
  std::vector<std::int32_t> out(distinct * repeat);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(i % distinct) + offset;
  std::shuffle(out.begin(), out.end(), std::mt19937(seed));
  return out;
}

struct Workload {
  const char* name;
  std::string left;
  std::string right;
  std::vector<std::int32_t> left_keys;
  std::vector<std::int32_t> right_keys;
  // A join's ON condition, or the set operator's keyword.
  std::string on;
  bool set_operation = false;
};

std::vector<Workload>& workloads() {
  static std::vector<Workload> w = [] {
    std::vector<std::int32_t> serial(2000);
    std::iota(serial.begin(), serial.end(), 1);
    std::vector<Workload> out;
    out.push_back({"hash_1to1", "lhs1", "rhs1", keys(1'000'000, 1, 1), keys(1'000'000, 1, 2), "lhs1.k = rhs1.k"});
    out.push_back({"hash_1to10", "lhs2", "rhs2", keys(100'000, 1, 3), keys(100'000, 10, 4), "lhs2.k = rhs2.k"});
    out.push_back({"loop_2000", "lhs3", "rhs3", serial, serial, "lhs3.k + rhs3.k = 2001"});
    out.push_back({"union", "s1", "s2", keys(1'000'000, 1, 5), keys(1'000'000, 1, 6, 500'000), "UNION", true});
    out.push_back({"intersect", "s1", "s2", keys(1'000'000, 1, 5), keys(1'000'000, 1, 6, 500'000), "INTERSECT", true});
    return out;
  }();
  return w;
}

std::string sqlite_query(const Workload& w) {
  if (w.set_operation) {
    return "SELECT count(*) FROM (SELECT k FROM " + w.left + " " + w.on + " SELECT k FROM " + w.right + ")";
  }
  return "SELECT count(*) FROM " + w.left + " JOIN " + w.right + " ON " + w.on;
}

struct Inputs {
  std::vector<Row> left_rows;
  std::vector<Row> right_rows;
  query::ValueRows left_values;
  query::ValueRows right_values;
  std::optional<TypedExpr> condition;
};

struct Engine {
  catalog::MemoryCatalog catalog;
  sqlite3* db = nullptr;
  std::vector<Inputs> inputs;

  Engine() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    exec("PRAGMA cache_size = -262144");
    exec("BEGIN");
    for (const auto& w : workloads()) {
      make_table(w.left, w.left_keys, !w.set_operation);
      make_table(w.right, w.right_keys, !w.set_operation);
    }
    exec("COMMIT");
    for (const auto& w : workloads()) inputs.push_back(prepare(w));
  }
  ~Engine() { sqlite3_close(db); }

  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }

  // One table per name in both engines; set-operation inputs have k only.
  void make_table(const std::string& name, const std::vector<std::int32_t>& ks, bool with_value) {
    if (catalog.get_table(name) != nullptr) return;
    std::vector<catalog::ColumnMetadata> cols{catalog::ColumnMetadata::create("k", ResolvedType::Integer{})};
    if (with_value) cols.push_back(catalog::ColumnMetadata::create("v", ResolvedType::Integer{}));
    if (!catalog.create_table(catalog::TableMetadata::create(name, std::move(cols)))) fail("create " + name);
    exec("CREATE TABLE " + name + (with_value ? "(k INTEGER, v INTEGER)" : "(k INTEGER)"));
    sqlite3_stmt* insert = nullptr;
    const std::string sql = "INSERT INTO " + name + (with_value ? " VALUES (?, ?)" : " VALUES (?)");
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    for (std::size_t i = 0; i < ks.size(); ++i) {
      sqlite3_bind_int(insert, 1, ks[i]);
      if (with_value) sqlite3_bind_int(insert, 2, static_cast<int>(i));
      if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }

  Inputs prepare(const Workload& w) {
    Inputs in;
    auto rows = [](const std::vector<std::int32_t>& ks) {
      std::vector<Row> out;
      out.reserve(ks.size());
      for (std::size_t i = 0; i < ks.size(); ++i) {
        out.push_back(Row{i, {SqlValue::integer(ks[i]), SqlValue::integer(static_cast<std::int32_t>(i))}});
      }
      return out;
    };
    auto values = [](const std::vector<std::int32_t>& ks) {
      query::ValueRows out;
      out.reserve(ks.size());
      for (auto k : ks) out.push_back({SqlValue::integer(k)});
      return out;
    };
    if (w.set_operation) {
      in.left_values = values(w.left_keys);
      in.right_values = values(w.right_keys);
      return in;
    }
    in.left_rows = rows(w.left_keys);
    in.right_rows = rows(w.right_keys);
    const std::string sql = "SELECT * FROM " + w.left + " JOIN " + w.right + " ON " + w.on;
    auto parsed = Parser::parse_sql(sql);
    if (!parsed) fail("cannot parse " + sql + ": " + SqlError::from(parsed.error()).message());
    if (parsed->size() != 1) fail("not one statement: " + sql);
    auto plan = Planner(catalog, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!plan) fail(sql + ": " + plan.error().message());
    const LogicalPlan* node = &*plan;
    while (const auto* p = node->get_if<logical_plan::Project>()) node = &*p->input;
    const auto* join = node->get_if<logical_plan::Join>();
    if (join == nullptr) fail("no join in " + sql);
    in.condition = join->condition;
    const bool hashed = query::hash_join_keys(join->join_type, in.condition, 2).has_value();
    if (hashed != (w.name[0] == 'h')) fail(std::string(w.name) + ": not the intended strategy");
    return in;
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

std::int64_t input_rows(const Workload& w) {
  return static_cast<std::int64_t>(w.left_keys.size() + w.right_keys.size());
}

void BM_quivel(benchmark::State& state, std::size_t i) {
  const Workload& w = workloads()[i];
  const Inputs& in = engine().inputs[i];
  std::size_t produced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto left_rows = in.left_rows;
    auto right_rows = in.right_rows;
    auto left_values = in.left_values;
    auto right_values = in.right_values;
    state.ResumeTiming();
    if (w.set_operation) {
      const auto op = w.on == "UNION" ? logical_plan::SetOperator::Union : logical_plan::SetOperator::Intersect;
      auto out = query::execute_set_operation(op, false, std::move(left_values), std::move(right_values));
      if (!out) fail(out.error().message());
      produced = out->size();
      state.PauseTiming();
      out->clear();
      state.ResumeTiming();
    } else {
      auto out = query::execute_join_with_widths(std::move(left_rows), std::move(right_rows),
                                                 logical_plan::JoinType::Inner, in.condition, 2, 2);
      if (!out) fail(out.error().message());
      produced = out->size();
      state.PauseTiming();
      out->clear();
      state.ResumeTiming();
    }
  }
  state.counters["output_rows"] = static_cast<double>(produced);
  state.SetItemsProcessed(state.iterations() * input_rows(w));
}

void BM_sqlite(benchmark::State& state, std::size_t i) {
  const Workload& w = workloads()[i];
  sqlite3* db = engine().db;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sqlite_query(w).c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  std::int64_t count = 0;
  for (auto _ : state) {
    if (sqlite3_step(stmt) != SQLITE_ROW) fail(sqlite3_errmsg(db));
    count = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.counters["output_rows"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * input_rows(w));
}

class JoinReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out, std::string("Joins and set operations beside SQLite ") + sqlite3_libversion(),
                                   "input rows per second", "SQLite");
    for (const auto& w : workloads()) {
      const std::string suffix = std::string("/") + w.name;
      table.row(w.name, items_per_second("BM_quivel" + suffix), items_per_second("BM_sqlite" + suffix));
    }
    const double ours = items_per_second("BM_quivel/hash_1to1");
    const double theirs = items_per_second("BM_sqlite/hash_1to1");
    quivel_bench::print_goal(out, "the 10^6 x 10^6 join faster than SQLite's",
                             quivel_bench::goal_met(ours, theirs, ours > theirs));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  engine();
  for (std::size_t i = 0; i < workloads().size(); ++i) {
    const std::string suffix = std::string("/") + workloads()[i].name;
    benchmark::RegisterBenchmark(("BM_quivel" + suffix).c_str(), BM_quivel, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_sqlite" + suffix).c_str(), BM_sqlite, i)->Unit(benchmark::kMillisecond);
  }
  JoinReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
