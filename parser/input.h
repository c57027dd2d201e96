#pragma once

// The input rules both parse entries share: an explicit length, at most
// 1 MiB, a non-null pointer and no NUL byte, checked in that order. The
// messages name the language: "SQL input ..." or "PromQL input ...".

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/parse_error.h"

namespace quivel_parser {

inline constexpr std::int32_t kMaxInputBytes = 1'048'576;

inline Parsed<std::string_view> checked_input(const char* text, std::int32_t length, std::string_view language) {
  // The message is only made for a failure; every parse passes through here.
  const auto refused = [language](std::string_view problem) {
    return parse_failure(std::string(language) + " input " + std::string(problem));
  };
  if (length < 0) return refused("length must not be negative");
  if (length > kMaxInputBytes) return refused("exceeds 1048576-byte limit");
  if (!text) return refused("pointer must not be null");
  const std::string_view input(text, static_cast<std::size_t>(length));
  if (input.find('\0') != std::string_view::npos) return refused("contains an interior NUL byte");
  return input;
}

}  // namespace quivel_parser
