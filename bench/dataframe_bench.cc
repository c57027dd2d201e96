// The DataFrame engine's eager row operations, in one program:
// - the sort of 10,000,000 rows by an Int64 key and then a Utf8 key (three
//   columns: k, s and a Float64 payload v);
// - duplicate removal over the same rows, by k and by (k, s), their
//   grouping by k and by s (Sum, Mean and Count of v), and their filter
//   (v > 0.5) with a projection (k, s and v * 2 as w);
// - the inner join of 1,000,000 by 1,000,000 rows on an Int64 key (left k
//   and lv, right k and rv; every right key distinct, so about 1,000,000
//   output rows);
// - a lazy scan, filter and group-by of 10,000,000 rows (key Int64 over
//   1,000 groups, x Float64 uniform in [0, 1)): filter(x > 0.5), then Sum,
//   Mean and Count of x by key, collected, once from a Parquet file and
//   once from the same rows as a CSV file. Here reading is part of each
//   run: it is what the optimiser narrows and filters.
// - a bounded stream over a CSV file or a Parquet file (columns id Int64,
//   x Float64, name Utf8, k Int64): filter(x > 0.5), then select id and
//   name, opened by collect_streaming under a 64 MiB budget and drained one
//   batch at a time, each batch dropped once counted. Given a file
//   (--stream-csv-file or --stream-parquet-file, written by
//   bench/dataframe_bench.py), the program runs that case alone, so the
//   peaks it reports beside the budget are that stream's: the Arrow
//   pool's peak, the growth of the peak resident memory (VmHWM, which
//   counts the touched pages of the memory-mapped input) and of the
//   anonymous resident memory, sampled every 64 batches.
//
// Run alone, it makes that data itself (k uniform with about ten rows per
// value, s a 13-byte text, the right keys a permutation) and writes the
// scan's two files into a temporary directory. Given files (--sort-file,
// --join-left-file, --join-right-file, --scan-parquet-file,
// --scan-csv-file; written by bench/dataframe_bench.py, which times Polars
// on the same files), it reads those instead; for the sort and the join
// reading is not timed, and the
// batches go to the operators as the reader cut them, so combining them is
// part of each run. After the runs a summary prints rows per second (input
// rows: for the join, left and right together).

#include <arrow/api.h>
#include <arrow/csv/writer.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataframe/dataframe.h"
#include "dataframe/lazy/lazy_frame.h"
#include "dataframe/ops/join.h"
#include "dataframe/ops/sort.h"
#include "dataframe/ops/unique.h"
#include "dataframe/physical/aggregate.h"
#include "median_reporter.h"
#include "peak_resident.h"
#include "scratch_dir.h"

namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dataframe_bench: %s\n", what.c_str());
  std::exit(1);
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <class T>
T ok(arrow::Result<T> result, const char* what) {
  if (!result.ok()) fail(std::string(what) + ": " + result.status().ToString());
  return *std::move(result);
}

void ok(const arrow::Status& status, const char* what) {
  if (!status.ok()) fail(std::string(what) + ": " + status.ToString());
}

struct Settings {
  std::int64_t sort_rows = 10'000'000;
  std::int64_t join_rows = 1'000'000;
  std::string sort_file;
  std::string join_left_file;
  std::string join_right_file;
  std::int64_t scan_rows = 10'000'000;
  std::string scan_parquet_file;
  std::string scan_csv_file;
  std::string stream_csv_file;
  std::string stream_parquet_file;
};

// The scan's filter keeps rows with x above this.
constexpr double kScanThreshold = 0.5;
constexpr std::int64_t kScanGroups = 1'000;
// The streaming cases' byte budget and rows per batch.
constexpr std::uint64_t kStreamBudgetBytes = 64u << 20;
constexpr std::size_t kStreamBatchRows = 8'192;

