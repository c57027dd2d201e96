// The decoder keeps an explicit stack of open arrays and maps: nesting
// costs heap, never native stack, and kMaxDepth bounds that heap.

#include "core/msgpack/decode.h"

#include <algorithm>
#include <optional>

#include "core/msgpack/cursor.h"
#include "core/try.h"

namespace quivel_core::msgpack {

std::string_view error_message(Error e) {
  switch (e) {
    case Error::Truncated: return "MessagePack data ends inside a value";
    case Error::ReservedMarker: return "reserved MessagePack marker 0xc1";
    case Error::TooDeep: return "MessagePack arrays and maps nested too deeply";
  }
  return "unknown MessagePack error";
}

namespace {

// An open array or map and the values still owed to it.
struct Frame {
  bool map;
  std::uint32_t remaining;
  std::vector<Node> elements;
  std::vector<MapEntry> entries;
  std::optional<Node> key;  // a map's key waiting for its value
};

}  // namespace

Result<Node> decode(std::string_view bytes, std::size_t& pos) {
  std::size_t p = pos;
  std::vector<Frame> open;
  for (;;) {
    QUIVEL_TRY_ASSIGN(Item item, read_item(bytes, p));
    Node value;
    if (item.kind() == Kind::Array || item.kind() == Kind::Map) {
      if (open.size() == kMaxDepth) return std::unexpected(Error::TooDeep);
      bool map = item.kind() == Kind::Map;
      if (item.length() > 0) {
        Frame f{map, item.length(), {}, {}, std::nullopt};
        std::size_t reserve = std::min<std::size_t>(item.length(), kMaxReserve);
        if (map) {
          f.entries.reserve(reserve);
        } else {
          f.elements.reserve(reserve);
        }
        open.push_back(std::move(f));
        continue;
      }
      value = map ? Node::map({}) : Node::array({});
    } else {
      value = to_node(item);
    }
    // Hand the finished value to the innermost open container; each one it
    // completes is finished in turn.
    for (;;) {
      if (open.empty()) {
        pos = p;
        return value;
      }
      Frame& f = open.back();
      if (!f.map) {
        f.elements.push_back(std::move(value));
      } else if (!f.key) {
        f.key = std::move(value);
        break;
      } else {
        f.entries.push_back(MapEntry{std::move(*f.key), std::move(value)});
        f.key.reset();
      }
      if (--f.remaining > 0) break;
      value = f.map ? Node::map(std::move(f.entries)) : Node::array(std::move(f.elements));
      open.pop_back();
    }
  }
}

Result<void> skip_value(std::string_view bytes, std::size_t& pos) { return skip_values(bytes, pos, 1); }

Result<void> skip_values(std::string_view bytes, std::size_t& pos, std::uint64_t count) {
  std::size_t p = pos;
  // Each value read settles one owed value and may owe its elements; the
  // count cannot overflow, since every array or map read takes bytes.
  std::uint64_t owed = count;
  while (owed > 0) {
    QUIVEL_TRY_ASSIGN(Item item, read_item(bytes, p, /*check_utf8=*/false));
    --owed;
    if (item.kind() == Kind::Array) {
      owed += item.length();
    } else if (item.kind() == Kind::Map) {
      owed += 2 * static_cast<std::uint64_t>(item.length());
    }
  }
  pos = p;
  return {};
}

}  // namespace quivel_core::msgpack
