// Decoding columnar chunks, in one program.
//
// For each encoding a chunk of 1,000,000 values shaped the way the segment
// writer would choose that encoding for them (random Int64 for Plain,
// rising timestamps for Delta, a narrow range for For, long runs for Rle,
// Float64 measurements for ByteStreamSplit with stored and with zstd
// streams, sorted keys for IncrementalString) is decoded again and again;
// the median of the runs gives values per second. Beside each, the floor:
// a plain copy of the same number of value bytes into fresh memory in the
// same program. The ratio (floor rate over decode rate) says how far each
// decoder is from merely writing its output.
//
// An optional first argument replaces the 1,000,000 (for a quick run).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/encoding_v2.h"
#include "core/storage/compression.h"

namespace {

using quivel_core::columnar::Column;
using quivel_core::columnar::EncodingV2;
using quivel_core::columnar::LogicalType;

constexpr int kRuns = 9;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "columnar_codec_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Case {
  const char* name;
  EncodingV2 encoding;
  LogicalType type;
  std::string chunk;
  std::size_t value_bytes;  // what the decoded values take, for the floor
};

template <class F>
double median_seconds(F&& body) {
  std::vector<double> times;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

std::string encode(EncodingV2 encoding, const Column& column) {
  auto chunk = quivel_core::columnar::encode_chunk(encoding, column, nullptr);
  if (!chunk) fail(chunk.error().message());
  return std::move(*chunk);
}

// The encoder's ByteStreamSplit chunk with each stream compressed as one
// zstd frame, as a writer that compresses its streams stores it.
std::string with_zstd_streams(const std::string& stored, std::size_t count, unsigned width) {
  const std::size_t first_stream = stored.size() - width * (9 + count);
  quivel_core::BinaryWriter out;
  out.raw(std::string_view(stored).substr(0, first_stream));
  const quivel_core::ZstdCompressor zstd(3);
  for (unsigned k = 0; k < width; ++k) {
    const auto packed = zstd.compress(std::string_view(stored).substr(first_stream + k * (9 + count) + 9, count));
    if (!packed) fail("zstd compression failed");
    out.u8(2);
    out.u32(static_cast<std::uint32_t>(count));
    out.u32(static_cast<std::uint32_t>(packed->size()));
    out.raw(*packed);
  }
  return out.take();
}

std::vector<Case> cases(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> random(n), rising(n), narrow(n), runs(n);
  std::int64_t t = 1'700'000'000'000;
  for (std::size_t i = 0; i < n; ++i) {
    random[i] = static_cast<std::int64_t>(rng());
    t += static_cast<std::int64_t>(rng() % 2000);
    rising[i] = t;
    narrow[i] = 5000 + static_cast<std::int64_t>(rng() % 4096);
    runs[i] = i == 0 || rng() % 64 != 0 ? (i == 0 ? 0 : runs[i - 1]) : static_cast<std::int64_t>(rng() % 16);
  }
  std::vector<double> measurements(n);
  double level = 20.0;
  for (std::size_t i = 0; i < n; ++i) {
    level += static_cast<double>(static_cast<std::int64_t>(rng() % 201) - 100) / 1000.0;
    measurements[i] = static_cast<double>(static_cast<std::int64_t>(level * 100)) / 100.0;
  }
  std::vector<std::string> keys(n);
  std::size_t key_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char key[48];
    std::snprintf(key, sizeof key, "customer/%08zu/orders", i * 3);
    keys[i] = key;
    key_bytes += keys[i].size();
  }
  const std::string bss = encode(EncodingV2::ByteStreamSplit, Column::Float64{measurements});
  return {
      {"Plain Int64", EncodingV2::Plain, LogicalType::int64(), encode(EncodingV2::Plain, Column::Int64{random}), n * 8},
      {"Delta Int64", EncodingV2::Delta, LogicalType::int64(), encode(EncodingV2::Delta, Column::Int64{rising}), n * 8},
      {"For Int64", EncodingV2::For, LogicalType::int64(), encode(EncodingV2::For, Column::Int64{narrow}), n * 8},
      {"Rle Int64", EncodingV2::Rle, LogicalType::int64(), encode(EncodingV2::Rle, Column::Int64{runs}), n * 8},
      {"ByteStreamSplit Float64", EncodingV2::ByteStreamSplit, LogicalType::float64(), bss, n * 8},
      {"ByteStreamSplit Float64 zstd", EncodingV2::ByteStreamSplit, LogicalType::float64(),
       with_zstd_streams(bss, n, 8), n * 8},
      {"IncrementalString Binary", EncodingV2::IncrementalString, LogicalType::binary(),
       encode(EncodingV2::IncrementalString, Column::Binary{keys}), key_bytes},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (n == 0) fail("the value count must be positive");
  const std::vector<Case> all = cases(n);
  std::printf("%zu values per chunk, median of %d runs\n", n, kRuns);
  std::printf("%-30s %12s %14s %14s %8s\n", "encoding", "chunk bytes", "values/s", "floor values/s", "ratio");
  for (const Case& c : all) {
    std::size_t rows = 0;
    const double decode = median_seconds([&] {
      auto decoded = quivel_core::columnar::decode_chunk(c.encoding, c.chunk, c.type);
      if (!decoded) fail(std::string(c.name) + ": " + decoded.error().message());
      rows = decoded->column.size();
    });
    if (rows != n) fail(std::string(c.name) + ": decoded the wrong row count");
    // The copy goes into fresh memory, as each decode does.
    const std::vector<char> source(c.value_bytes, 1);
    const double floor = median_seconds([&] {
      const std::unique_ptr<char[]> target(new char[source.size()]);
      std::memcpy(target.get(), source.data(), source.size());
      asm volatile("" : : "r"(target.get()) : "memory");
    });
    const double rate = static_cast<double>(n) / decode;
    const double floor_rate = static_cast<double>(n) / floor;
    std::printf("%-30s %12zu %14.3e %14.3e %8.2f\n", c.name, c.chunk.size(), rate, floor_rate, floor_rate / rate);
  }
  return 0;
}
