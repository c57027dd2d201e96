/*
 * Copies the document from left to right, putting bold marks around the hits. The overloads form a
 * chain: the first makes the tokens, the second the hit marks, the third the text, so a caller
 * enters where its own work ends.
 */
#include "sql/fts/headline.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/fts/match.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

Result<std::string> headline(std::string_view config, std::string_view document, const Query& query) {
  QUIVEL_TRY_ASSIGN(const TokenList tokens, tokenize(config, document));
  return headline(document, tokens, query);
}

Result<std::string> headline(std::string_view document, const TokenList& tokens, const Query& query) {
  std::vector<char> marks;
  hit_marks(tokens, query, marks);
  return headline(document, tokens, marks);
}

Result<std::string> headline(std::string_view document, const TokenList& tokens, const std::vector<char>& marks) {
  // Mark i belongs to token i, so the lists must be equally long.
  if (marks.size() != tokens.size()) quivel_core::internal_fault("headline marks of another token list");
  // Each hit adds seven bytes of marks.
  const auto hits = static_cast<std::size_t>(std::count(marks.begin(), marks.end(), char{1}));
  std::string out;
  out.reserve(document.size() + 7 * hits);
  // Unmarked words go with the text around them: only a hit breaks the run.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (marks[i] == 0) continue;
    const Token& t = tokens[i];
    // Tokens must ascend without overlap, or this subtraction wraps. In "red fox" with "fox" (4 to
    // 7) a hit, this appends "red ", then the marked word, and leaves the cursor at 7.
    out.append(document.substr(cursor, t.start - cursor));
    out.append("<b>").append(document.substr(t.start, t.end - t.start)).append("</b>");
    cursor = t.end;
  }
  out.append(document.substr(cursor));
  // Checked on the finished text, marks included; exactly the limit still passes.
  if (out.size() > kMaxHeadlineBytes) {
    return std::unexpected(fmt::format("headline exceeds {} bytes", kMaxHeadlineBytes));
  }
  return out;
}

}  // namespace quivel_sql::fts
