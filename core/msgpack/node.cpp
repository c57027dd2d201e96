/*
 * Builds, reads, compares and takes apart the tree of decoded values. Each node pairs a kind with
 * a variant, and several kinds share one alternative, so the accessors test the kind before they
 * read the variant and a mismatch ends in wrong_kind. The integer factories check the range first,
 * so a stored value fits the width its kind claims. Teardown and equality each work through a list
 * on the heap instead of recursing.
 */
#include "core/msgpack/node.h"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "core/internal_fault.h"

namespace quivel_core::msgpack {

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Unit: return "unit";
    case Kind::Bool: return "bool";
    case Kind::U8: return "u8";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::I8: return "i8";
    case Kind::I16: return "i16";
    case Kind::I32: return "i32";
    case Kind::I64: return "i64";
    case Kind::F32: return "f32";
    case Kind::F64: return "f64";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::Array: return "array";
    case Kind::Map: return "map";
    case Kind::Ext: return "ext";
  }
  // Reached only by a value outside the enum, so that a fault text can still be put together for
  // it.
  return "?";
}

namespace {

// Never returns, which is why the accessors can go straight on to std::get after calling it.
[[noreturn]] void wrong_kind(Kind held, const char* wanted) {
  internal_fault(fmt::format("MessagePack node is {}, not {}", kind_name(held), wanted));
}

// An empty container has no level below it, so teardown treats it like a scalar.
bool is_nonempty_container(const Node& n) {
  return (n.is_array() && !n.as_array().empty()) || (n.is_map() && !n.as_map().empty());
}

}  // namespace

// A flat node pays for one pass over its direct children and no more. [1, 2] and [[]] are
// destroyed as they are; [[1], 2] is dismantled first.
Node::~Node() {
  if (has_nested_container()) dismantle();
}

// One level is enough to look at, since anything deeper has to sit inside a non-empty child.
bool Node::has_nested_container() const {
  if (kind_ == Kind::Array) {
    for (const Node& e : std::get<Elements>(v_)) {
      if (is_nonempty_container(e)) return true;
    }
  } else if (kind_ == Kind::Map) {
    for (const MapEntry& e : std::get<Entries>(v_)) {
      if (is_nonempty_container(e.key) || is_nonempty_container(e.value)) return true;
    }
  }
  return false;
}

