/*
 * Joins each row's list into one text, giving up on a row at its first null item that has no
 * replacement.
 */
#include "core/dataframe/list_kernels.h"

#include <string>

namespace quivel_core::dataframe {

Texts list_join(TextListsIn lists, std::string_view separator, const std::optional<std::string_view>& null_value) {
  Texts out;
  out.reserve(lists.size());
  for (const auto& list : lists) {
    if (!list) {
      out.push_back(std::nullopt);
      continue;
    }
    std::string joined;
    bool null_row = false;
    for (std::size_t i = 0; i < list->size() && !null_row; ++i) {
      const auto& item = (*list)[i];
      if (!item && !null_value) {
        null_row = true;
        continue;
      }
      // The index decides, not the text so far: "" and "a" joined by "," give ",a".
      if (i) joined += separator;
      joined += item ? *item : *null_value;
    }
    out.push_back(null_row ? std::nullopt : std::optional<std::string>(std::move(joined)));
  }
  return out;
}

}  // namespace quivel_core::dataframe
