// The operands at the bottom of the expression ladder: literals, names,
// parameters, groups, row constructors, subqueries, EXISTS, the prefix
// operators minus and tilde, and the keyword-led forms.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "parser/ascii.h"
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

}  // namespace

Parsed<SqlNode*> Parser::parse_int_literal(const Token& token) {
  std::int64_t value = 0;
  const char* first = token.text.data();
  const char* last = first + token.text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return parse_failure("Parsed integer outside of valid range");
  return arena().int_lit(value, token.span);
}

Parsed<double> Parser::float_value_of_current() {
  const std::string& text = current().text;
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; only a value beyond the largest double is refused.
    bool large = false;
    for (const char* p = first; p != last && *p != '.'; ++p) large = large || *p != '0';
    if (large) return error("float literal out of range");
    value = 0;
  } else if (ec != std::errc() || end != last) {
    return error("float literal out of range");
  }
  return value;
}

Parsed<SqlNode*> Parser::parse_primary() {
  const TokenKind kind = current().kind;
  if (is_expr_name(kind)) {
    QP_TRY_ASSIGN(Token name, advance());
    if (equals_ignoring_case(name.text, "array") && check(T::tkLBracket)) return parse_array_literal(name);
    if (check(T::tkLParen)) {
      if (equals_ignoring_case(name.text, "try_cast")) return parse_cast_body(name, NodeKind::nkTryCast);
      return parse_function_call(name);
    }
    if (equals_ignoring_case(name.text, "current_timestamp") || equals_ignoring_case(name.text, "current_date") ||
        equals_ignoring_case(name.text, "current_time")) {
      SqlNode* call = arena().node(NodeKind::nkFunctionCall, name.span);
      call->children() = {arena().ident(ascii_upper(name.text), name.span)};
      return call;
    }
    if (check(T::tkDot)) {
      QP_TRY(advance());
      if (check(T::tkStar)) {
        QP_TRY(advance());
        SqlNode* star = arena().node(NodeKind::nkQualifiedStar, name.span);
        star->children() = {arena().ident(name.text, name.span)};
        return star;
      }
      QP_TRY_ASSIGN(Token column, expect_expr_ident("column name"));
      SqlNode* ref = arena().node(NodeKind::nkColumnRef, name.span);
      ref->children() = {arena().ident(name.text, name.span), arena().ident(column.text, column.span)};
      return ref;
    }
    return arena().ident(name.text, name.span);
  }

  switch (kind) {
    case T::tkString: {
      QP_TRY_ASSIGN(Token s, advance());
      return arena().string_lit(s.text, s.span);
    }
    case T::tkInteger: {
      QP_TRY_ASSIGN(SqlNode * literal, parse_int_literal(current()));
      QP_TRY(advance());
      return literal;
    }
    case T::tkFloat: {
      QP_TRY_ASSIGN(double value, float_value_of_current());
      QP_TRY_ASSIGN(Token f, advance());
      return arena().float_lit(value, f.span);
    }
    case T::tkNull: {
      QP_TRY_ASSIGN(Token t, advance());
      return arena().null_lit(t.span);
    }
    case T::tkTrue:
    case T::tkFalse: {
      QP_TRY_ASSIGN(Token t, advance());
      return arena().bool_lit(t.kind == T::tkTrue, t.span);
    }
    case T::tkMinus:
    case T::tkBitNot: {
      QP_TRY_ASSIGN(Token op, advance());
      QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
      QP_TRY_ASSIGN(SqlNode * operand, parse_primary());
      return arena().unary(op.kind == T::tkMinus ? UnaryOperator::opNeg : UnaryOperator::opBitNot, operand, op.span);
    }
    case T::tkExists:
      return parse_exists_expr(false);
    case T::tkCast:
      return parse_cast_expr();
    case T::tkCase:
      return parse_case_expr();
    case T::tkNow:
    case T::tkVector: {
      QP_TRY_ASSIGN(Token name, advance());
      if (!check(T::tkLParen)) return error("expected function call");
      return parse_function_call(name);
    }
    case T::tkTimestamp:
    case T::tkDate:
    case T::tkTime:
    case T::tkJson:
    case T::tkJsonb:
    case T::tkDecimal:
    case T::tkInterval: {
      QP_TRY_ASSIGN(Token keyword, advance());
      if (kind == T::tkInterval) {
        QP_TRY_ASSIGN(Token text, expect(T::tkString));
        return arena().interval_lit(text.text, span_through(keyword.span, text.span));
      }
      if (!check(T::tkString)) {
        switch (kind) {
          case T::tkTimestamp:
          case T::tkDecimal:
            return error(std::string("expected ") + token_kind_name(T::tkString));
          case T::tkJson:
          case T::tkJsonb:
            if (!check(T::tkLParen)) return error("expected JSON literal or function call");
            return parse_function_call(keyword);
          default:
            break;
        }
        if (check(T::tkLParen)) return parse_function_call(keyword);
        if (kind == T::tkTime && check(T::tkDot)) {
          QP_TRY(advance());
          QP_TRY_ASSIGN(Token column, expect_expr_ident("column name"));
          SqlNode* ref = arena().node(NodeKind::nkColumnRef, keyword.span);
          ref->children() = {arena().ident(keyword.text, keyword.span), arena().ident(column.text, column.span)};
          return ref;
        }
        return arena().ident(keyword.text, keyword.span);
      }
      SqlNode* type = arena().node(NodeKind::nkTypeName, keyword.span);
      type->children() = {arena().ident(keyword.text, keyword.span)};
      if (kind == T::tkDecimal) {
        // Precision and scale as the digits of the text show them.
        std::string_view digits = strip(current().text);
        std::size_t scale = 0;
        std::string_view integer_part = digits;
        if (const std::size_t dot = digits.find('.'); dot != std::string_view::npos) {
          scale = digits.size() - dot - 1;
          integer_part = digits.substr(0, dot);
        }
        const std::size_t precision = strip(integer_part).size() + scale;
        const std::size_t raised = precision == 0 ? 1 : precision;
        if (precision > 38 || scale > raised) return error("DECIMAL literal precision must be between 1 and 38");
        type->children().push_back(arena().int_lit(static_cast<std::int64_t>(raised), keyword.span));
        type->children().push_back(arena().int_lit(static_cast<std::int64_t>(scale), keyword.span));
      }
      QP_TRY_ASSIGN(Token text, advance());
      SqlNode* cast = arena().node(NodeKind::nkCast, span_through(keyword.span, text.span));
      cast->children() = {arena().string_lit(text.text, text.span), type};
      return cast;
    }
    case T::tkStar: {
      QP_TRY_ASSIGN(Token t, advance());
      return arena().star(t.span);
    }
    case T::tkQuestion: {
      if (param_count_ == std::numeric_limits<std::int64_t>::max()) return error("too many parameters");
      QP_TRY_ASSIGN(Token t, advance());
      SqlNode* parameter = arena().node(NodeKind::nkParameter, t.span);
      parameter->param_index = ++param_count_;
      return parameter;
    }
    case T::tkLParen: {
      QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
      QP_TRY_ASSIGN(Token paren, advance());
      if (check(T::tkSelect) || check(T::tkValues) || check(T::tkWith)) {
        QP_TRY_ASSIGN(SqlNode * query, check(T::tkWith) ? parse_with_query_stmt() : parse_select_stmt());
        QP_TRY(expect(T::tkRParen));
        SqlNode* subquery = arena().node(NodeKind::nkScalarSubquery, paren.span);
        subquery->children() = {query};
        return subquery;
      }
      QP_TRY_ASSIGN(SqlNode * inner, parse_expr());
      if (check(T::tkComma)) {
        SqlNode* row = arena().node(NodeKind::nkRowConstructor, paren.span);
        row->children().push_back(inner);
        while (check(T::tkComma)) {
          QP_TRY(advance());
          QP_TRY_ASSIGN(SqlNode * item, parse_expr());
          row->children().push_back(item);
        }
        QP_TRY(expect(T::tkRParen));
        return row;
      }
      QP_TRY(expect(T::tkRParen));
      return inner;
    }
    case T::tkLBracket:
      return parse_vector_literal();
    default:
      return error(kUnexpected);
  }
}

