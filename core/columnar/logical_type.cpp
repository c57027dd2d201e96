/*
 * Prints a logical type for people to read, adding the width only for Fixed.
 */
#include "core/columnar/logical_type.h"

#include <ostream>

namespace quivel_core::columnar {

std::ostream& operator<<(std::ostream& os, const LogicalType& t) {
  switch (t.kind) {
    case LogicalType::Kind::Int64:
      return os << "Int64";
    case LogicalType::Kind::Float32:
      return os << "Float32";
    case LogicalType::Kind::Float64:
      return os << "Float64";
    case LogicalType::Kind::Bool:
      return os << "Bool";
    case LogicalType::Kind::Binary:
      return os << "Binary";
    case LogicalType::Kind::Fixed:
      return os << "Fixed(" << t.width << ")";
  }
  // Reached by a kind outside the enum, such as 9, printed as "LogicalType(9)"; without the cast
  // its byte type could print as a character.
  return os << "LogicalType(" << static_cast<int>(t.kind) << ")";
}

}  // namespace quivel_core::columnar
