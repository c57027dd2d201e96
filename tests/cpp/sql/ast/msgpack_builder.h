/*
 * Builds MessagePack values as plain byte strings that tests join by concatenation. The scalar
 * functions put a marker byte in front of a big-endian number, the containers put a count in front
 * of elements that are already encoded, and the fragments at the end combine both into spans,
 * statements and expressions. Nothing checks that the parts fit together, so a test can give
 * repeated keys, keys of odd types or a count that differs from what follows. The functions keep
 * no state between calls.
 */
#pragma once

// MessagePack documents built by hand for the syntax-tree reader tests, with
// the wire width of every value chosen by the test: u16(1) and fix(1) are
// different bytes for the same number.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quivel_sql::ast::msgpack_build {

// The highest byte goes out first, as MessagePack wants it, so be(300, 2) gives 01 2c. Bits above
// the requested width are dropped, which makes the right width the caller's duty.
inline std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
inline std::string marker(std::uint8_t m) { return std::string(1, static_cast<char>(m)); }

inline std::string nil() { return marker(0xc0); }
inline std::string boolean(bool b) { return marker(b ? 0xc3 : 0xc2); }
inline std::string fix(std::uint8_t v) { return marker(v); }  // positive fixint, v < 128
inline std::string neg(std::int8_t v) { return marker(static_cast<std::uint8_t>(v)); }  // -32 <= v < 0
inline std::string u8(std::uint8_t v) { return marker(0xcc) + be(v, 1); }
inline std::string u16(std::uint16_t v) { return marker(0xcd) + be(v, 2); }
inline std::string u32(std::uint32_t v) { return marker(0xce) + be(v, 4); }
inline std::string u64(std::uint64_t v) { return marker(0xcf) + be(v, 8); }
inline std::string i8(std::int8_t v) { return marker(0xd0) + be(static_cast<std::uint8_t>(v), 1); }
inline std::string i16(std::int16_t v) { return marker(0xd1) + be(static_cast<std::uint16_t>(v), 2); }
inline std::string i64(std::int64_t v) { return marker(0xd3) + be(static_cast<std::uint64_t>(v), 8); }
inline std::string f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return marker(0xca) + be(bits, 4);
}
inline std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return marker(0xcb) + be(bits, 8);
}
// A str holding `bytes` as given, valid UTF-8 or not; the smallest form.
inline std::string str(std::string_view bytes) {
  // The length picks the header: 31 bytes still fit into the marker (0xbf), 32 bytes give d9 20,
  // and 256 bytes give da 01 00. The last form counts in two bytes, so the text may hold at most
  // 65535 bytes.
  const std::size_t n = bytes.size();
  if (n < 32) return marker(static_cast<std::uint8_t>(0xa0 | n)) + std::string(bytes);
  if (n < 256) return marker(0xd9) + be(n, 1) + std::string(bytes);
  return marker(0xda) + be(n, 2) + std::string(bytes);
}
// The count takes one byte, so at most 255 bytes fit.
inline std::string bin(std::string_view bytes) { return marker(0xc4) + be(bytes.size(), 1) + std::string(bytes); }
inline std::string ext1(std::int8_t type, char data) {
  return marker(0xd4) + be(static_cast<std::uint8_t>(type), 1) + std::string(1, data);
}

// Gives the header alone; the caller appends n encoded elements. 15 gives the single byte 0x9f, 16
// gives dc 00 10.
inline std::string array_header(std::size_t n) {
  if (n < 16) return marker(static_cast<std::uint8_t>(0x90 | n));
  if (n < 65536) return marker(0xdc) + be(n, 2);
  return marker(0xdd) + be(n, 4);
}
inline std::string map_header(std::size_t n) {
  if (n < 16) return marker(static_cast<std::uint8_t>(0x80 | n));
  if (n < 65536) return marker(0xde) + be(n, 2);
  return marker(0xdf) + be(n, 4);
}
inline std::string arr(std::initializer_list<std::string> elements) {
  std::string out = array_header(elements.size());
  for (const std::string& e : elements) out += e;
  return out;
}
// Keys are written as given: pass str("key") for a text key.
inline std::string map(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // Entries keep their order and repeats, and the count is the number of pairs given, so a map
  // with the same key twice is written as such.
  std::string out = map_header(entries.size());
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
inline std::pair<std::string, std::string> kv(std::string_view key, std::string value) {
  return {str(key), std::move(value)};
}

// Well-formed fragments.
inline std::string loc(std::uint8_t line, std::uint8_t column) {
  return map({kv("line", fix(line)), kv("column", fix(column))});
}
inline std::string span() { return map({kv("start", loc(1, 1)), kv("end", loc(1, 6))}); }
inline std::string statement(std::string kind) { return map({kv("kind", std::move(kind)), kv("span", span())}); }
inline std::string commit() { return map({kv("variant", str("Commit"))}); }
inline std::string column(std::string_view name) {
  return map({kv("kind", map({kv("variant", str("ColumnRef")), kv("column", str(name))})), kv("span", span())});
}
inline std::string number(std::string_view text) {
  return map({kv("kind", map({kv("variant", str("Literal")),
                               kv("literal", map({kv("variant", str("Number")), kv("value", str(text))}))})),
              kv("span", span())});
}
// An expression record around a kind.
inline std::string expr(std::string kind) { return map({kv("kind", std::move(kind)), kv("span", span())}); }

}  // namespace quivel_sql::ast::msgpack_build
