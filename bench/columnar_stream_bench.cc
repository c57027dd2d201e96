// Streaming a stored version-8 segment as Arrow batches, in one program.
//
// A segment of 1,000,000 rows (BIGINT, DOUBLE, TEXT) in row groups of
// 100,000 is stored in an in-memory store and read through the embedded
// cursor's next_batch, one Arrow batch per row group. Beside it, the
// floor: the same rows written as a version-2 segment and read back row
// group by row group with read_row_group_by_index, which fetches and
// decodes without building Arrow arrays. The median of the runs gives rows
// per second; the ratio (floor rate over stream rate) says what the Arrow
// conversion and the per-object reads cost. The goal is 1.25 or less.
//
// An optional first argument replaces the 1,000,000 (for a quick run).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <arrow/record_batch.h>

#include "core/columnar/kvs_bridge.h"
#include "core/columnar/segment_test_support.h"
#include "core/columnar/segment_v08_test_store.h"
#include "core/columnar/segment_v08_test_writer.h"
#include "core/kv/kv_test_util.h"
#include "embedded/columnar_api.h"

namespace {

using quivel_core::columnar::Column;
using quivel_core::columnar::LogicalType;
using quivel_core::columnar::Schema;
using quivel_core::columnar::segment_v2::RecordBatch;
using quivel_core::columnar::testing::schema_column;

constexpr int kRuns = 9;
constexpr std::size_t kRowGroupRows = 100'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "columnar_stream_bench: %s\n", what.c_str());
  std::exit(1);
}

Schema bench_schema() {
  return {schema_column("id", LogicalType::int64(), false), schema_column("price", LogicalType::float64()),
          schema_column("name", LogicalType::binary())};
}

// One row group's columns: rising ids, prices, names of 8 to 24 bytes.
std::vector<Column> row_group(std::size_t first, std::size_t rows, std::mt19937_64& rng) {
  std::vector<std::int64_t> ids(rows);
  std::vector<double> prices(rows);
  std::vector<std::string> names(rows);
  std::uniform_real_distribution<double> price(0, 1000);
  for (std::size_t i = 0; i < rows; ++i) {
    ids[i] = static_cast<std::int64_t>(first + i);
    prices[i] = price(rng);
    names[i] = "name-" + std::to_string(rng() % 1'000'000'000'000ULL);
  }
  return {Column::Int64{std::move(ids)}, Column::Float64{std::move(prices)}, Column::Binary{std::move(names)}};
}

double median_seconds(const std::function<std::size_t()>& run, std::size_t expected_rows) {
  std::vector<double> times;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t rows = run();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rows != expected_rows) fail("read " + std::to_string(rows) + " rows, expected " + std::to_string(expected_rows));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::mt19937_64 rng(42);

  quivel_core::columnar::segment_v08::testing::V08FixtureWriter writer(bench_schema(), {});
  std::vector<RecordBatch> batches;
  for (std::size_t first = 0; first < total; first += kRowGroupRows) {
    std::vector<Column> columns = row_group(first, std::min(kRowGroupRows, total - first), rng);
    writer.add_row_group(columns);
    batches.push_back(quivel_core::columnar::testing::make_batch(bench_schema(), std::move(columns)));
  }
  quivel_core::AnyKV kv = quivel_core::testing::memory_store();
  quivel_core::columnar::segment_v08::testing::store_v08_objects(
      kv, 1, 1, quivel_core::columnar::segment_v08::testing::encode(writer.finish()));
  const quivel_embedded::columnar_api::EmbeddedV08SegmentProvider provider(
      quivel_core::columnar::kvs_bridge::ColumnarKvsBridge(kv), 1, 1);

  quivel_core::columnar::testing::WriterSettings settings;
  settings.row_group_size = kRowGroupRows;
  auto segment = quivel_core::columnar::testing::write_segment(std::move(batches), settings);
  if (!segment) fail(segment.error().message());
  auto reader = quivel_core::columnar::testing::open_segment(segment->data);
  if (!reader) fail(reader.error().message());

  const double stream = median_seconds(
      [&] {
        auto cursor = provider.open(std::uint64_t{1} << 30);
        if (!cursor) fail(cursor.error().message());
        std::size_t rows = 0;
        for (;;) {
          auto batch = (*cursor)->next_batch();
          if (!batch) fail(batch.error().message());
          if (!batch->has_value()) break;
          rows += static_cast<std::size_t>((**batch)->num_rows());
        }
        return rows;
      },
      total);

  const std::vector<std::size_t> all = {0, 1, 2};
  const double floor = median_seconds(
      [&] {
        std::size_t rows = 0;
        for (std::size_t g = 0; g < reader->footer().row_groups.size(); ++g) {
          auto batch = reader->read_row_group_by_index(all, g);
          if (!batch) fail(batch.error().message());
          rows += batch->num_rows();
        }
        return rows;
      },
      total);

  const double n = static_cast<double>(total);
  std::printf("columnar_stream_bench: %zu rows (BIGINT, DOUBLE, TEXT) in row groups of %zu, median of %d runs\n",
              total, kRowGroupRows, kRuns);
  std::printf("  V08 next_batch (Arrow)        %12.0f rows/s\n", n / stream);
  std::printf("  V2 read_row_group_by_index    %12.0f rows/s  (floor)\n", n / floor);
  std::printf("  ratio floor/stream            %12.2f  (goal <= 1.25)\n", stream / floor);
  return 0;
}
