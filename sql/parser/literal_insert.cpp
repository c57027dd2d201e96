#include "sql/parser/literal_insert.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "core/msgpack/cursor.h"
#include "parser/lexer.h"
#include "parser/names.h"
#include "sql/parser/bridge.h"
#include "sql/parser/ffi.h"
#include "sql/parser/regions.h"

namespace quivel_sql::parser_bridge {

namespace {

using T = quivel_parser::TokenKind;

ast::Location location_of(const quivel_parser::Location& at) {
  return ast::Location{static_cast<std::uint64_t>(at.line), static_cast<std::uint64_t>(at.column)};
}

ast::Span span_of(const quivel_parser::Span& span) { return ast::Span{location_of(span.start), location_of(span.end)}; }

// The tokens of the text one at a time, each checked as the library's
// parser checks a token it moves onto.
class LiteralTokens {
 public:
  explicit LiteralTokens(std::string_view sql) : lexer_(sql) {}

  // False where the library would stop: an unfinished quote or comment,
  // or a number running into a word.
  bool next() {
    lexer_.next_token(token_);
    return token_.problem == quivel_parser::Unterminated::None && !lexer_.number_runs_into_word(token_.kind);
  }
  bool next_is(T kind) { return next() && token_.kind == kind; }
  const quivel_parser::Token& token() const { return token_; }
  std::size_t offset() const { return lexer_.offset(); }

 private:
  quivel_parser::Lexer lexer_;
  quivel_parser::Token token_;
};

// A number token's value as the library writes it: an integer's digits
// again (leading zeros gone), a float's shortest text; false for a value
// the library refuses as out of range.
bool number_text(const quivel_parser::Token& token, std::string& out) {
  if (token.kind == T::tkInteger) {
    // Up to 18 digits without a leading zero are their own value's digits.
    const std::string_view digits = token.text;
    if (digits.size() <= 18 && (digits.size() == 1 || digits[0] != '0')) {
      out.assign(digits);
      return true;
    }
    std::int64_t value = 0;
    const char* first = token.text.data();
    const char* last = first + token.text.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return false;
    char buffer[24];
    out.assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return true;
  }
  const std::optional<double> value = quivel_parser::float_token_value(token.text);
  if (!value) return false;
  char buffer[quivel_parser::kFloatLiteralTextMax];
  out.assign(buffer, quivel_parser::float_literal_text_into(*value, buffer));
  return true;
}

bool is_number(T kind) { return kind == T::tkInteger || kind == T::tkFloat; }

// The value of the token in hand as the library's tree has it, into
// `value`; false for any token that is not a plain literal or a minus.
bool literal_value(LiteralTokens& tokens, ast::Expr& value) {
  const quivel_parser::Token& token = tokens.token();
  value.span = span_of(token.span);
  switch (token.kind) {
    case T::tkNull:
      value.kind = ast::expr_kind::Literal{ast::literal::Null{}};
      return true;
    case T::tkTrue:
    case T::tkFalse:
      value.kind = ast::expr_kind::Literal{ast::literal::Boolean{token.kind == T::tkTrue}};
      return true;
    case T::tkString:
      // The document's reader refuses a text of invalid UTF-8.
      if (!quivel_core::msgpack::is_utf8(token.text)) return false;
      value.kind = ast::expr_kind::Literal{ast::literal::String{token.text}};
      return true;
    case T::tkInteger:
    case T::tkFloat: {
      ast::literal::Number number;
      if (!number_text(token, number.value)) return false;
      value.kind = ast::expr_kind::Literal{std::move(number)};
      return true;
    }
    case T::tkMinus: {
      // The minus spans its own byte; the number after it is its operand.
      if (!tokens.next() || !is_number(tokens.token().kind)) return false;
      ast::literal::Number number;
      if (!number_text(tokens.token(), number.value)) return false;
      ast::Expr operand(ast::expr_kind::Literal{std::move(number)}, span_of(tokens.token().span));
      value.kind = ast::expr_kind::UnaryOp{ast::UnaryOp::Minus, ast::ExprBox(std::move(operand))};
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool starts_with_insert(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\n' || sql[at] == '\t' || sql[at] == '\r')) ++at;
  constexpr std::string_view kWord = "insert";
  if (sql.size() - at < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    const char c = sql[at + i];
    if (c != kWord[i] && c != kWord[i] - 'a' + 'A') return false;
  }
  return true;
}

std::optional<std::vector<Statement>> parse_literal_insert(std::string_view sql) {
  if (!parser_ffi::linked_library_in_use()) return std::nullopt;
  // The bridge's own first check: a library of another contract answers
  // every text with its refusal.
  const char* version = parser_ffi::started_library().version();
  if (version == nullptr || std::string_view(version) != kParserContract) return std::nullopt;

  // The text as written: the library's folding of letters outside quotes
  // changes no token here but an unquoted name, folded below. Keywords
  // are words in any case to the lexer.
  LiteralTokens tokens(sql);
  if (!tokens.next_is(T::tkInsert)) return std::nullopt;
  const ast::Span statement_span = span_of(tokens.token().span);
  if (!tokens.next_is(T::tkInto) || !tokens.next_is(T::tkIdent)) return std::nullopt;
  std::string table = tokens.token().text;
  if (sql[tokens.offset() - 1] != '"') {
    for (char& c : table) c = ascii_lower(c);
  }
  if (!quivel_core::msgpack::is_utf8(table)) return std::nullopt;
  if (!tokens.next_is(T::tkValues)) return std::nullopt;

  ast::insert_source::Values source;
  for (;;) {
    if (!tokens.next_is(T::tkLParen)) return std::nullopt;
    std::vector<ast::Expr>& row = source.values.emplace_back();
    row.reserve(source.values.size() > 1 ? source.values[source.values.size() - 2].size() : 4);
    for (;;) {
      if (!tokens.next() || !literal_value(tokens, row.emplace_back())) return std::nullopt;
      if (!tokens.next()) return std::nullopt;
      if (tokens.token().kind == T::tkRParen) break;
      if (tokens.token().kind != T::tkComma) return std::nullopt;
    }
    if (!tokens.next()) return std::nullopt;
    if (tokens.token().kind != T::tkComma) break;
  }
  while (tokens.token().kind == T::tkSemicolon) {
    if (!tokens.next()) return std::nullopt;
  }
  if (tokens.token().kind != T::tkEof) return std::nullopt;

  std::vector<Statement> statements;
  statements.push_back(Statement{
      ast::Insert{std::move(table), std::nullopt, std::move(source), std::nullopt, {}, statement_span},
      statement_span});
  return statements;
}

}  // namespace quivel_sql::parser_bridge
