#include "sql/executor/group_key.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <variant>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/storage/codec.h"

namespace quivel_sql {

namespace {

// Counts of nested values and struct field names carry no check: nothing of
// more than u32::MAX members fits in memory beside its own encoding.
void append_u32(std::size_t count, std::string& out) {
  const auto n = static_cast<std::uint32_t>(count);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// The tag and a whole number's little-endian bytes in one append, as the
// general path writes them: the common keys skip its visit.
template <class U>
void append_tagged(SqlValue::Kind kind, U v, std::string& out) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  char bytes[1 + sizeof(U)];
  bytes[0] = static_cast<char>(kind);
  std::memcpy(bytes + 1, &v, sizeof(U));
  out.append(bytes, sizeof bytes);
}

// Text, blob, JSON and vector payloads are refused above u32::MAX.
ExecutorResult<void> check_payload_length(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Text: return check_group_length(value.get_if<SqlValue::Text>()->value.size(), "text");
    case SqlValue::Kind::Blob: return check_group_length(value.get_if<SqlValue::Blob>()->value.size(), "blob");
    case SqlValue::Kind::Json: return check_group_length(value.get_if<SqlValue::Json>()->text().size(), "JSON");
    case SqlValue::Kind::Vector: return check_group_length(value.get_if<SqlValue::Vector>()->value.size(), "vector");
    default: return {};
  }
}

}  // namespace

ExecutorError invalid_aggregate_state(std::string operation, std::string reason) {
  return ExecutorError::invalid_operation(std::move(operation), std::move(reason));
}

ExecutorResult<void> check_group_length(std::size_t length, std::string_view what) {
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_aggregate_state("aggregate", fmt::format("{} length exceeds u32::MAX", what)));
  }
  return {};
}

// Without nested values the payload is the row form's, which writes the
// same little-endian numbers, bit patterns and u32-counted bytes; only the
// nested kinds differ, the row form framing each member with a length.
ExecutorResult<void> encode_group_value(const SqlValue& value, std::string& out) {
  using K = SqlValue::Kind;
  const auto whole = [&](auto payload) -> ExecutorResult<void> {
    append_tagged(value.kind(), payload, out);
    return {};
  };
  switch (value.kind()) {
    case K::Integer: return whole(static_cast<std::uint32_t>(value.get_if<SqlValue::Integer>()->value));
    case K::BigInt: return whole(static_cast<std::uint64_t>(value.get_if<SqlValue::BigInt>()->value));
    case K::Date: return whole(static_cast<std::uint32_t>(value.get_if<SqlValue::Date>()->days));
    case K::Timestamp: return whole(static_cast<std::uint64_t>(value.get_if<SqlValue::Timestamp>()->micros));
    default: break;
  }
  out.push_back(static_cast<char>(value.kind()));
  // The text of a key, the kind met most past the integers, as the last
  // case below encodes it, without the visit.
  if (value.kind() == K::Text) {
    QUIVEL_TRY(check_payload_length(value));
    encode_value(value, out);
    return {};
  }
  using R = ExecutorResult<void>;
  return std::visit(
      quivel_core::Overloaded{
          [&](const SqlValue::Array& v) -> R {
            append_u32(v.elements.size(), out);
            for (const auto& e : v.elements) QUIVEL_TRY(encode_group_value(e, out));
            return {};
          },
          [&](const SqlValue::Map& v) -> R {
            append_u32(v.entries.size(), out);
            for (const auto& e : v.entries) {
              QUIVEL_TRY(encode_group_value(e.key, out));
              QUIVEL_TRY(encode_group_value(e.value, out));
            }
            return {};
          },
          [&](const SqlValue::Struct& v) -> R {
            append_u32(v.fields.size(), out);
            for (const auto& f : v.fields) {
              append_u32(f.name.size(), out);
              out.append(f.name);
              QUIVEL_TRY(encode_group_value(f.value, out));
            }
            return {};
          },
          [&](const auto&) -> R {
            QUIVEL_TRY(check_payload_length(value));
            encode_value(value, out);
            return {};
          },
      },
      value.variant());
}

ExecutorResult<void> encode_group_row(std::span<const SqlValue> row, std::string& key) {
  key.clear();
  for (const auto& value : row) QUIVEL_TRY(encode_group_value(value, key));
  return {};
}

}  // namespace quivel_sql
