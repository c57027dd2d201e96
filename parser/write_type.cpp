// The DataType record of a type name. Recursion here follows the angle
// brackets of the type, each of which the grammar counts against the
// nesting limit, so its depth is bounded.

#include <cstdint>
#include <limits>
#include <string>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/names.h"

namespace quivel_parser {

namespace {

constexpr const char* kDecimalMessage = "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision";
constexpr const char* kVectorMessage = "VECTOR dimension must be an integer from 0 to 4294967295";

// The grammar gives ARRAY, LIST and MAP their types only in angle
// brackets; a bare container word arrives without them.
const SqlNode& type_child(const SqlNode& type, std::size_t index, const char* container) {
  const NodeList& children = type.children();
  if (index >= children.size() || children[index] == nullptr) {
    internal_fault(std::string(container) + " type without type parameter " + std::to_string(index));
  }
  return *children[index];
}

struct DecimalParameters {
  std::int64_t precision = 38;
  std::int64_t scale = 0;
};

// Every parameter written must be an integer literal within the limits:
// a signed or computed parameter is refused, never replaced by a default.
Parsed<DecimalParameters> decimal_parameters(const NodeList& children) {
  DecimalParameters p;
  if (children.size() < 2) return p;
  const SqlNode* precision = children[1];
  if (precision == nullptr || precision->kind != NodeKind::nkIntLit) return parse_failure(kDecimalMessage);
  p.precision = precision->int_val();
  if (p.precision < 1 || p.precision > 38) return parse_failure(kDecimalMessage);
  if (children.size() < 3) return p;
  const SqlNode* scale = children[2];
  if (scale == nullptr || scale->kind != NodeKind::nkIntLit) return parse_failure(kDecimalMessage);
  p.scale = scale->int_val();
  if (p.scale < 0 || p.scale > p.precision) return parse_failure(kDecimalMessage);
  return p;
}

Parsed<std::uint32_t> vector_dimension(const NodeList& children) {
  if (children.size() < 2) return 0u;
  const SqlNode* dimension = children[1];
  if (dimension == nullptr || dimension->kind != NodeKind::nkIntLit || dimension->int_val() < 0 ||
      dimension->int_val() > std::numeric_limits<std::uint32_t>::max()) {
    return parse_failure(kVectorMessage);
  }
  return static_cast<std::uint32_t>(dimension->int_val());
}

}  // namespace

Parsed<void> DocumentWriter::write_data_type(const SqlNode& type) {
  const std::string variant = normalized_data_type_name(first_ident(&type));
  // Only nkTypeName has parameters; ARRAY(3) reaches here with an integer
  // literal as its element type.
  static const NodeList kNone;
  const NodeList& children = type.has_children() ? type.children() : kNone;

  if (variant == "Array") {
    const SqlNode& element = type_child(type, 1, "ARRAY");
    out_.map_header(2);
    out_.key("variant");
    out_.string(variant);
    out_.key("element");
    return write_data_type(element);
  }
  if (variant == "Map") {
    const SqlNode& key = type_child(type, 1, "MAP");
    const SqlNode& value = type_child(type, 2, "MAP");
    out_.map_header(3);
    out_.key("variant");
    out_.string(variant);
    out_.key("key");
    QP_TRY(write_data_type(key));
    out_.key("value");
    return write_data_type(value);
  }
  if (variant == "Struct") {
    const std::size_t fields = children.empty() ? 0 : (children.size() - 1) / 2;
    out_.map_header(2);
    out_.key("variant");
    out_.string(variant);
    out_.key("fields");
    out_.array_header(fields);
    for (std::size_t k = 0; k < fields; ++k) {
      out_.map_header(2);
      out_.key("name");
      out_.string(first_ident(children[2 * k + 1]));
      out_.key("data_type");
      QP_TRY(write_data_type(type_child(type, 2 * k + 2, "STRUCT")));
    }
    return {};
  }
  if (variant == "Vector") {
    QP_TRY_ASSIGN(const std::uint32_t dimension, vector_dimension(children));
    out_.map_header(3);
    out_.key("variant");
    out_.string(variant);
    out_.key("dimension");
    out_.unsigned_integer(dimension);
    out_.key("metric");
    if (children.size() < 3) {
      out_.nil();
    } else {
      out_.string(normalized_metric_name(first_ident(children[2])));
    }
    return {};
  }
  if (variant == "Decimal") {
    QP_TRY_ASSIGN(const DecimalParameters p, decimal_parameters(children));
    out_.map_header(3);
    out_.key("variant");
    out_.string(variant);
    out_.key("precision");
    out_.integer(p.precision);
    out_.key("scale");
    out_.integer(p.scale);
    return {};
  }
  out_.map_header(1);
  out_.key("variant");
  out_.string(variant);
  return {};
}

}  // namespace quivel_parser
