/*
 * Turns batches of row values into typed columns for a columnar segment, and table column types
 * into the segment's schema. The type mapping and the column builder branch on the same column
 * types and have to agree: a type mapped to a fixed width must be built with slots of that width.
 * Each build goes through one shared row walk, which refuses or marks NULLs, while a per-type
 * function checks and converts the other values. The first value refused ends the column with an
 * error and no partial result.
 */
#include "sql/executor/bulk/columnar_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/try.h"
#include "sql/storage/codec.h"

namespace quivel_sql::bulk {

namespace {

namespace col = quivel_core::columnar;
using RT = ResolvedType;
using V = SqlValue;

// A fixed column's width is handed over as 16 bits, so 65535 bytes is the most it can state.
constexpr std::uint32_t kMaxFixedWidth = std::numeric_limits<std::uint16_t>::max();
// The largest dimension whose byte width, at four bytes an element, still fits 32 bits: 1073741823
// gives 4294967292.
constexpr std::uint32_t kMaxVectorDimension = std::numeric_limits<std::uint32_t>::max() / 4;

std::unexpected<ExecutorError> null_column_type() {
  return std::unexpected(
      ExecutorError(ExecutorError::Columnar{"NULL column type is not supported for columnar storage"}));
}

// Returned as a bare unexpected so that converters of different result types, integer or string,
// can return it directly.
std::unexpected<ExecutorError> mismatch(const catalog::ColumnMetadata& column, std::string_view expected,
                                        std::string_view got) {
  return std::unexpected(ExecutorError(ExecutorError::BulkLoad{
      fmt::format("type mismatch for column '{}': expected {}, got {}", column.name, expected, got)}));
}

// Writes the lowest byte first whatever the machine's own byte order: 0x0102 in four bytes becomes
// 02 01 00 00.
void append_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Sixteen bytes: months in four, days in four, microseconds in eight. The unsigned casts keep the
// two's complement bits, so a month count of -1 is written as four ff bytes.
std::string interval_bytes(const IntervalValue& v) {
  std::string out;
  out.reserve(16);
  append_le(out, static_cast<std::uint32_t>(v.months), 4);
  append_le(out, static_cast<std::uint32_t>(v.days), 4);
  append_le(out, static_cast<std::uint64_t>(v.micros), 8);
  return out;
}

// The low 64 bits come first, then the high ones, which makes the sixteen bytes one little-endian
// 128-bit integer. The scale is not among them, so the value's scale has to equal the column's
// before this is called.
std::string decimal_bytes(Int128 coefficient) {
  const auto bits = static_cast<unsigned __int128>(coefficient);
  std::string out;
  out.reserve(16);
  append_le(out, static_cast<std::uint64_t>(bits), 8);
  append_le(out, static_cast<std::uint64_t>(bits >> 64), 8);
  return out;
}

// Copies each element's bit pattern without rounding, so 1.0 becomes 00 00 80 3f and negative zero
// keeps its sign.
std::string vector_bytes(const std::vector<float>& elements) {
  std::string out;
  out.reserve(4 * elements.size());
  for (float f : elements) append_le(out, std::bit_cast<std::uint32_t>(f), 4);
  return out;
}

// Walks the rows at `position`: `store` appends a value's stored form (or
// refuses it), `placeholder` the slot of a NULL. The presence flags come
// back, one per row.
template <class Store, class Placeholder>
ExecutorResult<std::vector<bool>> convert_rows(std::size_t position, const catalog::ColumnMetadata& column,
                                               const RowBatch& rows, Store store, Placeholder placeholder) {
  std::vector<bool> present;
  present.reserve(rows.size());
  // A primary key column refuses NULL even where its metadata does not mark it NOT NULL.
  const bool refuses_null = column.not_null || column.primary_key;
  for (const auto& row : rows) {
    // Guards the index below; a row with too many values is not noticed here, only by
    // check_row_widths.
    if (position >= row.size()) return std::unexpected(ExecutorError(ExecutorError::BulkLoad{"row too short"}));
    const SqlValue& value = row[position];
    if (value.is_null()) {
      if (refuses_null) return std::unexpected(ExecutorError::constraint(ConstraintViolation::NotNull{column.name}));
      // A NULL still takes a slot, so that the value at index i belongs to row i. Without it every
      // later value would shift up by one row.
      placeholder();
      present.push_back(false);
      continue;
    }
    QUIVEL_TRY(store(value));
    present.push_back(true);
  }
  return present;
}

using BuiltColumn = std::pair<col::Column, std::optional<col::Bitmap>>;

// Fills the `values` of the given column kind and pairs the column with its presence bitmap. For
// the integers 7, NULL, 9 the values are 7, 0, 9 and the flags true, false, true.
template <class Kind, class Store, class Placeholder>
ExecutorResult<BuiltColumn> build(std::size_t position, const catalog::ColumnMetadata& column, const RowBatch& rows,
                                  Kind kind, Store store, Placeholder placeholder) {
  kind.values.reserve(rows.size());
  QUIVEL_TRY_ASSIGN(const std::vector<bool> present,
                    convert_rows(
                        position, column, rows, [&](const SqlValue& v) { return store(kind.values, v); },
                        [&] { placeholder(kind.values); }));
  // Despite its name the bitmap is made from presence flags, where true means a value. It is left
  // out when no row is NULL, which includes a batch without rows.
  std::optional<col::Bitmap> nulls;
  if (std::ranges::find(present, false) != present.end()) nulls = col::Bitmap::from_bools(present);
  return BuiltColumn{col::Column(std::move(kind)), std::move(nulls)};
}

// A column of 64-bit integers taking the values `to_int` accepts.
template <class ToInt>
ExecutorResult<BuiltColumn> int64_column(std::size_t position, const catalog::ColumnMetadata& column,
                                         const RowBatch& rows, ToInt to_int) {
  return build(
      position, column, rows, col::Column::Int64{},
      [&](std::vector<std::int64_t>& out, const SqlValue& v) -> ExecutorResult<void> {
        QUIVEL_TRY_ASSIGN(const std::int64_t i, to_int(v));
        out.push_back(i);
        return {};
      },
      [](std::vector<std::int64_t>& out) { out.push_back(0); });
}

// A column whose values are each one payload of type `Value`, appended as
// `append` makes it.
template <class Value, class Kind, class Append>
ExecutorResult<BuiltColumn> simple_column(std::size_t position, const catalog::ColumnMetadata& column,
                                          const RowBatch& rows, Kind kind, std::string_view expected,
                                          typename decltype(Kind::values)::value_type placeholder, Append append) {
  return build(
      position, column, rows, std::move(kind),
      [&](auto& out, const SqlValue& v) -> ExecutorResult<void> {
        // The value must be of exactly this type; nothing is widened, so an Integer offered to a
        // Double column is a mismatch.
        const auto* typed = v.get_if<Value>();
        if (typed == nullptr) return mismatch(column, expected, v.type_name());
        out.push_back(append(*typed));
        return {};
      },
      [&](auto& out) { out.push_back(placeholder); });
}

ExecutorResult<BuiltColumn> fixed_column(std::size_t position, const catalog::ColumnMetadata& column,
                                         const RowBatch& rows, std::uint32_t width,
                                         const std::function<ExecutorResult<std::string>(const SqlValue&)>& bytes_of) {
  col::Column::Fixed kind;
  kind.width = width;
  // A NULL's slot is as wide as a value's, keeping every entry of the column at `width` bytes. The
  // functions passed as `bytes_of` must return that same length, since it is not checked here.
  const std::string zeros(width, '\0');
  return build(
      position, column, rows, std::move(kind),
      [&](std::vector<std::string>& out, const SqlValue& v) -> ExecutorResult<void> {
        QUIVEL_TRY_ASSIGN(std::string bytes, bytes_of(v));
        out.push_back(std::move(bytes));
        return {};
      },
      [&](std::vector<std::string>& out) { out.push_back(zeros); });
}

}  // namespace

// Dates, times and timestamps share the 64-bit integer form with the integers, so the stored type
// alone does not tell them apart; the table's column type does.
ExecutorResult<ColumnarType> logical_type_for(const ResolvedType& type) {
  if (type.is_any_of<RT::Integer, RT::BigInt, RT::Timestamp, RT::Date, RT::Time>()) {
    return ColumnarType{col::LogicalType::int64(), std::nullopt};
  }
  if (type.is<RT::Float>()) return ColumnarType{col::LogicalType::float32(), std::nullopt};
  if (type.is<RT::Double>()) return ColumnarType{col::LogicalType::float64(), std::nullopt};
  if (type.is<RT::Boolean>()) return ColumnarType{col::LogicalType::boolean(), std::nullopt};
  if (type.is<RT::Interval>()) return ColumnarType{col::LogicalType::fixed(16), std::nullopt};
  // A decimal states its sixteen bytes a second time as the fixed length, as vectors do with their
  // width; an interval of the same width leaves that field empty.
  if (type.is<RT::Decimal>()) return ColumnarType{col::LogicalType::fixed(16), 16u};
  if (const auto* vector = type.get_if<RT::Vector>()) {
    // Has to come before the multiplication: a dimension of 1073741824 times four wraps to 0 in 32
    // bits and would pass the width check below.
    if (vector->dimension > kMaxVectorDimension) {
      return std::unexpected(
          ExecutorError(ExecutorError::Columnar{"vector dimension overflow when computing fixed len"}));
    }
    const std::uint32_t width = 4 * vector->dimension;
    // Dimension 16383 needs 65532 bytes and fits; 16384 needs 65536 and is refused. The check also
    // keeps the narrowing cast below from cutting off bits.
    if (width > kMaxFixedWidth) {
      return std::unexpected(ExecutorError(ExecutorError::Columnar{fmt::format(
          "vector dimension {} is too wide for columnar storage: at most {}", vector->dimension, kMaxFixedWidth / 4)}));
    }
    return ColumnarType{col::LogicalType::fixed(static_cast<std::uint16_t>(width)), width};
  }
  // Must stay ahead of the final return, which would otherwise take a NULL-typed column as binary.
  if (type.is<RT::Null>()) return null_column_type();
  // TEXT, BLOB, JSON, ARRAY, MAP and STRUCT.
  return ColumnarType{col::LogicalType::binary(), std::nullopt};
}

ExecutorResult<col::Schema> build_segment_schema(const std::vector<catalog::ColumnMetadata>& columns) {
  col::Schema schema;
  schema.reserve(columns.size());
  for (const auto& column : columns) {
    // One column without a columnar form fails the whole schema. Entries keep the table's column
    // order, the order by which build_column's `position` picks values out of rows.
    QUIVEL_TRY_ASSIGN(ColumnarType stored, logical_type_for(column.data_type));
    schema.push_back(col::ColumnSchema{column.name, stored.logical_type, !column.not_null, stored.fixed_len});
  }
  return schema;
}

// Checks whole rows, which the column builders cannot do: each looks at one position, so a surplus
// value would be dropped silently.
ExecutorResult<void> check_row_widths(const std::vector<catalog::ColumnMetadata>& columns, const RowBatch& rows) {
  for (const auto& row : rows) {
    if (row.size() != columns.size()) {
      return std::unexpected(
          ExecutorError::BulkLoad{fmt::format("row has {} columns, expected {}", row.size(), columns.size())});
    }
  }
  return {};
}

ExecutorResult<BuiltColumn> build_column(std::size_t position, const catalog::ColumnMetadata& column,
                                         const RowBatch& rows) {
  const ResolvedType& type = column.data_type;
  if (type.is<RT::Integer>()) {
    return int64_column(position, column, rows, [&](const SqlValue& v) -> ExecutorResult<std::int64_t> {
      if (const auto* i = v.get_if<V::Integer>()) return i->value;
      // A BIGINT is taken only while it reads back as the same INTEGER.
      const auto* b = v.get_if<V::BigInt>();
      // 2147483647 is accepted and 2147483648 is not; the latter is reported as a type mismatch,
      // although the column stores 64 bits.
      if (b != nullptr && b->value >= std::numeric_limits<std::int32_t>::min() &&
          b->value <= std::numeric_limits<std::int32_t>::max()) {
        return b->value;
      }
      return mismatch(column, "Integer", v.type_name());
    });
  }
  // Both types take an Integer, a BigInt or a Timestamp and store the bare number, so an integer
  // loaded into a TIMESTAMP column counts as microseconds.
  if (type.is_any_of<RT::BigInt, RT::Timestamp>()) {
    const std::string_view expected = type.is<RT::BigInt>() ? "BigInt" : "Timestamp";
    return int64_column(position, column, rows, [&](const SqlValue& v) -> ExecutorResult<std::int64_t> {
      if (const auto* i = v.get_if<V::Integer>()) return i->value;
      if (const auto* b = v.get_if<V::BigInt>()) return b->value;
      if (const auto* t = v.get_if<V::Timestamp>()) return t->micros;
      return mismatch(column, expected, v.type_name());
    });
  }
  if (type.is<RT::Date>()) {
    return int64_column(position, column, rows, [&](const SqlValue& v) -> ExecutorResult<std::int64_t> {
      if (const auto* d = v.get_if<V::Date>()) return d->days;
      return mismatch(column, "Date", v.type_name());
    });
  }
  if (type.is<RT::Time>()) {
    return int64_column(position, column, rows, [&](const SqlValue& v) -> ExecutorResult<std::int64_t> {
      if (const auto* t = v.get_if<V::Time>()) return t->micros;
      return mismatch(column, "Time", v.type_name());
    });
  }
  if (type.is<RT::Float>()) {
    return simple_column<V::Float>(position, column, rows, col::Column::Float32{}, "Float", 0.0f,
                                   [](const V::Float& f) { return f.value; });
  }
  if (type.is<RT::Double>()) {
    return simple_column<V::Double>(position, column, rows, col::Column::Float64{}, "Double", 0.0,
                                    [](const V::Double& d) { return d.value; });
  }
  if (type.is<RT::Boolean>()) {
    return simple_column<V::Boolean>(position, column, rows, col::Column::Bool{}, "Boolean", false,
                                     [](const V::Boolean& b) { return b.value; });
  }
  if (type.is<RT::Text>()) {
    // An empty text and a NULL both leave an empty string in the values; only the bitmap separates
    // them. The same goes for BLOB.
    return simple_column<V::Text>(position, column, rows, col::Column::Binary{}, "Text", std::string(),
                                  [](const V::Text& t) { return t.value; });
  }
  if (type.is<RT::Blob>()) {
    return simple_column<V::Blob>(position, column, rows, col::Column::Binary{}, "Blob", std::string(),
                                  [](const V::Blob& b) { return b.value; });
  }
  if (type.is<RT::Json>()) {
    return simple_column<V::Json>(position, column, rows, col::Column::Binary{}, "Json", std::string(),
                                  [](const V::Json& j) { return j.text(); });
  }
  if (type.is_any_of<RT::Array, RT::Map, RT::Struct>()) {
    return build(
        position, column, rows, col::Column::Binary{},
        [&](std::vector<std::string>& out, const SqlValue& v) -> ExecutorResult<void> {
          if (!v.is<V::Array>() && !v.is<V::Map>() && !v.is<V::Struct>()) {
            return mismatch(column, type.type_name(), v.type_name());
          }
          // The container is encoded as a row of one value, so its bytes are in the row codec's
          // form and have to be decoded as such a row.
          out.push_back(RowCodec::encode({v}));
          return {};
        },
        [](std::vector<std::string>& out) { out.emplace_back(); });
  }
  if (type.is<RT::Interval>()) {
    return fixed_column(position, column, rows, 16, [&](const SqlValue& v) -> ExecutorResult<std::string> {
      if (const auto* i = v.get_if<V::Interval>()) return interval_bytes(*i);
      return mismatch(column, "Interval", v.type_name());
    });
  }
  if (const auto* decimal = type.get_if<RT::Decimal>()) {
    const std::string expected = fmt::format("Decimal({},{})", decimal->precision, decimal->scale);
    return fixed_column(position, column, rows, 16, [&](const SqlValue& v) -> ExecutorResult<std::string> {
      const auto* d = v.get_if<V::Decimal>();
      // Nothing is rescaled: 1.5 held as coefficient 15 with scale 1 is refused by a Decimal(10,2)
      // column, which takes it as 150 with scale 2. Only the coefficient is stored, so another
      // scale would read back as another number.
      if (d == nullptr || d->scale != decimal->scale || !d->fits_precision(decimal->precision)) {
        return mismatch(column, expected, v.type_name());
      }
      return decimal_bytes(d->coefficient);
    });
  }
  if (const auto* vector = type.get_if<RT::Vector>()) {
    // Takes the width from the same mapping as the schema, and so refuses a vector type that is
    // too wide before any row is looked at. Dimension 3 gives slots of 12 bytes.
    QUIVEL_TRY_ASSIGN(const ColumnarType stored, logical_type_for(type));
    return fixed_column(position, column, rows, stored.logical_type.width,
                        [&](const SqlValue& v) -> ExecutorResult<std::string> {
                          const auto* e = v.get_if<V::Vector>();
                          if (e == nullptr) return mismatch(column, "Vector", v.type_name());
                          // An exact element count is what makes the bytes below fill the slot's
                          // width.
                          if (e->value.size() != vector->dimension) {
                            return std::unexpected(ExecutorError(ExecutorError::BulkLoad{
                                fmt::format("vector dimension mismatch for column '{}': expected {}, got {}",
                                            column.name, vector->dimension, e->value.size())}));
                          }
                          return vector_bytes(e->value);
                        });
  }
  return null_column_type();
}

}  // namespace quivel_sql::bulk
