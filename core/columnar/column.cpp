/*
 * Makes columns of no rows from a logical type, counts rows through whichever alternative is held,
 * and checks a Fixed column for the encoders.
 */
#include "core/columnar/column.h"

#include <fmt/format.h>

#include <limits>

#include "core/internal_fault.h"

namespace quivel_core::columnar {

Column Column::empty(const LogicalType& type) {
  switch (type.kind) {
    case LogicalType::Kind::Int64:
      return Int64{};
    case LogicalType::Kind::Float32:
      return Float32{};
    case LogicalType::Kind::Float64:
      return Float64{};
    case LogicalType::Kind::Bool:
      return Bool{};
    case LogicalType::Kind::Binary:
      return Binary{};
    case LogicalType::Kind::Fixed:
      // The width is kept although there are no values, since Fixed{} alone would report width 0.
      return Fixed{{}, type.width};
  }
  internal_fault(fmt::format("columnar logical type kind {}", static_cast<int>(type.kind)));
}

std::size_t Column::size() const {
  return std::visit([](const auto& c) { return c.values.size(); }, v_);
}

ColumnarResult<void> check_fixed_column(const Column::Fixed& column) {
  // Checked apart from the values, so a column of no rows with width 70000 is refused too.
  // Encoders narrow the width to 16 bits after this.
  if (column.width > std::numeric_limits<std::uint16_t>::max()) return invalid_format("Fixed width exceeds 65535");
  for (const std::string& v : column.values) {
    if (v.size() != column.width) return invalid_format("Fixed value length differs from width");
  }
  return {};
}

}  // namespace quivel_core::columnar
