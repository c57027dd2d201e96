#pragma once

// Direct reading: the document bytes and a position. next() reads the
// marker of one value and classifies it; scalars, str, bin and ext come
// whole, arrays and maps as their count with the position at their first
// element, so a reader walks them value by value and buffers a subtree
// (read_node) or skips it (skip) only where it chooses to.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

[[gnu::always_inline]] inline std::uint32_t Item::length() const {
  if (!is_str(form_) && !is_bin(form_) && !is_ext(form_) && !is_array(form_) && !is_map(form_)) {
    item_kind_fault(kind_, "a str, bin, ext, array or map");
  }
  return length_;
}

// The value of a scalar, str, bin or ext item as a node; an array or map
// item is an internal fault (its elements follow it in the bytes).
Node to_node(const Item& item);

// Whether the N bytes at p are `run`: two loads of a word each, which may
// overlap, rather than a call; memcmp is not always expanded inline.
template <std::size_t N>
[[gnu::always_inline]] inline bool same_bytes(const char* p, const std::array<char, N>& run) {
  auto same_words = [&](auto w) {
    constexpr std::size_t W = sizeof w;
    decltype(w) a, b, x, y;
    std::memcpy(&a, p, W);
    std::memcpy(&b, p + N - W, W);
    std::memcpy(&x, run.data(), W);
    std::memcpy(&y, run.data() + N - W, W);
    return ((a ^ x) | (b ^ y)) == 0;
  };
  if constexpr (N > 16) {
    return std::memcmp(p, run.data(), N) == 0;
  } else if constexpr (N >= 8) {
    return same_words(std::uint64_t{});
  } else if constexpr (N >= 4) {
    return same_words(std::uint32_t{});
  } else if constexpr (N >= 2) {
    return same_words(std::uint16_t{});
  } else {
    return N == 0 || p[0] == run[0];
  }
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes, std::size_t position = 0);

  std::string_view bytes() const { return bytes_; }
  std::size_t position() const { return pos_; }
  // A position past the end is an internal fault.
  void seek(std::size_t position);
  // Moves on by `n` bytes the caller has looked at; as seek() past the end.
  [[gnu::always_inline]] void pass(std::size_t n) {
    if (n > remaining()) [[unlikely]] seek(pos_ + n);
    pos_ += n;
  }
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

  // Takes `run` when the bytes ahead begin with it, else nothing: a reader
  // that expects one exact encoding (a map key it knows) compares it whole
  // instead of decoding it.
  template <std::size_t N>
  [[gnu::always_inline]] bool take(const std::array<char, N>& run) {
    if (bytes_.size() - pos_ < N || !same_bytes(bytes_.data() + pos_, run)) return false;
    pos_ += N;
    return true;
  }
  // An unsigned integer of any width into `out`; for any other value, or
  // one cut short, nothing is taken and the caller reads it by the rules.
  [[gnu::always_inline]] bool take_unsigned(std::uint64_t& out);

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

// Whether the n bytes at p are all ASCII, by words rather than bytes: the
// short strs of a syntax tree (names, keys) nearly always are.
[[gnu::always_inline]] inline bool ascii_only(const char* p, std::size_t n) {
  auto word = [p](std::size_t at, auto w) {
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  if (n >= 8) {
    std::uint64_t any = word(n - 8, std::uint64_t{});
    for (std::size_t at = 0; at + 8 < n; at += 8) any |= word(at, std::uint64_t{});
    return (any & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) return ((word(0, std::uint32_t{}) | word(n - 4, std::uint32_t{})) & 0x80808080u) == 0;
  std::uint32_t any = 0;
  for (std::size_t k = 0; k < n; ++k) any |= static_cast<std::uint8_t>(p[k]);
  return (any & 0x80u) == 0;
}

// The forms a syntax-tree document is mostly made of (small integers,
// short strings, small maps and arrays, nil and booleans) decoded here, the
// rest by read_item().
[[gnu::always_inline]] inline Result<void> Cursor::next(Item& out, bool check_utf8) {
  if (pos_ < bytes_.size()) [[likely]] {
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
        const char* data = bytes_.data() + pos_ + 1;
        pos_ += 1 + len;
        out.marker_ = m;
        out.form_ = Form::FixStr;
        out.kind_ = !check_utf8 || ascii_only(data, len) || is_utf8(std::string_view(data, len)) ? Kind::String
                                                                                               : Kind::Bytes;
        out.length_ = static_cast<std::uint32_t>(len);
        out.data_ = std::string_view(data, len);
        return {};
      }
    } else if (m <= 0xc3 && m != 0xc1) {
      ++pos_;
      out.marker_ = m;
      out.length_ = 0;
      if (m == 0xc0) {
        out.form_ = Form::Nil;
        out.kind_ = Kind::Unit;
      } else {
        out.form_ = m == 0xc3 ? Form::True : Form::False;
        out.kind_ = Kind::Bool;
        out.scalar_.b = m == 0xc3;
      }
      return {};
    }
  }
  Result<Item> item = read_item(bytes_, pos_, check_utf8);
  if (!item) return std::unexpected(item.error());
  out = *item;
  return {};
}

[[gnu::always_inline]] inline bool Cursor::take_unsigned(std::uint64_t& out) {
  if (pos_ >= bytes_.size()) return false;
  const auto m = static_cast<std::uint8_t>(bytes_[pos_]);
  if (m <= 0x7f) {
    out = m;
    ++pos_;
    return true;
  }
  if (m < 0xcc || m > 0xcf) return false;
  const std::size_t width = std::size_t{1} << (m - 0xcc);
  if (bytes_.size() - pos_ - 1 < width) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_ + 1);
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | p[k];
  out = v;
  pos_ += 1 + width;
  return true;
}

}  // namespace quivel_core::msgpack