struct Inputs {
  Batches sort;
  Batches join_left;
  Batches join_right;
  std::int64_t sort_rows = 0;
  std::int64_t join_rows = 0;  // left and right
  std::string source;
  std::string scan_parquet;
  std::string scan_csv;
  std::int64_t scan_rows = 0;
  std::string stream_csv;
  std::string stream_parquet;
  std::filesystem::path scratch;  // the files this program wrote, if any
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

std::int64_t rows_of(const Batches& batches) {
  std::int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  return rows;
}

Batches read_parquet(const std::string& path) {
  auto file = ok(arrow::io::ReadableFile::Open(path), "open");
  auto reader = ok(parquet::arrow::OpenFile(file, arrow::default_memory_pool()), "parquet open");
  const std::shared_ptr<arrow::Table> table = ok(reader->ReadTable(), "parquet read");
  arrow::TableBatchReader batches(*table);
  return ok(batches.ToRecordBatches(), "batches");
}

std::shared_ptr<arrow::Array> finish(arrow::ArrayBuilder& builder) { return ok(builder.Finish(), "finish"); }

using Columns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;

std::shared_ptr<arrow::RecordBatch> make(const Columns& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays.front()->length(), arrays);
}

Batches generated_sort(std::int64_t n) {
  arrow::Int64Builder k;
  arrow::StringBuilder s;
  arrow::DoubleBuilder v;
  ok(k.Reserve(n), "reserve");
  ok(s.Reserve(n), "reserve");
  ok(s.ReserveData(n * 13), "reserve");
  ok(v.Reserve(n), "reserve");
  const auto distinct = static_cast<std::uint64_t>(std::max<std::int64_t>(n / 10, 1));
  char text[16];
  for (std::int64_t i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint64_t>(i);
    k.UnsafeAppend(static_cast<std::int64_t>(mix(u) % distinct));
    const auto number = static_cast<unsigned long long>(mix(u + 1'000'000'007) % 100'000'000);
    std::snprintf(text, sizeof text, "name_%08llu", number);
    s.UnsafeAppend(std::string_view(text, 13));
    v.UnsafeAppend(static_cast<double>(mix(u + 7) >> 11) / 9007199254740992.0);
  }
  return {make({{"k", finish(k)}, {"s", finish(s)}, {"v", finish(v)}})};
}

Batches generated_join_side(std::int64_t n, bool left) {
  arrow::Int64Builder k;
  arrow::Int64Builder payload;
  ok(k.Reserve(n), "reserve");
  ok(payload.Reserve(n), "reserve");
  for (std::int64_t i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint64_t>(i);
    // Right: i * 7919 mod n, a permutation when n has no factor 7919.
    const auto rows = static_cast<std::uint64_t>(n);
    const std::uint64_t key = left ? mix(u + 3) % rows : (u * 7919) % rows;
    k.UnsafeAppend(static_cast<std::int64_t>(key));
    payload.UnsafeAppend(i);
  }
  return {make({{"k", finish(k)}, {left ? "lv" : "rv", finish(payload)}})};
}

// The scan's rows, written as a Parquet file and as a CSV file into `dir`.
void write_scan_files(std::int64_t n, const std::filesystem::path& dir, Inputs& in) {
  arrow::Int64Builder key;
  arrow::DoubleBuilder x;
  ok(key.Reserve(n), "reserve");
  ok(x.Reserve(n), "reserve");
  for (std::int64_t i = 0; i < n; ++i) {
    const auto u = static_cast<std::uint64_t>(i);
    key.UnsafeAppend(static_cast<std::int64_t>(mix(u + 11) % kScanGroups));
    x.UnsafeAppend(static_cast<double>(mix(u + 13) >> 11) / 9007199254740992.0);
  }
  auto table = ok(arrow::Table::FromRecordBatches({make({{"key", finish(key)}, {"x", finish(x)}})}), "table");
  in.scan_parquet = (dir / "scan.parquet").string();
  in.scan_csv = (dir / "scan.csv").string();
  auto parquet_out = ok(arrow::io::FileOutputStream::Open(in.scan_parquet), "open");
  ok(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), parquet_out, 1 << 20), "parquet write");
  ok(parquet_out->Close(), "close");
  auto csv_out = ok(arrow::io::FileOutputStream::Open(in.scan_csv), "open");
  ok(arrow::csv::WriteCSV(*table, arrow::csv::WriteOptions::Defaults(), csv_out.get()), "csv write");
  ok(csv_out->Close(), "close");
}

