/*
 * Lower-cases the ASCII letters of a name and tests it against the made-up prefix and a fixed
 * list, whose entries must therefore be lower case; a name found in neither, even an unknown one,
 * is not volatile.
 */
#include "sql/scalar/volatility.h"

#include <algorithm>
#include <array>

#include "parser/ascii.h"

namespace quivel_sql::scalar {

namespace {

constexpr std::array<std::string_view, 11> kVolatile = {
    "clear_cache", "currval", "gen_random_uuid", "io_stats", "lastval", "memory_stats",
    "nextval",     "random",  "setseed",         "setval",   "uuidv7",
};

constexpr std::string_view kMadeUpPrefix = "__quivel_";

}  // namespace

bool is_volatile_function(std::string_view name) {
  const std::string lower = quivel_parser::ascii_lower(name);
  if (lower.starts_with(kMadeUpPrefix)) return true;
  return std::ranges::find(kVolatile, std::string_view(lower)) != kVolatile.end();
}

}  // namespace quivel_sql::scalar
