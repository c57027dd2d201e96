// Reading parser documents back into the syntax tree: the reader alone on
// a point SELECT, a one-row INSERT and a 1 MiB document of small statements
// (time and allocations), and the road from SQL text to statements split
// into the library, the pre-scan and the reader, per statement.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/msgpack_read.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting every allocation of this binary, so the reader's can be reported.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quivel_sql::ast::msgpack::read_statement_list;

const char* kStatements[] = {
    "SELECT a, b + 1 AS c FROM t WHERE c = 2 ORDER BY a;\n",
    "INSERT INTO t (a, b) VALUES (1, 'x');\n",
    "UPDATE t SET a = a + 1 WHERE id = 3;\n",
    "DELETE FROM t WHERE id = 4;\n",
    "COMMIT;\n",
};

// The simple statements whose reading has a budget of its own.
const char* kPointSelect = "SELECT id, name, score FROM users WHERE id = 42";
const char* kInsertRow = "INSERT INTO users (id, name, score) VALUES (42, 'alice', 3.5)";

struct Document {
  std::string bytes;
  std::size_t statements = 0;
};

std::string library_document(std::string_view sql) {
  const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
  if (r.status != QUIVEL_PARSE_OK) std::abort();
  std::string doc(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
  quivel_free_buffer(r.payload);
  return doc;
}

// The document of the longest script of small statements whose document
// stays within `limit` bytes (and, when `prescan_ok`, passes the pre-scan).
Document document_of(std::size_t limit, bool prescan_ok) {
  std::string script;
  Document best;
  for (std::size_t i = 0;; ++i) {
    script += kStatements[i % std::size(kStatements)];
    std::string doc = library_document(script);
    if (doc.size() > limit || (prescan_ok && quivel_core::msgpack::prescan(doc))) return best;
    best = Document{std::move(doc), i + 1};
    // Grow in larger steps once far from the limit.
    if (best.bytes.size() * 2 < limit) {
      for (int k = 0; k < 63; ++k) script += kStatements[(++i) % std::size(kStatements)];
    }
  }
}

const Document& large_document() {
  static const Document d = document_of(1 << 20, false);
  return d;
}

// The largest document the pre-scan lets through (its value limit binds first).
const Document& admitted_document() {
  static const Document d = document_of(1 << 20, true);
  return d;
}

// The reader on one document, again and again: statements per second, and
// the allocations of one reading per statement (the tree's own strings and
// vectors included, its release not).
void read_repeatedly(benchmark::State& state, const Document& d) {
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto statements = read_statement_list(d.bytes);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (!statements) state.SkipWithError(statements.error().message.c_str());
    benchmark::DoNotOptimize(statements);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.statements));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes.size()));
  state.counters["statements"] = static_cast<double>(d.statements);
  state.counters["allocs_per_statement"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * d.statements);
}

void BM_ReadPointSelect(benchmark::State& state) {
  static const Document d{library_document(kPointSelect), 1};
  read_repeatedly(state, d);
}
BENCHMARK(BM_ReadPointSelect)->Unit(benchmark::kMicrosecond);

void BM_ReadInsertRow(benchmark::State& state) {
  static const Document d{library_document(kInsertRow), 1};
  read_repeatedly(state, d);
}
BENCHMARK(BM_ReadInsertRow)->Unit(benchmark::kMicrosecond);

void BM_ReadDocument(benchmark::State& state) { read_repeatedly(state, large_document()); }
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond);

// A point SELECT from its text to its statement: the library, the
// pre-scan and the reader, as the front end runs them.
void BM_PointSelectWholeRoad(benchmark::State& state) {
  const std::string_view sql(kPointSelect);
  for (auto _ : state) {
    const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
    const std::string_view doc(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    if (quivel_core::msgpack::prescan(doc)) state.SkipWithError("pre-scan");
    auto statements = read_statement_list(doc);
    benchmark::DoNotOptimize(statements);
    quivel_free_buffer(r.payload);
  }
}
BENCHMARK(BM_PointSelectWholeRoad)->Unit(benchmark::kMicrosecond);

// The three steps from text to statements, each per statement of the same
// script, so their sum is the whole road and each its share of it.
std::string admitted_script() {
  const Document& d = admitted_document();
  std::string script;
  for (std::size_t i = 0; i < d.statements; ++i) script += kStatements[i % std::size(kStatements)];
  return script;
}

void BM_Library(benchmark::State& state) {
  const std::string script = admitted_script();
  for (auto _ : state) {
    const ParseResult r = quivel_parse_sql(script.data(), static_cast<std::int32_t>(script.size()));
    benchmark::DoNotOptimize(r.payload);
    quivel_free_buffer(r.payload);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * admitted_document().statements));
}
BENCHMARK(BM_Library)->Unit(benchmark::kMicrosecond);

void BM_Prescan(benchmark::State& state) {
  const Document& d = admitted_document();
  for (auto _ : state) benchmark::DoNotOptimize(quivel_core::msgpack::prescan(d.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.statements));
}
BENCHMARK(BM_Prescan)->Unit(benchmark::kMicrosecond);

void BM_Reader(benchmark::State& state) {
  const Document& d = admitted_document();
  for (auto _ : state) {
    auto statements = read_statement_list(d.bytes);
    benchmark::DoNotOptimize(statements);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.statements));
}
BENCHMARK(BM_Reader)->Unit(benchmark::kMicrosecond);

}  // namespace
