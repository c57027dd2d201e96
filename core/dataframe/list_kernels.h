#pragma once

// The kernel of the DataFrame `list.join` function over lists of texts.

#include <optional>
#include <string_view>

#include "core/dataframe/columns.h"

namespace quivel_core::dataframe {

// Each list's items joined by `separator` (an empty list gives the empty
// text). A null item becomes `null_value` when one is given; without one,
// a list holding a null item gives a null row, as a null list does.
Texts list_join(TextListsIn lists, std::string_view separator, const std::optional<std::string_view>& null_value);

}  // namespace quivel_core::dataframe