// For [[[1]]], the first detach moves [[1]] to the list, the next round moves [1] out of that, and
// the last finds nothing to move. Each node is destroyed after its non-empty containers have left
// it.
void Node::dismantle() {
  std::vector<Node> pending;
  // Children are moved out but not erased: a moved-from Node becomes a unit, which the parent's
  // vector can then destroy cheaply.
  auto detach = [&pending](Node& from) {
    if (from.kind_ == Kind::Array) {
      for (Node& e : std::get<Elements>(from.v_)) {
        if (is_nonempty_container(e)) pending.push_back(std::move(e));
      }
    } else if (from.kind_ == Kind::Map) {
      for (MapEntry& e : std::get<Entries>(from.v_)) {
        if (is_nonempty_container(e.key)) pending.push_back(std::move(e.key));
        if (is_nonempty_container(e.value)) pending.push_back(std::move(e.value));
      }
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // Taken out by value before detach runs, because detach pushes to `pending` and could
    // reallocate it under a reference to the last entry.
    Node n = std::move(pending.back());
    pending.pop_back();
    // From here `n` has no non-empty container left, so its destructor at the end of the round
    // does not enter dismantle again.
    detach(n);
  }
}

Node Node::boolean(bool b) { return Node(Kind::Bool, b); }

// The value is stored in 64 bits whatever the kind, so this check is what ties it to the width:
// 255 passes as U8, 256 is a fault.
Node Node::unsigned_int(Kind kind, std::uint64_t v) {
  std::uint64_t max;
  switch (kind) {
    case Kind::U8: max = std::numeric_limits<std::uint8_t>::max(); break;
    case Kind::U16: max = std::numeric_limits<std::uint16_t>::max(); break;
    case Kind::U32: max = std::numeric_limits<std::uint32_t>::max(); break;
    case Kind::U64: max = std::numeric_limits<std::uint64_t>::max(); break;
    default: internal_fault(fmt::format("{} is not an unsigned MessagePack integer kind", kind_name(kind)));
  }
  if (v > max) internal_fault(fmt::format("{} does not fit a MessagePack {}", v, kind_name(kind)));
  return Node(kind, v);
}

Node Node::signed_int(Kind kind, std::int64_t v) {
  int bits;
  switch (kind) {
    case Kind::I8: bits = 8; break;
    case Kind::I16: bits = 16; break;
    case Kind::I32: bits = 32; break;
    case Kind::I64: bits = 64; break;
    default: internal_fault(fmt::format("{} is not a signed MessagePack integer kind", kind_name(kind)));
  }
  // For I8 the limit is 1 << 7 = 128, which admits -128 to 127. I64 skips the test because 2^63
  // does not fit the type of `limit`, and every value is in range anyway.
  if (bits < 64) {
    std::int64_t limit = std::int64_t{1} << (bits - 1);
    if (v < -limit || v >= limit) internal_fault(fmt::format("{} does not fit a MessagePack {}", v, kind_name(kind)));
  }
  return Node(kind, v);
}

// Both float kinds hold a double, so as_f64 reads either one; the kind alone records that this was
// a 32-bit value.
Node Node::f32(float v) { return Node(Kind::F32, static_cast<double>(v)); }
Node Node::f64(double v) { return Node(Kind::F64, v); }
Node Node::string(std::string s) { return Node(Kind::String, std::move(s)); }

Node Node::bytes(std::string b, bool from_str) {
  Node n(Kind::Bytes, std::move(b));
  // The constructor leaves extra_ at 0, so the flag is set afterwards. It takes part in equality:
  // the same bytes from a str and from a bin are different nodes.
  n.extra_ = from_str ? 1 : 0;
  return n;
}

Node Node::array(std::vector<Node> elements) { return Node(Kind::Array, std::move(elements)); }
Node Node::map(std::vector<MapEntry> entries) { return Node(Kind::Map, std::move(entries)); }

Node Node::ext(std::int8_t type, std::string data) {
  Node n(Kind::Ext, std::move(data));
  n.extra_ = type;
  return n;
}

bool Node::as_bool() const {
  if (kind_ != Kind::Bool) wrong_kind(kind_, "bool");
  return std::get<bool>(v_);
}

// Goes by kind, not by sign: a 5 held as I8 is a fault here, while to_u64 accepts it.
std::uint64_t Node::as_unsigned() const {
  if (!msgpack::is_unsigned(kind_)) wrong_kind(kind_, "an unsigned integer");
  return std::get<std::uint64_t>(v_);
}

std::int64_t Node::as_signed() const {
  if (!msgpack::is_signed(kind_)) wrong_kind(kind_, "a signed integer");
  return std::get<std::int64_t>(v_);
}

double Node::as_f64() const {
  if (!is_float(kind_)) wrong_kind(kind_, "a float");
  return std::get<double>(v_);
}

// String, Bytes and Ext share the std::string alternative, so std::get would succeed for any of
// them and only the kind test tells them apart. The view points into the node and must not outlive
// it or a change to it.
std::string_view Node::as_string() const {
  if (kind_ != Kind::String) wrong_kind(kind_, "string");
  return std::get<std::string>(v_);
}

std::string_view Node::as_bytes() const {
  if (kind_ != Kind::Bytes) wrong_kind(kind_, "bytes");
  return std::get<std::string>(v_);
}

bool Node::bytes_from_str() const {
  if (kind_ != Kind::Bytes) wrong_kind(kind_, "bytes");
  return extra_ != 0;
}

std::int8_t Node::ext_type() const {
  if (kind_ != Kind::Ext) wrong_kind(kind_, "ext");
  return extra_;
}

std::string_view Node::ext_data() const {
  if (kind_ != Kind::Ext) wrong_kind(kind_, "ext");
  return std::get<std::string>(v_);
}

const std::vector<Node>& Node::as_array() const {
  if (kind_ != Kind::Array) wrong_kind(kind_, "array");
  return std::get<Elements>(v_);
}

// Elements may be moved out through this reference; each one leaves a unit behind and the count
// stays the same.
std::vector<Node>& Node::as_array() {
  if (kind_ != Kind::Array) wrong_kind(kind_, "array");
  return std::get<Elements>(v_);
}

const std::vector<MapEntry>& Node::as_map() const {
  if (kind_ != Kind::Map) wrong_kind(kind_, "map");
  return std::get<Entries>(v_);
}

std::vector<MapEntry>& Node::as_map() {
  if (kind_ != Kind::Map) wrong_kind(kind_, "map");
  return std::get<Entries>(v_);
}

// Afterwards the held string is valid but its content is unspecified, so the node should be read
// again only once it has been given a new value.
std::string Node::take_text() {
  if (kind_ != Kind::String && kind_ != Kind::Bytes && kind_ != Kind::Ext) wrong_kind(kind_, "string, bytes or ext");
  return std::move(std::get<std::string>(v_));
}

std::optional<std::uint64_t> Node::to_u64() const {
  if (msgpack::is_unsigned(kind_)) return std::get<std::uint64_t>(v_);
  if (msgpack::is_signed(kind_)) {
    std::int64_t v = std::get<std::int64_t>(v_);
    // Tested before the cast, which would turn -1 into 2^64 - 1.
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> Node::to_i64() const {
  if (msgpack::is_signed(kind_)) return std::get<std::int64_t>(v_);
  if (msgpack::is_unsigned(kind_)) {
    std::uint64_t v = std::get<std::uint64_t>(v_);
    // Compared as unsigned so that large values do not wrap first: 2^63 - 1 is returned, 2^63
    // gives nullopt.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

bool operator==(const Node& a, const Node& b) {
  // An explicit stack of pairs still to compare, so deep trees cost heap,
  // not native stack.
  std::vector<std::pair<const Node*, const Node*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // extra_ is 0 outside Bytes and Ext, so comparing it for every kind does no harm. Equal kinds
    // also mean that both variants hold the same alternative, which the std::get calls below rely
    // on.
    if (x->kind_ != y->kind_ || x->extra_ != y->extra_) return false;
    switch (x->kind_) {
      case Kind::Unit: break;
      case Kind::Bool:
      case Kind::U8:
      case Kind::U16:
      case Kind::U32:
      case Kind::U64:
      case Kind::I8:
      case Kind::I16:
      case Kind::I32:
      case Kind::I64:
      case Kind::String:
      case Kind::Bytes:
      case Kind::Ext:
        if (x->v_ != y->v_) return false;
        break;
      case Kind::F32:
      case Kind::F64:
        // Comparing the variants would use the ordinary double comparison, under which a NaN node
        // would not equal itself.
        if (std::bit_cast<std::uint64_t>(std::get<double>(x->v_)) != std::bit_cast<std::uint64_t>(std::get<double>(y->v_))) {
          return false;
        }
        break;
      case Kind::Array: {
        const auto& xs = std::get<Node::Elements>(x->v_);
        const auto& ys = std::get<Node::Elements>(y->v_);
        if (xs.size() != ys.size()) return false;
        // Pushed last to first, so element 0 is popped first and the trees are compared in
        // document order. The size test above makes each index valid on both sides.
        for (std::size_t i = xs.size(); i-- > 0;) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Kind::Map: {
        const auto& xs = std::get<Node::Entries>(x->v_);
        const auto& ys = std::get<Node::Entries>(y->v_);
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = xs.size(); i-- > 0;) {
          // The value goes in before its key so that the key comes out first. Entries are paired
          // by position, so {a: 1, b: 2} and {b: 2, a: 1} are not equal.
          pending.emplace_back(&xs[i].value, &ys[i].value);
          pending.emplace_back(&xs[i].key, &ys[i].key);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace quivel_core::msgpack
