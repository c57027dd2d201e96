/*
 * Flattens the lists in one pass, pushing to both vectors together so that values[i] always
 * belongs to input row rows[i].
 */
#include "core/dataframe/exploded_column.h"

namespace quivel_core::dataframe {

ExplodedColumn explode_lists(const std::vector<StringList>& lists) {
  ExplodedColumn out;
  for (std::size_t row = 0; row < lists.size(); ++row) {
    const StringList& list = lists[row];
    // The null test comes first: an absent list cannot be asked whether it is empty.
    if (!list || list->empty()) {
      out.values.emplace_back(std::nullopt);
      out.rows.push_back(row);
      continue;
    }
    for (const auto& item : *list) {
      out.values.push_back(item);
      out.rows.push_back(row);
    }
  }
  return out;
}

}  // namespace quivel_core::dataframe
