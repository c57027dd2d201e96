/*
 * Formats each decoding error from pieces the caller has already worded, so nothing here looks at
 * a document. The two unknown-name messages go through name_list for their alternatives.
 */
#include "core/decode_messages.h"

#include <fmt/format.h>

#include <iterator>

namespace quivel_core {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// Unlike its two neighbours, this template has no colon: length 2 with "a pair" reads "invalid
// length 2, expected a pair".
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  // With an empty list the general template would end in a bare "expected ", so that case gets its
  // own wording.
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(expected));
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // As for variants, an empty list must not reach name_list.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, name_list(expected));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string name_list(std::span<const std::string_view> names) {
  // No names has no list; the callers above word that case themselves.
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    // Three or more names are appended to one string in the order given; the comma goes before
    // every name but the first, so none trails.
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(", ");
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
      }
      return out;
    }
  }
}

}  // namespace quivel_core
