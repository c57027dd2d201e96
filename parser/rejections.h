#pragma once

// The messages the SQL entry refuses a text with, for the callers that must
// tell a refused text from a defect of the library (the fuzz targets): the
// grammar's errors and the writers' checks are positioned (parse_error.h);
// the rest are the few below, which carry no position. The staged checks
// of a continuous aggregate word their own messages.

#include <string_view>

#include "parser/input.h"
#include "parser/parse_error.h"
#include "parser/parser.h"

namespace quivel_parser {

inline bool is_sql_rejection(std::string_view message) {
  if (is_positioned_message(message)) return true;
  if (message == kNestingMessage || message == kIntegerRangeMessage) return true;
  constexpr std::string_view kInput = "SQL input ";
  if (!message.starts_with(kInput)) return false;
  const std::string_view problem = message.substr(kInput.size());
  for (std::string_view known : kInputProblems) {
    if (problem == known) return true;
  }
  return false;
}

}  // namespace quivel_parser
