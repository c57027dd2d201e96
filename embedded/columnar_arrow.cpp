/*
 * Converts decoded segment columns, and their schema, to Arrow. core_batch_to_arrow works in three
 * passes: it builds the validity of every column, refuses oversized binary columns, and only then
 * lets column_to_arrow build each array through the helper for its type. Those helpers all end in
 * make_array, which puts the validity buffer in front of the value buffers. arrow_schema_of maps
 * the logical types on its own, so its types have to stay equal to those the array helpers choose.
 */
#include "embedded/columnar_arrow.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>


namespace quivel_embedded::columnar_api {
namespace {

using quivel_core::columnar::Bitmap;
using quivel_core::columnar::Column;
using quivel_core::columnar::LogicalType;
using quivel_dataframe::DataFrameError;
using quivel_dataframe::fail;
using quivel_dataframe::Result;

using Arrays = std::vector<std::shared_ptr<arrow::Array>>;

// A change here needs the same change in column_to_arrow: a batch whose array types differ from
// its schema fails Arrow's validation.
std::shared_ptr<arrow::DataType> arrow_type_of(const LogicalType& type) {
  switch (type.kind) {
    case LogicalType::Kind::Int64: return arrow::int64();
    case LogicalType::Kind::Float32: return arrow::float32();
    case LogicalType::Kind::Float64: return arrow::float64();
    case LogicalType::Kind::Bool: return arrow::boolean();
    case LogicalType::Kind::Binary: return arrow::binary();
    case LogicalType::Kind::Fixed: return arrow::fixed_size_binary(type.width);
  }
  return arrow::null();
}

// Arrow's validity buffer for `rows` rows: none when every row is present.
struct Validity {
  std::shared_ptr<arrow::Buffer> buffer;
  std::int64_t null_count = 0;

  // A missing buffer means that every row is present, so callers need no separate case for columns
  // without nulls.
  bool valid(std::size_t i) const { return !buffer || arrow::bit_util::GetBit(buffer->data(), static_cast<std::int64_t>(i)); }
};

// A set bit in the source bitmap marks a present row, as in Arrow, so nothing is inverted. Without
// a bitmap the column has no nulls.
Validity validity_of(const std::optional<Bitmap>& nulls, std::size_t rows) {
  if (!nulls) return {};
  // Both bitmaps put row i at bit i mod 8 of byte i / 8, so the covered
  // bytes copy as they are; the rows past the bitmap's count stay clear.
  std::vector<std::uint8_t> bits((rows + 7) / 8, 0);
  const std::size_t covered = std::min<std::size_t>(rows, nulls->len());
  // Only whole bytes are copied; the rest goes bit by bit, so stray bits after the bitmap's end
  // cannot be counted as present rows. For 10 rows and a bitmap of 9, one byte is copied, bit 8 is
  // tested alone and row 9 stays null.
  std::memcpy(bits.data(), nulls->bytes().data(), covered / 8);
  for (std::size_t i = covered / 8 * 8; i < covered; ++i) {
    if (nulls->is_set(i)) arrow::bit_util::SetBit(bits.data(), static_cast<std::int64_t>(i));
  }
  std::size_t present = 0;
  for (std::uint8_t b : bits) present += static_cast<std::size_t>(std::popcount(b));
  // The buffer is dropped when nothing is null, which includes a column of zero rows.
  if (present == rows) return {};
  return {arrow::Buffer::FromVector(std::move(bits)), static_cast<std::int64_t>(rows - present)};
}

std::shared_ptr<arrow::Array> make_array(std::shared_ptr<arrow::DataType> type, std::size_t rows, Validity validity,
                                         std::vector<std::shared_ptr<arrow::Buffer>> values) {
  // Arrow expects the validity buffer at index 0 for these types, even when it is a null pointer,
  // with offsets and values after it.
  values.insert(values.begin(), std::move(validity.buffer));
  return arrow::MakeArray(
      arrow::ArrayData::Make(std::move(type), static_cast<std::int64_t>(rows), std::move(values), validity.null_count));
}

// The bytes of the present values, which is what the array would hold.
std::uint64_t present_bytes(const Column::Binary& column, const Validity& validity) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < column.values.size(); ++i) {
    if (validity.valid(i)) total += column.values[i].size();
  }
  return total;
}

// Null rows add no bytes and repeat the previous offset. The values "ab", null and "cde" give the
// data "abcde" and the offsets 0, 2, 2, 5, one more offset than there are rows.
std::shared_ptr<arrow::Array> binary_array(const Column::Binary& column, Validity validity) {
  const std::size_t rows = column.values.size();
  std::vector<std::int32_t> offsets(rows + 1, 0);
  std::string data;
  data.reserve(present_bytes(column, validity));
  for (std::size_t i = 0; i < rows; ++i) {
    if (validity.valid(i)) data += column.values[i];
    // The cast cannot wrap because core_batch_to_arrow has already limited the present bytes to
    // what a signed 32-bit offset holds. A new caller would have to make that check first.
    offsets[i + 1] = static_cast<std::int32_t>(data.size());
  }
  return make_array(arrow::binary(), rows, std::move(validity),
                    {arrow::Buffer::FromVector(std::move(offsets)), arrow::Buffer::FromString(std::move(data))});
}