void load(const Settings& settings) {
  Inputs& in = inputs();
  const bool from_files = !settings.sort_file.empty();
  if (from_files && (settings.join_left_file.empty() || settings.join_right_file.empty())) {
    fail("--sort-file needs --join-left-file and --join-right-file");
  }
  if (from_files) {
    in.sort = read_parquet(settings.sort_file);
    in.join_left = read_parquet(settings.join_left_file);
    in.join_right = read_parquet(settings.join_right_file);
    in.source = "Parquet files";
  } else {
    in.sort = generated_sort(settings.sort_rows);
    in.join_left = generated_join_side(settings.join_rows, true);
    in.join_right = generated_join_side(settings.join_rows, false);
    in.source = "generated data";
  }
  in.sort_rows = rows_of(in.sort);
  in.join_rows = rows_of(in.join_left) + rows_of(in.join_right);

  if (settings.scan_parquet_file.empty() != settings.scan_csv_file.empty()) {
    fail("--scan-parquet-file and --scan-csv-file go together");
  }
  if (settings.scan_parquet_file.empty()) {
    in.scratch = quivel_bench::make_scratch_dir("dataframe-bench");
    write_scan_files(settings.scan_rows, in.scratch, in);
    in.scan_rows = settings.scan_rows;
  } else {
    in.scan_parquet = settings.scan_parquet_file;
    in.scan_csv = settings.scan_csv_file;
    in.scan_rows = rows_of(read_parquet(in.scan_parquet));
  }
}

// scan(path).filter(x > c).group_by(key).agg(sum(x), mean(x), count(x)).
quivel_dataframe::LazyFrame scan_group_by(quivel_dataframe::LogicalPlan scan) {
  using namespace quivel_dataframe;
  const auto x = [] { return Expr::column("x"); };
  Expr keep = Expr::BinaryOp{x(), Operator::Gt, Expr::literal(Scalar::Float64{kScanThreshold})};
  LogicalPlan filtered = LogicalPlan::Filter{std::move(scan), std::move(keep)};
  return LazyFrame(LogicalPlan::Aggregate{std::move(filtered),
                                          {Expr::column("key")},
                                          {Expr(Expr::Agg{AggFunc::Sum, x()}).alias("sum"),
                                           Expr(Expr::Agg{AggFunc::Mean, x()}).alias("mean"),
                                           Expr(Expr::Agg{AggFunc::Count, x()}).alias("count")}});
}

