// The road from SQL text to syntax-tree statements, beside SQLite's prepare
// of the same text in the same process. For a point SELECT by key, a
// one-row INSERT, a three-way join with GROUP BY and a 1 MiB script of
// everyday statements it times, per statement, the whole Parser::parse_sql
// and its three stages apart: the parser library (the call and the return of
// its buffers), the pre-scan of its document and the reading into the syntax
// tree. Whatever parse_sql does besides (the top-level scan, case folding,
// the contract check) is the rest. The script is timed once as one call, as
// the engine receives it, and once statement by statement, each alone.
//
// SQLite prepares and finalizes each statement on an in-memory database that
// holds every table the texts name, so its prepare resolves names as a
// planner would; a script goes statement by statement through the tail
// pointer. Allocations are the calls of this binary's operator new, taken
// in an untimed pass. After the runs a summary prints both sides, the ratio
// and the goals beside them; with --benchmark_repetitions it takes each
// case's median.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/msgpack_read.h"
#include "sql/parser/bridge.h"
#include "sql/parser/parser.h"
#include "sql/unified_error.h"

#include "allocation_count.h"
#include "median_reporter.h"


namespace {

using namespace quivel_sql;

constexpr std::size_t kScriptBytes = 1 << 20;

// Every table and column the texts name, so that SQLite's prepare succeeds.
constexpr const char* kSchema =
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, score REAL, active INTEGER);"
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total REAL, created_at TEXT);"
    "CREATE TABLE items (id INTEGER PRIMARY KEY, order_id INTEGER, price REAL);"
    "CREATE TABLE events (id INTEGER PRIMARY KEY, kind TEXT, payload TEXT);"
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, balance REAL, updated_at TEXT);"
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY, expires_at TEXT);"
    "CREATE TABLE t (a INTEGER);"
    "CREATE TABLE u (b INTEGER);"
    "CREATE TABLE v (c INTEGER);";

// The script's mix. CURRENT_TIMESTAMP stands where now() would: SQLite
// has no now(), and both parsers read it as a call without arguments.
constexpr const char* kScriptStatements[] = {
    "SELECT u.id, u.name, count(*) AS orders FROM users u JOIN orders o ON o.user_id = u.id\n"
    "  WHERE o.created_at > '2024-01-01' AND u.active GROUP BY u.id, u.name ORDER BY orders DESC LIMIT 20;\n",
    "INSERT INTO events (id, kind, payload) VALUES (42, 'click', '{\"x\": 1}');\n",
    "UPDATE accounts SET balance = balance - 10, updated_at = CURRENT_TIMESTAMP WHERE id = 7;\n",
    "SELECT a FROM t WHERE a IN (SELECT b FROM u) UNION ALL SELECT c FROM v -- archived\n;\n",
    "DELETE FROM sessions WHERE expires_at < CURRENT_TIMESTAMP;\n",
    "COMMIT;\n",
};

// The mix repeated while it fits in kScriptBytes, as the script and as its
// statements each alone.
std::vector<std::string> script_statements() {
  std::vector<std::string> statements;
  std::size_t bytes = 0;
  for (std::size_t i = 0;; ++i) {
    const std::string_view next = kScriptStatements[i % std::size(kScriptStatements)];
    if (bytes + next.size() > kScriptBytes) return statements;
    bytes += next.size();
    statements.emplace_back(next);
  }
}

// One call of parse_sql, with what each stage receives prepared up front.
struct Call {
  std::string sql;
  std::string folded;    // as the library receives it
  std::string document;  // the library's document of it
  std::string library_error;

