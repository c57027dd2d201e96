/*
 * Finds the semicolons and words of an SQL text that stand outside parentheses, quoted text and
 * comments, and builds a statement's UNION / INTERSECT / EXCEPT chain from operands parsed one at
 * a time. The tokens come first: semicolons cut the script into ranges, and one range with its
 * word tokens goes to parse_set_operation_statement. There the text between operator words is
 * trimmed, parsed as a fragment and turned into a QueryBody, and the bodies are joined by
 * precedence. TextPositions maps byte offsets to lines and columns, which places operators and
 * moves a fragment's errors. Tokens, ranges and positions must all come from the same text.
 */
#include "core/unicode.h"
#include "sql/parser/script.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/try.h"
#include "sql/parser/regions.h"

namespace quivel_sql::parser_bridge {

namespace {

using ast::QueryBody;

// Plain range tests do not depend on the locale, and a byte of 0x80 or above, negative where char
// is signed, is simply no letter.
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_word_start(char c) { return is_ascii_letter(c) || c == '_'; }
constexpr bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// Folds `a` alone, so `lower` has to be in lower case already; an upper-case letter in it could
// never match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// The top-level tokens of one stretch of syntax; `depth` carries the
// parenthesis depth from one stretch to the next.
template <class OnToken>
void scan_code(std::string_view text, std::size_t start, std::size_t end, std::size_t& depth, OnToken&& on_token) {
  std::size_t i = start;
  while (i < end) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched ")" is ignored. The depth is unsigned, so going below 0 would wrap to a huge
      // value and hide the semicolons and words that follow.
      if (depth > 0) --depth;
    } else if (c == ';') {
      if (depth == 0) on_token(TopLevelToken{i, i + 1, true});
    } else if (is_word_start(c) && depth == 0) {
      // A word never runs into a region: every region starts with a byte
      // that is not a word byte.
      std::size_t word_end = i + 1;
      while (word_end < end && is_word_byte(text[word_end])) ++word_end;
      on_token(TopLevelToken{i, word_end, false});
      // word_end is a byte not looked at yet, so the increment below is skipped; with it the ";"
      // in "a;" would be lost.
      i = word_end;
      continue;
    }
    ++i;
  }
}

using quivel_core::unicode::is_white_space;

// The code point of the well-formed sequence starting at `i` and its length;
// a malformed byte is a code point of its own that is never white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> malformed{0xfffd, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length, the payload bits and the smallest code point allowed at that
  // length. For E2 80 83, n is 3 and cp goes from 0x2 over 0x80 to 0x2003, an em space.
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return malformed;
  }
  // A sequence cut off by the end of the view is malformed. trimmed relies on this when it passes
  // a view that stops at r.end.
  if (s.size() - i < n) return malformed;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return malformed;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. C0 A0 would come out as 0x20,
  // but that is below the minimum of 0x80, so it is not taken for a space.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return malformed;
  return {cp, n};
}