Parsed<SqlNode*> Parser::parse_exists_expr(bool negated) {
  QP_TRY_ASSIGN(Token exists, expect(T::tkExists));
  SqlNode* node = arena().node(NodeKind::nkExists, exists.span);
  node->negated = negated;
  QP_TRY_ASSIGN(SqlNode * query, parse_subquery_in_parens());
  node->children() = {query};
  return node;
}

Parsed<SqlNode*> Parser::parse_array_literal(const Token& array) {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY(expect(T::tkLBracket));
  SqlNode* call = arena().node(NodeKind::nkFunctionCall, array.span);
  call->children() = {arena().ident("ARRAY_VALUE", array.span)};
  if (check(T::tkRBracket)) {
    QP_TRY(advance());
    return call;
  }
  for (;;) {
    QP_TRY_ASSIGN(SqlNode * element, parse_expr());
    call->children().push_back(element);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  QP_TRY(expect(T::tkRBracket));
  return call;
}

Parsed<SqlNode*> Parser::parse_vector_literal() {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY_ASSIGN(Token bracket, expect(T::tkLBracket));
  SqlNode* vector = arena().node(NodeKind::nkVectorLiteral, bracket.span);
  for (;;) {
    if (check(T::tkRBracket)) {
      if (vector->children().empty()) return error("vector literal cannot be empty");
      QP_TRY(advance());
      return vector;
    }
    double sign = 1;
    if (check(T::tkMinus)) {
      QP_TRY(advance());
      sign = -1;
    }
    if (!check(T::tkInteger) && !check(T::tkFloat)) return error("expected vector numeric literal");
    QP_TRY_ASSIGN(double value, float_value_of_current());
    QP_TRY_ASSIGN(Token number, advance());
    vector->children().push_back(arena().float_lit(value * sign, number.span));
    if (check(T::tkComma)) {
      QP_TRY(advance());
    } else if (!check(T::tkRBracket)) {
      return error("expected ',' or ']' in vector literal");
    }
  }
}

}  // namespace quivel_parser
