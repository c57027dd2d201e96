// The operands at the bottom of the expression ladder: literals, names,
// parameters, groups, row constructors, subqueries, EXISTS, the prefix
// operators minus and tilde, and the keyword-led forms.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "parser/ascii.h"
#include "parser/names.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// Tokens that stand as a name in an expression.
bool is_expr_name(TokenKind kind) {
  switch (kind) {
    case T::tkIdent:
    case T::tkBegin:
    case T::tkStart:
    case T::tkTransaction:
    case T::tkCommit:
    case T::tkRollback:
    case T::tkSavepoint:
    case T::tkRelease:
    case T::tkFirst:
    case T::tkLast:
    case T::tkFetch:
    case T::tkNext:
    case T::tkTies:
    case T::tkOnly:
    case T::tkRow:
      return true;
    default:
      return false;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kUnexpected = "unexpected token in expression";

// A name just consumed (previous()) that starts no call: a column, a
// qualified column or star, or one of the CURRENT_ words; or the keyword
// DATE or TIME standing as a name, of which only TIME may be qualified.
// Kept out of the routines that may go on to nest, which then need none
// of its locals.
[[gnu::noinline]] Parsed<SqlNode*> name_reference(Parser& p) {
  NodeArena& arena = p.arena();
  const Token& name = p.previous();
  const bool keyword = !is_expr_name(name.kind);
  if (!keyword && (equals_ignoring_case(name.text, "current_timestamp") ||
                   equals_ignoring_case(name.text, "current_date") ||
                   equals_ignoring_case(name.text, "current_time"))) {
    SqlNode* call = arena.node(NodeKind::nkFunctionCall, name.span);
    call->children() = {arena.ident(ascii_upper(name.text), name.span)};
    return call;
  }
  const bool qualifiable = !keyword || name.kind == T::tkTime;
  SqlNode* table = arena.ident(name.text, name.span);
  if (!qualifiable || !p.check(T::tkDot)) return table;
  QP_TRY(p.skip());  // from here on previous() is the dot
  if (!keyword && p.check(T::tkStar)) {
    QP_TRY(p.skip());
    SqlNode* star = arena.node(NodeKind::nkQualifiedStar, table->span);
    star->children() = {table};
    return star;
  }
  QP_TRY(p.skip_expr_ident("column name"));
  SqlNode* ref = arena.node(NodeKind::nkColumnRef, table->span);
  ref->children() = {table, p.ident_of_previous()};
  return ref;
}

// A literal, "*" or "?" in hand, consumed.
[[gnu::noinline]] Parsed<SqlNode*> leaf_primary(Parser& p) {
  NodeArena& arena = p.arena();
  const Token& token = p.current();
  SqlNode* leaf = nullptr;
  switch (token.kind) {
    case T::tkString:
      leaf = arena.string_lit(token.text, token.span);
      break;
    case T::tkInteger: {
      QP_TRY_SET(leaf, p.parse_int_literal(token));
      break;
    }
    case T::tkFloat: {
      QP_TRY_ASSIGN(const double value, p.float_value_of_current());
      leaf = arena.float_lit(value, token.span);
      break;
    }
    case T::tkNull:
      leaf = arena.null_lit(token.span);
      break;
    case T::tkTrue:
    case T::tkFalse:
      leaf = arena.bool_lit(token.kind == T::tkTrue, token.span);
      break;
    case T::tkStar:
      leaf = arena.star(token.span);
      break;
    default: {
      // "?", numbered from 1 in the order of the text.
      QP_TRY_ASSIGN(const std::int64_t index, p.next_parameter_index());
      leaf = arena.node(NodeKind::nkParameter, token.span);
      leaf->param_index = index;
      break;
    }
  }
  QP_TRY(p.skip());
  return leaf;
}

// A node spanning the "(" at `paren`: one byte, so it ends where it starts.
[[gnu::noinline]] SqlNode* paren_node(NodeArena& arena, NodeKind kind, Location paren) {
  return arena.node(kind, Span{paren, paren});
}

// The call ARRAY[...] stands for, ARRAY just consumed.
[[gnu::noinline]] SqlNode* new_array_value(Parser& p) {
  SqlNode* call = p.node_at_previous(NodeKind::nkFunctionCall);
  call->children() = {p.arena().ident("ARRAY_VALUE", p.previous().span)};
  return call;
}

// TIMESTAMP '...', DATE '...', DECIMAL '...', INTERVAL '...' and the like,
// the keyword just consumed and the string in hand.
[[gnu::noinline]] Parsed<SqlNode*> typed_string_literal(Parser& p, TokenKind kind) {
  NodeArena& arena = p.arena();
  const Span keyword = p.previous().span;
  if (kind == T::tkInterval) {
    SqlNode* literal = arena.interval_lit(p.current().text, span_through(keyword, p.current_span()));
    QP_TRY(p.skip());
    return literal;
  }
  SqlNode* type = arena.node(NodeKind::nkTypeName, keyword);
  type->children() = {arena.ident(p.previous().text, keyword)};
  if (kind == T::tkDecimal) {
    // Precision and scale as the digits of the text show them.
    std::string_view digits = strip(p.current().text);
    std::size_t scale = 0;
    std::string_view integer_part = digits;
    if (const std::size_t dot = digits.find('.'); dot != std::string_view::npos) {
      scale = digits.size() - dot - 1;
      integer_part = digits.substr(0, dot);
    }
    const std::size_t precision = strip(integer_part).size() + scale;
    const std::size_t raised = precision == 0 ? 1 : precision;
    if (precision > 38 || scale > raised) return p.error("DECIMAL literal precision must be between 1 and 38");
    type->children().push_back(arena.int_lit(static_cast<std::int64_t>(raised), keyword));
    type->children().push_back(arena.int_lit(static_cast<std::int64_t>(scale), keyword));
  }
  SqlNode* text = arena.string_lit(p.current().text, p.current_span());
  QP_TRY(p.skip());
  SqlNode* cast = arena.node(NodeKind::nkCast, span_through(keyword, text->span));
  cast->children() = {text, type};
  return cast;
}

}  // namespace

Parsed<SqlNode*> Parser::parse_int_literal(const Token& token) {
  std::int64_t value = 0;
  const char* first = token.text.data();
  const char* last = first + token.text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return parse_failure(std::string(kIntegerRangeMessage));
  return arena().int_lit(value, token.span);
}

Parsed<std::int64_t> Parser::next_parameter_index() {
  if (param_count_ == std::numeric_limits<std::int64_t>::max()) return error("too many parameters");
  return ++param_count_;
}

Parsed<double> Parser::float_value_of_current() {
  const std::optional<double> value = float_token_value(current().text);
  if (!value) return error("float literal out of range");
  return *value;
}

// The dispatch holds nothing of its own: each form has a routine of its
// own, so the frame that waits on a nested construct is only as large as
// that form needs.
Parsed<SqlNode*> Parser::parse_primary() {
  const TokenKind kind = current().kind;
  if (is_expr_name(kind)) return parse_name_primary();
  switch (kind) {
    case T::tkString:
    case T::tkInteger:
    case T::tkFloat:
    case T::tkNull:
    case T::tkTrue:
    case T::tkFalse:
    case T::tkStar:
    case T::tkQuestion:
      return leaf_primary(*this);
    case T::tkMinus:
    case T::tkBitNot:
      return parse_prefix_operator();
    case T::tkExists:
      return parse_exists_expr(false);
    case T::tkCast:
      return parse_cast_expr();
    case T::tkCase:
      return parse_case_expr();
    case T::tkNow:
    case T::tkVector:
    case T::tkTimestamp:
    case T::tkDate:
    case T::tkTime:
    case T::tkJson:
    case T::tkJsonb:
    case T::tkDecimal:
    case T::tkInterval:
      return parse_typed_literal();
    case T::tkLParen:
      return parse_parenthesized();
    case T::tkLBracket:
      return parse_vector_literal();
    case T::tkLeft:
    case T::tkRight:
      return parse_join_word_call();
    default:
      return error(kUnexpected);
  }
}

Parsed<SqlNode*> Parser::parse_name_primary() {
  QP_TRY(skip());
  const Token& name = previous();
  if (equals_ignoring_case(name.text, "array") && check(T::tkLBracket)) return parse_array_literal();
  if (check(T::tkLParen)) {
    if (equals_ignoring_case(name.text, "try_cast")) return parse_cast_body(NodeKind::nkTryCast);
    return parse_function_call();
  }
  return name_reference(*this);
}

// LEFT and RIGHT are join words, yet left(s, n) and right(s, n) are the
// string functions, as in PostgreSQL. Without the parenthesis the word
// names nothing: it cannot be a column.
Parsed<SqlNode*> Parser::parse_join_word_call() {
  if (peek_next() != T::tkLParen) return error(kUnexpected);
  QP_TRY(skip());
  return parse_function_call();
}

Parsed<SqlNode*> Parser::parse_prefix_operator() {
  SqlNode* node = node_at_current(NodeKind::nkUnaryOp);
  node->unary().op = check(T::tkMinus) ? UnaryOperator::opNeg : UnaryOperator::opBitNot;
  QP_TRY(skip());
  NestingRun level(*this);
  QP_TRY(level.enter());
  QP_TRY_SET(node->unary().operand, parse_primary());
  return node;
}

Parsed<SqlNode*> Parser::parse_typed_literal() {
  const TokenKind kind = current().kind;
  QP_TRY(skip());
  if (kind == T::tkNow || kind == T::tkVector) {
    if (!check(T::tkLParen)) return error("expected function call");
    return parse_function_call();
  }
  if (check(T::tkString)) return typed_string_literal(*this, kind);
  switch (kind) {
    case T::tkInterval:
    case T::tkTimestamp:
    case T::tkDecimal:
      return error(std::string("expected ") + token_kind_name(T::tkString));
    case T::tkJson:
    case T::tkJsonb:
      if (!check(T::tkLParen)) return error("expected JSON literal or function call");
      return parse_function_call();
    default:
      break;
  }
  if (check(T::tkLParen)) return parse_function_call();
  return name_reference(*this);
}

Parsed<SqlNode*> Parser::parse_parenthesized() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  const Location paren = current_span().start;
  QP_TRY(skip());
  if (check(T::tkSelect) || check(T::tkValues) || check(T::tkWith)) {
    SqlNode* subquery = paren_node(arena(), NodeKind::nkScalarSubquery, paren);
    SqlNode* query = nullptr;
    QP_TRY_SET(query, check(T::tkWith) ? parse_with_query_stmt() : parse_select_stmt());
    QP_TRY(skip(T::tkRParen));
    subquery->children() = {query};
    return subquery;
  }
  SqlNode* inner = nullptr;
  QP_TRY_SET(inner, parse_expr());
  if (check(T::tkComma)) {
    SqlNode* row = paren_node(arena(), NodeKind::nkRowConstructor, paren);
    row->children().push_back(inner);
    inner = row;
    while (check(T::tkComma)) {
      QP_TRY(skip());
      SqlNode* item = nullptr;
      QP_TRY_SET(item, parse_expr());
      inner->children().push_back(item);
    }
  }
  QP_TRY(skip(T::tkRParen));
  return inner;
}