  explicit Call(std::string text) : sql(std::move(text)), folded(parser_bridge::fold_ascii_case(sql)) {
    const ParseResult r = quivel_parse_sql(folded.c_str(), static_cast<std::int32_t>(folded.size()));
    if (r.status == QUIVEL_PARSE_OK && r.payload != nullptr) {
      document.assign(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    } else {
      library_error = r.message != nullptr ? std::string(r.message, static_cast<std::size_t>(r.message_len))
                                           : "status " + std::to_string(r.status);
    }
    quivel_free_buffer(r.payload);
    quivel_free_buffer(r.message);
  }
};

struct Text {
  std::string key;    // in the benchmark names
  std::string title;  // in the summary
  std::vector<Call> calls;
  double ratio_goal = 0;           // the most Quivel time / SQLite time may be; 0 for none
  bool reader_alloc_goal = false;  // a simple statement: the reader's allocation goal applies
  std::size_t statements = 0;      // what parse_sql returns over all calls
  std::size_t documents_read = 0;  // what the reader returns over all documents
  double reader_allocations = 0;   // per statement
  double library_allocations = 0;  // per statement
  double parse_allocations = 0;    // per statement
};

std::vector<Text> make_texts() {
  // The stages call the library directly; it is started the front end's way first.
  parser_bridge::parser_contract_version();
  std::vector<Text> texts;
  auto add = [&](std::string key, std::string title, std::vector<std::string> sqls, double goal, bool simple) {
    Text t{std::move(key), std::move(title), {}, goal, simple};
    for (auto& s : sqls) t.calls.emplace_back(std::move(s));
    texts.push_back(std::move(t));
  };
  add("point_select", "point SELECT by key", {"SELECT id, name, score FROM users WHERE id = 42"}, 1.0, true);
  add("insert_row", "one-row INSERT", {"INSERT INTO users (id, name, score) VALUES (42, 'alice', 3.5)"}, 2.0, true);
  add("join3_group_by", "3-way join, GROUP BY",
      {"SELECT u.name, count(*), sum(o.total) FROM users u JOIN orders o ON o.user_id = u.id "
       "JOIN items i ON i.order_id = o.id WHERE i.price > 10 GROUP BY u.name"},
      0, false);
  std::vector<std::string> statements = script_statements();
  std::string script;
  for (const auto& s : statements) script += s;
  add("script_1mib", "1 MiB script, one call", {std::move(script)}, 0, false);
  add("script_1mib_each", "1 MiB script, each alone", std::move(statements), 0, false);
  return texts;
}

std::vector<Text>& texts() {
  static std::vector<Text> t = make_texts();
  return t;
}

sqlite3* sqlite_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK || sqlite3_exec(d, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "frontend_bench: SQLite set-up failed: %s\n", d ? sqlite3_errmsg(d) : "no memory");
      std::exit(1);
    }
    return d;
  }();
  return db;
}

// Prepares and finalizes each statement of `sql` in turn; the number of
// statements, or -1 when one fails. The length counts the terminating NUL,
// which spares SQLite a copy of the text.
int sqlite_prepare_all(const std::string& sql) {
  sqlite3* db = sqlite_db();
  const char* p = sql.c_str();
  const char* const end = p + sql.size();
  int prepared = 0;
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p) + 1, &stmt, &tail) != SQLITE_OK) return -1;
    if (stmt == nullptr) break;  // only white space or comments were left
    sqlite3_finalize(stmt);
    ++prepared;
    p = tail;
  }
  return prepared;
}

using quivel_bench::allocations_of;

