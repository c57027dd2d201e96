#pragma once

// The buffered reader engine: one routine per reading rule, driven by the
// field and variant tables of the syntax tree (fields.h). A record is read
// from a map or an array by its RecordInfo, an enumeration by its EnumInfo,
// a tagged union by its VariantInfo; values of other shapes (bool, text,
// integers, floats, lists, optionals, boxes) by the rule of their type. The
// messages copy the document contract word for word.
//
// Only the reader's source files include this header. Expressions and
// statements are read through the non-template functions of msgpack_read.h,
// so each source file instantiates only its own part of the tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/msgpack/describe.h"
#include "core/try.h"
#include "sql/ast/fields.h"
#include "sql/ast/msgpack_read.h"

namespace quivel_sql::ast::msgpack {

namespace mp = quivel_core::msgpack;
using mp::Kind;
using mp::MapEntry;

inline std::unexpected<DecodeError> fail(std::string message) { return std::unexpected(DecodeError{std::move(message)}); }

// An expected-description ("struct Expr", "struct variant ExprKind::Row"),
// kept in fragments and joined only when a message needs it.
struct Description {
  std::string_view parts[4] = {};
  std::string text() const {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
  }
};

// ---- shared rules, defined in msgpack_engine.cpp ----

// Which field a map key names (algorithm of field identifiers, buffered):
// a text or bytes key by name, an unsigned 8- or 64-bit key by position;
// any other key is refused. `refuse_unknown` turns an unknown name or
// position into an error instead of a key to skip.
struct KeyMatch {
  bool known = false;
  std::size_t index = 0;
};
Decoded<KeyMatch> match_field_key(const Node& key, std::span<const std::string_view> names, bool refuse_unknown);

// The variant a name or position stands for: a text or bytes name, or an
// unsigned 8- or 64-bit position.
Decoded<std::size_t> read_variant_identifier(const Node& node, std::span<const std::string_view> names);

// The variant of a field-less enumeration: a text name, or a one-entry map
// whose key identifies the variant and whose value is nil or an empty map.
Decoded<std::size_t> read_enum_index(const Node& node, std::span<const std::string_view> names);

Decoded<bool> read_bool(const Node& node);
Decoded<std::string> read_text(Node&& node);
// Any integer node whose value lies in [min, max]; `type_name` is "u64",
// "u32", "usize", "i64" ... as the messages name the field's type.
Decoded<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name);
Decoded<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view type_name);
Decoded<double> read_f64(const Node& node);

// A tagged record split into its variant and the rest of its entries (a
// map node) or elements (a list node). The tag stays where it stood, so
// nothing moves: the rest is read past entry or element `tag_at`.
struct Tagged {
  std::size_t variant = 0;
  Node rest;
  std::size_t tag_at = 0;
};
Decoded<Tagged> split_internally_tagged(Node&& node, std::span<const std::string_view> names,
                                        const Description& description);

// An adjacently tagged record's variant and payload ({"variant": ...,
// "value": ...} or [variant, payload]); `payload` is empty when the map
// form leaves the value out. Keys after both "variant" and "value" are
// judged only once the payload has been read, so their error waits in
// `after_payload`.
struct AdjacentParts {
  std::size_t variant = 0;
  std::optional<Node> payload;
  std::optional<DecodeError> after_payload;
};
Decoded<AdjacentParts> split_adjacently_tagged(Node&& node, std::span<const std::string_view> names,
                                               const Description& description);
// After a list-form payload was read: fails when the list held more than two.
Decoded<void> check_adjacent_length(std::size_t length);

// ---- type classification ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<quivel_core::Box<T>> : std::true_type {};

template <class V>
concept DescribedVariant = requires { VariantInfo<V>::names; };

// A type with a reader of its own: specialise CustomReader<T> with
// `static Decoded<T> read(Node&&)`.
template <class T>
struct CustomReader;
template <class T>
concept HasCustomReader = requires(Node&& n) { CustomReader<T>::read(std::move(n)); };

// The type name an integer field is called in messages, unless the field
// overrides it (see field_integer_name).
template <class I>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

// Fields whose integer is called by another type name than its C++ type.
template <class Record, std::size_t I>
inline constexpr std::string_view field_integer_name = "";

