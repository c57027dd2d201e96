#pragma once

// The kernels of the DataFrame `str` functions that need no regular
// expression. Texts are UTF-8; a character is a Unicode scalar value (a
// byte that starts no valid sequence counts as one character of its own).
// A null row stays null; none of these can fail.

#include <optional>
#include <string_view>

#include "core/dataframe/columns.h"

namespace quivel_core::dataframe {

// Unicode's full case mappings: one character may become several (ß
// upper-cases to SS), and a capital sigma that ends a word lower-cases to
// the final sigma.
Texts str_to_lowercase(TextsIn texts);
Texts str_to_uppercase(TextsIn texts);

// Characters, not bytes: naïve is 5.
Counts str_len_chars(TextsIn texts);

// Without `chars`, the White_Space characters at both ends removed; with
// it, every character that occurs in it, from the start and then from the
// end (an empty set removes nothing). The inside is never touched.
Texts str_strip_chars(TextsIn texts, const std::optional<std::string_view>& chars);

// The pieces between the occurrences of `separator`, left to right, empty
// ones kept (an empty text is one empty piece). An empty separator gives
// an empty piece, every character as a piece, and an empty piece.
Pieces str_split(TextsIn texts, std::string_view separator);

}  // namespace quivel_core::dataframe
