#pragma once

// Timestamps as text through strftime-style formats. The formatter is the
// engine's own: it knows the fraction forms (%f, %.f, %3f, %.6f, ...), the
// lower-case %P, the space-padded %k and %l, %v, %+ and the UTC offset forms,
// and the "-", "_" and "0" padding flags. A format is checked whole before
// anything is printed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quivel_sql::evaluator::datetime {

// The seven plain replacements that turn a PostgreSQL-like pattern into a
// format: HH24, YYYY, MI, SS, US, MM and DD, in that order. Everything else
// of the pattern stays as written.
std::string postgres_format(std::string_view pattern);

enum class FormatError { InvalidFormat, OutOfRange };

// Whether every specifier of `format` is known and complete.
bool valid_format(std::string_view format);

// `micros` since the epoch, in UTC, through `format`; appended to `out`.
std::expected<void, FormatError> format_datetime(std::string_view format, std::int64_t micros, std::string& out);

}  // namespace quivel_sql::evaluator::datetime
