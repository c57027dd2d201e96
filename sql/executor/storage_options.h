#pragma once

// The table options of CREATE TABLE ... WITH (key = 'value', ...): how a
// table is stored. Keys and values ignore letter case; values also
// surrounding white space. Every error carries the text as written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"

namespace quivel_sql {

using TableOption = std::pair<std::string, std::string>;

// The unsigned decimal form of option and PRAGMA values: an optional
// leading "+" and one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// Starts from row storage, LZ4, groups of 100000 rows and direct row ids.
ExecutorResult<catalog::StorageOptions> parse_storage_options(const std::vector<TableOption>& options);

}  // namespace quivel_sql
