#include "sql/parser/parser.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "sql/parser/bridge.h"
#include "sql/parser/literal_insert.h"
#include "sql/parser/script.h"

namespace quivel_sql {

using namespace parser_bridge;

namespace {

using quivel_core::msgpack::ScanFailure;

// A script whose one document is too large for the pre-scan's bounds,
// statement by statement: each statement's document is within them, so a
// script is bounded by its text alone. Everything is moved to the whole
// script's lines and columns, as one document would have given them.
std::expected<std::vector<Statement>, ParserError> parse_statement_by_statement(std::string_view sql,
                                                                                 const ScriptScan& scan) {
  const TextPositions positions(sql);
  std::vector<Statement> statements;
  for (const TextRange& range : top_level_statement_ranges(sql, scan.semicolons)) {
    const ast::Location start = positions.location(range.start);
    auto parsed = parse_folded_via_ffi(std::string_view(scan.folded).substr(range.start, range.end - range.start));
    if (!parsed) return std::unexpected(relocate(std::move(parsed).error(), start));
    for (Statement& statement : *parsed) {
      relocate_spans(statement, start);
      statements.push_back(std::move(statement));
    }
  }
  return statements;
}

}  // namespace

std::expected<std::vector<Statement>, ParserError> Parser::parse_sql(std::string_view sql) {
  if (sql.size() > kMaxSqlBytes) return std::unexpected(input_too_long_error());
  if (sql.find('\0') != std::string_view::npos) return std::unexpected(interior_nul_error());

  if (starts_with_insert(sql)) {
    if (auto rows = parse_literal_insert(sql)) return std::move(*rows);
  }

  const ScriptScan scan = scan_script(sql);
  if (!scan.has_set_operator) {
    std::optional<ScanFailure> bound;
    auto whole = parse_folded_via_ffi(scan.folded, &bound);
    if (whole || !bound || scan.semicolons.empty()) return whole;
    return parse_statement_by_statement(sql, scan);
  }

  const std::vector<TextRange> ranges = top_level_statement_ranges(sql, scan.semicolons);
  {
    auto whole = parse_folded_via_ffi(scan.folded);
    if (whole && whole->size() == ranges.size()) return whole;
  }

  // Statement by statement; the words of each range are a run of the tokens.
  const std::vector<TopLevelToken> tokens = scan_top_level_tokens(sql);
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
      auto parsed = parse_folded_via_ffi(std::string_view(scan.folded).substr(range.start, range.end - range.start));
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
