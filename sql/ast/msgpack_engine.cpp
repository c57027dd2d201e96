#include "sql/ast/msgpack_engine.h"

#include <fmt/format.h>

#include <algorithm>

namespace quivel_sql::ast::msgpack {

namespace {

using quivel_core::duplicate_field;
using quivel_core::invalid_length;
using quivel_core::invalid_type;
using quivel_core::invalid_value;
using quivel_core::missing_field;
using quivel_core::unknown_field;
using quivel_core::unknown_variant;

std::optional<std::size_t> find_name(std::string_view text, std::span<const std::string_view> names) {
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

bool is_position(Kind k) { return k == Kind::U8 || k == Kind::U64; }

bool is_name(const Node& key, std::string_view name) {
  return (key.is_string() && key.as_string() == name) || (key.is_bytes() && key.as_bytes() == name);
}

}  // namespace

Decoded<KeyMatch> match_field_key(const Node& key, std::span<const std::string_view> names, bool refuse_unknown) {
  if (key.is_string() || key.is_bytes()) {
    const std::string_view text = key.is_string() ? key.as_string() : key.as_bytes();
    if (auto index = find_name(text, names)) return KeyMatch{true, *index};
    if (refuse_unknown) return fail(unknown_field(key.is_string() ? std::string(text) : mp::utf8_lossy(text), names));
    return KeyMatch{};
  }
  if (is_position(key.kind())) {
    const std::uint64_t position = key.as_unsigned();
    if (position < names.size()) return KeyMatch{true, static_cast<std::size_t>(position)};
    if (refuse_unknown) {
      return fail(invalid_value(mp::describe(key), fmt::format("field index 0 <= i < {}", names.size())));
    }
    return KeyMatch{};
  }
  return fail(invalid_type(mp::describe(key), "field identifier"));
}

Decoded<std::size_t> read_variant_identifier(const Node& node, std::span<const std::string_view> names) {
  if (node.is_string()) {
    if (auto index = find_name(node.as_string(), names)) return *index;
    return fail(unknown_variant(node.as_string(), names));
  }
  if (node.is_bytes()) {
    if (auto index = find_name(node.as_bytes(), names)) return *index;
    return fail(unknown_variant(mp::utf8_lossy(node.as_bytes()), names));
  }
  if (is_position(node.kind())) {
    const std::uint64_t position = node.as_unsigned();
    if (position < names.size()) return static_cast<std::size_t>(position);
    return fail(invalid_value(mp::describe(node), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(invalid_type(mp::describe(node), "variant identifier"));
}

Decoded<std::size_t> read_enum_index(const Node& node, std::span<const std::string_view> names) {
  if (node.is_string()) return read_variant_identifier(node, names);
  if (node.is_map()) {
    const std::vector<MapEntry>& entries = node.as_map();
    if (entries.size() != 1) return fail(invalid_value("map", "map with a single key"));
    QUIVEL_TRY_ASSIGN(std::size_t index, read_variant_identifier(entries[0].key, names));
    const Node& value = entries[0].value;
    if (!value.is_unit() && !(value.is_map() && value.as_map().empty())) {
      return fail(invalid_type(mp::describe(value), "unit"));
    }
    return index;
  }
  return fail(invalid_type(mp::describe(node), "string or map"));
}

Decoded<bool> read_bool(const Node& node) {
  if (node.kind() == Kind::Bool) return node.as_bool();
  return fail(invalid_type(mp::describe(node), "a boolean"));
}

Decoded<std::string> read_text(Node&& node) {
  if (node.is_string()) return node.take_text();
  if (node.is_bytes()) {
    if (mp::is_utf8(node.as_bytes())) return node.take_text();
    return fail(invalid_value("byte array", "a string"));
  }
  return fail(invalid_type(mp::describe(node), "a string"));
}

Decoded<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name) {
  if (!node.is_integer()) return fail(invalid_type(mp::describe(node), type_name));
  const std::optional<std::uint64_t> v = node.to_u64();
  if (!v || *v > max) return fail(invalid_value(mp::describe(node), type_name));
  return *v;
}

Decoded<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view type_name) {
  if (!node.is_integer()) return fail(invalid_type(mp::describe(node), type_name));
  const std::optional<std::int64_t> v = node.to_i64();
  if (!v || *v < min || *v > max) return fail(invalid_value(mp::describe(node), type_name));
  return *v;
}

Decoded<double> read_f64(const Node& node) {
  if (mp::is_float(node.kind())) return node.as_f64();
  if (mp::is_unsigned(node.kind())) return static_cast<double>(node.as_unsigned());
  if (mp::is_signed(node.kind())) return static_cast<double>(node.as_signed());
  return fail(invalid_type(mp::describe(node), "f64"));
}

Decoded<Tagged> split_internally_tagged(Node&& node, std::span<const std::string_view> names,
                                        const Description& description) {
  if (node.is_map()) {
    std::vector<MapEntry>& entries = node.as_map();
    std::optional<std::size_t> variant;
    std::size_t tag_at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!is_name(entries[i].key, "variant")) continue;
      if (variant) return fail(duplicate_field("variant"));
      QUIVEL_TRY_ASSIGN(variant, read_variant_identifier(entries[i].value, names));
      tag_at = i;
    }
    if (!variant) return fail(missing_field("variant"));
    return Tagged{*variant, std::move(node), tag_at};
  }
  if (node.is_array()) {
    std::vector<Node>& elements = node.as_array();
    if (elements.empty()) return fail(missing_field("variant"));
    QUIVEL_TRY_ASSIGN(std::size_t variant, read_variant_identifier(elements[0], names));
    return Tagged{variant, std::move(node), 0};
  }
  return fail(invalid_type(mp::describe(node), description.text()));
}

namespace {

enum class AdjacentKey : std::uint8_t { Variant, Value, Ignored };

Decoded<AdjacentKey> match_adjacent_key(const Node& key) {
  if (key.is_string() || key.is_bytes()) {
    if (is_name(key, "variant")) return AdjacentKey::Variant;
    if (is_name(key, "value")) return AdjacentKey::Value;
    return AdjacentKey::Ignored;
  }
  if (is_position(key.kind())) {
    const std::uint64_t position = key.as_unsigned();
    if (position == 0) return AdjacentKey::Variant;
    if (position == 1) return AdjacentKey::Value;
    return AdjacentKey::Ignored;
  }
  return fail(invalid_type(mp::describe(key), "\"variant\", \"value\", or other ignored fields"));
}

}  // namespace

Decoded<AdjacentParts> split_adjacently_tagged(Node&& node, std::span<const std::string_view> names,
                                               const Description& description) {
  if (node.is_map()) {
    AdjacentParts parts;
    bool have_variant = false;
    for (MapEntry& entry : node.as_map()) {
      const bool both = have_variant && parts.payload.has_value();
      Decoded<AdjacentKey> key = match_adjacent_key(entry.key);
      if (both) {
        // Judged after the payload: keep the first complaint for then.
        if (!key) {
          parts.after_payload = std::move(key).error();
        } else if (*key == AdjacentKey::Variant) {
          parts.after_payload = DecodeError{duplicate_field("variant")};
        } else if (*key == AdjacentKey::Value) {
          parts.after_payload = DecodeError{duplicate_field("value")};
        } else {
          continue;
        }
        break;
      }
      if (!key) return std::unexpected(std::move(key).error());
      if (*key == AdjacentKey::Ignored) continue;
      if (*key == AdjacentKey::Variant) {
        if (have_variant) return fail(duplicate_field("variant"));
        QUIVEL_TRY_ASSIGN(parts.variant, read_enum_index(entry.value, names));
        have_variant = true;
      } else {
        if (parts.payload) return fail(duplicate_field("value"));
        parts.payload = std::move(entry.value);
      }
    }
    if (!have_variant) return fail(missing_field("variant"));
    return parts;
  }
  if (node.is_array()) {
    std::vector<Node>& elements = node.as_array();
    if (elements.empty()) return fail(invalid_length(0, description.text()));
    AdjacentParts parts;
    QUIVEL_TRY_ASSIGN(parts.variant, read_variant_identifier(elements[0], names));
    if (elements.size() < 2) return fail(invalid_length(1, description.text()));
    parts.payload = std::move(elements[1]);
    return parts;
  }
  return fail(invalid_type(mp::describe(node), description.text()));
}

Decoded<void> check_adjacent_length(std::size_t length) {
  if (length > 2) return fail(invalid_length(length, "2 elements in sequence"));
  return {};
}

}  // namespace quivel_sql::ast::msgpack
