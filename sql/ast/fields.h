#pragma once

// Each syntax-tree record describes its fields once, in declaration order:
// the key of the field in the tree's MessagePack and JSON forms, whether a
// reader requires it, and the member it lives in. The debug rendering here,
// and the readers and writers of the serialized forms, walk these
// descriptions instead of naming fields by hand.
//
// A record type T describes itself by specialising RecordInfo<T>:
//
//   template <> struct RecordInfo<CaseWhen> {
//     static constexpr std::string_view name = "CaseWhen";
//     static constexpr auto fields = std::tuple{required("when", &CaseWhen::when),
//                                               required("then", &CaseWhen::then)};
//   };
//
// A field-less enumeration E specialises EnumInfo<E> with its variant names
// in declaration order:
//
//   template <> struct EnumInfo<TruthValue> {
//     static constexpr std::array<std::string_view, 3> names = {"True", "False", "Unknown"};
//   };

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "sql/ast/debug.h"

// Structural equality of a tree record, defined where it is first used,
// once every type it holds is complete.
#define QUIVEL_AST_EQ(T) friend bool operator==(const T&, const T&) = default;

namespace quivel_sql::ast {

enum class FieldRule : std::uint8_t {
  Required,   // a missing key is "missing field `{}`"
  Optional,   // a missing key, nil or null is absent (the member is a std::optional)
  Defaulted,  // a missing key leaves the member's default value
};

template <class T, class M>
struct FieldDef {
  std::string_view name;
  FieldRule rule;
  M T::*member;
};

template <class T, class M>
constexpr FieldDef<T, M> required(std::string_view name, M T::*member) {
  return {name, FieldRule::Required, member};
}
template <class T, class M>
constexpr FieldDef<T, M> optional(std::string_view name, M T::*member) {
  return {name, FieldRule::Optional, member};
}
template <class T, class M>
constexpr FieldDef<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, FieldRule::Defaulted, member};
}

template <class T>
struct RecordInfo;

template <class E>
struct EnumInfo;

// A tagged union V (a std::variant of per-variant records) specialises
// VariantInfo<V> with its name and its variant names in declaration order.
// Its serialized form is internally tagged ({"variant": name, fields...})
// unless it says otherwise with `tagging`; a union whose variants each wrap
// a record of their own type (rather than carrying fields) marks them in
// `wraps_record`, as errors then name the record instead of the variant.
template <class V>
struct VariantInfo;

enum class Tagging : std::uint8_t {
  Internal,  // {"variant": name, field: value, ...} or [name, value, ...]
  Adjacent,  // {"variant": name, "value": payload} or [name, payload]
};

// `Name(value)`: a wrapper around one value.
template <class T>
void debug_tuple(DebugWriter& w, std::string_view name, const T& value) {
  w.begin_tuple(name);
  debug(w, value);
  w.end_tuple();
}

// Renders a tagged union as its active alternative.
template <class... Ts>
void debug(DebugWriter& w, const std::variant<Ts...>& v) {
  std::visit([&](const auto& alt) { debug(w, alt); }, v);
}

template <class T>
concept DescribedRecord = requires { RecordInfo<T>::fields; };

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { EnumInfo<E>::names; };

template <class V>
concept DescribedVariant = requires { VariantInfo<V>::names; };

template <class V>
constexpr Tagging tagging_of() {
  if constexpr (requires { VariantInfo<V>::tagging; }) {
    return VariantInfo<V>::tagging;
  } else {
    return Tagging::Internal;
  }
}

template <DescribedEnum E>
constexpr std::string_view enum_name(E e) {
  return EnumInfo<E>::names[static_cast<std::size_t>(e)];
}

// The number of fields of a described record.
template <DescribedRecord T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(RecordInfo<T>::fields)>>;
}

template <DescribedEnum E>
void debug(DebugWriter& w, E e) {
  w.raw(enum_name(e));
}

struct Span;

// One field of a record; a span is left out when the writer omits spans.
template <class T, class F>
void debug_field(DebugWriter& w, const T& v, const F& f) {
  using Member = std::remove_cvref_t<decltype(v.*(f.member))>;
  if constexpr (std::is_same_v<Member, Span>) {
    if (w.omits_spans()) return;
  }
  w.field(f.name);
  debug(w, v.*(f.member));
}

template <DescribedRecord T>
void debug(DebugWriter& w, const T& v) {
  w.begin_record(RecordInfo<T>::name);
  std::apply([&](const auto&... f) { (debug_field(w, v, f), ...); }, RecordInfo<T>::fields);
  w.end_record();
}

}  // namespace quivel_sql::ast
