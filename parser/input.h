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

// The problems, each after "<language> input ".
inline constexpr std::string_view kNegativeLength = "length must not be negative";
inline constexpr std::string_view kInputTooLong = "exceeds 1048576-byte limit";
inline constexpr std::string_view kNullInput = "pointer must not be null";
inline constexpr std::string_view kInteriorNul = "contains an interior NUL byte";
inline constexpr std::string_view kInputProblems[] = {kNegativeLength, kInputTooLong, kNullInput, kInteriorNul};

inline Parsed<std::string_view> checked_input(const char* text, std::int32_t length, std::string_view language) {
  // The message is only made for a failure; every parse passes through here.
  const auto refused = [language](std::string_view problem) {
    return parse_failure(std::string(language) + " input " + std::string(problem));
  };
  if (length < 0) return refused(kNegativeLength);
  if (length > kMaxInputBytes) return refused(kInputTooLong);
  if (!text) return refused(kNullInput);
  const std::string_view input(text, static_cast<std::size_t>(length));
  if (input.find('\0') != std::string_view::npos) return refused(kInteriorNul);
  return input;
}

}  // namespace quivel_parser
