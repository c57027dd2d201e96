/*
 * Turns one cell of a decoded column into a SQL value by pairing the column's storage kind with
 * the declared type. Control goes from the NULL test to the bounds check, then to a branch per
 * storage kind, whose helpers decode integers, variable-length bytes or fixed-width bytes. Every
 * failure is returned as a columnar error carrying only text, including those that start in the
 * row codec, the JSON parser or the type check. No state is kept between calls; the in-place
 * reader only reuses what its caller's value already holds.
 */
#include "sql/executor/query/columnar_value.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/msgpack/describe.h"
#include "sql/storage/codec.h"

namespace quivel_sql::columnar_scan {

namespace {

namespace col = quivel_core::columnar;
using RT = ResolvedType;

// Returning the bare unexpected lets one helper serve functions with different result types, since
// it converts to each of them.
std::unexpected<ExecutorError> columnar_failure(std::string text) {
  return std::unexpected(ExecutorError(ExecutorError::Columnar{std::move(text)}));
}

std::unexpected<ExecutorError> out_of_bounds() { return columnar_failure("row index out of bounds"); }

std::unexpected<ExecutorError> unsupported() { return columnar_failure("unsupported column type for columnar read"); }

// INTEGER wraps where DATE refuses: a stored 4294967297 (2^32 + 1) reads as INTEGER 1, but as a
// DATE it is an error, because the cast to 32 bits comes only after the range check.
ExecutorResult<SqlValue> from_int64(std::int64_t v, const ResolvedType& type) {
  if (type.is<RT::Integer>()) return SqlValue::integer(stored_integer(v));
  if (type.is<RT::BigInt>()) return SqlValue::bigint(v);
  if (type.is<RT::Timestamp>()) return SqlValue(SqlValue::Timestamp{v});
  if (type.is<RT::Time>()) return SqlValue(SqlValue::Time{v});
  if (type.is<RT::Date>()) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return columnar_failure("date is out of range");
    }
    return SqlValue(SqlValue::Date{static_cast<std::int32_t>(v)});
  }
  return unsupported();
}

ExecutorResult<std::string> utf8_text(const std::string& bytes) {
  if (auto bad = quivel_core::msgpack::check_utf8(bytes)) {
    return columnar_failure(quivel_core::msgpack::utf8_error_text(*bad));
  }
  return bytes;
}

// A nested value is stored as a row of one value, which must still be of
// the declared type.
ExecutorResult<SqlValue> nested_value(std::string_view bytes, const ResolvedType& type) {
  auto decoded = RowCodec::decode(bytes);
  if (!decoded) return columnar_failure(decoded.error().message());
  if (decoded->size() != 1) {
    // Built only for its wording; a row of two values gives "encoded=2, expected=1" inside a
    // columnar error.
    const StorageError mismatch =
        StorageError::CorruptedData{fmt::format("column count mismatch: encoded={}, expected=1", decoded->size())};
    return columnar_failure(mismatch.message());
  }
  auto checked = ensure_type(std::move(decoded->front()), type);
  if (!checked) return columnar_failure(checked.error().message());
  return std::move(*checked);
}

ExecutorResult<SqlValue> from_binary(const std::string& bytes, const ResolvedType& type) {
  if (type.is<RT::Text>()) {
    auto text = utf8_text(bytes);
    if (!text) return std::unexpected(std::move(text).error());
    return SqlValue::text(std::move(*text));
  }
  // The UTF-8 check runs before the parser, so malformed bytes are reported as such and not as a
  // JSON syntax error.
  if (type.is<RT::Json>()) {
    auto text = utf8_text(bytes);
    if (!text) return std::unexpected(std::move(text).error());
    auto json = JsonValue::parse(*text);
    if (!json) return columnar_failure(json.error().to_string());
    return SqlValue(std::move(*json));
  }
  if (type.is_any_of<RT::Array, RT::Map, RT::Struct>()) return nested_value(bytes, type);
  // Whatever type is left takes the bytes unchecked, so this function, unlike from_int64 and
  // from_fixed, has no unsupported case.
  return SqlValue::blob(bytes);
}

