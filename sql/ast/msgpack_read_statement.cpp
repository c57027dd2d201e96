// Statements: the statement list, each statement record, its span and the
// tag of its kind, read straight from the document bytes; the rest of each
// kind buffered and read by the engine.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/msgpack/cursor.h"
#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

// A PRAGMA value carries no tag: an integer that fits i64, else text.
template <>
struct CustomReader<PragmaValue> {
  static Decoded<PragmaValue> read(Node&& node) {
    if (node.is_integer()) {
      if (std::optional<std::int64_t> v = node.to_i64()) return PragmaValue(*v);
    } else if (node.is_string() || (node.is_bytes() && mp::is_utf8(node.as_bytes()))) {
      return PragmaValue(node.take_text());
    }
    return fail("data did not match any variant of untagged enum PragmaValue");
  }
};

Decoded<Statement> read_statement(Node&& node) {
  return read_record<Statement>(std::move(node), Description{{"struct Statement"}});
}

Decoded<StatementKind> read_statement_kind(Node&& node) {
  return read_internally_tagged<StatementKind>(std::move(node));
}

namespace {

using mp::Cursor;
using mp::Form;
using mp::Item;
using quivel_core::invalid_length;
using quivel_core::invalid_type;
using quivel_core::invalid_value;

std::unexpected<DecodeError> cut_short(mp::Error e) { return fail(std::string(mp::error_message(e))); }

// A value the reader does not take: a str of invalid UTF-8 says so, any
// other value is of the wrong type.
std::unexpected<DecodeError> refuse(const Item& item, std::string_view expected) {
  if (item.kind() == Kind::Bytes && item.bytes_from_str()) return fail(mp::invalid_utf8_string(item.as_bytes()));
  return fail(invalid_type(mp::describe(item), expected));
}

Decoded<Item> next_item(Cursor& c) {
  mp::Result<Item> item = c.next();
  if (!item) return cut_short(item.error());
  return *item;
}

Decoded<Node> next_node(Cursor& c) {
  mp::Result<Node> node = c.read_node();
  if (!node) return cut_short(node.error());
  return std::move(*node);
}

// The bytes of a bin read as a list are unsigned 8-bit integers.
Item byte_item(std::uint8_t b) {
  static const std::array<char, 512> encodings = [] {
    std::array<char, 512> e{};
    for (int i = 0; i < 256; ++i) {
      e[2 * i] = static_cast<char>(0xcc);
      e[2 * i + 1] = static_cast<char>(i);
    }
    return e;
  }();
  std::size_t pos = 2 * std::size_t{b};
  return *mp::read_item(std::string_view(encodings.data(), encodings.size()), pos);
}

std::optional<std::size_t> find_name(std::string_view text, std::span<const std::string_view> names) {
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

bool is_direct_position(Kind k) { return mp::is_unsigned(k); }

// Field identifiers met in the bytes: uint 16 and 32 positions count too.
Decoded<KeyMatch> match_direct_key(const Item& key, std::span<const std::string_view> names) {
  if (key.kind() == Kind::String || key.kind() == Kind::Bytes) {
    if (auto index = find_name(key.data(), names)) return KeyMatch{true, *index};
    return KeyMatch{};
  }
  if (is_direct_position(key.kind())) {
    const std::uint64_t position = key.as_unsigned();
    if (position < names.size()) return KeyMatch{true, static_cast<std::size_t>(position)};
    return KeyMatch{};
  }
  return fail(invalid_type(mp::describe(key), "field identifier"));
}

Decoded<std::size_t> read_direct_identifier(const Item& item, std::span<const std::string_view> names) {
  if (item.kind() == Kind::String) {
    if (auto index = find_name(item.as_string(), names)) return *index;
    return fail(quivel_core::unknown_variant(item.as_string(), names));
  }
  if (item.kind() == Kind::Bytes) {
    if (item.bytes_from_str()) return fail(mp::invalid_utf8_string(item.as_bytes()));
    if (auto index = find_name(item.as_bytes(), names)) return *index;
    return fail(quivel_core::unknown_variant(mp::utf8_lossy(item.as_bytes()), names));
  }
  if (is_direct_position(item.kind())) {
    const std::uint64_t position = item.as_unsigned();
    if (position < names.size()) return static_cast<std::size_t>(position);
    return fail(invalid_value(mp::describe(item), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(invalid_type(mp::describe(item), "variant identifier"));
}

template <class T>
Decoded<T> read_direct(Cursor& c, const Item& item);

// Reads a field of a record from the bytes, its first item already in hand.
struct DirectFieldReader {
  Cursor* cursor;
  Item item;
  template <class M, std::size_t I>
  Decoded<M> read() {
    return read_direct<M>(*cursor, item);
  }
};

template <DescribedRecord T>
Decoded<T> read_direct_record(Cursor& c, const Item& item) {
  using Shape = RecordShape<T>;
  constexpr Description description{{"struct ", RecordInfo<T>::name}};
  typename Shape::Slots slots;
  if (mp::is_map(item.form())) {
    for (std::uint32_t k = 0; k < item.length(); ++k) {
      QUIVEL_TRY_ASSIGN(Item key_item, next_item(c));
      QUIVEL_TRY_ASSIGN(KeyMatch key, match_direct_key(key_item, Shape::names));
      if (!key.known) {
        if (auto skipped = c.skip(); !skipped) return cut_short(skipped.error());
        continue;
      }
      if (Shape::seen(slots, key.index)) return fail(quivel_core::duplicate_field(Shape::names[key.index]));
      QUIVEL_TRY_ASSIGN(Item value, next_item(c));
      DirectFieldReader reader{&c, value};
      QUIVEL_TRY(Shape::read_slot_at(key.index, slots, reader));
    }
    QUIVEL_TRY(Shape::complete(slots));
    return Shape::build(std::move(slots));
  }
  const bool bin = mp::is_bin(item.form());
  if (mp::is_array(item.form()) || bin) {
    const std::size_t n = item.length();
    for (std::size_t i = 0; i < n && i < Shape::count; ++i) {
      Item element = bin ? byte_item(static_cast<std::uint8_t>(item.data()[i])) : Item{};
      if (!bin) {
        QUIVEL_TRY_ASSIGN(element, next_item(c));
      }
      DirectFieldReader reader{&c, element};
      QUIVEL_TRY(Shape::read_slot_at(i, slots, reader));
    }
    if (n < Shape::count) {
      if (auto missing = Shape::default_from(n, slots)) {
        return fail(invalid_length(*missing, mp::with_elements(description.text(), Shape::count)));
      }
    }
    // Bytes beyond the fields are ignored; surplus elements are refused unread.
    if (!bin && n > Shape::count) return fail(mp::array_length_mismatch(Shape::count));
    return Shape::build(std::move(slots));
  }
  return refuse(item, description.text());
}

// Line and column: any integer form; other forms name their marker.
template <>
Decoded<std::uint64_t> read_direct<std::uint64_t>(Cursor&, const Item& item) {
  if (mp::is_unsigned(item.kind())) return item.as_unsigned();
  if (mp::is_signed(item.kind())) {
    if (item.as_signed() < 0) return fail(invalid_value(mp::describe(item), "u64"));
    return static_cast<std::uint64_t>(item.as_signed());
  }
  switch (item.kind()) {
    case Kind::Unit:
    case Kind::Bool:
    case Kind::F32:
    case Kind::F64:
      return fail(invalid_type(mp::describe(item), "u64"));
    default:
      return fail(mp::wrong_marker(item.marker()));
  }
}

template <>
Decoded<Location> read_direct<Location>(Cursor& c, const Item& item) {
  return read_direct_record<Location>(c, item);
}

template <>
Decoded<Span> read_direct<Span>(Cursor& c, const Item& item) {
  return read_direct_record<Span>(c, item);
}

// The kind's tag is resolved from the bytes as it is met; the other entries
// are buffered for the kind's own reader.
template <>
Decoded<StatementKind> read_direct<StatementKind>(Cursor& c, const Item& item) {
  const auto names = variant_names<StatementKind>();
  if (mp::is_map(item.form())) {
    std::optional<std::size_t> variant;
    std::vector<MapEntry> rest;
    rest.reserve(std::min<std::size_t>(item.length(), mp::kMaxReserve));
    for (std::uint32_t k = 0; k < item.length(); ++k) {
      const std::size_t key_start = c.position();
      QUIVEL_TRY_ASSIGN(Item key, next_item(c));
      if ((key.kind() == Kind::String || key.kind() == Kind::Bytes) && key.data() == "variant") {
        if (variant) return fail(quivel_core::duplicate_field("variant"));
        QUIVEL_TRY_ASSIGN(Item tag, next_item(c));
        QUIVEL_TRY_ASSIGN(variant, read_direct_identifier(tag, names));
        continue;
      }
      Node key_node;
      if (mp::is_array(key.form()) || mp::is_map(key.form())) {
        c.seek(key_start);
        QUIVEL_TRY_ASSIGN(key_node, next_node(c));
      } else {
        key_node = mp::to_node(key);
      }
      QUIVEL_TRY_ASSIGN(Node value, next_node(c));
      rest.push_back(MapEntry{std::move(key_node), std::move(value)});
    }
    if (!variant) return fail(quivel_core::missing_field("variant"));
    return read_variant_fields<StatementKind>(*variant, Node::map(std::move(rest)));
  }
  if (mp::is_array(item.form())) {
    if (item.length() == 0) return fail(quivel_core::missing_field("variant"));
    QUIVEL_TRY_ASSIGN(Item tag, next_item(c));
    QUIVEL_TRY_ASSIGN(std::size_t variant, read_direct_identifier(tag, names));
    std::vector<Node> rest;
    rest.reserve(std::min<std::size_t>(item.length() - 1, mp::kMaxReserve));
    for (std::uint32_t k = 1; k < item.length(); ++k) {
      QUIVEL_TRY_ASSIGN(Node element, next_node(c));
      rest.push_back(std::move(element));
    }
    return read_variant_fields<StatementKind>(variant, Node::array(std::move(rest)));
  }
  return refuse(item, "internally tagged enum StatementKind");
}

template <>
Decoded<Statement> read_direct<Statement>(Cursor& c, const Item& item) {
  return read_direct_record<Statement>(c, item);
}

}  // namespace

Decoded<std::vector<Statement>> read_statement_list(std::string_view document) {
  Cursor c(document);
  QUIVEL_TRY_ASSIGN(Item list, next_item(c));
  std::vector<Statement> statements;
  if (mp::is_array(list.form())) {
    statements.reserve(std::min<std::size_t>(list.length(), mp::kMaxReserve));
    for (std::uint32_t i = 0; i < list.length(); ++i) {
      QUIVEL_TRY_ASSIGN(Item item, next_item(c));
      QUIVEL_TRY_ASSIGN(Statement statement, read_direct<Statement>(c, item));
      statements.push_back(std::move(statement));
    }
    return statements;
  }
  if (mp::is_bin(list.form())) {
    // Its bytes are the elements; no byte is a statement record.
    if (list.length() == 0) return statements;
    QUIVEL_TRY(read_direct<Statement>(c, byte_item(static_cast<std::uint8_t>(list.data()[0]))));
    return statements;
  }
  return refuse(list, "a sequence");
}

}  // namespace quivel_sql::ast::msgpack
