#pragma once

// LogicalType: what the values of a columnar column are. The kind's number
// is its tag wherever a type is stored, so the order of the kinds is part of
// the stored formats. A decoder is told the type and trusts it: the chunk
// bytes do not say it.

#include <cstdint>
#include <iosfwd>

namespace quivel_core::columnar {

struct LogicalType {
  enum class Kind : std::uint8_t {
    Int64 = 0,    // signed 64-bit integers
    Float32 = 1,  // IEEE 754 binary32
    Float64 = 2,  // IEEE 754 binary64
    Bool = 3,
    Binary = 4,   // byte strings of any length
    Fixed = 5,    // byte strings of one width
  };

  Kind kind = Kind::Int64;
  std::uint16_t width = 0;  // of a Fixed type; 0 for the others

  static constexpr LogicalType int64() { return {Kind::Int64, 0}; }
  static constexpr LogicalType float32() { return {Kind::Float32, 0}; }
  static constexpr LogicalType float64() { return {Kind::Float64, 0}; }
  static constexpr LogicalType boolean() { return {Kind::Bool, 0}; }
  static constexpr LogicalType binary() { return {Kind::Binary, 0}; }
  static constexpr LogicalType fixed(std::uint16_t width) { return {Kind::Fixed, width}; }

  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind); }

  friend bool operator==(const LogicalType&, const LogicalType&) = default;
};

// "Int64", "Float32", ..., "Fixed(16)".
std::ostream& operator<<(std::ostream& os, const LogicalType& t);

}  // namespace quivel_core::columnar
