#pragma once

// Direct reading: the document bytes and a position. next() reads the
// marker of one value and classifies it; scalars, str, bin and ext come
// whole, arrays and maps as their count with the position at their first
// element, so a reader walks them value by value and buffers a subtree
// (read_node) or skips it (skip) only where it chooses to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/msgpack/decode.h"
#include "core/msgpack/node.h"

namespace quivel_core::msgpack {

// The form of a value as its marker names it.
enum class Form : std::uint8_t {
  Nil,
  False,
  True,
  PositiveFixint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  NegativeFixint,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  FixStr,
  Str8,
  Str16,
  Str32,
  Bin8,
  Bin16,
  Bin32,
  FixArray,
  Array16,
  Array32,
  FixMap,
  Map16,
  Map32,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Ext8,
  Ext16,
  Ext32,
};

// The form of a marker byte; nullopt for the reserved 0xc1.
std::optional<Form> form_of(std::uint8_t marker);

constexpr bool is_str(Form f) { return f >= Form::FixStr && f <= Form::Str32; }
constexpr bool is_bin(Form f) { return f >= Form::Bin8 && f <= Form::Bin32; }
constexpr bool is_array(Form f) { return f >= Form::FixArray && f <= Form::Array32; }
constexpr bool is_map(Form f) { return f >= Form::FixMap && f <= Form::Map32; }
constexpr bool is_ext(Form f) { return f >= Form::FixExt1 && f <= Form::Ext32; }

class Item;

// Defined with the other UTF-8 checks (describe.h).
bool is_utf8(std::string_view s);

// The item at `pos`, `pos` then behind it (behind the count for an array
// or map); unchanged on an error. Without `check_utf8` every str is taken
// as String unchecked, for callers that only step over values.
Result<Item> read_item(std::string_view bytes, std::size_t& pos, bool check_utf8 = true);

// One value met in direct reading. Its kind is the node kind it decodes to
// (width class kept; a str is String or Bytes by the validity of its
// bytes), so readers can apply one set of rules to both modes. Views point
// into the cursor's bytes.
class Item {
 public:
  Item() = default;
  std::uint8_t marker() const { return marker_; }
  Form form() const { return form_; }
  Kind kind() const { return kind_; }
  bool is_integer() const { return msgpack::is_integer(kind_); }

  // Accessors as Node's; calling one for another kind is an internal fault.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_f64() const;
  std::string_view as_string() const;  // a str of valid UTF-8
  std::string_view as_bytes() const;   // a bin, or a str that is not UTF-8
  bool bytes_from_str() const;
  std::int8_t ext_type() const;
  std::string_view ext_data() const;
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;

  // The payload of a str, bin or ext, whatever its UTF-8 validity.
  std::string_view data() const;
  // Bytes of a str, bin or ext payload; elements of an array; pairs of a map.
  std::uint32_t length() const;

 private:
  friend Result<Item> read_item(std::string_view bytes, std::size_t& pos, bool check_utf8);
  friend class Cursor;

  std::uint8_t marker_ = 0;
  Form form_ = Form::Nil;
  Kind kind_ = Kind::Unit;
  std::int8_t ext_type_ = 0;
  std::uint32_t length_ = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } scalar_{.u = 0};
  std::string_view data_;
};

// The accessors readers call for every item, inline; the faults they
// report are not.
[[noreturn]] void item_kind_fault(Kind held, const char* wanted);

inline bool Item::as_bool() const {
  if (kind_ != Kind::Bool) item_kind_fault(kind_, "bool");
  return scalar_.b;
}

inline std::uint64_t Item::as_unsigned() const {
  if (!is_unsigned(kind_)) item_kind_fault(kind_, "an unsigned integer");
  return scalar_.u;
}

inline std::int64_t Item::as_signed() const {
  if (!is_signed(kind_)) item_kind_fault(kind_, "a signed integer");
  return scalar_.i;
}

inline std::string_view Item::as_string() const {
  if (kind_ != Kind::String) item_kind_fault(kind_, "string");
  return data_;
}

inline std::string_view Item::as_bytes() const {
  if (kind_ != Kind::Bytes) item_kind_fault(kind_, "bytes");
  return data_;
}