// Records that refuse keys they do not know.
template <class Record>
inline constexpr bool refuses_unknown_keys = false;

// A parameter's position is read as a machine-word index.
template <>
inline constexpr std::string_view field_integer_name<expr_kind::Parameter, 0> = "usize";

template <class T>
Decoded<T> read_value(Node&& node, std::string_view integer_name = "");

// `skip`: the one entry or element of a tagged record's node that is its
// tag, not a field (npos for a plain record).
inline constexpr std::size_t kNoSkip = static_cast<std::size_t>(-1);
template <DescribedRecord T>
Decoded<T> read_record(Node&& node, const Description& description, std::size_t skip = kNoSkip);

// ---- records ----

template <class T>
struct RecordShape {
  static constexpr auto& fields = RecordInfo<T>::fields;
  static constexpr std::size_t count = field_count<T>();

  template <std::size_t I>
  using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(fields).member))>;

  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);

  template <std::size_t... I>
  static auto slots_type(std::index_sequence<I...>) -> std::tuple<std::optional<Member<I>>...>;
  using Slots = decltype(slots_type(std::make_index_sequence<count>()));

  // Reads field `index` (known at run time) into its slot with
  // `reader.template read<Member, I>()`, which reads one value of the
  // member's type from wherever the reader stands.
  template <class Reader>
  static Decoded<void> read_slot_at(std::size_t index, Slots& slots, Reader& reader) {
    Decoded<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (result = fill<I>(slots, reader), true) : false) || ...);
    }(std::make_index_sequence<count>());
    return result;
  }

  template <std::size_t I, class Reader>
  static Decoded<void> fill(Slots& slots, Reader& reader) {
    QUIVEL_TRY_ASSIGN(auto v, (reader.template read<Member<I>, I>()));
    std::get<I>(slots).emplace(std::move(v));
    return {};
  }

  static bool seen(const Slots& slots, std::size_t index) {
    bool present = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (present = std::get<I>(slots).has_value(), true) : false) || ...);
    }(std::make_index_sequence<count>());
    return present;
  }

  // Field I when it was not read: its empty value, or missing when it is
  // required and `required_fails`.
  template <std::size_t I>
  static bool take_default(Slots& slots, bool required_fails, Decoded<void>& result) {
    if constexpr (std::is_default_constructible_v<Member<I>>) {
      if (!required_fails || std::get<I>(fields).rule != FieldRule::Required) {
        std::get<I>(slots).emplace();
        return true;
      }
    }
    result = fail(quivel_core::missing_field(names[I]));
    return false;
  }

  // The fields not read, in declaration order: the first required one is
  // missing; optional and defaulted ones take their empty value.
  static Decoded<void> complete(Slots& slots) {
    Decoded<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(slots).has_value() || take_default<I>(slots, true, result)) && ...);
    }(std::make_index_sequence<count>());
    return result;
  }

  // A list that ended before field `first`: defaulted fields take their
  // default; the position of the first other one is returned, as the
  // too-short message names it.
  static std::optional<std::size_t> default_from(std::size_t first, Slots& slots) {
    std::optional<std::size_t> missing;
    Decoded<void> ignored;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I < first || (std::get<I>(fields).rule == FieldRule::Defaulted ? take_default<I>(slots, false, ignored)
                                                                              : (missing = I, false))) &&
             ...);
    }(std::make_index_sequence<count>());
    return missing;
  }

  static T build(Slots&& slots) {
    return std::apply([](auto&&... s) { return T{std::move(*s)...}; }, std::move(slots));
  }
};

// Reads a field of record T from one buffered node.
template <class T>
struct NodeFieldReader {
  Node* value;
  template <class M, std::size_t I>
  Decoded<M> read() {
    return read_value<M>(std::move(*value), field_integer_name<T, I>);
  }
};