// The start of the code point that ends at `end` if a well-formed one does.
std::optional<std::pair<char32_t, std::size_t>> decode_before(std::string_view s, std::size_t begin, std::size_t end) {
  // `end` must be greater than `begin`. The search goes back over continuation bytes to the likely
  // lead byte, four bytes before `end` at most.
  std::size_t i = end - 1;
  while (i > begin && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  const auto [cp, n] = decode_at(s, i);
  // The sequence has to stop exactly at `end`. For the bytes 61 80 the search goes back to 61,
  // which decodes with length 1 and falls one byte short, so the result is nullopt and trimming
  // stops.
  if (i + n != end) return std::nullopt;
  return std::pair{cp, i};
}

// Returns offsets into the same text, not into a copy. A range of nothing but white space comes
// out empty, at its old end, because the first loop moves start all the way up.
TextRange trimmed(std::string_view text, TextRange r) {
  while (r.start < r.end) {
    const auto [cp, n] = decode_at(text.substr(0, r.end), r.start);
    if (!is_white_space(cp)) break;
    r.start += n;
  }
  while (r.end > r.start) {
    const auto last = decode_before(text, r.start, r.end);
    if (!last || !is_white_space(last->first)) break;
    r.end = last->second;
  }
  return r;
}

// Looks at the raw bytes, so a range that holds nothing but a comment is not blank.
bool is_blank(std::string_view text, TextRange r) {
  const TextRange t = trimmed(text, r);
  return t.start == t.end;
}

std::string_view slice(std::string_view text, TextRange r) { return text.substr(r.start, r.end - r.start); }

// The reference points into `body` and must not be used after the body is moved from or replaced.
std::vector<ast::SetOperation>& set_operations_of(QueryBody& body) {
  return std::visit([](auto& b) -> std::vector<ast::SetOperation>& { return b.set_operations; }, body);
}

// ORDER BY, LIMIT, OFFSET and WITH TIES of the whole chain.
struct TrailingClauses {
  std::vector<ast::OrderByExpr> order_by;
  std::optional<ast::Expr> limit;
  std::optional<ast::Expr> offset;
  bool limit_with_ties = false;
};

// std::exchange resets each field. Moving out of an optional would leave it engaged, and the
// operand would still seem to have a LIMIT.
TrailingClauses take_trailing_clauses(QueryBody& body) {
  return std::visit(
      [](auto& b) {
        return TrailingClauses{std::exchange(b.order_by, {}), std::exchange(b.limit, std::nullopt),
                               std::exchange(b.offset, std::nullopt), std::exchange(b.limit_with_ties, false)};
      },
      body);
}

// Overwrites the four fields of `body`; nothing is merged with what was there.
void put_trailing_clauses(QueryBody& body, TrailingClauses&& t) {
  std::visit(
      [&](auto& b) {
        b.order_by = std::move(t.order_by);
        b.limit = std::move(t.limit);
        b.offset = std::move(t.offset);
        b.limit_with_ties = t.limit_with_ties;
      },
      body);
}

struct Operand {
  QueryBody body;
  ast::Span statement_span;
};

Parsed<Operand> parse_operand(std::string_view text, const TextPositions& positions, TextRange range) {
  const TextRange t = trimmed(text, range);
  auto parsed = parse_sql_via_ffi(slice(text, t));
  // The fragment handed over begins at the trimmed start, so that is the offset to move by. With
  // range.start the error would be off by the leading white space.
  if (!parsed) return std::unexpected(relocate(std::move(parsed).error(), positions.location(t.start)));
  // A fragment can parse well and still not be a single statement; none and several are both
  // refused before front() is used.
  if (parsed->size() != 1) {
    return std::unexpected(ParserError::unexpected_token("exactly one query body per set-operation input",
                                                         std::to_string(parsed->size()) + " statements"));
  }
  Statement& statement = parsed->front();
  if (auto* select = std::get_if<ast::Select>(&statement.kind)) {
    return Operand{QueryBody(std::move(*select)), statement.span};
  }
  if (auto* values = std::get_if<ast::Values>(&statement.kind)) {
    return Operand{QueryBody(std::move(*values)), statement.span};
  }
  return std::unexpected(
      ParserError::unexpected_token("SELECT or VALUES query in set operation", "non-query statement"));
}


}  // namespace

// The depth outlives the single stretch because a parenthesis may open before a string or comment
// and close behind it. In "(a 'x' ; b)" the semicolon lies in the second stretch and still counts
// as nested.
std::vector<TopLevelToken> scan_top_level_tokens(std::string_view text) {
  std::vector<TopLevelToken> tokens;
  std::size_t depth = 0;
  for_each_stretch(
      text,
      [&](std::size_t start, std::size_t end) {
        scan_code(text, start, end, depth, [&](const TopLevelToken& t) { tokens.push_back(t); });
      },
      [](std::size_t, std::size_t) {});
  return tokens;
}

