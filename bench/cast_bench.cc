// The conversion engine per value: TEXT to INTEGER, DOUBLE and
// DECIMAL(18,4), DOUBLE to TEXT, TEXT to TIMESTAMP and interval text to
// INTERVAL, over 1,024 distinct inputs each, so that the branch predictor
// sees varied digits. No peer: the numbers are the baseline the evaluator's
// CAST is measured against.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/evaluator/cast.h"

namespace {

using namespace quivel_sql;

constexpr int kInputs = 1024;

// Calls make with 0 to 1023 in order. The callers keep the result in a static, so the inputs are
// built once however often the library calls a benchmark.
std::vector<SqlValue> inputs(auto make) {
  std::vector<SqlValue> out;
  out.reserve(kInputs);
  for (int i = 0; i < kInputs; ++i) out.push_back(make(i));
  return out;
}

void run(benchmark::State& state, const std::vector<SqlValue>& values, const ResolvedType& target) {
  // Every input is converted once before timing, because the timed loop does not look at the
  // result: a conversion that fails would otherwise be measured as if it had worked.
  for (const auto& v : values) {
    if (!evaluator::coerce_value_depth(v, target, 0)) {
      std::fprintf(stderr, "cast_bench: %s does not convert\n", v.debug_text().c_str());
      std::exit(1);
    }
  }
  for (auto _ : state) {
    for (const auto& v : values) {
      auto converted = evaluator::coerce_value_depth(v, target, 0);
      benchmark::DoNotOptimize(converted);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kInputs);
  // The rate is values per second, and inverting it gives seconds per value: 1,024 values in 51.2
  // microseconds come to 5e-8, which the console shows as 50n.
  state.counters["ns_per_value"] = benchmark::Counter(static_cast<double>(state.iterations()) * kInputs,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_text_to_integer(benchmark::State& state) {
  // Runs from -4000000 to 4101137, so both signs occur and each value fits a 32-bit integer.
  static const auto values = inputs([](int i) { return SqlValue::text(std::to_string(i * 7919 - 4'000'000)); });
  run(state, values, ResolvedType::Integer{});
}
void BM_text_to_double(benchmark::State& state) {
  // std::to_string writes six decimals, from -250.500000 up to 497.313000.
  static const auto values = inputs([](int i) { return SqlValue::text(std::to_string(i * 0.731 - 250.5)); });
  run(state, values, ResolvedType::Double{});
}
void BM_text_to_decimal(benchmark::State& state) {
  // The fraction runs from 1000 to 2023, always four digits, which fills the target's scale
  // exactly: i = 5 gives 65.1005.
  static const auto values = inputs([](int i) { return SqlValue::text(std::to_string(i * 13) + "." + std::to_string(1000 + i % 9000)); });
  run(state, values, ResolvedType::Decimal{18, 4});
}
void BM_double_to_text(benchmark::State& state) {
  static const auto values = inputs([](int i) { return SqlValue::float64(i * 0.731 - 250.5); });
  run(state, values, ResolvedType::Text{});
}
void BM_text_to_timestamp(benchmark::State& state) {
  static const auto values = inputs([](int i) {
    char buf[40];
    // Days stop at 28 so that the date exists in every month. For i = 100 the text is 2000-05-17
    // 04:40:40.097700.
    std::snprintf(buf, sizeof buf, "20%02d-%02d-%02d %02d:%02d:%02d.%06d", i % 100, 1 + i % 12, 1 + i % 28, i % 24,
                  i % 60, (i * 7) % 60, i * 977 % 1000000);
    return SqlValue::text(buf);
  });
  run(state, values, ResolvedType::Timestamp{});
}
void BM_text_to_interval(benchmark::State& state) {
  static const auto values = inputs([](int i) {
    // The 0 after days pads the one-digit hour: i = 25 gives 1 months 25 days 05:30:15.25.
    return SqlValue::text(std::to_string(i % 12) + " months " + std::to_string(i % 30) + " days 0" +
                          std::to_string(i % 10) + ":30:15.25");
  });
  run(state, values, ResolvedType::Interval{});
}

BENCHMARK(BM_text_to_integer);
BENCHMARK(BM_text_to_double);
BENCHMARK(BM_text_to_decimal);
BENCHMARK(BM_double_to_text);
BENCHMARK(BM_text_to_timestamp);
BENCHMARK(BM_text_to_interval);

}  // namespace

BENCHMARK_MAIN();
