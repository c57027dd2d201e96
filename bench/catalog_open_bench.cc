// Opening a database of 10,000 tables, beside SQLite opening a file of the
// same schema, in one process. The time is what a database pays before its
// first statement: on the disk store, opening the data directory and
// loading the catalog from its records; on SQLite, sqlite3_open_v2 and the
// prepare of a statement on the last table, which makes SQLite read and
// parse its whole schema.
//
// Every table has four columns, two with a DEFAULT, and a primary key, a
// named CHECK, a UNIQUE and a FOREIGN KEY to the table before it (the first
// refers to itself). Quivel's tables come from the same CREATE TABLE text
// SQLite runs, parsed by the front end, so both sides hold one schema; the
// UNIQUE makes SQLite keep an index of its own per table besides.
//
// Both databases are built once, untimed, in a directory under the system's
// temporary directory that is removed at exit; the store is closed after
// building, so every open finds its records in tables on disk and its log
// empty. Opens run on a warm page cache, since each repetition reads the
// same files. After the runs a summary prints the time per table on both
// sides and the ratio; with --benchmark_repetitions it takes each case's
// median.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/kv/any.h"
#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/persistent.h"
#include "sql/parser/parser.h"
#include "sql/types/resolved_type.h"
#include "sql/unified_error.h"

#include "median_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace quivel_sql;
using quivel_core::AnyKV;
using quivel_core::TxnMode;

constexpr std::size_t kTables = 10'000;
// Tables per build transaction; what the store holds once closed does not
// depend on it, and a larger batch only spares commits.
constexpr std::size_t kTablesPerCommit = 500;

const fs::path& root_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("quivel_catalog_open_bench_" + std::to_string(::getpid()));
  return dir;
}
fs::path quivel_dir() { return root_dir() / "quivel"; }
fs::path sqlite_file() { return root_dir() / "sqlite.db"; }

void remove_root() {
  std::error_code ec;
  fs::remove_all(root_dir(), ec);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "catalog_open_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string table_name(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%05zu", i);
  return buf;
}

std::string create_table_sql(std::size_t i) {
  const std::string name = table_name(i);
  const std::string parent = table_name(i == 0 ? 0 : i - 1);
  return "CREATE TABLE " + name +
         " (id INTEGER PRIMARY KEY, a INTEGER NOT NULL DEFAULT 1, name TEXT DEFAULT 'none', parent INTEGER, "
         "CONSTRAINT " + name + "_a_positive CHECK (a > 0), UNIQUE (name), "
         "FOREIGN KEY (parent) REFERENCES " + parent + " (id) ON DELETE CASCADE ON UPDATE NO ACTION)";
}

// The table a CREATE TABLE handler would put in the catalog: the column
// constraints folded into the columns, the table constraints as parsed.
catalog::TableMetadata table_from_sql(const std::string& sql, std::uint32_t table_id) {
  auto parsed = Parser::parse_sql(sql);
  if (!parsed) fail("parse_sql failed: " + SqlError::from(parsed.error()).message());
  if (parsed->size() != 1) fail("expected one statement: " + sql);
  auto* create = std::get_if<ast::CreateTable>(&(*parsed)[0].kind);
  if (create == nullptr) fail("not a CREATE TABLE: " + sql);

  std::vector<catalog::ColumnMetadata> columns;
  std::optional<std::vector<std::string>> primary_key;
  for (ast::ColumnDef& def : create->columns) {
    auto column = catalog::ColumnMetadata::create(def.name, ResolvedType::from_ast(def.data_type));
    for (ast::ColumnConstraint& c : def.constraints) {
      if (std::holds_alternative<ast::column_constraint::NotNull>(c)) {
        column.not_null = true;
      } else if (std::holds_alternative<ast::column_constraint::PrimaryKey>(c)) {
        column.primary_key = true;
        column.not_null = true;
        primary_key = std::vector<std::string>{def.name};
      } else if (std::holds_alternative<ast::column_constraint::Unique>(c)) {
        column.unique = true;
      } else if (auto* d = std::get_if<ast::column_constraint::Default>(&c)) {
        column.default_value = std::move(d->value);
      } else {
        fail("a column constraint the bench does not fold: " + sql);
      }
    }
    columns.push_back(std::move(column));
  }
  catalog::TableMetadata table = catalog::TableMetadata::create(create->name, std::move(columns));
  table.table_id = table_id;
  table.primary_key = std::move(primary_key);
  table.constraints = std::move(create->constraints);
  return table;
}