ScriptScan scan_script(std::string_view text) {
  ScriptScan scan;
  scan.folded.assign(text);
  std::size_t depth = 0;
  for_each_stretch(
      text,
      [&](std::size_t start, std::size_t end) {
        // Lowering changes no length, so offsets found in `text` hold in `folded` too. Quoted text
        // and comments keep their case, since this callback does not get them.
        for (std::size_t i = start; i < end; ++i) scan.folded[i] = ascii_lower(scan.folded[i]);
        scan_code(text, start, end, depth, [&](const TopLevelToken& t) {
          if (t.is_semicolon) {
            scan.semicolons.push_back(t);
          } else if (!scan.has_set_operator) {
            // After the first hit no further word is compared. The words themselves are not kept.
            scan.has_set_operator = set_operator(slice(text, {t.start, t.end})).has_value();
          }
        });
      },
      [](std::size_t, std::size_t) {});
  return scan;
}

// An empty statement gives no range, and the text behind the last semicolon counts as a statement.
// "a; ;b" gives 0 to 1 and 4 to 5; the blank between the semicolons is dropped.
std::vector<TextRange> top_level_statement_ranges(std::string_view text, std::span<const TopLevelToken> tokens) {
  std::vector<TextRange> ranges;
  std::size_t pos = 0;
  for (const TopLevelToken& token : tokens) {
    if (!token.is_semicolon) continue;
    if (!is_blank(text, {pos, token.start})) ranges.push_back({pos, token.start});
    pos = token.end;
  }
  if (!is_blank(text, {pos, text.size()})) ranges.push_back({pos, text.size()});
  return ranges;
}

// The whole word has to match, so "unions" is no operator. A semicolon token gives nullopt as
// well.
std::optional<ast::SetOperator> set_operator(std::string_view word) {
  if (equals_ignoring_ascii_case(word, "union")) return ast::SetOperator::Union;
  if (equals_ignoring_ascii_case(word, "intersect")) return ast::SetOperator::Intersect;
  if (equals_ignoring_ascii_case(word, "except")) return ast::SetOperator::Except;
  return std::nullopt;
}

// The offsets are stored in ascending order, which the binary search in location depends on.
TextPositions::TextPositions(std::string_view text) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    line_feeds_.push_back(i);
  }
}

ast::Location TextPositions::location(std::size_t offset) const {
  const auto before = std::lower_bound(line_feeds_.begin(), line_feeds_.end(), offset);
  const auto line = static_cast<std::uint64_t>(before - line_feeds_.begin());
  const std::size_t line_start = line == 0 ? 0 : *(before - 1) + 1;
  return {line + 1, offset - line_start + 1};
}

ast::Location relocated(ast::Location at, ast::Location fragment_start) {
  if (at.is_empty()) return at;
  if (at.line == 1) at.column += fragment_start.column - 1;
  at.line += fragment_start.line - 1;
  return at;
}

ParserError relocate(ParserError error, ast::Location fragment_start) {
  std::visit(
      [&](auto& e) {
        // Error kinds without a line and column pass through unchanged.
        if constexpr (requires { e.line; e.column; }) {
          const std::uint64_t line = e.line, column = e.column;
          const ast::Location moved = relocated({e.line, e.column}, fragment_start);
          e.line = moved.line;
          e.column = moved.column;
          if constexpr (requires { e.found; }) {
            const std::optional<MessagePosition> at = message_position(e.found);
            // The message is rewritten only if it names the position just moved, compared with the
            // values saved before they were overwritten. Any other position in it stays.
            if (at && at->line == line && at->column == column) {
              e.found.replace(at->start, at->end - at->start, fmt::format("line {}, col {}", e.line, e.column));
            }
          }
        }
      },
      error.variant());
  return error;
}

