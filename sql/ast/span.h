#pragma once

// Source positions of syntax-tree nodes.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "sql/ast/fields.h"

namespace quivel_sql::ast {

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

template <> struct RecordInfo<Location> {
  static constexpr std::string_view name = "Location";
  static constexpr auto fields = std::tuple{required("line", &Location::line), required("column", &Location::column)};
};
template <> struct RecordInfo<Span> {
  static constexpr std::string_view name = "Span";
  static constexpr auto fields = std::tuple{required("start", &Span::start), required("end", &Span::end)};
};

}  // namespace quivel_sql::ast