template <DescribedRecord T>
Decoded<T> read_record(Node&& node, const Description& description, std::size_t skip) {
  using Shape = RecordShape<T>;
  typename Shape::Slots slots;
  if (node.is_map()) {
    // A record without fields skips every entry unread, whatever its key.
    if constexpr (Shape::count == 0) return T{};
    std::vector<MapEntry>& entries = node.as_map();
    for (std::size_t at = 0; at < entries.size(); ++at) {
      if (at == skip) continue;
      MapEntry& entry = entries[at];
      QUIVEL_TRY_ASSIGN(KeyMatch key, match_field_key(entry.key, Shape::names, refuses_unknown_keys<T>));
      if (!key.known) continue;
      if (Shape::seen(slots, key.index)) return fail(quivel_core::duplicate_field(Shape::names[key.index]));
      NodeFieldReader<T> reader{&entry.value};
      QUIVEL_TRY(Shape::read_slot_at(key.index, slots, reader));
    }
    QUIVEL_TRY(Shape::complete(slots));
    return Shape::build(std::move(slots));
  }
  if (node.is_array()) {
    // A tagged record's tag is its first element.
    std::vector<Node>& all = node.as_array();
    const std::size_t first = skip == 0 ? 1 : 0;
    Node* elements = all.data() + first;
    const std::size_t n = all.size() - first;
    for (std::size_t i = 0; i < n && i < Shape::count; ++i) {
      NodeFieldReader<T> reader{&elements[i]};
      QUIVEL_TRY(Shape::read_slot_at(i, slots, reader));
    }
    if (n < Shape::count) {
      if (auto missing = Shape::default_from(n, slots)) {
        return fail(quivel_core::invalid_length(*missing, mp::with_elements(description.text(), Shape::count)));
      }
    }
    if (n > Shape::count) return fail(quivel_core::invalid_length(n, mp::elements_in_sequence(Shape::count)));
    return Shape::build(std::move(slots));
  }
  return fail(quivel_core::invalid_type(mp::describe(node), description.text()));
}

// ---- tagged unions ----

template <class V>
constexpr auto variant_names() {
  constexpr auto& names = VariantInfo<V>::names;
  return std::span<const std::string_view>(names.data(), names.size());
}

template <class V>
constexpr Tagging tagging_of() {
  if constexpr (requires { VariantInfo<V>::tagging; }) {
    return VariantInfo<V>::tagging;
  } else {
    return Tagging::Internal;
  }
}

template <class V, std::size_t I>
constexpr bool wraps_record() {
  if constexpr (requires { VariantInfo<V>::wraps_record; }) {
    return VariantInfo<V>::wraps_record[I];
  } else {
    return false;
  }
}

// The expected-description of variant I's fields: "struct variant V::Name",
// or "struct Record" for a variant that wraps a record of its own.
template <class V, std::size_t I>
constexpr Description variant_description() {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (wraps_record<V, I>()) {
    return Description{{"struct ", RecordInfo<Alt>::name}};
  } else {
    return Description{{"struct variant ", VariantInfo<V>::name, "::", VariantInfo<V>::names[I]}};
  }
}

// Variant `index` of V read from the rest of its tagged record, past its
// tag at `tag_at`.
template <class V>
Decoded<V> read_variant_fields(std::size_t index, Node&& rest, std::size_t tag_at = kNoSkip) {
  Decoded<V> result = fail("");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (result = [&]() -> Decoded<V> {
                      using Alt = std::variant_alternative_t<I, V>;
                      QUIVEL_TRY_ASSIGN(Alt alt, read_record<Alt>(std::move(rest), variant_description<V, I>(), tag_at));
                      return V(std::in_place_index<I>, std::move(alt));
                    }(),
                    true)
                 : false) ||
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>());
  return result;
}

template <class V>
Decoded<V> read_internally_tagged(Node&& node) {
  constexpr Description description{{"internally tagged enum ", VariantInfo<V>::name}};
  QUIVEL_TRY_ASSIGN(Tagged tagged, split_internally_tagged(std::move(node), variant_names<V>(), description));
  return read_variant_fields<V>(tagged.variant, std::move(tagged.rest), tagged.tag_at);
}

// The payload of an adjacently tagged variant: nothing for a unit variant
// (nil when given), else the variant's one `value` member.
template <class V, std::size_t I>
Decoded<std::variant_alternative_t<I, V>> read_adjacent_payload(std::optional<Node>&& payload) {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (requires { &Alt::value; }) {
    if (!payload) return fail(quivel_core::missing_field("value"));
    QUIVEL_TRY_ASSIGN(auto value, read_value<std::remove_cvref_t<decltype(Alt::value)>>(std::move(*payload)));
    return Alt{std::move(value)};
  } else {
    if (payload && !payload->is_unit()) {
      return fail(quivel_core::invalid_type(mp::describe(*payload), "unit variant " + std::string(VariantInfo<V>::name) +
                                                                        "::" + std::string(VariantInfo<V>::names[I])));
    }
    return Alt{};
  }
}