Parsed<SqlNode*> Parser::parse_exists_expr(bool negated) {
  SqlNode* node = node_at_current(NodeKind::nkExists);
  node->negated = negated;
  QP_TRY(skip(T::tkExists));
  SqlNode* query = nullptr;
  QP_TRY_SET(query, parse_subquery_in_parens());
  node->children() = {query};
  return node;
}

Parsed<SqlNode*> Parser::parse_array_literal() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  SqlNode* call = new_array_value(*this);
  QP_TRY(skip(T::tkLBracket));
  if (check(T::tkRBracket)) {
    QP_TRY(skip());
    return call;
  }
  for (;;) {
    SqlNode* element = nullptr;
    QP_TRY_SET(element, parse_expr());
    call->children().push_back(element);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  QP_TRY(skip(T::tkRBracket));
  return call;
}

Parsed<SqlNode*> Parser::parse_vector_literal() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  QP_TRY_ASSIGN(Token bracket, expect(T::tkLBracket));
  SqlNode* vector = arena().node(NodeKind::nkVectorLiteral, bracket.span);
  for (;;) {
    if (check(T::tkRBracket)) {
      if (vector->children().empty()) return error("vector literal cannot be empty");
      QP_TRY(skip());
      return vector;
    }
    double sign = 1;
    if (check(T::tkMinus)) {
      QP_TRY(skip());
      sign = -1;
    }
    if (!check(T::tkInteger) && !check(T::tkFloat)) return error("expected vector numeric literal");
    QP_TRY_ASSIGN(double value, float_value_of_current());
    QP_TRY_ASSIGN(Token number, advance());
    vector->children().push_back(arena().float_lit(value * sign, number.span));
    if (check(T::tkComma)) {
      QP_TRY(skip());
    } else if (!check(T::tkRBracket)) {
      return error("expected ',' or ']' in vector literal");
    }
  }
}

}  // namespace quivel_parser