Result<std::shared_ptr<arrow::Array>> fixed_array(const Column::Fixed& column, Validity validity) {
  // Arrow keeps the width as a signed 32-bit number, so a larger one is refused before the cast at
  // the end.
  if (column.width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(DataFrameError::SchemaMismatch{"V08 fixed binary length does not fit Arrow"});
  }
  const std::size_t rows = column.values.size();
  const std::size_t width = column.width;
  // Null rows keep their w zero bytes.
  std::string data(rows * width, '\0');
  for (std::size_t i = 0; i < rows; ++i) {
    // The length of a null row's stored value is not checked; only present values must have
    // exactly the column's width.
    if (!validity.valid(i)) continue;
    const std::string& value = column.values[i];
    if (value.size() != width) {
      return fail(DataFrameError::arrow(arrow::Status::Invalid("Nested array size mismatch: one element was ",
                                                               value.size(), " bytes, expected ", width)));
    }
    // Row i starts at i * width, so with width 4 row 2 fills bytes 8 to 11. The size check above
    // keeps this copy inside the row's own slot.
    std::memcpy(data.data() + i * width, value.data(), width);
  }
  return make_array(arrow::fixed_size_binary(static_cast<std::int32_t>(width)), rows, std::move(validity),
                    {arrow::Buffer::FromString(std::move(data))});
}

// Packs eight rows into a byte, lowest bit first: true, false, true becomes 5. A null row keeps
// whatever bit its stored value gives, since the validity buffer is what hides it.
std::shared_ptr<arrow::Array> boolean_array(const Column::Bool& column, Validity validity) {
  const std::size_t rows = column.values.size();
  std::vector<std::uint8_t> bits((rows + 7) / 8, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    if (column.values[i]) arrow::bit_util::SetBit(bits.data(), static_cast<std::int64_t>(i));
  }
  return make_array(arrow::boolean(), rows, std::move(validity), {arrow::Buffer::FromVector(std::move(bits))});
}

// The decoded values are copied once into buffers of exactly their size,
// so an array's memory never exceeds the row group's declared bound.
template <class T>
std::shared_ptr<arrow::Array> numeric_array(std::shared_ptr<arrow::DataType> type, const std::vector<T>& values,
                                            Validity validity) {
  return make_array(std::move(type), values.size(), std::move(validity), {arrow::Buffer::FromVector(values)});
}

Result<std::shared_ptr<arrow::Array>> column_to_arrow(const Column& column, Validity validity) {
  if (const auto* c = column.get_if<Column::Int64>()) return numeric_array(arrow::int64(), c->values, std::move(validity));
  if (const auto* c = column.get_if<Column::Float32>()) {
    return numeric_array(arrow::float32(), c->values, std::move(validity));
  }
  if (const auto* c = column.get_if<Column::Float64>()) {
    return numeric_array(arrow::float64(), c->values, std::move(validity));
  }
  if (const auto* c = column.get_if<Column::Bool>()) return boolean_array(*c, std::move(validity));
  if (const auto* c = column.get_if<Column::Binary>()) return binary_array(*c, std::move(validity));
  // Fixed is what remains after the tests above; for any other alternative std::get would throw
  // instead of returning an error, so a new column kind needs its own branch before this line.
  return fixed_array(std::get<Column::Fixed>(column.variant()), std::move(validity));
}

}  // namespace

std::shared_ptr<arrow::Schema> arrow_schema_of(const quivel_core::columnar::Schema& schema) {
  arrow::FieldVector fields;
  fields.reserve(schema.size());
  for (const auto& column : schema) {
    fields.push_back(arrow::field(column.name, arrow_type_of(column.logical_type), column.nullable));
  }
  return arrow::schema(std::move(fields));
}

Result<Arrays> core_batch_to_arrow(const quivel_core::columnar::segment_v2::RecordBatch& batch,
                                   std::uint64_t binary_byte_limit) {
  const std::size_t count = batch.columns.size();
  std::vector<Validity> validity;
  validity.reserve(count);
  for (std::size_t c = 0; c < count; ++c) {
    const std::optional<Bitmap> none;
    // A column with no entry in the bitmap list is treated as having no nulls.
    validity.push_back(validity_of(c < batch.null_bitmaps.size() ? batch.null_bitmaps[c] : none,
                                   batch.columns[c].size()));
  }
  // Refused before any array exists: the offsets of a larger column would
  // wrap.
  const std::uint64_t limit = std::min(binary_byte_limit, kArrowBinaryByteLimit);
  for (std::size_t c = 0; c < count; ++c) {
    const auto* binary = batch.columns[c].get_if<Column::Binary>();
    // The limit applies to each column separately and is itself allowed: with a limit of 10,
    // present values of 4 and 6 bytes pass, while 4 and 7 are refused. Bytes stored under null
    // rows do not count.
    if (binary != nullptr && present_bytes(*binary, validity[c]) > limit) {
      return fail(DataFrameError::SchemaMismatch{"V08 binary column does not fit Arrow"});
    }
  }
  Arrays arrays;
  arrays.reserve(count);
  for (std::size_t c = 0; c < count; ++c) {
    // Each validity is moved out here, so this has to be the last pass that reads it. The first
    // column that fails ends the conversion, and the arrays already built are released.
    auto array = column_to_arrow(batch.columns[c], std::move(validity[c]));
    if (!array) return fail(std::move(array.error()));
    arrays.push_back(*std::move(array));
  }
  return arrays;
}

}  // namespace quivel_embedded::columnar_api