// The store's defaults, in a data directory without a container.
quivel_core::LsmConfig store_config() {
  quivel_core::LsmConfig c;
  c.container = quivel_core::ContainerMode::off();
  return c;
}

AnyKV open_store() {
  auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::disk(quivel_dir(), store_config()));
  if (!kv) fail("store open failed: " + kv.error().message());
  return std::move(*kv);
}

void close_store(AnyKV& kv) {
  if (auto r = (*kv.lsm())->close(); !r) fail("store close failed: " + r.error().message());
}

void build_quivel() {
  AnyKV kv = open_store();
  std::uint32_t last_table_id = 0;
  for (std::size_t first = 0; first < kTables; first += kTablesPerCommit) {
    auto txn = kv.begin(TxnMode::ReadWrite);
    for (std::size_t i = first; i < first + kTablesPerCommit && i < kTables; ++i) {
      const catalog::TableMetadata table = table_from_sql(create_table_sql(i), ++last_table_id);
      if (auto r = catalog::PersistentCatalog::persist_create_table(txn, table, last_table_id, 0); !r) {
        fail("persist_create_table failed: " + r.error().message());
      }
    }
    if (auto r = txn.commit_self(); !r) fail("commit failed: " + r.error().message());
  }
  close_store(kv);
}

void sqlite_exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string what = "SQLite: " + std::string(message != nullptr ? message : "error") + " in " + sql.substr(0, 80);
    sqlite3_free(message);
    fail(what);
  }
}

void build_sqlite() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(sqlite_file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    fail(std::string("SQLite open failed: ") + (db != nullptr ? sqlite3_errmsg(db) : "no memory"));
  }
  sqlite_exec(db, "BEGIN");
  for (std::size_t i = 0; i < kTables; ++i) sqlite_exec(db, create_table_sql(i));
  sqlite_exec(db, "COMMIT");
  sqlite3_close(db);
}

// ---- The opens ----

const std::string& last_table() {
  static const std::string name = table_name(kTables - 1);
  return name;
}

void check_quivel(const catalog::PersistentCatalog& c) {
  if (c.cache().tables().size() != kTables) {
    fail("the catalog holds " + std::to_string(c.cache().tables().size()) + " tables");
  }
  static const catalog::TableMetadata expected = table_from_sql(create_table_sql(kTables - 1), kTables);
  const catalog::TableMetadata* t = c.get_table(last_table());
  if (t == nullptr) fail("the last table did not load");
  // A loaded table also keeps the stored text of its defaults and
  // constraints among its properties; what was created must come back.
  catalog::TableMetadata loaded = *t;
  loaded.properties.clear();
  if (!(loaded == expected)) fail("the last table loads as another table");
}

sqlite3_stmt* sqlite_open(sqlite3*& db) {
  if (sqlite3_open_v2(sqlite_file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fail(std::string("SQLite open failed: ") + (db != nullptr ? sqlite3_errmsg(db) : "no memory"));
  }
  const std::string sql = "SELECT id, a, name, parent FROM " + last_table();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt, nullptr) != SQLITE_OK) {
    fail(std::string("SQLite prepare failed: ") + sqlite3_errmsg(db));
  }
  return stmt;
}

void check_sqlite(sqlite3_stmt* stmt) {
  if (sqlite3_column_count(stmt) != 4) fail("SQLite sees another last table");
}

using Clock = std::chrono::steady_clock;

void per_table(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTables));
}

void BM_quivel_open(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<AnyKV> kv;
    {
      const auto start = Clock::now();
      kv.emplace(open_store());
      auto loaded = catalog::PersistentCatalog::open(*kv);
      const auto end = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      if (!loaded) fail("catalog open failed: " + loaded.error().message());
      check_quivel(*loaded);
    }
    // Only now, the catalog's handle gone, does the store let go of its directory.
    close_store(*kv);
  }
  per_table(state);
}

