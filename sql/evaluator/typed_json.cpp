/*
 * Turns a parsed JSON tree into an engine value by walking the tree and the target type together.
 * from_json picks a branch by the JSON kind, and the container helpers call it again for their
 * children with the depth raised by one. The first error ends the whole conversion, so no partly
 * filled container is returned. parse_typed_json is the entry from text and starts the walk at
 * depth 0.
 */
#include "sql/evaluator/typed_json.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/evaluator/nested_functions.h"

namespace quivel_sql::evaluator::nested {

namespace {

namespace cj = quivel_core::json;
using RT = ResolvedType;

constexpr std::string_view kName = "NESTED";

ExecutorResult<SqlValue> refuse(std::string reason) { return std::unexpected(invalid(kName, std::move(reason))); }

// Shared refusal for a JSON kind that the target type cannot take; from_json also uses it for
// containers over the element limit.
ExecutorResult<SqlValue> mismatch(const RT& target) {
  return refuse(fmt::format("JSON value does not match {}", target.to_string()));
}

// The target type, not the look of the number, picks the result kind. 2147483648 is refused for
// INTEGER, one past its maximum, but accepted for BIGINT. A target outside these four kinds, such
// as TEXT, is a mismatch: numbers are not turned into text.
ExecutorResult<SqlValue> number_of(const cj::Value& value, const RT& target) {
  if (target.is<RT::Integer>()) {
    const auto i = value.as_i64();
    if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
      return refuse("number is outside INTEGER range");
    }
    return SqlValue::integer(static_cast<std::int32_t>(*i));
  }
  if (target.is<RT::BigInt>()) {
    const auto i = value.as_i64();
    if (!i) return refuse("number is outside BIGINT range");
    return SqlValue::bigint(*i);
  }
  if (target.is<RT::Float>()) {
    const auto d = value.as_f64();
    if (!d) return refuse("invalid FLOAT");
    // Beyond the 32-bit range the narrowed value is an infinity.
    return SqlValue::float32(static_cast<float>(*d));
  }
  if (target.is<RT::Double>()) {
    const auto d = value.as_f64();
    if (!d) return refuse("invalid DOUBLE");
    return SqlValue::float64(*d);
  }
  return mismatch(target);
}

// Converts the key like any other value and tests for NULL afterwards, because from_json accepts a
// JSON null for every target type.
ExecutorResult<SqlValue> map_key(const cj::Value& value, const RT& key_type, std::size_t depth) {
  QUIVEL_TRY_ASSIGN(auto key, from_json(value, key_type, depth));
  if (key.is_null()) return refuse("map keys must not be NULL");
  return key;
}

// Reads the form [[key, value], ...], which works for every key type. The inner pair array does
// not count as a level of its own: key and value are both one deeper than the map. Duplicate keys
// are passed on in input order, not merged here.
ExecutorResult<SqlValue> map_from_pairs(const cj::Array& pairs, const RT::Map& map, std::size_t depth) {
  std::vector<MapEntry> entries;
  entries.reserve(pairs.size());
  for (const auto& pair : pairs) {
    if (!pair.is_array()) return refuse("MAP entry must be a key/value pair");
    const auto& kv = pair.as_array();
    if (kv.size() != 2) return refuse("MAP entry must contain two values");
    QUIVEL_TRY_ASSIGN(auto key, map_key(kv[0], *map.key, depth + 1));
    QUIVEL_TRY_ASSIGN(auto value, from_json(kv[1], *map.value, depth + 1));
    entries.push_back(MapEntry{std::move(key), std::move(value)});
  }
  return SqlValue::map(std::move(entries));
}

// Member names become Text keys without conversion, so the caller must first check that the map's
// key type is TEXT. A name cannot be null, hence no key check as in map_from_pairs.
ExecutorResult<SqlValue> map_from_members(const cj::Object& members, const RT::Map& map, std::size_t depth) {
  std::vector<MapEntry> entries;
  entries.reserve(members.size());
  for (const auto& m : members) {
    QUIVEL_TRY_ASSIGN(auto value, from_json(m.value, *map.value, depth + 1));
    entries.push_back(MapEntry{SqlValue::text(m.key), std::move(value)});
  }
  return SqlValue::map(std::move(entries));
}

// Loops over the type's fields rather than the object's members, so the result has the declared
// fields in the declared order. For fields a and b, the object {"b": 1, "c": 2} gives a = NULL and
// b = 1; c is ignored.
ExecutorResult<SqlValue> struct_from_members(const cj::Value& object, const RT::Struct& type, std::size_t depth) {
  std::vector<StructField> fields;
  fields.reserve(type.fields.size());
  for (const auto& [name, field_type] : type.fields) {
    const cj::Value* member = object.find(name);
    // Stays NULL when the object lacks the member.
    SqlValue value;
    if (member != nullptr) {
      QUIVEL_TRY_ASSIGN(value, from_json(*member, field_type, depth + 1));
    }
    fields.push_back(StructField{name, std::move(value)});
  }
  return SqlValue::structure(std::move(fields));
}

}  // namespace

ExecutorResult<SqlValue> parse_typed_json(std::string_view text, const ResolvedType& target) {
  auto tree = cj::parse(text);
  if (!tree) return refuse("invalid JSON input: " + tree.error().to_string());
  return from_json(*tree, target, 0);
}

// Null is tested before the depth, so a null at depth 17 is still NULL while another value there
// is refused. The depth test also bounds the recursion, since every nested call passes depth + 1.
ExecutorResult<SqlValue> from_json(const cj::Value& value, const ResolvedType& target, std::size_t depth) {
  if (value.is_null()) return SqlValue();
  if (depth > kMaxTypedJsonDepth) return refuse(fmt::format("nested value exceeds depth {}", kMaxTypedJsonDepth));
  switch (value.kind()) {
    case cj::Value::Kind::Null: return SqlValue();
    case cj::Value::Kind::Number: return number_of(value, target);
    case cj::Value::Kind::String:
      if (target.is<RT::Text>()) return SqlValue::text(value.as_string());
      return mismatch(target);
    case cj::Value::Kind::Bool:
      if (target.is<RT::Boolean>()) return SqlValue::boolean(value.as_bool());
      return mismatch(target);
    case cj::Value::Kind::Array: {
      const auto& elements = value.as_array();
      // Tested before the reserve and before any element is converted; exactly
      // kMaxTypedJsonElements elements still pass.
      if (elements.size() > kMaxTypedJsonElements) return mismatch(target);
      if (const auto* array = target.get_if<RT::Array>()) {
        std::vector<SqlValue> out;
        out.reserve(elements.size());
        for (const auto& e : elements) {
          QUIVEL_TRY_ASSIGN(auto v, from_json(e, *array->element, depth + 1));
          out.push_back(std::move(v));
        }
        return SqlValue::array(std::move(out));
      }
      if (const auto* map = target.get_if<RT::Map>()) return map_from_pairs(elements, *map, depth);
      return mismatch(target);
    }
    case cj::Value::Kind::Object: {
      const auto& members = value.as_object();
      if (members.size() > kMaxTypedJsonElements) return mismatch(target);
      // An object names its members with text, so a map with another key type must come as an
      // array of pairs. With such a map the struct test below fails too, and the result is a
      // mismatch.
      if (const auto* map = target.get_if<RT::Map>(); map != nullptr && map->key->is<RT::Text>()) {
        return map_from_members(members, *map, depth);
      }
      if (const auto* type = target.get_if<RT::Struct>()) return struct_from_members(value, *type, depth);
      return mismatch(target);
    }
  }
  return mismatch(target);
}

}  // namespace quivel_sql::evaluator::nested
