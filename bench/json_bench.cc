// JSON parse and write throughput in MB/s of document text, over a few
// document shapes: records of strings and numbers, long strings with
// escapes and non-ASCII text, bare numbers, and nesting near the depth limit.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/json/json.h"

namespace quivel_core::json {
namespace {

// Builders test this size before adding an element, so a document ends just past 1,048,576 bytes,
// by less than one element plus the closing bracket.
constexpr std::size_t kTargetBytes = 1 << 20;

std::string records() {
  std::mt19937_64 rng(1);
  std::string out = "[";
  for (std::uint64_t i = 0; out.size() < kTargetBytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"user)" + std::to_string(rng() % 100000) +
           R"(","email":"someone)" + std::to_string(i) + R"(@example.com","score":)" +
           std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100) + R"(,"active":)" +
           (rng() % 2 ? "true" : "false") + R"(,"tags":["alpha","beta"],"parent":null})";
  }
  return out + "]";
}

std::string long_strings() {
  std::string out = "[";
  for (int i = 0; out.size() < kTargetBytes; ++i) {
    if (i > 0) out += ',';
    out += "\"";
    // The accented letter and the euro sign go in as raw UTF-8 bytes, while the doubled
    // backslashes leave real JSON escapes in the text for the parser to decode.
    for (int k = 0; k < 20; ++k) out += "Plain words, caf\xc3\xa9 \xe2\x82\xac, a \\\"quote\\\" and a \\n break. ";
    out += "\"";
  }
  return out + "]";
}

std::string numbers() {
  std::mt19937_64 rng(2);
  std::string out = "[";
  for (int i = 0; out.size() < kTargetBytes; ++i) {
    if (i > 0) out += ',';
    // Cycles through full-range unsigned 64-bit integers of up to 20 digits, negative decimals,
    // and exponent forms such as 12.5e-7. Exponents stop at -299, which keeps nonzero values
    // within a double's normal range.
    switch (i % 3) {
      case 0: out += std::to_string(rng()); break;
      case 1: out += "-" + std::to_string(rng() % 1000000) + "." + std::to_string(rng() % 1000000); break;
      default: out += std::to_string(rng() % 1000) + ".5e-" + std::to_string(rng() % 300); break;
    }
  }
  return out + "]";
}

std::string nested() {
  std::string out = "[";
  for (int i = 0; out.size() < kTargetBytes; ++i) {
    if (i > 0) out += ',';
    // Each round opens an object and an array, so an element adds 120 levels and the outer array
    // makes 121. Elements are siblings, so depth stays the same as the text grows.
    for (int d = 0; d < 60; ++d) out += R"({"k":[)";
    out += "1";
    for (int d = 0; d < 60; ++d) out += "]}";
  }
  return out + "]";
}

const std::string& document(int shape) {
  // The first call builds all four texts, before either benchmark's timed loop. Their order must
  // match kShapes, since the benchmark argument 0 to 3 indexes both.
  static const std::string docs[] = {records(), long_strings(), numbers(), nested()};
  return docs[shape];
}

const char* const kShapes[] = {"records", "long_strings", "numbers", "nested"};

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(kShapes[state.range(0)]);
  for (auto _ : state) {
    // The value dies at the end of each iteration, so its destruction is timed along with the
    // parse.
    auto v = parse(text);
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(kShapes[state.range(0)]);
  Value v = *parse(text);
  std::string out;
  std::size_t written = 0;
  for (auto _ : state) {
    out.clear();
    write(v, out);
    // The rate counts bytes produced, which need not equal the input's length.
    written += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
}
BENCHMARK(BM_JsonWrite)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivel_core::json
