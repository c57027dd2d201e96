#include "sql/parser/parser.h"

#include <algorithm>
#include <iterator>

#include "sql/parser/bridge.h"
#include "sql/parser/script.h"

namespace quivel_sql {

using namespace parser_bridge;

std::expected<std::vector<Statement>, ParserError> Parser::parse_sql(std::string_view sql) {
  if (sql.size() > kMaxSqlBytes) return std::unexpected(input_too_long_error());
  if (sql.find('\0') != std::string_view::npos) return std::unexpected(interior_nul_error());

  const std::vector<TopLevelToken> tokens = scan_top_level_tokens(sql);
  const bool has_set_operator = std::any_of(tokens.begin(), tokens.end(), [&](const TopLevelToken& t) {
    return !t.is_semicolon && set_operator(sql.substr(t.start, t.end - t.start));
  });
  if (!has_set_operator) return parse_sql_via_ffi(sql);

  const std::vector<TextRange> ranges = top_level_statement_ranges(sql, tokens);
  {
    auto whole = parse_sql_via_ffi(sql);
    if (whole && whole->size() == ranges.size()) return whole;
  }

  // Statement by statement; the words of each range are a run of the tokens.
  const TextPositions positions(sql);
  std::vector<Statement> statements;
  std::size_t next_token = 0;
  for (const TextRange& range : ranges) {
    std::vector<TopLevelToken> words;
    bool has_operator = false;
    for (; next_token < tokens.size() && tokens[next_token].start < range.end; ++next_token) {
      const TopLevelToken& t = tokens[next_token];
      if (t.is_semicolon || t.start < range.start) continue;
      words.push_back(t);
      has_operator = has_operator || set_operator(sql.substr(t.start, t.end - t.start)).has_value();
    }
    if (!has_operator) {
      auto parsed = parse_sql_via_ffi(sql.substr(range.start, range.end - range.start));
      if (!parsed) return std::unexpected(relocate(std::move(parsed).error(), positions.location(range.start)));
      std::move(parsed->begin(), parsed->end(), std::back_inserter(statements));
      continue;
    }
    auto statement = parse_set_operation_statement(sql, positions, range, words);
    if (!statement) return std::unexpected(std::move(statement).error());
    statements.push_back(std::move(*statement));
  }
  return statements;
}

}  // namespace quivel_sql
