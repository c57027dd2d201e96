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
// The same written into `out`, whose storage it reuses.
void normalize_into(std::string_view config, std::string_view word, std::string& out);

// normalize_into under one configuration, its name read once for many words.
class Normalizer {
 public:
  explicit Normalizer(std::string_view config);
  void into(std::string_view word, std::string& out) const;
  // into() of a word known to be ASCII.
  void ascii_into(std::string_view word, std::string& out) const;

 private:
  bool english_;
};

}  // namespace quivel_sql::fts