template <class V>
Decoded<V> read_adjacently_tagged(Node&& node) {
  constexpr Description description{{"adjacently tagged enum ", VariantInfo<V>::name}};
  const bool list = node.is_array();
  const std::size_t length = list ? node.as_array().size() : 0;
  QUIVEL_TRY_ASSIGN(AdjacentParts parts, split_adjacently_tagged(std::move(node), variant_names<V>(), description));
  Decoded<V> result = fail("");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((parts.variant == I ? (result = [&]() -> Decoded<V> {
                              QUIVEL_TRY_ASSIGN(auto alt, (read_adjacent_payload<V, I>(std::move(parts.payload))));
                              return V(std::in_place_index<I>, std::move(alt));
                            }(),
                            true)
                         : false) ||
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>());
  if (!result) return result;
  if (parts.after_payload) return std::unexpected(std::move(*parts.after_payload));
  if (list) QUIVEL_TRY(check_adjacent_length(length));
  return result;
}

// ---- values by type ----

template <class T>
Decoded<T> read_value(Node&& node, std::string_view integer_name) {
  if constexpr (std::is_same_v<T, Expr>) {
    return read_expr(std::move(node));
  } else if constexpr (std::is_same_v<T, Statement>) {
    return read_statement(std::move(node));
  } else if constexpr (std::is_same_v<T, StatementKind>) {
    return read_statement_kind(std::move(node));
  } else if constexpr (HasCustomReader<T>) {
    return CustomReader<T>::read(std::move(node));
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(std::move(node));
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(node);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    QUIVEL_TRY_ASSIGN(std::uint64_t v,
                      read_unsigned(node, std::numeric_limits<T>::max(),
                                    integer_name.empty() ? integer_type_name<T>() : integer_name));
    return static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    QUIVEL_TRY_ASSIGN(std::int64_t v, read_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                  integer_name.empty() ? integer_type_name<T>() : integer_name));
    return static_cast<T>(v);
  } else if constexpr (is_optional<T>::value) {
    if (node.is_unit()) return T{};
    QUIVEL_TRY_ASSIGN(auto v, read_value<typename T::value_type>(std::move(node), integer_name));
    return T{std::move(v)};
  } else if constexpr (is_box<T>::value) {
    using Inner = std::remove_cvref_t<decltype(*std::declval<T&>())>;
    QUIVEL_TRY_ASSIGN(Inner v, read_value<Inner>(std::move(node), integer_name));
    return T(std::move(v));
  } else if constexpr (is_vector<T>::value) {
    if (!node.is_array()) return fail(quivel_core::invalid_type(mp::describe(node), "a sequence"));
    std::vector<Node>& elements = node.as_array();
    T out;
    out.reserve(elements.size());
    for (Node& element : elements) {
      QUIVEL_TRY_ASSIGN(auto v, read_value<typename T::value_type>(std::move(element), integer_name));
      out.push_back(std::move(v));
    }
    return out;
  } else if constexpr (DescribedEnum<T>) {
    constexpr auto& names = EnumInfo<T>::names;
    QUIVEL_TRY_ASSIGN(std::size_t index,
                      read_enum_index(node, std::span<const std::string_view>(names.data(), names.size())));
    return static_cast<T>(index);
  } else if constexpr (DescribedVariant<T>) {
    if constexpr (tagging_of<T>() == Tagging::Adjacent) {
      return read_adjacently_tagged<T>(std::move(node));
    } else {
      return read_internally_tagged<T>(std::move(node));
    }
  } else {
    static_assert(DescribedRecord<T>, "no reading rule for this type");
    return read_record<T>(std::move(node), Description{{"struct ", RecordInfo<T>::name}});
  }
}

}  // namespace quivel_sql::ast::msgpack

// The readers of types the tables cannot describe, declared here so that
// every source file instantiating the engine sees them.
#include "sql/ast/msgpack_read_ddl.h"