ExecutorResult<SqlValue> from_fixed(const std::string& bytes, const ResolvedType& type) {
  if (type.is<RT::Interval>()) {
    // The length must be settled first, as the loads below read up to byte 16 at fixed offsets:
    // two 32-bit fields, then a 64-bit one.
    if (bytes.size() != 16) return columnar_failure("invalid interval byte length");
    return SqlValue(IntervalValue{static_cast<std::int32_t>(quivel_core::load_u32(bytes, 0)),
                                  static_cast<std::int32_t>(quivel_core::load_u32(bytes, 4)),
                                  static_cast<std::int64_t>(quivel_core::load_u64(bytes, 8))});
  }
  if (const auto* decimal = type.get_if<RT::Decimal>()) {
    if (bytes.size() != 16) return columnar_failure("invalid decimal byte length");
    const auto low = static_cast<unsigned __int128>(quivel_core::load_u64(bytes, 0));
    const auto high = static_cast<unsigned __int128>(quivel_core::load_u64(bytes, 8));
    // The halves are joined unsigned and only then made signed, so two words of all ones give -1.
    // The scale comes from the declared type, not the bytes: a low word of 12345 with scale 2
    // means 123.45.
    return SqlValue(DecimalValue{static_cast<Int128>(low | (high << 64)), decimal->scale});
  }
  if (type.is<RT::Vector>()) {
    // Four bytes make one element, so 12 bytes give three floats, 10 are refused, and none give an
    // empty vector.
    if (bytes.size() % 4 != 0) return columnar_failure("invalid vector byte length in columnar segment");
    std::vector<float> elements(bytes.size() / 4);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      elements[i] = std::bit_cast<float>(quivel_core::load_u32(bytes, 4 * i));
    }
    return SqlValue(SqlValue::Vector{std::move(elements)});
  }
  return unsupported();
}

}  // namespace

ExecutorResult<SqlValue> value_from_column(const col::Column& column, std::size_t row, const ResolvedType& type) {
  // The one bounds check for all the branches below, which index their values directly.
  if (row >= column.size()) return out_of_bounds();
  if (const auto* c = column.get_if<col::Column::Int64>()) return from_int64(c->values[row], type);
  if (const auto* c = column.get_if<col::Column::Float32>()) {
    if (type.is<RT::Float>()) return SqlValue::float32(c->values[row]);
    return unsupported();
  }
  if (const auto* c = column.get_if<col::Column::Float64>()) {
    if (type.is<RT::Double>()) return SqlValue::float64(c->values[row]);
    return unsupported();
  }
  if (const auto* c = column.get_if<col::Column::Bool>()) {
    if (type.is<RT::Boolean>()) return SqlValue::boolean(c->values[row]);
    return unsupported();
  }
  if (const auto* c = column.get_if<col::Column::Binary>()) return from_binary(c->values[row], type);
  // Fixed is the one kind left after the five tests above; std::get would throw on any other
  // alternative.
  return from_fixed(std::get<col::Column::Fixed>(column.variant()).values[row], type);
}

ExecutorResult<SqlValue> cell_value(const col::Column& column, const std::optional<col::Bitmap>& nulls,
                                    std::size_t row, const ResolvedType& type) {
  // Tested before the column is touched, so whatever is stored under a NULL is never decoded and
  // cannot fail.
  if (is_null_cell(nulls, row)) return SqlValue();
  return value_from_column(column, row, type);
}

ExecutorResult<void> read_cell_into(const col::Column& column, const std::optional<col::Bitmap>& nulls,
                                    std::size_t row, const ResolvedType& type, SqlValue& out) {
  if (is_null_cell(nulls, row)) {
    out = SqlValue();
    return {};
  }
  // A row past the end skips the fast paths and gets its out-of-bounds error from
  // value_from_column below.
  if (row < column.size()) {
    // The kinds a scan reads most, written in place.
    if (const auto* c = column.get_if<col::Column::Int64>()) {
      // Both the held kind and the declared type must match. After a NULL, `out` holds no integer,
      // so the next non-NULL cell takes the general road once and later ones are written in place
      // again.
      if (auto* i = out.get_if<SqlValue::Integer>(); i != nullptr && type.is<RT::Integer>()) {
        i->value = stored_integer(c->values[row]);
        return {};
      }
      if (auto* i = out.get_if<SqlValue::BigInt>(); i != nullptr && type.is<RT::BigInt>()) {
        i->value = c->values[row];
        return {};
      }
    } else if (const auto* c = column.get_if<col::Column::Float64>()) {
      if (auto* d = out.get_if<SqlValue::Double>(); d != nullptr && type.is<RT::Double>()) {
        d->value = c->values[row];
        return {};
      }
    } else if (const auto* c = column.get_if<col::Column::Binary>()) {
      if (auto* t = out.get_if<SqlValue::Text>(); t != nullptr && type.is<RT::Text>()) {
        const std::string& bytes = c->values[row];
        // Checked before the assignment, so a failing cell leaves the previous text in `out`.
        if (auto bad = quivel_core::msgpack::check_utf8(bytes)) {
          return columnar_failure(quivel_core::msgpack::utf8_error_text(*bad));
        }
        t->value.assign(bytes);
        return {};
      }
    }
  }
  auto value = value_from_column(column, row, type);
  if (!value) return std::unexpected(std::move(value).error());
  // Reached only on success; `out` is replaced whole, which also sets its kind for the next call.
  out = std::move(*value);
  return {};
}

}  // namespace quivel_sql::columnar_scan