// The store alone, so that the summary can tell what the catalog's load adds.
void BM_quivel_store_open(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    AnyKV kv = open_store();
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    close_store(kv);
  }
  per_table(state);
}

void BM_sqlite_open(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    const auto start = Clock::now();
    sqlite3_stmt* stmt = sqlite_open(db);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    check_sqlite(stmt);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  per_table(state);
}

// ---- Reporting ----

// The console output as usual, and the microseconds per table of every run
// for the summary. A median, when repetitions make one, stands for the runs
// of its benchmark.
class OpenReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  // The store's size is that of its tables; its log, a ring of
  // preallocated segments, empty after the close, is printed apart.
  void print_summary(std::uintmax_t quivel_bytes, std::uintmax_t log_bytes, std::uintmax_t sqlite_bytes) {
    auto& out = GetOutputStream();
    char line[256];
    const double quivel = find("BM_quivel_open");
    const double store = find("BM_quivel_store_open");
    const double sqlite = find("BM_sqlite_open");
    out << "\nOpening a database of " << kTables << " tables (4 columns, 2 DEFAULTs, PRIMARY KEY, CHECK, UNIQUE, "
        << "FOREIGN KEY each)\nQuivel: store open + PersistentCatalog::open; SQLite " << sqlite3_libversion()
        << ": sqlite3_open_v2 + prepare on the last table\n"
           "store = the store's open alone; catalog = the rest, PersistentCatalog::open\n";
    std::snprintf(line, sizeof line, "%-8s %14s %14s %12s\n", "", "us per table", "ms per open", "data");
    out << line;
    std::snprintf(line, sizeof line, "%-8s %14s %14s %12s\n", "Quivel", us(quivel).c_str(), ms(quivel).c_str(),
                  mib(quivel_bytes).c_str());
    out << line;
    std::snprintf(line, sizeof line, "%-8s %14s %14s\n", " store", us(store).c_str(), ms(store).c_str());
    out << line;
    const double load = quivel >= 0 && store >= 0 ? quivel - store : -1;
    std::snprintf(line, sizeof line, "%-8s %14s %14s\n", " catalog", us(load).c_str(), ms(load).c_str());
    out << line;
    std::snprintf(line, sizeof line, "%-8s %14s %14s %12s\n", "SQLite", us(sqlite).c_str(), ms(sqlite).c_str(),
                  mib(sqlite_bytes).c_str());
    out << line;
    out << "Quivel's data is its SSTables; its log file (" << mib(log_bytes) << ", preallocated) comes besides\n";
    quivel_bench::SideBySide table(out, "The open beside SQLite's", "microseconds per table", "SQLite",
                                   quivel_bench::Better::Smaller);
    table.row("store open + PersistentCatalog::open", quivel, sqlite);
  }

 private:
  static std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  static std::string us(double v) { return v < 0 ? "-" : fixed(v, 3); }
  static std::string ms(double us_per_table) {
    return us_per_table < 0 ? "-" : fixed(us_per_table * static_cast<double>(kTables) / 1000, 1);
  }
  static std::string mib(std::uintmax_t bytes) { return fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB"; }
  double find(const std::string& name) const { return per_item(name, 1e6); }
};

std::uintmax_t bytes_under(const fs::path& p) {
  if (fs::is_regular_file(p)) return fs::file_size(p);
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  remove_root();
  fs::create_directories(root_dir());
  std::atexit(remove_root);
  build_quivel();
  build_sqlite();

  benchmark::RegisterBenchmark("BM_quivel_open", BM_quivel_open)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_quivel_store_open", BM_quivel_store_open)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_sqlite_open", BM_sqlite_open)->UseManualTime()->Unit(benchmark::kMillisecond);
  OpenReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    const std::uintmax_t tables = bytes_under(quivel_dir() / "sst");
    reporter.print_summary(tables, bytes_under(quivel_dir()) - tables, bytes_under(sqlite_file()));
  });
}
