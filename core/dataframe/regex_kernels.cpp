/*
 * Pattern search, replacement and extraction over text rows. Each kernel compiles its pattern
 * once, before any row, so a bad pattern fails the whole call even when there are no rows. The
 * compiled expression is then used by reference for every row while the local result keeps it
 * alive.
 */
#include "core/dataframe/regex_kernels.h"

#include <re2/re2.h>

#include <limits>
#include <string>
#include <vector>

#include "core/dataframe/map_rows.h"
#include "core/internal_fault.h"

namespace quivel_core::dataframe {

Result<regex::Compiled> compile_regex(std::string_view operation, std::string_view pattern) {
  return regex::compile(pattern, regex::Options{}, operation, pattern);
}

Result<Booleans> str_contains(TextsIn texts, std::string_view pattern) {
  auto re = compile_regex("str.contains", pattern);
  if (!re) return fail(std::move(re).error());
  const re2::RE2& compiled = **re;
  return map_rows<bool>(texts, [&compiled](std::string_view s) { return re2::RE2::PartialMatch(s, compiled); });
}

Result<Texts> str_replace(TextsIn texts, std::string_view pattern, std::string_view replacement) {
  auto re = compile_regex("str.replace", pattern);
  if (!re) return fail(std::move(re).error());
  const re2::RE2& compiled = **re;
  return map_rows<std::string>(texts, [&](std::string_view s) {
    auto replaced = regex::replace_all(compiled, s, replacement, std::numeric_limits<std::size_t>::max());
    // With the limit at the largest size_t, a failure here is treated as an internal fault, not as
    // an error for the caller.
    if (!replaced) internal_fault("a replacement without a size limit exceeded it");
    return *std::move(replaced);
  });
}

Result<Texts> str_extract(TextsIn texts, std::string_view pattern, std::size_t capture_group) {
  auto re = compile_regex("str.extract", pattern);
  if (!re) return fail(std::move(re).error());
  const re2::RE2& compiled = **re;
  // A group the pattern lacks makes every row null rather than failing. It also bounds
  // capture_group before the addition and the int cast below.
  if (capture_group > static_cast<std::size_t>(compiled.NumberOfCapturingGroups())) {
    return Texts(texts.size(), std::nullopt);
  }
  // Slot 0 holds the whole match, so reading group 2 takes three slots.
  std::vector<re2::StringPiece> groups(capture_group + 1);
  Texts out;
  out.reserve(texts.size());
  for (const auto& s : texts) {
    if (!s || !compiled.Match(*s, 0, s->size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      out.push_back(std::nullopt);
      continue;
    }
    const re2::StringPiece& group = groups[capture_group];
    // A group that took no part in the match has null data and gives a null row: (a)|b on "b"
    // leaves group 1 unset.
    out.push_back(group.data() == nullptr ? std::nullopt : std::optional<std::string>(std::string(group.data(), group.size())));
  }
  return out;
}

}  // namespace quivel_core::dataframe
