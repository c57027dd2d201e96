#pragma once

// The full-text engine's failures are plain messages: each caller wraps the
// message into its own error (the SQL functions name themselves, the index
// maintenance names its operation), so the engine has no error type of its
// own.

#include <expected>
#include <string>

namespace quivel_sql::fts {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace quivel_sql::fts
