#include "sql/fts/headline.h"

#include <fmt/format.h>

#include "core/try.h"
#include "sql/fts/match.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

Result<std::string> headline(std::string_view config, std::string_view document, const Query& query) {
  QUIVEL_TRY_ASSIGN(const TokenList tokens, tokenize(config, document));
  return headline(document, tokens, query);
}

Result<std::string> headline(std::string_view document, const TokenList& tokens, const Query& query) {
  std::string out;
  out.reserve(document.size());
  std::size_t cursor = 0;
  for (const Token& t : tokens) {
    out.append(document.substr(cursor, t.start - cursor));
    const std::string_view word = document.substr(t.start, t.end - t.start);
    if (positive_token_match(query, t.term)) {
      out.append("<b>").append(word).append("</b>");
    } else {
      out.append(word);
    }
    cursor = t.end;
  }
  out.append(document.substr(cursor));
  if (out.size() > kMaxHeadlineBytes) {
    return std::unexpected(fmt::format("headline exceeds {} bytes", kMaxHeadlineBytes));
  }
  return out;
}

}  // namespace quivel_sql::fts
