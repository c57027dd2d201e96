#pragma once

// The settings of a sort: the key columns in priority order and one
// descending flag per key. Nulls always sort last and the sort is always
// stable, so there is nothing else to set.

#include <string>
#include <vector>

namespace quivel_dataframe {

struct SortOptions {
  std::vector<std::string> columns;
  std::vector<bool> descending;

  friend bool operator==(const SortOptions&, const SortOptions&) = default;
};

}  // namespace quivel_dataframe
