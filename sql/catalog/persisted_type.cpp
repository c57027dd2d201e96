/*
 * Converts column types between the resolved form, the stored form and the bytes of a catalog
 * record. On the way out, from() maps a ResolvedType to a PersistedType and write_persisted_type()
 * puts its tag and then its payload; on the way back, read_persisted_type() takes the same items
 * in the same order and resolved() maps the result back. The tag is the index in
 * PersistedType::Variant, so the reader's case labels, the variant's order and the writer's
 * payload order have to agree. Array, Map and Struct recurse in both directions, and only the
 * reader counts the depth.
 */
#include "sql/catalog/persisted_type.h"

#include "sql/types/resolved_type.h"

namespace quivel_sql::catalog {

namespace {

using quivel_core::BinaryReader;
using quivel_core::BinaryRecordError;
using quivel_core::BinaryWriter;
using quivel_core::Overloaded;
using quivel_core::RecordResult;
using P = PersistedType;

// The variant has 18 alternatives, so tags run from 0 to 17. Appending an alternative raises this
// limit by itself, but without its own case in read_at_depth the new tag would be read as a
// Struct.
constexpr std::uint32_t kTypeTagCount = std::variant_size_v<PersistedType::Variant>;

// The numbers are spelled out rather than cast from the enum, so reordering ast::VectorMetric
// leaves stored records readable.
std::uint32_t metric_tag(ast::VectorMetric m) {
  switch (m) {
    case ast::VectorMetric::Cosine: return 0;
    case ast::VectorMetric::L2: return 1;
    case ast::VectorMetric::Inner: return 2;
  }
  return 0;
}

// The inverse of metric_tag: entry n is the metric stored as n, so 2 gives Inner. Changing one
// without the other would load vectors with a different metric.
constexpr ast::VectorMetric kMetrics[] = {ast::VectorMetric::Cosine, ast::VectorMetric::L2, ast::VectorMetric::Inner};

// `depth` is the number of types enclosing this one, checked before anything is read. An Integer
// inside 128 Arrays sits at depth 128 and is accepted; inside 129 it is refused.
RecordResult<PersistedType> read_at_depth(BinaryReader& in, std::size_t depth) {
  if (depth > kMaxPersistedTypeDepth) return std::unexpected(BinaryRecordError::recursion_limit());
  auto tag = in.variant(kTypeTagCount);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: return P::Integer{};
    case 1: return P::BigInt{};
    case 2: return P::Float{};
    case 3: return P::Double{};
    case 4: return P::Text{};
    case 5: return P::Blob{};
    case 6: return P::Boolean{};
    case 7: return P::Timestamp{};
    case 8: {
      auto dimension = in.u32();
      if (!dimension) return std::unexpected(dimension.error());
      // The bound is the length of kMetrics, which the result indexes below.
      auto metric = in.variant(3);
      if (!metric) return std::unexpected(metric.error());
      return P::Vector{*dimension, kMetrics[*metric]};
    }
    case 9: return P::Null{};
    case 10: return P::Date{};
    case 11: return P::Time{};
    case 12: return P::Interval{};
    case 13: {
      // Precision comes first, as written; swapping the two reads would turn precision 10, scale 2
      // into precision 2, scale 10.
      auto precision = in.u8();
      if (!precision) return std::unexpected(precision.error());
      auto scale = in.u8();
      if (!scale) return std::unexpected(scale.error());
      return P::Decimal{*precision, *scale};
    }
    case 14: return P::Json{};
    case 15: {
      auto element = read_at_depth(in, depth + 1);
      if (!element) return element;
      return P::Array{std::move(*element)};
    }
    case 16: {
      auto key = read_at_depth(in, depth + 1);
      if (!key) return key;
      // Key and value are both read at depth + 1: siblings do not add up, only nesting does.
      auto value = read_at_depth(in, depth + 1);
      if (!value) return value;
      return P::Map{std::move(*key), std::move(*value)};
    }
    // Struct, tag 17. As the default branch it also gives every path through the switch a return.
    default: {
      auto count = in.length();
      if (!count) return std::unexpected(count.error());
      P::Struct s;
      // The count comes from the record before any field has been seen, so it is not reserved as
      // it stands. The loop still runs to the full count, and the vector grows if the reserve was
      // smaller.
      s.fields.reserve(BinaryReader::capped_reserve(*count, sizeof(std::pair<std::string, PersistedType>)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto name = in.string();
        if (!name) return std::unexpected(name.error());
        auto type = read_at_depth(in, depth + 1);
        if (!type) return type;
        s.fields.emplace_back(std::move(*name), std::move(*type));
      }
      return s;
    }
  }
}

}  // namespace

ResolvedType PersistedType::resolved() const {
  using R = ResolvedType;
  using P = PersistedType;
  // There is no catch-all handler here or in from(), so a new alternative does not compile until
  // it is mapped.
  return std::visit(
      quivel_core::Overloaded{
          [](const P::Integer&) -> ResolvedType { return R::Integer{}; },
          [](const P::BigInt&) -> ResolvedType { return R::BigInt{}; },
          [](const P::Float&) -> ResolvedType { return R::Float{}; },
          [](const P::Double&) -> ResolvedType { return R::Double{}; },
          [](const P::Text&) -> ResolvedType { return R::Text{}; },
          [](const P::Blob&) -> ResolvedType { return R::Blob{}; },
          [](const P::Boolean&) -> ResolvedType { return R::Boolean{}; },
          [](const P::Timestamp&) -> ResolvedType { return R::Timestamp{}; },
          [](const P::Vector& v) -> ResolvedType { return R::Vector{v.dimension, v.metric}; },
          [](const P::Null&) -> ResolvedType { return R::Null{}; },
          [](const P::Date&) -> ResolvedType { return R::Date{}; },
          [](const P::Time&) -> ResolvedType { return R::Time{}; },
          [](const P::Interval&) -> ResolvedType { return R::Interval{}; },
          [](const P::Decimal& d) -> ResolvedType { return R::Decimal{d.precision, d.scale}; },
          [](const P::Json&) -> ResolvedType { return R::Json{}; },
          [](const P::Array& a) -> ResolvedType { return R::array(a.element->resolved()); },
          [](const P::Map& m) -> ResolvedType { return R::map(m.key->resolved(), m.value->resolved()); },
          [](const P::Struct& s) -> ResolvedType {
            R::Struct out;
            out.fields.reserve(s.fields.size());
            // Fields keep their order and names; only the type is converted.
            for (const auto& [name, type] : s.fields) out.fields.emplace_back(name, type.resolved());
            return out;
          },
      },
      v_);
}

PersistedType PersistedType::from(const ResolvedType& t) {
  using R = ResolvedType;
  return std::visit(
      Overloaded{
          [](const R::Integer&) -> P { return Integer{}; },
          [](const R::BigInt&) -> P { return BigInt{}; },
          [](const R::Float&) -> P { return Float{}; },
          [](const R::Double&) -> P { return Double{}; },
          [](const R::Text&) -> P { return Text{}; },
          [](const R::Blob&) -> P { return Blob{}; },
          [](const R::Boolean&) -> P { return Boolean{}; },
          [](const R::Timestamp&) -> P { return Timestamp{}; },
          [](const R::Date&) -> P { return Date{}; },
          [](const R::Time&) -> P { return Time{}; },
          [](const R::Interval&) -> P { return Interval{}; },
          [](const R::Decimal& d) -> P { return Decimal{d.precision, d.scale}; },
          [](const R::Json&) -> P { return Json{}; },
          [](const R::Array& a) -> P { return Array{from(*a.element)}; },
          [](const R::Map& m) -> P { return Map{from(*m.key), from(*m.value)}; },
          [](const R::Struct& s) -> P {
            Struct out;
            out.fields.reserve(s.fields.size());
            for (const auto& [name, type] : s.fields) out.fields.emplace_back(name, from(type));
            return out;
          },
          [](const R::Vector& v) -> P { return Vector{v.dimension, v.metric}; },
          [](const R::Null&) -> P { return Null{}; },
      },
      t.variant());
}

bool operator==(const PersistedType& a, const PersistedType& b) {
  // Equal tags mean both sides hold the same alternative, which is why the get_if results for `b`
  // below are used without a null check.
  if (a.tag() != b.tag()) return false;
  if (const auto* v = a.get_if<P::Vector>()) {
    const auto* w = b.get_if<P::Vector>();
    return v->dimension == w->dimension && v->metric == w->metric;
  }
  if (const auto* d = a.get_if<P::Decimal>()) {
    const auto* e = b.get_if<P::Decimal>();
    return d->precision == e->precision && d->scale == e->scale;
  }
  if (const auto* x = a.get_if<P::Array>()) return x->element == b.get_if<P::Array>()->element;
  if (const auto* m = a.get_if<P::Map>()) {
    const auto* n = b.get_if<P::Map>();
    return m->key == n->key && m->value == n->value;
  }
  // Compares names and types pairwise in order, so the same fields in another order make a
  // different type.
  if (const auto* s = a.get_if<P::Struct>()) return s->fields == b.get_if<P::Struct>()->fields;
  // What remains has no payload, so the equal tag decides.
  return true;
}

// The catch-all handler at the end covers the types that are only a tag. A new alternative with a
// payload would compile without a handler of its own and lose that payload in the record.
void write_persisted_type(BinaryWriter& out, const PersistedType& t) {
  out.variant(t.tag());
  std::visit(Overloaded{
                 [&](const P::Vector& v) {
                   out.u32(v.dimension);
                   out.variant(metric_tag(v.metric));
                 },
                 [&](const P::Decimal& d) {
                   out.u8(d.precision);
                   out.u8(d.scale);
                 },
                 [&](const P::Array& a) { write_persisted_type(out, *a.element); },
                 [&](const P::Map& m) {
                   write_persisted_type(out, *m.key);
                   write_persisted_type(out, *m.value);
                 },
                 [&](const P::Struct& s) {
                   // The count goes first because nothing marks the end of the fields; the reader
                   // loops by it.
                   out.length(s.fields.size());
                   for (const auto& [name, type] : s.fields) {
                     out.bytes(name);
                     write_persisted_type(out, type);
                   }
                 },
                 [](const auto&) {},
             },
             t.variant());
}

RecordResult<PersistedType> read_persisted_type(BinaryReader& in) { return read_at_depth(in, 0); }

}  // namespace quivel_sql::catalog
