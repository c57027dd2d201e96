/*
 * Maps parsed column types to resolved types, prints them in an SQL and a debug form, and decides
 * equality and implicit casts. Composite types hold further resolved types, so from_ast, both
 * printers and the cast check recurse through elements, keys, values and fields. The order of
 * alternatives in ResolvedType::Variant matters here: two name tables are indexed by it and the
 * cast check switches on it by number. A moved or inserted alternative has to be carried through
 * the tables, the index bound in to_string and the case labels.
 */
#include "sql/types/resolved_type.h"

#include <fmt/format.h>

#include <algorithm>

#include <ostream>

#include "core/text_format.h"

namespace quivel_sql {

namespace {

constexpr std::string_view kTypeNames[] = {"Integer", "BigInt",   "Float",   "Double", "Text",  "Blob",
                                           "Boolean", "Timestamp", "Date",    "Time",   "Interval", "Decimal",
                                           "Json",    "Array",    "Map",     "Struct", "Vector", "Null"};
// Stops at Interval, index 10. The types after it are spelled out in to_string, which must not
// index past this table.
constexpr std::string_view kSqlNames[] = {"INTEGER", "BIGINT", "FLOAT", "DOUBLE", "TEXT",    "BLOB",
                                          "BOOLEAN", "TIMESTAMP", "DATE", "TIME", "INTERVAL"};

}  // namespace

// The serial spellings keep just an integer type here, so code that needs to know a column was
// declared serial has to look at the parsed type.
ResolvedType ResolvedType::from_ast(const ast::DataType& t) {
  namespace d = ast::data_type;
  return std::visit(
      quivel_core::Overloaded{
          [](const d::Integer&) -> ResolvedType { return Integer{}; },
          [](const d::Int&) -> ResolvedType { return Integer{}; },
          [](const d::SmallSerial&) -> ResolvedType { return Integer{}; },
          [](const d::Serial&) -> ResolvedType { return Integer{}; },
          [](const d::BigInt&) -> ResolvedType { return BigInt{}; },
          [](const d::BigSerial&) -> ResolvedType { return BigInt{}; },
          [](const d::Float&) -> ResolvedType { return Float{}; },
          [](const d::Double&) -> ResolvedType { return Double{}; },
          [](const d::Text&) -> ResolvedType { return Text{}; },
          [](const d::Blob&) -> ResolvedType { return Blob{}; },
          [](const d::Boolean&) -> ResolvedType { return Boolean{}; },
          [](const d::Bool&) -> ResolvedType { return Boolean{}; },
          [](const d::Timestamp&) -> ResolvedType { return Timestamp{}; },
          [](const d::Date&) -> ResolvedType { return Date{}; },
          [](const d::Time&) -> ResolvedType { return Time{}; },
          [](const d::Interval&) -> ResolvedType { return Interval{}; },
          [](const d::Decimal& x) -> ResolvedType { return Decimal{x.precision, x.scale}; },
          [](const d::Json&) -> ResolvedType { return Json{}; },
          [](const d::Array& x) -> ResolvedType { return array(from_ast(*x.element)); },
          [](const d::Map& x) -> ResolvedType { return map(from_ast(*x.key), from_ast(*x.value)); },
          [](const d::Struct& x) -> ResolvedType {
            Struct out;
            out.fields.reserve(x.fields.size());
            for (const auto& f : x.fields) out.fields.emplace_back(f.name, from_ast(f.data_type));
            return out;
          },
          [](const d::Vector& x) -> ResolvedType {
            // A vector declared without a metric becomes a cosine one, and compares equal to a
            // vector of the same dimension that names cosine outright.
            return Vector{x.dimension, x.metric.value_or(ast::VectorMetric::Cosine)};
          },
      },
      t.variant());
}

std::string_view ResolvedType::type_name() const { return kTypeNames[v_.index()]; }

ResolvedType::Decimal ResolvedType::capped_decimal(std::int64_t precision, std::int64_t scale) {
  constexpr std::int64_t kMaxPrecision = 38;
  if (precision > kMaxPrecision) {
    // Computed before precision is overwritten, as the excess would be 0 afterwards. Precision 40
    // with scale 10 has an excess of 2 and becomes (38,8), keeping its 30 integer digits; (50,5)
    // has an excess of 12, and 5 - 12 is raised to 0, giving (38,0).
    scale = std::max<std::int64_t>(0, scale - (precision - kMaxPrecision));
    precision = kMaxPrecision;
  }
  return Decimal{static_cast<std::uint8_t>(precision), static_cast<std::uint8_t>(scale)};
}

bool operator==(const ResolvedType& a, const ResolvedType& b) {
  // Past this test both sides hold the same alternative, which is why the get_if results on b are
  // used without a null check.
  if (a.index() != b.index()) return false;
  if (const auto* d = a.get_if<ResolvedType::Decimal>()) {
    const auto* e = b.get_if<ResolvedType::Decimal>();
    return d->precision == e->precision && d->scale == e->scale;
  }
  if (const auto* x = a.get_if<ResolvedType::Array>()) return x->element == b.get_if<ResolvedType::Array>()->element;
  if (const auto* m = a.get_if<ResolvedType::Map>()) {
    const auto* n = b.get_if<ResolvedType::Map>();
    return m->key == n->key && m->value == n->value;
  }
  if (const auto* s = a.get_if<ResolvedType::Struct>()) return s->fields == b.get_if<ResolvedType::Struct>()->fields;
  if (const auto* v = a.get_if<ResolvedType::Vector>()) {
    const auto* w = b.get_if<ResolvedType::Vector>();
    return v->dimension == w->dimension && v->metric == w->metric;
  }
  return true;
}

std::string ResolvedType::to_string() const {
  if (v_.index() <= 10) return std::string(kSqlNames[v_.index()]);
  if (const auto* d = get_if<Decimal>()) return fmt::format("DECIMAL({},{})", d->precision, d->scale);
  if (is<Json>()) return "JSON";
  if (const auto* a = get_if<Array>()) return fmt::format("ARRAY<{}>", a->element->to_string());
  if (const auto* m = get_if<Map>()) return fmt::format("MAP<{},{}>", m->key->to_string(), m->value->to_string());
  if (const auto* s = get_if<Struct>()) {
    std::string out = "STRUCT<";
    // Field names go in unquoted and no space follows the comma, as in STRUCT<a INTEGER,b TEXT>; a
    // struct without fields gives STRUCT<>.
    for (std::size_t i = 0; i < s->fields.size(); ++i) {
      if (i) out += ',';
      out += s->fields[i].first;
      out += ' ';
      out += s->fields[i].second.to_string();
    }
    return out + ">";
  }
  if (const auto* v = get_if<Vector>()) {
    return fmt::format("VECTOR({}, {})", v->dimension, ast::vector_metric_name(v->metric));
  }
  return "NULL";
}

std::string ResolvedType::debug_text() const {
  if (const auto* d = get_if<Decimal>()) {
    return fmt::format("Decimal {{ precision: {}, scale: {} }}", d->precision, d->scale);
  }
  if (const auto* a = get_if<Array>()) return fmt::format("Array({})", a->element->debug_text());
  if (const auto* m = get_if<Map>()) {
    return fmt::format("Map {{ key: {}, value: {} }}", m->key->debug_text(), m->value->debug_text());
  }
  if (const auto* s = get_if<Struct>()) {
    std::string out = "Struct([";
    for (std::size_t i = 0; i < s->fields.size(); ++i) {
      if (i) out += ", ";
      out += '(';
      quivel_core::append_debug_quoted(s->fields[i].first, out);
      out += ", ";
      out += s->fields[i].second.debug_text();
      out += ')';
    }
    return out + "])";
  }
  if (const auto* v = get_if<Vector>()) {
    return fmt::format("Vector {{ dimension: {}, metric: {} }}", v->dimension, ast::vector_metric_name(v->metric));
  }
  return std::string(type_name());
}

bool ResolvedType::can_cast_to(const ResolvedType& target) const {
  // NULL may stand for any type, and equal types need no rule, so the switch sees just differing
  // pairs. Nothing but NULL itself casts to NULL.
  if (*this == target || is<Null>()) return true;
  auto target_is_any = [&](auto... kinds) { return (target.is<decltype(kinds)>() || ...); };
  switch (v_.index()) {
    case 0:  // Integer
      return target_is_any(BigInt{}, Float{}, Double{}, Decimal{}, Timestamp{});
    case 1:  // BigInt
    case 2:  // Float
      // BigInt and Float share this rule, so BIGINT does not become FLOAT implicitly, though
      // INTEGER does.
      return target_is_any(Double{}, Decimal{}, Timestamp{});
    case 3:  // Double
      return target_is_any(Float{}, Decimal{}, Timestamp{});
    case 4:  // Text
      return target_is_any(Timestamp{}, Date{}, Time{}, Interval{}, Decimal{}, Json{});
    case 11:  // Decimal
      // Precision and scale are not compared, so DECIMAL(10,2) may stand where DECIMAL(5,0) is
      // expected.
      return target.is<Decimal>();
    case 12:  // Json
      return target.is<Text>();
    case 13: {  // Array
      const auto* t = target.get_if<Array>();
      // ARRAY<INTEGER> casts to ARRAY<BIGINT> because INTEGER casts to BIGINT, and ARRAY<NULL>
      // fits an array of any element type.
      return t && get_if<Array>()->element->can_cast_to(*t->element);
    }
    case 14: {  // Map
      const auto* t = target.get_if<Map>();
      const auto* m = get_if<Map>();
      return t && m->key->can_cast_to(*t->key) && m->value->can_cast_to(*t->value);
    }
    case 15: {  // Struct
      const auto* t = target.get_if<Struct>();
      const auto& fields = get_if<Struct>()->fields;
      if (!t || t->fields.size() != fields.size()) return false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Fields pair up by position and must carry the same name, so STRUCT<a INTEGER,b TEXT>
        // does not cast to STRUCT<b TEXT,a INTEGER>. A field's type may still change by these same
        // rules, as from INTEGER to BIGINT.
        if (fields[i].first != t->fields[i].first || !fields[i].second.can_cast_to(t->fields[i].second)) return false;
      }
      return true;
    }
    default:
      // Blob, Boolean, Timestamp, Date, Time, Interval and Vector cast to nothing but an equal
      // type, so a vector of another dimension or metric is refused here.
      return false;
  }
}

std::ostream& operator<<(std::ostream& os, const ResolvedType& t) { return os << t.to_string(); }

}  // namespace quivel_sql
