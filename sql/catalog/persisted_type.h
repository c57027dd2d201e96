#pragma once

// PersistedType: a column type as catalog records store it. Its variants
// carry fixed stored tags (the variant index here) that do not follow the
// variant order of ResolvedType, so either type can change its order
// without touching stored records.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/binary_record.h"
#include "core/box.h"
#include "core/variant_util.h"
#include "sql/ast/data_type.h"

namespace quivel_sql {
class ResolvedType;
}

namespace quivel_sql::catalog {

class PersistedType {
 public:
  struct Integer {};
  struct BigInt {};
  struct Float {};
  struct Double {};
  struct Text {};
  struct Blob {};
  struct Boolean {};
  struct Timestamp {};
  struct Vector {
    std::uint32_t dimension;
    ast::VectorMetric metric;  // stored as 0 Cosine, 1 L2, 2 Inner
  };
  struct Null {};
  struct Date {};
  struct Time {};
  struct Interval {};
  struct Decimal {
    std::uint8_t precision;
    std::uint8_t scale;
  };
  struct Json {};
  struct Array {
    quivel_core::Box<PersistedType> element;
  };
  struct Map {
    quivel_core::Box<PersistedType> key;
    quivel_core::Box<PersistedType> value;
  };
  struct Struct {
    std::vector<std::pair<std::string, PersistedType>> fields;
  };

  // The alternative index is the stored tag.
  using Variant = std::variant<Integer, BigInt, Float, Double, Text, Blob, Boolean, Timestamp, Vector, Null, Date,
                               Time, Interval, Decimal, Json, Array, Map, Struct>;

  template <quivel_core::AlternativeOf<Variant> V>
  PersistedType(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  // Variant by variant, nested types recursively; never fails.
  static PersistedType from(const ResolvedType& t);
  // The type this stored type stands for, variant by variant; never fails.
  ResolvedType resolved() const;

  std::uint32_t tag() const { return static_cast<std::uint32_t>(v_.index()); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  friend bool operator==(const PersistedType& a, const PersistedType& b);

 private:
  Variant v_;
};

// Nesting of Array, Map and Struct types that a stored type may reach:
// the types written here nest no deeper than parsed column types, and a
// damaged record must not exhaust the stack.
inline constexpr std::size_t kMaxPersistedTypeDepth = 128;

void write_persisted_type(quivel_core::BinaryWriter& out, const PersistedType& t);
// Fails with a recursion-limit error past kMaxPersistedTypeDepth nested types.
quivel_core::RecordResult<PersistedType> read_persisted_type(quivel_core::BinaryReader& in);

}  // namespace quivel_sql::catalog
