#pragma once

// Cutting a script at its top-level semicolons and assembling a statement's
// top-level UNION / INTERSECT / EXCEPT chain from operands parsed one by
// one, for scripts the parser library cannot take whole. Offsets are bytes
// into the UTF-8 text, end offsets just behind the last byte.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/query.h"
#include "sql/ast/span.h"
#include "sql/ast/statement.h"
#include "sql/parser/bridge.h"
#include "sql/parser/error.h"

namespace quivel_sql::parser_bridge {

// A ";" or a word at parenthesis depth 0, outside quoted text and comments.
struct TopLevelToken {
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_semicolon = false;
  friend bool operator==(const TopLevelToken&, const TopLevelToken&) = default;
};

// A statement between separators or an operand of a chain, untrimmed.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// One top-level set operator; the span covers the keyword alone, in the
// whole text's lines and columns.
struct SetOperatorWord {
  ast::Span span;
  ast::SetOperator op = ast::SetOperator::Union;
  bool all = false;
};

std::vector<TopLevelToken> scan_top_level_tokens(std::string_view text);

// What parsing a script needs of one pass over its text: the text as the
// library sees it (fold_ascii_case), its top-level separators, and whether
// any top-level word is a set operator.
struct ScriptScan {
  std::string folded;
  std::vector<TopLevelToken> semicolons;
  bool has_set_operator = false;
};
ScriptScan scan_script(std::string_view text);

// The ranges between semicolon tokens that hold anything but Unicode white
// space, each starting just behind its separator (or at 0).
std::vector<TextRange> top_level_statement_ranges(std::string_view text, std::span<const TopLevelToken> tokens);

std::optional<ast::SetOperator> set_operator(std::string_view word);

// Lines and columns of byte offsets: line 1 + the line feeds before the
// offset, column 1 + the bytes since the last of them.
class TextPositions {
 public:
  explicit TextPositions(std::string_view text);
  ast::Location location(std::size_t offset) const;

 private:
  std::vector<std::size_t> line_feeds_;
};

// A position in a fragment of the text that begins at `fragment_start`, in the
// whole text's lines and columns; an unknown position (0, 0) stays unknown.
ast::Location relocated(ast::Location at, ast::Location fragment_start);

// An error the library reported for a fragment of the text, moved to the whole
// text's lines and columns; `fragment_start` is where the fragment begins. A
// library message naming its position names the moved one.
ParserError relocate(ParserError error, ast::Location fragment_start);

// Moves every span of a statement parsed from a fragment of the text to the
// whole text's lines and columns, as relocate does for errors.
void relocate_spans(Statement& statement, ast::Location fragment_start);

// One statement range with at least one top-level set-operator word among
// `words` (its word tokens, in order).
Parsed<Statement> parse_set_operation_statement(std::string_view text, TextRange range,
                                                std::span<const TopLevelToken> words);
Parsed<Statement> parse_set_operation_statement(std::string_view text, const TextPositions& positions,
                                                TextRange range, std::span<const TopLevelToken> words);

}  // namespace quivel_sql::parser_bridge
