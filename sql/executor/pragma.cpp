#include "sql/executor/pragma.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "core/try.h"
#include "parser/ascii.h"
#include "sql/executor/storage_options.h"
#include "sql/executor/system.h"

namespace quivel_sql {

namespace {

struct Unit {
  std::string_view suffix;
  std::uint64_t bytes;
};

// No suffix in a table is the ending of another, so the order of entries does not matter. The
// products are computed as int: 1024 * 1024 * 1024 fits, but a further factor of 1024 would need a
// wider type.
constexpr std::array<Unit, 3> kBinaryUnits{{{"kib", 1024}, {"mib", 1024 * 1024}, {"gib", 1024 * 1024 * 1024}}};
constexpr std::array<Unit, 3> kDecimalUnits{{{"kb", 1000}, {"mb", 1000 * 1000}, {"gb", 1000 * 1000 * 1000}}};

ExecutorError unsupported(std::string text) { return ExecutorError::UnsupportedOperation{std::move(text)}; }

// Plain ASCII white space, as the limit text is plain ASCII.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // A first non-space character was found, so the search for the last one succeeds too.
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Takes a unit of `units` off the end of `text`; its bytes, or none.
std::optional<std::uint64_t> take_unit(std::string_view& text, const std::array<Unit, 3>& units) {
  for (const auto& unit : units) {
    if (text.ends_with(unit.suffix)) {
      text.remove_suffix(unit.suffix.size());
      return unit.bytes;
    }
  }
  return std::nullopt;
}

ExecutorResult<ExecutionResult> set_cache_size(const quivel_core::AnyKV& store,
                                               const std::optional<ast::PragmaValue>& value) {
  const auto* pages = value ? std::get_if<std::int64_t>(&*value) : nullptr;
  if (pages == nullptr) return std::unexpected(unsupported("cache_size requires an integer page count"));
  // The bound keeps the multiplication below within 64 bits: the largest count, 2^52 - 1, times
  // 4096 is 2^64 - 4096. Zero is accepted.
  if (*pages < 0 || *pages >= kPragmaPageLimit) return std::unexpected(unsupported("cache_size is out of range"));
  // A copy of the handle shares the store.
  quivel_core::AnyKV handle = store;
  QUIVEL_TRY(from_core(handle.set_cache_capacity_bytes(static_cast<std::size_t>(*pages) * kPragmaPageBytes)));
  return ExecutionResult::Success{};
}

ExecutorResult<ExecutionResult> set_memory_limit(const quivel_core::AnyKV& store,
                                                 const std::optional<ast::PragmaValue>& value) {
  QUIVEL_TRY_ASSIGN(auto limit, parse_memory_limit(value));
  if (const auto* memory = store.memory()) (*memory)->set_memory_limit(limit);
  if (const auto* lsm = store.lsm()) (*lsm)->set_query_memory_limit(limit);
  return ExecutionResult::Success{};
}

}  // namespace

ExecutorResult<std::optional<std::uint64_t>> parse_memory_limit(const std::optional<ast::PragmaValue>& value) {
  if (!value) return std::nullopt;
  std::string text;
  if (const auto* n = std::get_if<std::int64_t>(&*value)) {
    // An integer goes through the same text parsing as a string, so both forms meet the same
    // number check.
    text = std::to_string(*n);
  } else {
    text = quivel_parser::ascii_lower(trim(std::get<std::string>(*value)));
  }
  std::string_view rest = text;
  std::uint64_t unit = 1;
  if (rest.size() >= 3) {
    if (auto u = take_unit(rest, kBinaryUnits)) unit = *u;
  }
  // Each unit is larger than 1, so a unit of 1 means that no binary suffix was taken; without this
  // test a text could lose two suffixes. For "64 mib" the first step leaves "64 " and 1048576,
  // this one is passed over, and the trimmed 64 gives 67108864 bytes.
  if (unit == 1 && rest.size() >= 2) {
    if (auto u = take_unit(rest, kDecimalUnits)) unit = *u;
  }
  const auto number = unsigned_decimal(trim(rest));
  if (!number) return std::unexpected(unsupported("invalid memory_limit value"));
  std::uint64_t bytes = 0;
  // Catches numbers that fit 64 bits alone but not once scaled, such as 20000000000 gib.
  if (__builtin_mul_overflow(*number, unit, &bytes)) return std::unexpected(unsupported("memory_limit is out of range"));
  return bytes;
}

ExecutorResult<ExecutionResult> execute_pragma(const quivel_core::AnyKV& store, std::string_view name,
                                               const std::optional<ast::PragmaValue>& value) {
  if (name == "cache_size") return set_cache_size(store, value);
  if (name == "memory_limit") return set_memory_limit(store, value);
  if (name == "io_stats") {
    QueryResult result;
    result.columns.push_back(ColumnInfo{"io_stats", ResolvedType::Text{}});
    result.rows.push_back({system::io_stats(store)});
    return ExecutionResult(std::move(result));
  }
  return std::unexpected(unsupported(fmt::format("PRAGMA {}", name)));
}

}  // namespace quivel_sql
