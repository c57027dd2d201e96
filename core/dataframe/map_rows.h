#pragma once

// The loop every row-wise kernel shares: one output row per input row,
// computed by `f` from a present value, a null row kept null.

#include <optional>
#include <span>
#include <vector>

namespace quivel_core::dataframe {

template <class Out, class In, class F>
std::vector<std::optional<Out>> map_rows(std::span<const std::optional<In>> rows, F f) {
  std::vector<std::optional<Out>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row ? std::optional<Out>(f(*row)) : std::nullopt);
  return out;
}

}  // namespace quivel_core::dataframe