inline std::optional<std::uint64_t> Item::to_u64() const {
  if (is_unsigned(kind_)) return scalar_.u;
  if (is_signed(kind_) && scalar_.i >= 0) return static_cast<std::uint64_t>(scalar_.i);
  return std::nullopt;
}

inline std::optional<std::int64_t> Item::to_i64() const {
  if (is_signed(kind_)) return scalar_.i;
  if (is_unsigned(kind_) && scalar_.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(scalar_.u);
  }
  return std::nullopt;
}

inline std::string_view Item::data() const {
  if (!is_str(form_) && !is_bin(form_) && !is_ext(form_)) item_kind_fault(kind_, "a str, bin or ext");
  return data_;
}

inline std::uint32_t Item::length() const {
  if (!is_str(form_) && !is_bin(form_) && !is_ext(form_) && !is_array(form_) && !is_map(form_)) {
    item_kind_fault(kind_, "a str, bin, ext, array or map");
  }
  return length_;
}

// The value of a scalar, str, bin or ext item as a node; an array or map
// item is an internal fault (its elements follow it in the bytes).
Node to_node(const Item& item);

class Cursor {
 public:
  explicit Cursor(std::string_view bytes, std::size_t position = 0);

  std::string_view bytes() const { return bytes_; }
  std::size_t position() const { return pos_; }
  // A position past the end is an internal fault.
  void seek(std::size_t position);
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // The next marker byte and its form, consuming nothing.
  Result<std::uint8_t> peek_marker() const;
  Result<Form> peek_form() const;  // ReservedMarker for 0xc1

  Result<Item> next() { return read_item(bytes_, pos_); }
  // The same into `out`: a reader that inlines it builds the item where it
  // keeps it, instead of copying it out of a result just written. Without
  // `check_utf8` every str is String, its bytes unchecked: for values
  // compared byte for byte, such as map keys.
  Result<void> next(Item& out, bool check_utf8 = true);
  // The next whole value, buffered.
  Result<Node> read_node() { return decode(bytes_, pos_); }
  Result<void> skip() { return skip_value(bytes_, pos_); }
  Result<void> skip(std::uint64_t values) { return skip_values(bytes_, pos_, values); }

  // Raw payloads, multi-byte ones big-endian.
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::string_view> read_bytes(std::size_t n);

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

// The forms a syntax-tree document is mostly made of (small integers,
// short strings, small maps and arrays) decoded here, the rest by
// read_item().
[[gnu::always_inline]] inline Result<void> Cursor::next(Item& out, bool check_utf8) {
  if (pos_ < bytes_.size()) {
    const auto m = static_cast<std::uint8_t>(bytes_[pos_]);
    if (m <= 0x9f) {
      ++pos_;
      out.marker_ = m;
      out.length_ = m & 0x0fu;
      if (m <= 0x7f) {
        out.form_ = Form::PositiveFixint;
        out.kind_ = Kind::U8;
        out.scalar_.u = m;
      } else if (m <= 0x8f) {
        out.form_ = Form::FixMap;
        out.kind_ = Kind::Map;
      } else {
        out.form_ = Form::FixArray;
        out.kind_ = Kind::Array;
      }
      return {};
    }
    if (m <= 0xbf) {
      const std::size_t len = m & 0x1fu;
      if (bytes_.size() - pos_ - 1 >= len) {
        const std::string_view data(bytes_.data() + pos_ + 1, len);
        bool ascii = true;
        for (char c : data) ascii &= static_cast<std::uint8_t>(c) < 0x80;
        pos_ += 1 + len;
        out.marker_ = m;
        out.form_ = Form::FixStr;
        out.kind_ = !check_utf8 || ascii || is_utf8(data) ? Kind::String : Kind::Bytes;
        out.length_ = static_cast<std::uint32_t>(len);
        out.data_ = data;
        return {};
      }
    }
  }
  Result<Item> item = read_item(bytes_, pos_, check_utf8);
  if (!item) return std::unexpected(item.error());
  out = *item;
  return {};
}

}  // namespace quivel_core::msgpack
