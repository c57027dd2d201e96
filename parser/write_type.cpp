// The DataType record of a type name. Recursion here follows the angle
// brackets of the type, each of which the grammar counts against the
// nesting limit, so its depth is bounded.

#include <cstdint>
#include <limits>
#include <string>

#include "parser/ascii.h"
#include "parser/document.h"
#include "parser/fault.h"
#include "parser/names.h"

namespace quivel_parser {

namespace {

constexpr const char* kDecimalMessage = "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision";
constexpr const char* kVectorMessage = "VECTOR dimension must be an integer from 0 to 4294967295";

// The word a type, a metric or a field name is written with. A parameter in
// parentheses may be any expression, "LIST(-x)" or "VECTOR(3, a = b)": one
// that holds no name gives the empty word, as a number does.
std::string word_of(const SqlNode* node) {
  while (node != nullptr) {
    if (node->kind == NodeKind::nkIdentifier || node->kind == NodeKind::nkStringLit) return node->str_val();
    if (!node->has_children() || node->children().empty()) return {};
    node = node->children().front();
  }
  return {};
}

// A STRUCT's field types, which the grammar gives with their names.
const SqlNode& type_child(const SqlNode& type, std::size_t index, const char* container) {
  const NodeList& children = type.children();
  if (index >= children.size() || children[index] == nullptr) {
    internal_fault(std::string(container) + " type without type parameter " + std::to_string(index));
  }
  return *children[index];
}

// The grammar gives ARRAY, LIST and MAP their types only in angle
// brackets; a bare container word, or one with too few parameters in
// parentheses, arrives without them and is refused at the word.
Parsed<const SqlNode*> container_parameter(const SqlNode& type, const NodeList& children, std::size_t index,
                                           const char* needs) {
  if (index >= children.size() || children[index] == nullptr) {
    return parse_failure_at(type.span.start, ascii_upper(word_of(&type)) + " requires " + needs +
                                                 " in angle brackets");
  }
  return children[index];
}

struct DecimalParameters {
  std::int64_t precision = 38;
  std::int64_t scale = 0;
};

// Where a refused parameter is shown: at the parameter, or at the type
// when the parameter is missing.
Location refused_at(const SqlNode& type, const SqlNode* parameter) {
  return (parameter != nullptr ? parameter : &type)->span.start;
}

// Every parameter written must be an integer literal within the limits:
// a signed or computed parameter is refused, never replaced by a default.
Parsed<DecimalParameters> decimal_parameters(const SqlNode& type, const NodeList& children) {
  DecimalParameters p;
  if (children.size() < 2) return p;
  const SqlNode* precision = children[1];
  if (precision == nullptr || precision->kind != NodeKind::nkIntLit) {
    return parse_failure_at(refused_at(type, precision), kDecimalMessage);
  }
  p.precision = precision->int_val();
  if (p.precision < 1 || p.precision > 38) return parse_failure_at(refused_at(type, precision), kDecimalMessage);
  if (children.size() < 3) return p;
  const SqlNode* scale = children[2];
  if (scale == nullptr || scale->kind != NodeKind::nkIntLit) {
    return parse_failure_at(refused_at(type, scale), kDecimalMessage);
  }
  p.scale = scale->int_val();
  if (p.scale < 0 || p.scale > p.precision) return parse_failure_at(refused_at(type, scale), kDecimalMessage);
  return p;
}

Parsed<std::uint32_t> vector_dimension(const SqlNode& type, const NodeList& children) {
  if (children.size() < 2) return 0u;
  const SqlNode* dimension = children[1];
  if (dimension == nullptr || dimension->kind != NodeKind::nkIntLit || dimension->int_val() < 0 ||
      dimension->int_val() > std::numeric_limits<std::uint32_t>::max()) {
    return parse_failure_at(refused_at(type, dimension), kVectorMessage);
  }
  return static_cast<std::uint32_t>(dimension->int_val());
}

}  // namespace

Parsed<void> DocumentWriter::write_data_type(const SqlNode& type) {
  const std::string variant = normalized_data_type_name(word_of(&type));
  // Only nkTypeName has parameters; ARRAY(3) reaches here with an integer
  // literal as its element type.
  static const NodeList kNone;
  const NodeList& children = type.has_children() ? type.children() : kNone;

  if (variant == "Array") {
    QP_TRY_ASSIGN(const SqlNode* element, container_parameter(type, children, 1, "an element type"));
    out_.map_header(2);
    out_.key("variant");
    out_.string(variant);
    out_.key("element");
    return write_data_type(*element);
  }
  if (variant == "Map") {
    QP_TRY_ASSIGN(const SqlNode* key, container_parameter(type, children, 1, "a key and a value type"));
    QP_TRY_ASSIGN(const SqlNode* value, container_parameter(type, children, 2, "a key and a value type"));
    out_.map_header(3);
    out_.key("variant");
    out_.string(variant);
    out_.key("key");
    QP_TRY(write_data_type(*key));
    out_.key("value");
    return write_data_type(*value);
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
      out_.string(word_of(children[2 * k + 1]));
      out_.key("data_type");
      QP_TRY(write_data_type(type_child(type, 2 * k + 2, "STRUCT")));
    }
    return {};
  }
  if (variant == "Vector") {
    QP_TRY_ASSIGN(const std::uint32_t dimension, vector_dimension(type, children));
    out_.map_header(3);
    out_.key("variant");
    out_.string(variant);
    out_.key("dimension");
    out_.unsigned_integer(dimension);
    out_.key("metric");
    if (children.size() < 3) {
      out_.nil();
      return {};
    }
    out_.string(normalized_metric_name(word_of(children[2])));
    return {};
  }
  if (variant == "Decimal") {
    QP_TRY_ASSIGN(const DecimalParameters p, decimal_parameters(type, children));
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
