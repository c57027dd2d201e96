// Parse throughput of the C entry, text to document, on a script of many
// small statements.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "parser/quivel_sql_parser.h"

namespace {

// Cycles through the five statements and stops before the one that would pass `bytes`, so the
// script ends on a whole statement; below 50 bytes, the length of the first, it is empty.
std::string script_of_small_statements(std::size_t bytes) {
  static const char* kStatements[] = {
      "BEGIN ISOLATION LEVEL READ COMMITTED, READ WRITE;\n",
      "SAVEPOINT before_update;\n",
      "ROLLBACK TO SAVEPOINT before_update;\n",
      "RELEASE SAVEPOINT before_update;\n",
      "COMMIT;\n",
  };
  std::string script;
  for (std::size_t i = 0;; ++i) {
    const std::string_view next = kStatements[i % std::size(kStatements)];
    if (script.size() + next.size() > bytes) return script;
    script += next;
  }
}

void BM_ParseScript(benchmark::State& state) {
  const std::string script = script_of_small_statements(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The length goes in as 32 bits, so a script must stay under 2 GiB.
    ParseResult r = quivel_parse_sql(script.data(), static_cast<std::int32_t>(script.size()));
    if (r.status != QUIVEL_PARSE_OK) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r.payload);
    // Reached after a failed parse too, as SkipWithError does not leave the loop body; freeing is
    // part of the timed work.
    quivel_free_buffer(r.payload);
    quivel_free_buffer(r.message);
  }
  // Counts the script's real size, which can fall short of the argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(script.size()));
}
BENCHMARK(BM_ParseScript)->ArgName("bytes")->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
