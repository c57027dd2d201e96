#pragma once

// Byte strings in tests, written and shown as spaced hex: "01 00 FF".

#include <cctype>
#include <string>
#include <string_view>

namespace quivel_test {

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes of a spaced hex text; case and spaces are free.
inline std::string unhex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned byte = 0;
  for (char c : text) {
    if (c == ' ') continue;
    const auto u = static_cast<unsigned char>(c);
    byte = byte * 16 + (std::isdigit(u) ? u - '0' : (std::tolower(u) - 'a' + 10));
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(byte));
      nibbles = 0;
      byte = 0;
    }
  }
  return out;
}

}  // namespace quivel_test
