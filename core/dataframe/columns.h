#pragma once

// A column as the DataFrame kernels see it: one optional value per row, an
// absent value standing for a null row. The evaluator takes these out of
// its Arrow arrays and builds arrays from them again, so the kernels know
// nothing of Arrow. Input texts are views into the caller's array.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_core::dataframe {

using TextsIn = std::span<const std::optional<std::string_view>>;
using Texts = std::vector<std::optional<std::string>>;

// Microseconds since 1970-01-01T00:00:00 UTC.
using TimestampsIn = std::span<const std::optional<std::int64_t>>;
using Timestamps = std::vector<std::optional<std::int64_t>>;

using Booleans = std::vector<std::optional<bool>>;
using Counts = std::vector<std::optional<std::uint64_t>>;
using Years = std::vector<std::optional<std::int32_t>>;
// Month, day of month or weekday.
using DateFields = std::vector<std::optional<std::uint32_t>>;

// A list of texts per row, whose items may be null.
using TextList = std::vector<std::optional<std::string_view>>;
using TextListsIn = std::span<const std::optional<TextList>>;
// Split pieces: every piece is present.
using Pieces = std::vector<std::optional<std::vector<std::string>>>;

}  // namespace quivel_core::dataframe
