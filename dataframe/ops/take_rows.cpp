#include "dataframe/ops/take_rows.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/arrow/try.h"
#include "dataframe/compute.h"
#include "dataframe/make_batch.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/ops/validity.h"

namespace quivel_dataframe {

namespace {

constexpr std::size_t kMaxPosition = std::numeric_limits<std::uint32_t>::max();

DataFrameError beyond_u32() { return DataFrameError::InvalidOperation{"row index exceeds u32 range"}; }

}  // namespace

namespace join {

Result<std::shared_ptr<arrow::Array>> IndexBuilder::finish() {
  if (!fits_) return fail(beyond_u32());
  const auto length = static_cast<std::int64_t>(values_.size());
  std::shared_ptr<arrow::Buffer> validity;
  if (!absent_.empty()) {
    QUIVEL_TRY_ASSIGN(auto bitmap, allocate_buffer(arrow::bit_util::BytesForBits(length)));
    validity = std::move(bitmap);
    arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, length, true);
    for (std::size_t i : absent_) arrow::bit_util::ClearBit(validity->mutable_data(), static_cast<std::int64_t>(i));
  }
  const auto nulls = static_cast<std::int64_t>(absent_.size());
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(length * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  std::copy(values_.begin(), values_.end(), reinterpret_cast<std::uint32_t*>(values->mutable_data()));
  values_ = {};
  absent_ = {};
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::uint32(), length, {std::move(validity), std::move(values)}, nulls));
}

}  // namespace join

namespace sort {

Result<std::shared_ptr<arrow::Array>> build_indices(std::span<const std::size_t> rows) {
  const auto length = static_cast<std::int64_t>(rows.size());
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(length * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  auto* out = reinterpret_cast<std::uint32_t*>(values->mutable_data());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] > kMaxPosition) return fail(beyond_u32());
    out[i] = static_cast<std::uint32_t>(rows[i]);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint32(), length, {nullptr, std::move(values)}, 0));
}

}  // namespace sort

namespace {

// A gather's validity: set where the position is present and its row not
// null, with the number of nulls. None (and no nulls) where neither the
// positions nor the column hold a null. Parts write their own words.
template <class IndexArray>
struct GatherValidity {
  static Result<GatherValidity> make(const arrow::Array& column, const IndexArray& indices, std::size_t parts) {
    GatherValidity out;
    out.column = &column;
    out.indices = &indices;
    if (bitmap_null_count(column) == 0 && bitmap_null_count(indices) == 0) return out;
    QUIVEL_TRY_ASSIGN(auto bitmap, allocate_buffer(arrow::bit_util::BytesForBits(indices.length())));
    out.bitmap = std::move(bitmap);
    out.part_nulls.assign(parts, 0);
    return out;
  }

  bool nullable() const { return bitmap != nullptr; }

  // Whether output row i has a value, recorded for part `part`.
  bool mark(std::size_t part, std::int64_t i) const {
    const bool present = !null_at(*indices, i) && !null_at(*column, static_cast<std::int64_t>(indices->Value(i)));
    arrow::bit_util::SetBitTo(bitmap->mutable_data(), i, present);
    if (!present) ++part_nulls[part];
    return present;
  }

  std::int64_t nulls() const {
    std::int64_t total = 0;
    for (const std::int64_t n : part_nulls) total += n;
    return total;
  }

