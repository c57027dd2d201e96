#pragma once

// One list-of-strings column turned into one value per output row, each
// with the input row it came from. Every input row yields at least one
// output row (a null or empty list yields one null), the rows of one input
// row are adjacent, and input and item order are kept, so the other
// columns can be gathered by the rows alone.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quivel_core::dataframe {

struct ExplodedColumn {
  std::vector<std::optional<std::string>> values;
  std::vector<std::size_t> rows;
};

using StringList = std::optional<std::vector<std::optional<std::string>>>;

ExplodedColumn explode_lists(const std::vector<StringList>& lists);

}  // namespace quivel_core::dataframe
