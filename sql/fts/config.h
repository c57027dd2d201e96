#pragma once

// The text-search configurations: "simple" lower-cases words, "english"
// also strips one common English suffix from plain ASCII words. There are no
// stop words and no dictionaries, so a document's terms and a query's terms
// meet in the same normal form by running the same two steps.

#include <string>
#include <string_view>

#include "sql/fts/result.h"

namespace quivel_sql::fts {

// Succeeds for "simple" and "english", ASCII letters compared without
// case; otherwise "unsupported text search configuration '{}'" naming
// `name` exactly as passed.
Result<void> validate_config(std::string_view name);

// The normal form of one word. Does not validate: any name other than
// "english" normalises as "simple" does.
std::string normalize(std::string_view config, std::string_view word);

}  // namespace quivel_sql::fts