// Every text parses on both sides, the statement counts agree, and the
// allocations are taken; false, after saying why, on the first failure.
bool check_and_count(Text& t) {
  std::size_t sqlite_statements = 0;
  for (const Call& c : t.calls) {
    if (!c.library_error.empty()) {
      std::fprintf(stderr, "frontend_bench: %s: the parser library refused the text: %s\n", t.key.c_str(),
                   c.library_error.c_str());
      return false;
    }
    auto parsed = Parser::parse_sql(c.sql);
    if (!parsed) {
      std::fprintf(stderr, "frontend_bench: %s: parse_sql failed: %s\n", t.key.c_str(),
                   SqlError::from(parsed.error()).message().c_str());
      return false;
    }
    t.statements += parsed->size();
    if (quivel_core::msgpack::prescan(c.document)) {
      std::fprintf(stderr, "frontend_bench: %s: the pre-scan refused the document\n", t.key.c_str());
      return false;
    }
    auto read = ast::msgpack::read_statement_list(c.document);
    if (!read) {
      std::fprintf(stderr, "frontend_bench: %s: read_statement_list failed: %s\n", t.key.c_str(),
                   read.error().message.c_str());
      return false;
    }
    t.documents_read += read->size();
    const int n = sqlite_prepare_all(c.sql);
    if (n < 0) {
      std::fprintf(stderr, "frontend_bench: %s: SQLite cannot prepare it: %s\n", t.key.c_str(),
                   sqlite3_errmsg(sqlite_db()));
      return false;
    }
    sqlite_statements += static_cast<std::size_t>(n);
  }
  if (t.statements != sqlite_statements) {
    std::fprintf(stderr, "frontend_bench: %s: %zu statements in Quivel, %zu in SQLite\n", t.key.c_str(),
                 t.statements, sqlite_statements);
    return false;
  }
  // The checks above were the warm-up: whatever starts once has started.
  const std::uint64_t reader = allocations_of([&] {
    for (const Call& c : t.calls) {
      auto statements = ast::msgpack::read_statement_list(c.document);
      benchmark::DoNotOptimize(statements);
    }
  });
  const std::uint64_t library = allocations_of([&] {
    for (const Call& c : t.calls) {
      const ParseResult r = quivel_parse_sql(c.folded.c_str(), static_cast<std::int32_t>(c.folded.size()));
      quivel_free_buffer(r.payload);
      quivel_free_buffer(r.message);
    }
  });
  const std::uint64_t whole = allocations_of([&] {
    for (const Call& c : t.calls) {
      auto statements = Parser::parse_sql(c.sql);
      benchmark::DoNotOptimize(statements);
    }
  });
  t.reader_allocations = static_cast<double>(reader) / static_cast<double>(t.statements);
  t.library_allocations = static_cast<double>(library) / static_cast<double>(t.statements);
  t.parse_allocations = static_cast<double>(whole) / static_cast<double>(t.statements);
  return true;
}

void per_statement(benchmark::State& state, const Text& t) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.statements));
}

void quivel_parse_sql_bench(benchmark::State& state, const Text* t) {
  for (auto _ : state) {
    for (const Call& c : t->calls) {
      auto r = Parser::parse_sql(c.sql);
      benchmark::DoNotOptimize(r);
    }
  }
  per_statement(state, *t);
}

void quivel_library_bench(benchmark::State& state, const Text* t) {
  for (auto _ : state) {
    for (const Call& c : t->calls) {
      const ParseResult r = quivel_parse_sql(c.folded.c_str(), static_cast<std::int32_t>(c.folded.size()));
      benchmark::DoNotOptimize(r.payload);
      quivel_free_buffer(r.payload);
      quivel_free_buffer(r.message);
    }
  }
  per_statement(state, *t);
}

void quivel_prescan_bench(benchmark::State& state, const Text* t) {
  for (auto _ : state) {
    for (const Call& c : t->calls) {
      const auto failure = quivel_core::msgpack::prescan(c.document);
      benchmark::DoNotOptimize(failure);
    }
  }
  per_statement(state, *t);
}

void quivel_reader_bench(benchmark::State& state, const Text* t) {
  for (auto _ : state) {
    for (const Call& c : t->calls) {
      auto statements = ast::msgpack::read_statement_list(c.document);
      benchmark::DoNotOptimize(statements);
    }
  }
  per_statement(state, *t);
}

void sqlite_prepare_bench(benchmark::State& state, const Text* t) {
  for (auto _ : state) {
    for (const Call& c : t->calls) {
      const int prepared = sqlite_prepare_all(c.sql);
      benchmark::DoNotOptimize(prepared);
    }
  }
  per_statement(state, *t);
}

// ---- Reporting ----

const char* const kMeasures[] = {"parse_sql", "library", "prescan", "reader", "sqlite_prepare"};

std::string bench_name(const char* measure, const Text& t) { return std::string("BM_") + measure + "/" + t.key; }

