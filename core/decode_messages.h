#pragma once

// The message templates of the typed readers over the engine's JSON and
// MessagePack documents. Users see these texts, and the JSON and
// MessagePack forms of one record must fail alike, so both readers build
// their errors here.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quivel_core {

// `found` is what the reader met, as the document's describe() words it;
// `expected` the reader's expected-description.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// `A`; `A` or `B`; one of `A`, `B`, `C`. Empty for no names.
std::string name_list(std::span<const std::string_view> names);

}  // namespace quivel_core