// Builds the line table for this one call by a pass over the whole text. For several statements of
// one text, build TextPositions once and use the overload below.
Parsed<Statement> parse_set_operation_statement(std::string_view text, TextRange range,
                                                std::span<const TopLevelToken> words) {
  return parse_set_operation_statement(text, TextPositions(text), range, words);
}

Parsed<Statement> parse_set_operation_statement(std::string_view text, const TextPositions& positions,
                                                TextRange range, std::span<const TopLevelToken> words) {
  std::vector<TextRange> operand_ranges;
  std::vector<SetOperatorWord> operators;
  std::size_t operand_start = range.start;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const TopLevelToken& word = words[i];
    const std::optional<ast::SetOperator> op = set_operator(slice(text, {word.start, word.end}));
    if (!op) continue;
    // What lies between two operators is one operand, so n operators give n + 1 ranges, and
    // operand i + 1 is the right-hand side of operator i.
    operand_ranges.push_back({operand_start, word.start});
    bool all = false;
    operand_start = word.end;
    if (i + 1 < words.size()) {
      const TopLevelToken& next = words[i + 1];
      // ALL belongs to the operator and is cut off here, or the next operand would begin with it.
      // The next pass meets the word again and skips it as no operator.
      if (next.end - next.start == 3 && equals_ignoring_ascii_case(slice(text, {next.start, next.end}), "all")) {
        all = true;
        operand_start = next.end;
      }
    }
    // The span ends on the keyword's last byte, unlike a token, whose end lies just behind it.
    const ast::Span span{positions.location(word.start), positions.location(word.end == 0 ? 0 : word.end - 1)};
    operators.push_back({span, *op, all});
  }
  operand_ranges.push_back({operand_start, range.end});

  std::vector<QueryBody> bodies;
  bodies.reserve(operand_ranges.size());
  ast::Span statement_span;
  for (const TextRange& r : operand_ranges) {
    QUIVEL_TRY_ASSIGN(Operand operand, parse_operand(text, positions, r));
    if (bodies.empty()) statement_span = operand.statement_span;
    bodies.push_back(std::move(operand.body));
  }

  // Clauses behind the last operand were parsed as part of it but belong to the whole chain. They
  // come off before that body is moved and go onto the finished result.
  TrailingClauses trailing = take_trailing_clauses(bodies.back());

  // INTERSECT binds tighter: it extends the current group, the other two
  // operators start a new one.
  QueryBody current = std::move(bodies.front());
  // A group is a run of operands joined by INTERSECT, and group_operators[g - 1] stands between
  // groups g - 1 and g. The pointers stay valid because `operators` no longer grows.
  std::vector<QueryBody> groups;
  std::vector<const SetOperatorWord*> group_operators;
  for (std::size_t i = 0; i < operators.size(); ++i) {
    QueryBody& next = bodies[i + 1];
    if (operators[i].op == ast::SetOperator::Intersect) {
      set_operations_of(current).push_back(
          ast::SetOperation{ast::SetOperator::Intersect, operators[i].all, ast::QueryBodyBox(std::move(next)), operators[i].span});
    } else {
      groups.push_back(std::move(current));
      group_operators.push_back(&operators[i]);
      current = std::move(next);
    }
  }
  groups.push_back(std::move(current));

  // The first group becomes the root and the others are appended from left to right. "a UNION b
  // INTERSECT c EXCEPT d" gives a with UNION (b INTERSECT c), then EXCEPT d.
  QueryBody result = std::move(groups.front());
  for (std::size_t g = 1; g < groups.size(); ++g) {
    const SetOperatorWord& word = *group_operators[g - 1];
    set_operations_of(result).push_back(
        ast::SetOperation{word.op, word.all, ast::QueryBodyBox(std::move(groups[g])), word.span});
  }
  put_trailing_clauses(result, std::move(trailing));

  return std::visit([&](auto& body) { return Statement{StatementKind(std::move(body)), statement_span}; }, result);
}

}  // namespace quivel_sql::parser_bridge