// The console output as usual, and the microseconds per statement of every
// run for the summary. A median, when repetitions make one, stands for the
// runs of its benchmark.
class FrontendReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary(const std::vector<Text>& texts) {
    auto& out = GetOutputStream();
    char line[256];
    out << "\nQuivel's front end (parser contract " << parser_bridge::parser_contract_version()
        << ") against SQLite " << sqlite3_libversion() << " prepare: microseconds per statement\n"
           "library = quivel_parse_sql and the return of its buffers; prescan and reader on its document;\n"
           "rest = parse_sql - (library + prescan + reader): top-level scan, case folding, checks\n";
    std::snprintf(line, sizeof line, "%-26s %6s %10s %9s %9s %9s %9s %10s\n", "text", "stmts", "parse_sql",
                  "library", "prescan", "reader", "rest", "sqlite");
    out << line;
    for (const Text& t : texts) {
      const double parse = find("parse_sql", t);
      const double library = find("library", t);
      const double prescan = find("prescan", t);
      const double reader = find("reader", t);
      const double sqlite = find("sqlite_prepare", t);
      if (parse < 0 && library < 0 && prescan < 0 && reader < 0 && sqlite < 0) continue;
      const bool have_stages = parse >= 0 && library >= 0 && prescan >= 0 && reader >= 0;
      std::snprintf(line, sizeof line, "%-26s %6zu %10s %9s %9s %9s %9s %10s\n", t.title.c_str(), t.statements,
                    us(parse).c_str(), us(library).c_str(), us(prescan).c_str(), us(reader).c_str(),
                    have_stages ? fixed(parse - library - prescan - reader, 3).c_str() : "-", us(sqlite).c_str());
      out << line;
    }
    quivel_bench::SideBySide table(out, "parse_sql beside SQLite's prepare", "microseconds per statement", "SQLite",
                                   quivel_bench::Better::Smaller);
    for (const Text& t : texts) {
      const double parse = find("parse_sql", t);
      const double sqlite = find("sqlite_prepare", t);
      if (parse < 0 && sqlite < 0) continue;
      table.row(t.title, parse, sqlite);
    }
    for (const Text& t : texts) {
      if (t.ratio_goal <= 0) continue;
      const double parse = find("parse_sql", t);
      const double sqlite = find("sqlite_prepare", t);
      quivel_bench::print_goal(out, t.title + ": parse_sql within " + fixed(t.ratio_goal, 1) + "x of SQLite's prepare",
                               quivel_bench::goal_met(parse, sqlite, parse / sqlite <= t.ratio_goal));
    }
    for (const Text& t : texts) {
      if (t.documents_read != t.statements) {
        out << "note: " << t.title << ": its documents hold " << t.documents_read << " statements, parse_sql returns "
            << t.statements << "; parse_sql did not take the road of one document, so the stages do not add up\n";
      }
    }

    out << "\nAllocations per statement (calls of operator new; untimed pass)\n";
    std::snprintf(line, sizeof line, "%-26s %8s %8s %10s  %s\n", "text", "library", "reader", "parse_sql",
                  "goal (reader)");
    out << line;
    for (const Text& t : texts) {
      std::string goal = "-";
      if (t.reader_alloc_goal) goal = std::string("at most 10") + (t.reader_allocations <= 10 ? ": met" : ": missed");
      std::snprintf(line, sizeof line, "%-26s %8s %8s %10s  %s\n", t.title.c_str(),
                    fixed(t.library_allocations, 1).c_str(), fixed(t.reader_allocations, 1).c_str(),
                    fixed(t.parse_allocations, 1).c_str(), goal.c_str());
      out << line;
    }
  }

 private:
  static std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  static std::string us(double v) { return v < 0 ? "-" : fixed(v, 3); }
  double find(const char* measure, const Text& t) const { return per_item(bench_name(measure, t), 1e6); }
};

// The script's first run would otherwise be its only one and pay for
// warming the caches.
constexpr double kWarmUpSeconds = 0.1;

void register_all() {
  using Bench = void (*)(benchmark::State&, const Text*);
  const Bench benches[] = {quivel_parse_sql_bench, quivel_library_bench, quivel_prescan_bench, quivel_reader_bench,
                           sqlite_prepare_bench};
  for (const Text& t : texts()) {
    for (std::size_t m = 0; m < std::size(kMeasures); ++m) {
      benchmark::RegisterBenchmark(bench_name(kMeasures[m], t).c_str(), benches[m], &t)
          ->Unit(benchmark::kMicrosecond)
          ->MinWarmUpTime(kWarmUpSeconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (Text& t : texts()) {
    if (!check_and_count(t)) return 1;
  }
  register_all();
  FrontendReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary(texts());
    sqlite3_close(sqlite_db());
  });
}
