// The parse entry per statement over a 1 MiB script of everyday
// statements, and the three stages of the bridge apart: the parser library
// (folding included), the pre-scan of its document and the reading into the
// syntax tree. The whole script in one call is timed too, with and without
// a top-level UNION among its statements; the label says how the call ended.
// One document for a script this large exceeds the pre-scan's bounds, so
// without a set operator the call is refused, and with one the entry falls
// back to parsing statement by statement.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/msgpack_read.h"
#include "sql/parser/bridge.h"
#include "sql/parser/parser.h"
#include "sql/parser/script.h"
#include "sql/unified_error.h"

namespace {

using namespace quivel_sql;

constexpr std::size_t kScriptBytes = 1 << 20;

std::string mixed_script(bool with_set_operation) {
  static const char* kStatements[] = {
      "SELECT u.id, u.name, count(*) AS orders FROM users u JOIN orders o ON o.user_id = u.id\n"
      "  WHERE o.created_at > '2024-01-01' AND u.active GROUP BY u.id, u.name ORDER BY orders DESC LIMIT 20;\n",
      "INSERT INTO events (id, kind, payload) VALUES (42, 'click', '{\"x\": 1}');\n",
      "UPDATE accounts SET balance = balance - 10, updated_at = now() WHERE id = 7;\n",
      "SELECT a FROM t WHERE a IN (SELECT b FROM u) UNION ALL SELECT c FROM v -- archived\n;\n",
      "DELETE FROM sessions WHERE expires_at < now();\n",
      "COMMIT;\n",
  };
  std::string script;
  for (std::size_t i = 0;; ++i) {
    const std::string_view next = kStatements[i % std::size(kStatements)];
    if (!with_set_operation && next.find("UNION") != std::string_view::npos) continue;
    if (script.size() + next.size() > kScriptBytes) return script;
    script += next;
  }
}

struct Corpus {
  std::string script;
  std::vector<std::string> statements;  // the script's statements, each alone
  std::vector<std::string> folded;      // as the library receives them
  std::vector<std::string> documents;   // the library's document of each

  explicit Corpus(bool with_set_operation) : script(mixed_script(with_set_operation)) {
    const auto tokens = parser_bridge::scan_top_level_tokens(script);
    for (const auto& r : parser_bridge::top_level_statement_ranges(script, tokens)) {
      statements.push_back(script.substr(r.start, r.end - r.start));
      folded.push_back(parser_bridge::fold_ascii_case(statements.back()));
      const std::string& f = folded.back();
      const ParseResult result = quivel_parse_sql(f.c_str(), static_cast<std::int32_t>(f.size()));
      documents.emplace_back(reinterpret_cast<const char*>(result.payload), static_cast<std::size_t>(result.payload_len));
      quivel_free_buffer(result.payload);
      quivel_free_buffer(result.message);
    }
  }
};

const Corpus& corpus(bool with_set_operation = true) {
  static const Corpus with(true);
  static const Corpus without(false);
  return with_set_operation ? with : without;
}

void per_statement(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus().statements.size()));
  state.counters["statements"] = static_cast<double>(corpus().statements.size());
}

void BM_ParseSqlPerStatement(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& sql : corpus().statements) {
      auto r = Parser::parse_sql(sql);
      if (!r) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(r);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_ParseSqlPerStatement)->Unit(benchmark::kMillisecond);

void BM_StageLibrary(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& sql : corpus().statements) {
      const std::string folded = parser_bridge::fold_ascii_case(sql);
      const ParseResult r = quivel_parse_sql(folded.c_str(), static_cast<std::int32_t>(folded.size()));
      benchmark::DoNotOptimize(r.payload);
      quivel_free_buffer(r.payload);
      quivel_free_buffer(r.message);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_StageLibrary)->Unit(benchmark::kMillisecond);

void BM_StagePrescan(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& document : corpus().documents) {
      benchmark::DoNotOptimize(quivel_core::msgpack::prescan(document));
    }
  }
  per_statement(state);
}
BENCHMARK(BM_StagePrescan)->Unit(benchmark::kMillisecond);

void BM_StageRead(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& document : corpus().documents) {
      auto statements = ast::msgpack::read_statement_list(document);
      if (!statements) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(statements);
    }
  }
  per_statement(state);
}
BENCHMARK(BM_StageRead)->Unit(benchmark::kMillisecond);

void BM_ParseSqlWholeScript(benchmark::State& state) {
  const Corpus& c = corpus(state.range(0) != 0);
  std::string label;
  for (auto _ : state) {
    auto r = Parser::parse_sql(c.script);
    label = r ? std::to_string(r->size()) + " statements" : "refused: " + SqlError::from(r.error()).message();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.script.size()));
}
BENCHMARK(BM_ParseSqlWholeScript)->ArgName("union")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
