/*
 * Estimates the bytes of one SQL value by visiting its variant: fixed-width types cost a constant,
 * text, blobs and JSON their length, and containers the sum of their parts, found by recursion.
 */
#include "embedded/stream_value_bytes.h"

#include <variant>

#include "core/variant_util.h"

namespace quivel_embedded {

std::uint64_t estimated_value_bytes(const quivel_sql::SqlValue& value) {
  using V = quivel_sql::SqlValue;
  // There is no catch-all handler, so a value type added to the variant needs a size here before
  // this compiles.
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Null&) -> std::uint64_t { return 1; },
          [](const V::Boolean&) -> std::uint64_t { return 1; },
          // A 32-bit INTEGER counts as wide as a BIGINT.
          [](const V::Integer&) -> std::uint64_t { return 8; },
          [](const V::BigInt&) -> std::uint64_t { return 8; },
          [](const V::Double&) -> std::uint64_t { return 8; },
          [](const V::Timestamp&) -> std::uint64_t { return 8; },
          [](const V::Time&) -> std::uint64_t { return 8; },
          [](const V::Float&) -> std::uint64_t { return 4; },
          [](const V::Date&) -> std::uint64_t { return 4; },
          [](const V::Interval&) -> std::uint64_t { return 16; },
          [](const V::Decimal&) -> std::uint64_t { return 17; },
          [](const V::Text& v) -> std::uint64_t { return v.value.size(); },
          [](const V::Blob& v) -> std::uint64_t { return v.value.size(); },
          [](const V::Json& v) -> std::uint64_t { return v.text().size(); },
          [](const V::Vector& v) -> std::uint64_t { return 4 * static_cast<std::uint64_t>(v.value.size()); },
          [](const V::Array& v) -> std::uint64_t {
            // Containers add no overhead of their own, so an empty array counts 0. An array of the
            // INTEGER 1, NULL and the INTEGER 2 counts 8 + 1 + 8 = 17.
            std::uint64_t sum = 0;
            for (const auto& element : v.elements) sum += estimated_value_bytes(element);
            return sum;
          },
          [](const V::Map& v) -> std::uint64_t {
            std::uint64_t sum = 0;
            for (const auto& entry : v.entries) sum += estimated_value_bytes(entry.key) + estimated_value_bytes(entry.value);
            return sum;
          },
          [](const V::Struct& v) -> std::uint64_t {
            // Field names count in each struct value, not once per type: a field "id" holding a
            // BIGINT adds 2 + 8 = 10.
            std::uint64_t sum = 0;
            for (const auto& field : v.fields) sum += field.name.size() + estimated_value_bytes(field.value);
            return sum;
          },
      },
      value.variant());
}

}  // namespace quivel_embedded
