/*
 * Turns Int64 and Bool columns into runs of equal values and back. Encoding goes through one
 * template, which differs by type only in how a run's value is written. Decoding reads the common
 * header, then passes over the runs twice: once to check them against the row count, once to
 * expand them. Other logical types are refused in both directions.
 */
#include "core/columnar/rle.h"

#include <cstdint>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// The runs of `values`: each run's value is written by `write_value`.
template <class Values, class WriteValue>
std::string encode_runs(const Values& values, const Bitmap* nulls, WriteValue write_value) {
  // The values 5, 5, 7 give a row count of 3, a run count of 2 and the runs (5, 2) and (7, 1).
  const std::uint32_t count = chunk_count(values.size());
  // The run count stands before the runs but is known only after the last one, so the runs are
  // gathered in a buffer of their own.
  BinaryWriter body;
  std::uint32_t runs = 0;
  for (std::size_t start = 0; start < values.size();) {
    std::size_t end = start + 1;
    while (end < values.size() && values[end] == values[start]) ++end;
    write_value(body, values[start]);
    body.u32(static_cast<std::uint32_t>(end - start));
    ++runs;
    start = end;
  }
  BinaryWriter out;
  write_chunk_header(out, count, nulls);
  out.u32(runs);
  out.raw(body.data());
  return out.take();
}

// The runs at the cursor: each must lie inside the chunk (`truncated`
// otherwise, with `run_bytes` bytes a run) and together they must cover
// exactly `count` rows. The runs are checked before any row is made, so a
// chunk whose runs do not cover its count allocates nothing for it.
template <class T, class ReadValue>
ColumnarResult<std::vector<T>> decode_runs(ChunkCursor& at, std::uint32_t count, std::size_t run_bytes,
                                           const char* truncated, ReadValue read_value) {
  // The caller has made sure that these 4 bytes are there.
  const std::uint32_t runs = at.u32();
  // A copy of the cursor marks where the second pass starts.
  const ChunkCursor first_run = at;
  std::uint64_t covered = 0;
  for (std::uint32_t r = 0; r < runs; ++r) {
    if (!at.has(run_bytes)) return invalid_format(truncated);
    // Skips the value, 8 bytes for Int64 or 1 for Bool, to get at the length behind it.
    at.take(run_bytes - 4);
    covered += at.u32();
    // Tested after each run, so the 64-bit sum stops soon after passing `count` and cannot wrap.
    // For a count of 5, lengths 3 and 2 pass, while 3 and 4 fail at 7.
    if (covered > count) return invalid_format("RLE count mismatch");
  }
  if (covered != count) return invalid_format("RLE count mismatch");
  ChunkCursor run = first_run;
  std::vector<T> values;
  values.reserve(count);
  for (std::uint32_t r = 0; r < runs; ++r) {
    // The value comes before the length in the chunk, so it is read in a statement of its own.
    // Neither read needs a check here, as the first pass has been over the same bytes.
    const T value = read_value(run);
    values.insert(values.end(), run.u32(), value);
  }
  return values;
}

}  // namespace

std::string encode_rle_int64(const Column::Int64& column, const Bitmap* nulls) {
  return encode_runs(column.values, nulls, [](BinaryWriter& out, std::int64_t v) { out.i64(v); });
}

std::string encode_rle_bool(const Column::Bool& column, const Bitmap* nulls) {
  return encode_runs(column.values, nulls, [](BinaryWriter& out, bool v) { out.u8(v ? 1 : 0); });
}

// Picks the encoder by the column's type; the typed encoders can be called directly and have no
// error to return.
ColumnarResult<std::string> encode_rle(const Column& column, const Bitmap* nulls) {
  if (const auto* ints = column.get_if<Column::Int64>()) return encode_rle_int64(*ints, nulls);
  if (const auto* bools = column.get_if<Column::Bool>()) return encode_rle_bool(*bools, nulls);
  return invalid_format("RLE encoding requires Bool or Int64");
}

ColumnarResult<DecodedChunk> decode_rle(std::string_view chunk, const LogicalType& type) {
  const bool ints = type.kind == LogicalType::Kind::Int64;
  if (!ints && type.kind != LogicalType::Kind::Bool) return invalid_format("RLE decoding requires Bool or Int64");
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "RLE header too short", header));
  ChunkCursor at(chunk, header.end);
  // The run count must be present even in a chunk of no rows, which then returns without reading
  // it.
  if (!at.has(4)) return invalid_format("RLE run_count truncated");
  if (header.count == 0) return DecodedChunk{Column::empty(type), std::move(header.nulls)};
  if (ints) {
    // A run takes 12 bytes here, 8 of value and 4 of length; a Bool run takes 5.
    QUIVEL_TRY_ASSIGN(auto values, decode_runs<std::int64_t>(at, header.count, 12, "RLE int64 run truncated",
                                                            [](ChunkCursor& c) { return c.i64(); }));
    return DecodedChunk{Column::Int64{std::move(values)}, std::move(header.nulls)};
  }
  QUIVEL_TRY_ASSIGN(auto values, decode_runs<bool>(at, header.count, 5, "RLE bool run truncated",
                                                  [](ChunkCursor& c) { return c.u8() != 0; }));
  return DecodedChunk{Column::Bool{std::move(values)}, std::move(header.nulls)};
}

}  // namespace quivel_core::columnar