  const arrow::Array* column = nullptr;
  const IndexArray* indices = nullptr;
  std::shared_ptr<arrow::Buffer> bitmap;
  mutable std::vector<std::int64_t> part_nulls;
};

// The loops of a gather take their arrays as restrict pointers of their
// own: a store through the output could otherwise be taken to change the
// pointers a part's closure holds, and the loop would load them again at
// every row.

// Sets to[i + 1] for each row of [begin, end) to the bytes of the part's
// texts up to row i that `present` keeps, and returns the part's bytes.
// The ends are clamped, so that a part past 2 GiB stays past it; the
// caller checks the whole.
template <class Position, class Present>
std::int64_t text_ends(const std::int32_t* __restrict from, const Position* __restrict positions,
                       std::int32_t* __restrict to, std::int64_t begin, std::int64_t end, Present present) {
  std::int64_t total = 0;
  for (std::int64_t i = begin; i < end; ++i) {
    if (present(i)) {
      const auto row = static_cast<std::int64_t>(positions[i]);
      total += from[row + 1] - from[row];
    }
    to[i + 1] = static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  }
  return total;
}

// A short text is moved as one fixed block of kShortText bytes, which the
// compiler does in a register instead of a call; the block may run past
// the text into its neighbours' bytes (never past the input's buffer) and
// over the room left after the output's last text, but never into the next
// part's bytes, which another thread writes.
constexpr std::int32_t kShortText = 16;

struct TextSource {
  const std::int32_t* offsets;
  const std::uint8_t* bytes;
  std::int64_t readable;  // the bytes' buffer size
};

// Moves the part's ends (counted from its start) to `base` and copies its
// texts' bytes there; nothing is written at or past `part_end`.
template <class Position>
void copy_texts(TextSource source, const Position* __restrict positions, std::int32_t* __restrict to,
                std::uint8_t* __restrict out, std::int32_t base, std::int64_t part_end, std::int64_t begin,
                std::int64_t end) {
  const std::int32_t* __restrict from = source.offsets;
  const std::uint8_t* __restrict bytes = source.bytes;
  std::int32_t start = base;
  for (std::int64_t i = begin; i < end; ++i) {
    const std::int32_t stop = base + to[i + 1];
    to[i + 1] = stop;
    const std::int32_t length = stop - start;
    if (length != 0) {
      const auto row = static_cast<std::int64_t>(positions[i]);
      if (length <= kShortText && from[row] + kShortText <= source.readable && start + kShortText <= part_end) {
        std::memcpy(out + start, bytes + from[row], kShortText);
      } else {
        std::memcpy(out + start, bytes + from[row], static_cast<std::size_t>(length));
      }
    }
    start = stop;
  }
}

template <class Value, class Position>
void copy_values(const Value* __restrict in, const Position* __restrict positions, Value* __restrict out,
                 std::int64_t begin, std::int64_t end) {
  for (std::int64_t i = begin; i < end; ++i) std::memcpy(&out[i], &in[positions[i]], sizeof(Value));
}

// The library's string take appends value by value through a builder that
// checks and grows at each one, which makes a gather in random order (a
// sort's) several times slower than the two passes here: the output
// offsets first, then the bytes, into buffers sized once. Each pass runs in
// parts of rows; the second places each part's bytes after the parts
// before it.
template <class IndexArray>
Result<std::shared_ptr<arrow::Array>> gather_strings(const arrow::StringArray& strings, const IndexArray& indices) {
  const std::int64_t n = indices.length();
  const std::int32_t* from = strings.raw_value_offsets();
  const std::uint8_t* bytes = strings.value_data() ? strings.value_data()->data() : nullptr;
  const std::size_t parts = row_part_count(n);
  QUIVEL_TRY_ASSIGN(auto validity, GatherValidity<IndexArray>::make(strings, indices, parts));

  QUIVEL_TRY_ASSIGN(auto offsets, allocate_buffer((n + 1) * static_cast<std::int64_t>(sizeof(std::int32_t))));
  auto* to = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
  // First each part's bytes, its texts' ends counted from its own start.
  std::vector<std::int64_t> part_bytes(parts, 0);
  const auto* positions = indices.raw_values();
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    part_bytes[part] = validity.nullable()
                           ? text_ends(from, positions, to, begin, end, [&](std::int64_t i) { return validity.mark(part, i); })
                           : text_ends(from, positions, to, begin, end, [](std::int64_t) { return true; });
  });
  std::vector<std::int64_t> part_base(parts + 1, 0);
  for (std::size_t k = 0; k < parts; ++k) part_base[k + 1] = part_base[k] + part_bytes[k];
  const std::int64_t total = part_base[parts];
  if (total > std::numeric_limits<std::int32_t>::max()) {
    return fail(DataFrameError::arrow(arrow::Status::CapacityError("gathered strings exceed 2 GiB")));
  }

  QUIVEL_TRY_ASSIGN(auto room, allocate_buffer(total + kShortText));
  std::uint8_t* out = room->mutable_data();
  const std::int64_t readable = strings.value_data() ? strings.value_data()->size() : 0;
  to[0] = 0;
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    const std::int64_t part_end = part + 1 == parts ? total + kShortText : part_base[part + 1];
    copy_texts(TextSource{from, bytes, readable}, positions, to, out, static_cast<std::int32_t>(part_base[part]),
               part_end, begin, end);
  });
  std::shared_ptr<arrow::Buffer> data = arrow::SliceBuffer(std::move(room), 0, total);
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::utf8(), n, {std::move(validity.bitmap), std::move(offsets), std::move(data)}, validity.nulls()));
}

