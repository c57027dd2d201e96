/*
 * Judges a region from its first byte alone, so callers must scan forward and skip each one whole.
 */
#include "sql/parser/regions.h"

namespace quivel_sql::parser_bridge {

namespace {

std::size_t quoted_end(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  std::size_t i = pos + 1;
  for (;;) {
    const std::size_t q = text.find(quote, i);
    if (q == std::string_view::npos) return text.size();
    // In 'a''b' from 0, the quote at 2 is doubled, so the search resumes at 4 and the quote at 5
    // gives 6.
    if (q + 1 < text.size() && text[q + 1] == quote) {
      i = q + 2;
      continue;
    }
    return q + 1;
  }
}

}  // namespace

std::optional<std::size_t> region_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const char c = text[pos];
  if (c == '\'' || c == '"') return quoted_end(text, pos);
  // Comes after the quote test, since a quote as the last byte still opens a region; comment
  // markers need a second byte.
  if (pos + 1 >= text.size()) return std::nullopt;
  if (c == '-' && text[pos + 1] == '-') {
    const std::size_t lf = text.find('\n', pos + 2);
    return lf == std::string_view::npos ? text.size() : lf;
  }
  if (c == '/' && text[pos + 1] == '*') {
    // The closing `*/` may not share the opening `*`: "/*/" stays open.
    const std::size_t close = text.find("*/", pos + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
  }
  return std::nullopt;
}

}  // namespace quivel_sql::parser_bridge