void run_scan(benchmark::State& state, const quivel_dataframe::LogicalPlan& scan) {
  const Inputs& in = inputs();
  std::int64_t groups = 0;
  for (auto _ : state) {
    auto out = scan_group_by(scan.clone()).collect();
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    groups = out->batches().empty() ? 0 : out->batches().front()->num_rows();
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations() * in.scan_rows);
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_dataframe_lazy_parquet_group_by(benchmark::State& state) {
  run_scan(state, quivel_dataframe::LogicalPlan::ParquetScan{inputs().scan_parquet, std::nullopt, std::nullopt});
}

void BM_dataframe_lazy_csv_group_by(benchmark::State& state) {
  run_scan(state, quivel_dataframe::LogicalPlan::CsvScan{inputs().scan_csv, std::nullopt, std::nullopt});
}

// scan(path).filter(x > c).select(id, name).
quivel_dataframe::LazyFrame stream_filter_select(quivel_dataframe::LogicalPlan scan) {
  using namespace quivel_dataframe;
  Expr keep = Expr::BinaryOp{Expr::column("x"), Operator::Gt, Expr::literal(Scalar::Float64{kScanThreshold})};
  LogicalPlan filtered = LogicalPlan::Filter{std::move(scan), std::move(keep)};
  return LazyFrame(LogicalPlan::Projection{
      std::move(filtered), {Expr::column("id"), Expr::column("name")}, ProjectionKind::Select});
}

// Streams the plan to its end in every run; the input file's bytes are the
// items, so the rate is the file read per second.
void run_stream(benchmark::State& state, const quivel_dataframe::LogicalPlan& scan, const std::string& path) {
  const quivel_dataframe::StreamOptions options{4, kStreamBatchRows, kStreamBudgetBytes};
  const auto file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  quivel_bench::reset_peak_resident();
  const double resident_before = quivel_bench::peak_resident_bytes();
  const std::int64_t pool_before = arrow::default_memory_pool()->bytes_allocated();
  const double anonymous_before = quivel_bench::anonymous_resident_bytes();
  double anonymous_peak = anonymous_before;
  std::int64_t rows = 0;
  std::int64_t batches = 0;
  for (auto _ : state) {
    rows = batches = 0;
    auto stream = stream_filter_select(scan.clone()).collect_streaming(options);
    if (!stream) {
      state.SkipWithError(stream.error().message().c_str());
      return;
    }
    while (true) {
      auto next = stream->next_batch();
      if (!next) {
        state.SkipWithError(next.error().message().c_str());
        return;
      }
      if (!next->has_value()) break;
      for (const auto& batch : (*next)->batches()) rows += batch->num_rows();
      // Sampled, not tracked: reading the figure costs a system call.
      if (++batches % 64 == 0) anonymous_peak = std::max(anonymous_peak, quivel_bench::anonymous_resident_bytes());
    }
    if (auto closed = stream->close(); !closed) {
      state.SkipWithError(closed.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * file_bytes);
  state.counters["rows_out"] = static_cast<double>(rows);
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  state.counters["budget_bytes"] = static_cast<double>(kStreamBudgetBytes);
  state.counters["pool_peak_bytes"] = static_cast<double>(arrow::default_memory_pool()->max_memory() - pool_before);
  state.counters["resident_growth_bytes"] = quivel_bench::peak_resident_bytes() - resident_before;
  state.counters["anonymous_growth_bytes"] = anonymous_peak - anonymous_before;
}

void BM_dataframe_stream_csv(benchmark::State& state) {
  const std::string& path = inputs().stream_csv;
  run_stream(state, quivel_dataframe::LogicalPlan::CsvScan{path, std::nullopt, std::nullopt}, path);
}

void BM_dataframe_stream_parquet(benchmark::State& state) {
  const std::string& path = inputs().stream_parquet;
  run_stream(state, quivel_dataframe::LogicalPlan::ParquetScan{path, std::nullopt, std::nullopt}, path);
}

void BM_dataframe_sort(benchmark::State& state) {
  const Inputs& in = inputs();
  const quivel_dataframe::SortOptions options{{"k", "s"}, {false, false}};
  for (auto _ : state) {
    auto sorted = quivel_dataframe::sort_batches(in.sort, options);
    if (!sorted) {
      state.SkipWithError(sorted.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sorted->front()->num_rows());
  }
  state.SetItemsProcessed(state.iterations() * in.sort_rows);
}

// Duplicate removal over the sort's rows: by k (about a tenth of the rows
// distinct) and by (k, s).
void run_unique(benchmark::State& state, const std::vector<std::string>& subset) {
  const Inputs& in = inputs();
  std::int64_t output_rows = 0;
  for (auto _ : state) {
    auto kept = quivel_dataframe::unique_batches(in.sort, subset);
    if (!kept) {
      state.SkipWithError(kept.error().message().c_str());
      break;
    }
    output_rows = kept->front()->num_rows();
    benchmark::DoNotOptimize(output_rows);
  }
  state.SetItemsProcessed(state.iterations() * in.sort_rows);
  state.counters["output_rows"] = static_cast<double>(output_rows);
}

void BM_dataframe_unique_k(benchmark::State& state) { run_unique(state, {"k"}); }
void BM_dataframe_unique_k_s(benchmark::State& state) { run_unique(state, {"k", "s"}); }

// Grouping the sort's rows by k (about a tenth of them distinct) or by s
// (nearly all distinct): Sum, Mean and Count of v.
void run_group_by(benchmark::State& state, const std::string& key) {
  using quivel_dataframe::AggFunc;
  using quivel_dataframe::Expr;
  const Inputs& in = inputs();
  const auto of_v = [](AggFunc func) { return Expr(Expr::Agg{func, Expr::Box(Expr::column("v"))}); };
  const std::vector<Expr> aggregations = {of_v(AggFunc::Sum), of_v(AggFunc::Mean), of_v(AggFunc::Count)};
  std::int64_t output_rows = 0;
  for (auto _ : state) {
    auto grouped = quivel_dataframe::operators::aggregate_batches(in.sort, {Expr::column(key)}, aggregations);
    if (!grouped) {
      state.SkipWithError(grouped.error().message().c_str());
      break;
    }
    output_rows = grouped->front()->num_rows();
    benchmark::DoNotOptimize(output_rows);
  }
  state.SetItemsProcessed(state.iterations() * in.sort_rows);
  state.counters["output_rows"] = static_cast<double>(output_rows);
}

void BM_dataframe_group_by_k(benchmark::State& state) { run_group_by(state, "k"); }
void BM_dataframe_group_by_s(benchmark::State& state) { run_group_by(state, "s"); }

// The sort's rows, filter(v > c), then k, s and v * 2 as w: a selection
// made once per batch and every column taken through it, then arithmetic
// over whole arrays. The frame is made of the batches as read, so the
// engine sees them as a user's frame would hold them.
void BM_dataframe_filter_project(benchmark::State& state) {
  using namespace quivel_dataframe;
  const Inputs& in = inputs();
  auto frame = DataFrame::from_batches(in.sort);
  if (!frame) fail(frame.error().message());
  std::int64_t output_rows = 0;
  for (auto _ : state) {
    Expr keep = Expr::BinaryOp{Expr::column("v"), Operator::Gt, Expr::literal(Scalar::Float64{kScanThreshold})};
    Expr doubled = Expr(Expr::BinaryOp{Expr::column("v"), Operator::Mul, Expr::literal(Scalar::Float64{2.0})});
    LogicalPlan filtered = LogicalPlan::Filter{LogicalPlan(LogicalPlan::DataFrameScan{frame->clone()}), std::move(keep)};
    auto out = LazyFrame(LogicalPlan::Projection{std::move(filtered),
                                                 {Expr::column("k"), Expr::column("s"), std::move(doubled).alias("w")},
                                                 ProjectionKind::Select})
                   .collect();
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    output_rows = rows_of(out->batches());
    benchmark::DoNotOptimize(output_rows);
  }
  state.SetItemsProcessed(state.iterations() * in.sort_rows);
  state.counters["output_rows"] = static_cast<double>(output_rows);
}

void BM_dataframe_inner_join(benchmark::State& state) {
  const Inputs& in = inputs();
  const quivel_dataframe::JoinKeys keys = quivel_dataframe::JoinKeys::On{{"k"}};
  std::int64_t output_rows = 0;
  for (auto _ : state) {
    auto joined = quivel_dataframe::join_batches(in.join_left, in.join_right, keys, quivel_dataframe::JoinKind::Inner);
    if (!joined) {
      state.SkipWithError(joined.error().message().c_str());
      break;
    }
    output_rows = joined->front()->num_rows();
    benchmark::DoNotOptimize(output_rows);
  }
  state.SetItemsProcessed(state.iterations() * in.join_rows);
  state.counters["output_rows"] = static_cast<double>(output_rows);
}

class DataFrameReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    const Inputs& in = inputs();
    auto& out = GetOutputStream();
    out << "\nEager DataFrame operations over " << in.source
        << " (input rows per second, on the processors this process may use)\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-60s %16.0f\n",
                  ("sort of " + std::to_string(in.sort_rows) + " rows by (k Int64, s Utf8)").c_str(),
                  items_per_second("BM_dataframe_sort"));
    out << line;
    for (const auto& [name, keys] : {std::pair{"BM_dataframe_unique_k", "k"}, {"BM_dataframe_unique_k_s", "k, s"}}) {
      std::snprintf(line, sizeof line, "%-60s %16.0f\n",
                    ("unique of " + std::to_string(in.sort_rows) + " rows by (" + keys + ")").c_str(),
                    items_per_second(name));
      out << line;
    }
    for (const char* key : {"k", "s"}) {
      std::snprintf(line, sizeof line, "%-60s %16.0f\n",
                    ("group-by of " + std::to_string(in.sort_rows) + " rows by " + key + ": sum, mean, count of v")
                        .c_str(),
                    items_per_second("BM_dataframe_group_by_" + std::string(key)));
      out << line;
    }
    std::snprintf(line, sizeof line, "%-60s %16.0f\n",
                  ("filter(v > 0.5), k, s, v * 2 of " + std::to_string(in.sort_rows) + " rows").c_str(),
                  items_per_second("BM_dataframe_filter_project"));
    out << line;
    std::snprintf(line, sizeof line, "%-60s %16.0f\n",
                  ("inner join of " + std::to_string(rows_of(in.join_left)) + " x " +
                   std::to_string(rows_of(in.join_right)) + " rows on k Int64")
                      .c_str(),
                  items_per_second("BM_dataframe_inner_join"));
    out << line;
    for (const char* kind : {"parquet", "csv"}) {
      std::snprintf(line, sizeof line, "%-60s %16.0f\n",
                    ("lazy " + std::string(kind) + " scan, filter, group-by of " + std::to_string(in.scan_rows) +
                     " rows")
                        .c_str(),
                    items_per_second("BM_dataframe_lazy_" + std::string(kind) + "_group_by"));
      out << line;
    }
  }
};

// Takes the program's own arguments out of argv before the library's turn,
// and asks for three repetitions unless the arguments say otherwise.
Settings take_settings(int& argc, char**& argv) {
  static std::vector<char*> kept_args;
  static std::string repetitions = "--benchmark_repetitions=3";
  Settings settings;
  kept_args.assign(argv, argv + 1);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg.substr(0, name.size()) != name) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    if (auto v = value("--sort-file=")) {
      settings.sort_file = *v;
    } else if (auto v = value("--join-left-file=")) {
      settings.join_left_file = *v;
    } else if (auto v = value("--join-right-file=")) {
      settings.join_right_file = *v;
    } else if (auto v = value("--sort-rows=")) {
      settings.sort_rows = std::stoll(*v);
    } else if (auto v = value("--join-rows=")) {
      settings.join_rows = std::stoll(*v);
    } else if (auto v = value("--scan-parquet-file=")) {
      settings.scan_parquet_file = *v;
    } else if (auto v = value("--scan-csv-file=")) {
      settings.scan_csv_file = *v;
    } else if (auto v = value("--scan-rows=")) {
      settings.scan_rows = std::stoll(*v);
    } else if (auto v = value("--stream-csv-file=")) {
      settings.stream_csv_file = *v;
    } else if (auto v = value("--stream-parquet-file=")) {
      settings.stream_parquet_file = *v;
    } else {
      repetitions_given |= arg.starts_with("--benchmark_repetitions");
      kept_args.push_back(argv[i]);
    }
  }
  if (!repetitions_given) kept_args.push_back(repetitions.data());
  argc = static_cast<int>(kept_args.size());
  kept_args.push_back(nullptr);
  argv = kept_args.data();
  return settings;
}

