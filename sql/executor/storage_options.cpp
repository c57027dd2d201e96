#include "sql/executor/storage_options.h"

#include <charconv>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>

#include "core/unicode.h"

namespace quivel_sql {

namespace {

using catalog::Compression;
using catalog::RowIdMode;
using catalog::StorageOptions;
using catalog::StorageType;

constexpr std::uint32_t kMinRowGroupSize = 1000;
constexpr std::uint32_t kMaxRowGroupSize = 1000000;

// The choice named by `value`, trimmed and lower-cased.
template <class E>
std::optional<E> choose(std::string_view value, std::initializer_list<std::pair<std::string_view, E>> choices) {
  const std::string v = quivel_core::unicode::to_lower(quivel_core::unicode::trim_white_space(value));
  for (const auto& [name, choice] : choices) {
    if (v == name) return choice;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

ExecutorResult<StorageOptions> parse_storage_options(const std::vector<TableOption>& options) {
  StorageOptions out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : options) {
    std::string lower = quivel_core::unicode::to_lower(key);
    if (!seen.insert(lower).second) return std::unexpected(ExecutorError::DuplicateOption{key});
    if (lower == "storage") {
      const auto v = choose<StorageType>(value, {{"row", StorageType::Row}, {"columnar", StorageType::Columnar}});
      if (!v) return std::unexpected(ExecutorError::InvalidStorageType{value});
      out.storage_type = *v;
    } else if (lower == "rowid_mode") {
      const auto v = choose<RowIdMode>(value, {{"none", RowIdMode::None}, {"direct", RowIdMode::Direct}});
      if (!v) return std::unexpected(ExecutorError::InvalidRowIdMode{value});
      out.row_id_mode = *v;
    } else if (lower == "compression") {
      const auto v = choose<Compression>(
          value, {{"none", Compression::None}, {"lz4", Compression::Lz4}, {"zstd", Compression::Zstd}});
      if (!v) return std::unexpected(ExecutorError::InvalidCompression{value});
      out.compression = *v;
    } else if (lower == "row_group_size") {
      const auto size = unsigned_decimal(quivel_core::unicode::trim_white_space(value));
      if (!size || *size < kMinRowGroupSize || *size > kMaxRowGroupSize) {
        return std::unexpected(ExecutorError::InvalidRowGroupSize{value});
      }
      out.row_group_size = static_cast<std::uint32_t>(*size);
    } else {
      return std::unexpected(ExecutorError::UnknownTableOption{key});
    }
  }
  return out;
}

}  // namespace quivel_sql
