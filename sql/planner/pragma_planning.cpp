// PRAGMA: an engine setting or statistic the executor carries out, or one
// of the catalog listings (DESCRIBE, SHOW TABLES and SHOW INDEXES arrive as
// these), planned into literal rows. Names ignore ASCII case; values are
// checked for their shape only, the executor reads what they mean.

#include <string>
#include <utility>

#include "parser/ascii.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

std::unexpected<PlannerError> invalid_pragma(std::string name, std::string_view reason) {
  return std::unexpected(PlannerError(PlannerError::InvalidPragma{std::move(name), std::string(reason)}));
}

}  // namespace

PlannerResult<LogicalPlan> Planner::plan_pragma(std::string_view written,
                                                const std::optional<ast::PragmaValue>& value) const {
  std::string name = quivel_parser::ascii_lower(written);
  const std::int64_t* number = value ? std::get_if<std::int64_t>(&*value) : nullptr;
  const std::string* text = value ? std::get_if<std::string>(&*value) : nullptr;

  if (name == "describe" || name == "show_tables" || name == "show_indexes") {
    if (number != nullptr) return invalid_pragma(std::move(name), "metadata targets must be table names");
    // A listing has no position in the text to point at.
    return metadata_values(name, text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt, 0, 0);
  }
  if (name == "io_stats") {
    if (value) return invalid_pragma(std::move(name), "io_stats does not accept a value");
  } else if (name == "cache_size") {
    if (text != nullptr) return invalid_pragma(std::move(name), "cache_size requires an integer page count");
    if (number != nullptr && *number <= 0) {
      return invalid_pragma(std::move(name), "cache_size must be a positive page count");
    }
  } else if (name == "memory_limit") {
    // A text is a byte size such as '64MB', which the executor parses.
    if (number != nullptr && *number < 0) return invalid_pragma(std::move(name), "memory_limit cannot be negative");
  } else {
    return invalid_pragma(std::move(name), "supported names are cache_size, memory_limit, and io_stats");
  }
  return lp::Pragma{std::move(name), value};
}

}  // namespace quivel_sql
