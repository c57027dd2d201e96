#pragma once

// A buffered MessagePack value: one node per value, keeping the width class
// of the form it was read from (a positive fixint 1 and a uint 16 holding 1
// are different nodes, and some readers treat them differently). Nodes are
// move-only; moving one moves its whole subtree without copying, and
// dropping a tree of any depth never recurses once per level.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quivel_core::msgpack {

class Node;
struct MapEntry;

enum class Kind : std::uint8_t {
  Unit,    // nil
  Bool,    // false, true
  U8,      // positive fixint, uint 8
  U16,
  U32,
  U64,
  I8,      // negative fixint, int 8
  I16,
  I32,
  I64,
  F32,
  F64,
  String,  // str holding valid UTF-8
  Bytes,   // bin; str whose bytes are not valid UTF-8
  Array,
  Map,
  Ext,
};

// "u8", "string", "array" and so on, for internal-fault texts.
std::string_view kind_name(Kind k);

constexpr bool is_unsigned(Kind k) { return k >= Kind::U8 && k <= Kind::U64; }
constexpr bool is_signed(Kind k) { return k >= Kind::I8 && k <= Kind::I64; }
constexpr bool is_integer(Kind k) { return k >= Kind::U8 && k <= Kind::I64; }
constexpr bool is_float(Kind k) { return k == Kind::F32 || k == Kind::F64; }

class Node {
 public:
  Node() = default;  // unit
  Node(Node&& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  static Node unit() { return Node(); }
  static Node boolean(bool b);
  // `kind` is one of U8..U64 (I8..I64) and `v` fits its width; anything
  // else is an internal fault.
  static Node unsigned_int(Kind kind, std::uint64_t v);
  static Node signed_int(Kind kind, std::int64_t v);
  static Node u8(std::uint8_t v) { return unsigned_int(Kind::U8, v); }
  static Node u16(std::uint16_t v) { return unsigned_int(Kind::U16, v); }
  static Node u32(std::uint32_t v) { return unsigned_int(Kind::U32, v); }
  static Node u64(std::uint64_t v) { return unsigned_int(Kind::U64, v); }
  static Node i8(std::int8_t v) { return signed_int(Kind::I8, v); }
  static Node i16(std::int16_t v) { return signed_int(Kind::I16, v); }
  static Node i32(std::int32_t v) { return signed_int(Kind::I32, v); }
  static Node i64(std::int64_t v) { return signed_int(Kind::I64, v); }
  static Node f32(float v);
  static Node f64(double v);
  // `s` must be valid UTF-8; the decoder has checked it, other callers vouch for it.
  static Node string(std::string s);
  // `from_str`: the bytes came from a str that was not valid UTF-8 rather
  // than from a bin.
  static Node bytes(std::string b, bool from_str = false);
  static Node array(std::vector<Node> elements);
  static Node map(std::vector<MapEntry> entries);
  static Node ext(std::int8_t type, std::string data);

  Kind kind() const { return kind_; }
  bool is_unit() const { return kind_ == Kind::Unit; }
  bool is_integer() const { return msgpack::is_integer(kind_); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_bytes() const { return kind_ == Kind::Bytes; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_map() const { return kind_ == Kind::Map; }

  // Accessors of the held kind; calling one for another kind is an internal fault.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;  // U8..U64
  std::int64_t as_signed() const;     // I8..I64
  double as_f64() const;              // F32 (widened exactly) or F64
  std::string_view as_string() const;
  std::string_view as_bytes() const;
  bool bytes_from_str() const;        // Bytes
  std::int8_t ext_type() const;
  std::string_view ext_data() const;
  const std::vector<Node>& as_array() const;
  std::vector<Node>& as_array();
  const std::vector<MapEntry>& as_map() const;
  std::vector<MapEntry>& as_map();
  // The held text, bytes or ext data, moved out; the node keeps its kind.
  std::string take_text();

  // The value of an integer node of any width and sign, when it lies in
  // the range of the result type; nullopt otherwise and for other kinds.
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;

  // Same tree: kinds (width classes included), values, the bytes-from-str
  // flag, order. Floats compare by their bits, so NaN equals itself and
  // -0.0 differs from 0.0.
  friend bool operator==(const Node& a, const Node& b);

 private:
  using Elements = std::vector<Node>;
  using Entries = std::vector<MapEntry>;
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Elements, Entries>;

  Node(Kind kind, Storage v) : kind_(kind), v_(std::move(v)) {}
  // Moves nested containers out level by level so the destructors that
  // follow meet only flat ones.
  void dismantle();
  bool has_nested_container() const;

  Kind kind_ = Kind::Unit;
  // Bytes: whether they came from a str; Ext: the type code.
  std::int8_t extra_ = 0;
  Storage v_;
};

struct MapEntry {
  Node key;
  Node value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline Node::Node(Node&& other) noexcept : kind_(other.kind_), extra_(other.extra_), v_(std::move(other.v_)) {
  other.kind_ = Kind::Unit;
  other.extra_ = 0;
  other.v_ = std::monostate();
}

inline Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    // The old tree goes through the destructor, which takes it apart
    // without recursing; assigning over it would not.
    Node old(std::move(*this));
    kind_ = other.kind_;
    extra_ = other.extra_;
    v_ = std::move(other.v_);
    other.kind_ = Kind::Unit;
    other.extra_ = 0;
    other.v_ = std::monostate();
  }
  return *this;
}

}  // namespace quivel_core::msgpack
