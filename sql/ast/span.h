#pragma once

// Source positions of syntax-tree nodes.

#include <cstdint>

namespace quivel_sql::ast {

class DebugWriter;

// 1-based; line 0 with column 0 is the empty location: no position known.
struct Location {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool is_empty() const { return line == 0 && column == 0; }
  friend bool operator==(const Location&, const Location&) = default;
};

struct Span {
  Location start;
  Location end;
  friend bool operator==(const Span&, const Span&) = default;
};

void debug(DebugWriter& w, const Location& v);
void debug(DebugWriter& w, const Span& v);

}  // namespace quivel_sql::ast