// Every case is timed in milliseconds of real time.
void register_case(const char* name, void (*run)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// A streaming case alone: no other data is made or read, so the peaks are
// the stream's.
int run_streaming(const Settings& settings) {
  Inputs& in = inputs();
  in.stream_csv = settings.stream_csv_file;
  in.stream_parquet = settings.stream_parquet_file;
  if (!in.stream_csv.empty()) register_case("BM_dataframe_stream_csv", BM_dataframe_stream_csv);
  if (!in.stream_parquet.empty()) register_case("BM_dataframe_stream_parquet", BM_dataframe_stream_parquet);
  quivel_bench::MedianReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [] {});
}

int main(int argc, char** argv) {
  const Settings settings = take_settings(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!settings.stream_csv_file.empty() || !settings.stream_parquet_file.empty()) return run_streaming(settings);
  load(settings);
  using Case = std::pair<const char*, void (*)(benchmark::State&)>;
  for (const auto& [name, run] : {
           Case{"BM_dataframe_sort", BM_dataframe_sort},
           Case{"BM_dataframe_unique_k", BM_dataframe_unique_k},
           Case{"BM_dataframe_unique_k_s", BM_dataframe_unique_k_s},
           Case{"BM_dataframe_group_by_k", BM_dataframe_group_by_k},
           Case{"BM_dataframe_group_by_s", BM_dataframe_group_by_s},
           Case{"BM_dataframe_filter_project", BM_dataframe_filter_project},
           Case{"BM_dataframe_inner_join", BM_dataframe_inner_join},
           Case{"BM_dataframe_lazy_parquet_group_by", BM_dataframe_lazy_parquet_group_by},
           Case{"BM_dataframe_lazy_csv_group_by", BM_dataframe_lazy_csv_group_by},
       }) {
    register_case(name, run);
  }
  DataFrameReporter reporter(quivel_bench::console_options());
  const int status = quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
  if (!inputs().scratch.empty()) std::filesystem::remove_all(inputs().scratch);
  return status;
}