// The byte width of a column whose values are one fixed-width buffer that
// a copy of each value's bytes gathers; none for every other layout (bits,
// offsets, children, dictionaries), which the library's take keeps.
std::optional<int> plain_value_width(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT8:
    case arrow::Type::UINT8: return 1;
    case arrow::Type::INT16:
    case arrow::Type::UINT16:
    case arrow::Type::HALF_FLOAT: return 2;
    case arrow::Type::INT32:
    case arrow::Type::UINT32:
    case arrow::Type::FLOAT:
    case arrow::Type::DATE32:
    case arrow::Type::TIME32: return 4;
    case arrow::Type::INT64:
    case arrow::Type::UINT64:
    case arrow::Type::DOUBLE:
    case arrow::Type::DATE64:
    case arrow::Type::TIME64:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::DURATION: return 8;
    default: return std::nullopt;
  }
}

// Every value of a fixed-width column gathered by position, in parts of
// rows; a null's slot holds zero.
template <class Value, class IndexArray>
Result<std::shared_ptr<arrow::Array>> gather_values(const arrow::Array& column, const IndexArray& indices) {
  const std::int64_t n = indices.length();
  const std::size_t parts = row_part_count(n);
  QUIVEL_TRY_ASSIGN(auto validity, GatherValidity<IndexArray>::make(column, indices, parts));
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(n * static_cast<std::int64_t>(sizeof(Value))));
  const std::uint8_t* in_bytes = column.data()->buffers[1] ? column.data()->buffers[1]->data() : nullptr;
  const Value* in = reinterpret_cast<const Value*>(in_bytes) + column.offset();
  auto* out = reinterpret_cast<Value*>(values->mutable_data());
  const auto* positions = indices.raw_values();
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    if (!validity.nullable()) return copy_values(in, positions, out, begin, end);
    for (std::int64_t i = begin; i < end; ++i) {
      if (validity.mark(part, i)) {
        std::memcpy(&out[i], &in[positions[i]], sizeof(Value));
      } else {
        out[i] = Value{};
      }
    }
  });
  return arrow::MakeArray(
      arrow::ArrayData::Make(column.type(), n, {std::move(validity.bitmap), std::move(values)}, validity.nulls()));
}

template <class IndexArray>
std::optional<Result<std::shared_ptr<arrow::Array>>> gather(const arrow::Array& column, const IndexArray& indices) {
  if (const auto* strings = dynamic_cast<const arrow::StringArray*>(&column)) return gather_strings(*strings, indices);
  switch (plain_value_width(*column.type()).value_or(0)) {
    case 1: return gather_values<std::uint8_t>(column, indices);
    case 2: return gather_values<std::uint16_t>(column, indices);
    case 4: return gather_values<std::uint32_t>(column, indices);
    case 8: return gather_values<std::uint64_t>(column, indices);
    default: return std::nullopt;
  }
}

}  // namespace

