#pragma once

// A strict MessagePack reader for golden tests of the parser's output: the
// document as one line of text, and a check that every value took its
// smallest form.

#include <optional>
#include <string>
#include <string_view>

namespace quivel_parser::testing {

// The document as compact text, or "<error: ...>" when the bytes are not
// exactly one well-formed MessagePack value:
//   <error: truncated at offset N>         N is where the value that runs past
//                                          the end starts (the input size when
//                                          a container lacks elements)
//   <error: trailing bytes at offset N>
//   <error: reserved byte 0xc1 at offset N>
//   <error: nesting deeper than 1000 at offset N>
// With `spans` false, map entries whose key is the string "span" are left
// out; their values are still checked.
//
// nil, true, false; integers in decimal; float64 in its shortest round-trip
// form with ".0" added when it would read as an integer; float32 the same
// followed by "f"; strings double-quoted with '"' and '\' escaped and bytes
// below 0x20, 0x7f and above as \xHH; bin"..."; ext(T, "hex");
// [a, b]; {k: v}, where a string key of [A-Za-z0-9_]+ goes unquoted.
std::string msgpack_text(std::string_view bytes, bool spans = true);

// The first value, in byte order, not written in its smallest form, e.g.
// "offset 12: 0xcd 0x00 0x05 holds 5, which fits a positive fixint"; or
// nullopt when every value is minimal. Non-negative integers belong in
// unsigned forms, negative ones in signed forms; floats only as float64. A
// float32, bin or ext is reported as a form the library does not write.
// Malformed bytes are never minimal: the result is then msgpack_text's
// error text.
std::optional<std::string> non_minimal_encoding(std::string_view bytes);

}  // namespace quivel_parser::testing
