#pragma once

// Source positions of the parser library: lines and columns counted from 1,
// columns in bytes, ends inclusive. Line 0, column 0 is the empty location.

#include <cstdint>

namespace quivel_parser {

struct Location {
  std::int64_t line = 0;
  std::int64_t column = 0;
  bool empty() const { return line == 0 && column == 0; }
  friend bool operator==(const Location&, const Location&) = default;
};

struct Span {
  Location start;
  Location end;
  friend bool operator==(const Span&, const Span&) = default;
};

// From the start of `first` to the end of `last`.
inline Span span_through(const Span& first, const Span& last) { return Span{first.start, last.end}; }

}  // namespace quivel_parser