// The positions of the rows `mask` keeps (true and not null), in order. The
// library's own filter finds them from runs of set bits, which costs far
// more than the rows' words when about every other row passes.
Result<std::shared_ptr<arrow::Array>> kept_positions(const arrow::BooleanArray& mask) {
  const std::int64_t n = mask.length();
  const std::int64_t words = (n + 63) / 64;
  ScratchVector<std::uint64_t> bits(static_cast<std::size_t>(words), 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(bits.data());
  if (n > 0) {
    const std::uint8_t* values = mask.values()->data();
    if (const std::uint8_t* validity = mask.null_bitmap_data()) {
      arrow::internal::BitmapAnd(values, mask.offset(), validity, mask.offset(), n, 0, bytes);
    } else {
      arrow::internal::CopyBitmap(values, mask.offset(), n, bytes, 0);
    }
    // Bits past the last row may hold whatever the copy left there.
    if (n % 64 != 0) bits.back() &= (std::uint64_t{1} << (n % 64)) - 1;
  }
  // Each part of the rows counts its kept rows, then writes their
  // positions after those of the parts before it.
  const std::size_t parts = row_part_count(n);
  std::vector<std::int64_t> part_start(parts + 1, 0);
  const auto words_of = [&](std::int64_t begin, std::int64_t end) {
    return std::span(bits).subspan(static_cast<std::size_t>(begin / 64),
                                   static_cast<std::size_t>((end + 63) / 64 - begin / 64));
  };
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    std::int64_t count = 0;
    for (const std::uint64_t word : words_of(begin, end)) count += std::popcount(word);
    part_start[part + 1] = count;
  });
  for (std::size_t k = 0; k < parts; ++k) part_start[k + 1] += part_start[k];
  const std::int64_t kept = part_start[parts];

  QUIVEL_TRY_ASSIGN(auto buffer, allocate_buffer(kept * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  auto* positions = reinterpret_cast<std::uint32_t*>(buffer->mutable_data());
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    std::uint32_t* out = positions + part_start[part];
    auto base = static_cast<std::uint32_t>(begin);
    for (std::uint64_t word : words_of(begin, end)) {
      if (word == ~std::uint64_t{0}) {
        for (std::uint32_t j = 0; j < 64; ++j) *out++ = base + j;
      } else {
        for (; word != 0; word &= word - 1) *out++ = base + static_cast<std::uint32_t>(std::countr_zero(word));
      }
      base += 64;
    }
  });
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint32(), kept, {nullptr, std::move(buffer)}, 0));
}

Result<std::shared_ptr<arrow::Array>> take_column(const arrow::Array& column, const arrow::Array& indices) {
  std::optional<Result<std::shared_ptr<arrow::Array>>> gathered;
  if (indices.type_id() == arrow::Type::UINT32) {
    gathered = gather(column, static_cast<const arrow::UInt32Array&>(indices));
  } else if (indices.type_id() == arrow::Type::INT64) {
    gathered = gather(column, static_cast<const arrow::Int64Array&>(indices));
  }
  if (gathered) return *std::move(gathered);
  QUIVEL_TRY(ensure_compute_kernels());
  // Every caller builds its positions from the rows it gathers from, so
  // the kernel's own bounds pass would find nothing.
  QUIVEL_ARROW_TRY_ASSIGN(auto taken,
                          arrow::compute::Take(column, indices, arrow::compute::TakeOptions::NoBoundsCheck()),
                          DataFrameError::arrow);
  return taken;
}

Result<std::shared_ptr<arrow::RecordBatch>> take_rows(const arrow::RecordBatch& batch, const arrow::Array& indices) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (const auto& column : batch.columns()) {
    QUIVEL_TRY_ASSIGN(auto taken, take_column(*column, indices));
    columns.push_back(std::move(taken));
  }
  return make_batch(batch.schema(), std::move(columns));
}

}  // namespace quivel_dataframe
