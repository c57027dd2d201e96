/*
 * Turns one cell of a key column into a KeyValue and gives equality and hashing to it, so that
 * whole keys can serve in a hash table. Cells are read by Arrow type and folded into fewer kinds,
 * with integers widened to 128 bits and floats to the bits of a double. Equality and hash both
 * look at the kind and the payload and must change together: equal values have to hash alike.
 */
#include "dataframe/physical/group_key.h"

#include <arrow/api.h>

#include <bit>
#include <functional>

#include "core/arrow/type_name.h"
#include "core/variant_util.h"

namespace quivel_dataframe::operators {

namespace {

// Depends on the order of successive calls, so swapped key columns usually hash apart.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Unchecked: the caller must have matched the array's type and ruled out a null at `row`.
template <class ArrayType>
auto value_at(const arrow::Array& array, std::int64_t row) {
  return static_cast<const ArrayType&>(array).Value(row);
}

}  // namespace

bool operator==(const KeyValue& a, const KeyValue& b) {
  // Different kinds are never equal, so Int 1 and UInt 1 are two keys; past this test std::get on
  // `b` cannot throw.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      quivel_core::Overloaded{
          [&](const KeyValue::Null& x) { return x.type->Equals(*std::get<KeyValue::Null>(b.v_).type); },
          [&](const KeyValue::Boolean& x) { return x.value == std::get<KeyValue::Boolean>(b.v_).value; },
          [&](const KeyValue::Int& x) { return x.value == std::get<KeyValue::Int>(b.v_).value; },
          [&](const KeyValue::UInt& x) { return x.value == std::get<KeyValue::UInt>(b.v_).value; },
          [&](const KeyValue::Float& x) { return x.bits == std::get<KeyValue::Float>(b.v_).bits; },
          [&](const KeyValue::Utf8& x) { return x.value == std::get<KeyValue::Utf8>(b.v_).value; },
      },
      a.v_);
}

std::size_t KeyValue::hash() const {
  const std::size_t payload = std::visit(
      quivel_core::Overloaded{
          [](const Null& x) { return x.type->Hash(); },
          [](const Boolean& x) { return std::hash<bool>{}(x.value); },
          [](const Int& x) {
            // Both 64-bit halves count: 1 has a high half of 0, while -1 has all ones in both.
            return mix(std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(x.value)),
                       std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(x.value >> 64)));
          },
          [](const UInt& x) {
            return mix(std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(x.value)),
                       std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(x.value >> 64)));
          },
          [](const Float& x) { return std::hash<std::uint64_t>{}(x.bits); },
          [](const Utf8& x) { return std::hash<std::string>{}(x.value); },
      },
      v_);
  return mix(v_.index(), payload);
}

std::size_t GroupKeyHash::operator()(const GroupKey& key) const {
  // Starting from the length, an empty key hashes to 0.
  std::size_t seed = key.size();
  for (const KeyValue& value : key) seed = mix(seed, value.hash());
  return seed;
}

Result<KeyValue> key_value_at(const ColumnSpec& key_column, const arrow::RecordBatch& batch, std::int64_t row) {
  const arrow::Array& array = *batch.column(key_column.index);
  // Nulls come before the type switch, so a null is a key even in a column whose type the switch
  // rejects.
  if (array.IsNull(row)) return KeyValue(KeyValue::Null{array.type()});
  switch (array.type_id()) {
    case arrow::Type::BOOL: return KeyValue(KeyValue::Boolean{value_at<arrow::BooleanArray>(array, row)});
    case arrow::Type::INT8: return KeyValue(KeyValue::Int{value_at<arrow::Int8Array>(array, row)});
    case arrow::Type::INT16: return KeyValue(KeyValue::Int{value_at<arrow::Int16Array>(array, row)});
    case arrow::Type::INT32: return KeyValue(KeyValue::Int{value_at<arrow::Int32Array>(array, row)});
    case arrow::Type::INT64: return KeyValue(KeyValue::Int{value_at<arrow::Int64Array>(array, row)});
    case arrow::Type::UINT8: return KeyValue(KeyValue::UInt{value_at<arrow::UInt8Array>(array, row)});
    case arrow::Type::UINT16: return KeyValue(KeyValue::UInt{value_at<arrow::UInt16Array>(array, row)});
    case arrow::Type::UINT32: return KeyValue(KeyValue::UInt{value_at<arrow::UInt32Array>(array, row)});
    case arrow::Type::UINT64: return KeyValue(KeyValue::UInt{value_at<arrow::UInt64Array>(array, row)});
    case arrow::Type::FLOAT: {
      // Widening is exact for finite values, so 0.5 as FLOAT and as DOUBLE gives the same bits.
      const double widened = static_cast<double>(value_at<arrow::FloatArray>(array, row));
      return KeyValue(KeyValue::Float{std::bit_cast<std::uint64_t>(widened)});
    }
    case arrow::Type::DOUBLE:
      return KeyValue(KeyValue::Float{std::bit_cast<std::uint64_t>(value_at<arrow::DoubleArray>(array, row))});
    case arrow::Type::STRING:
      // GetView points into the array; the copy lets the key outlive the batch.
      return KeyValue(KeyValue::Utf8{std::string(static_cast<const arrow::StringArray&>(array).GetView(row))});
    default:
      return fail(
          DataFrameError::TypeMismatch{"group-by key type supported", quivel_core::arrow_type_name(*array.type()), {}});
  }
}

}  // namespace quivel_dataframe::operators
