// Type names as written, the bodies of CAST and TRY_CAST, and CASE.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

bool is_type_word(TokenKind kind) {
  switch (kind) {
    case T::tkIdent:
    case T::tkInt:
    case T::tkBigint:
    case T::tkSmallint:
    case T::tkFloatType:
    case T::tkReal:
    case T::tkDouble:
    case T::tkDecimal:
    case T::tkVarchar:
    case T::tkChar:
    case T::tkText:
    case T::tkBlob:
    case T::tkBoolean:
    case T::tkBool:
    case T::tkTimestamp:
    case T::tkDate:
    case T::tkTime:
    case T::tkVector:
    case T::tkInterval:
    case T::tkJson:
    case T::tkJsonb:
      return true;
    default:
      return false;
  }
}

}  // namespace

Parsed<SqlNode*> Parser::parse_type_name() {
  if (!is_type_word(current().kind)) return error("expected type name");
  QP_TRY_ASSIGN(Token word, advance());
  SqlNode* type = arena().node(NodeKind::nkTypeName, word.span);
  NodeList& children = type->children();
  children.push_back(arena().ident(word.text, word.span));
  const std::string upper = ascii_upper(word.text);

  if ((upper == "ARRAY" || upper == "LIST" || upper == "MAP" || upper == "STRUCT") && check(T::tkLt)) {
    QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
    QP_TRY(advance());
    if (upper == "STRUCT") {
      for (;;) {
        QP_TRY_ASSIGN(Token field, expect_ident("struct field name"));
        children.push_back(arena().ident(field.text, field.span));
        QP_TRY_ASSIGN(SqlNode * field_type, parse_type_name());
        children.push_back(field_type);
        if (!check(T::tkComma)) break;
        QP_TRY(advance());
      }
    } else {
      QP_TRY_ASSIGN(SqlNode * element, parse_type_name());
      children.push_back(element);
      if (upper == "MAP") {
        QP_TRY(expect(T::tkComma));
        QP_TRY_ASSIGN(SqlNode * value, parse_type_name());
        children.push_back(value);
      }
    }
    QP_TRY(expect_type_close());
    return type;
  }

  if (!check(T::tkLParen)) return type;
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY(advance());
  // DECIMAL and VECTOR parameters are plain counts; anything the writer
  // would have to truncate or ignore is refused here, at its token.
  const bool decimal = upper == "DECIMAL" || upper == "NUMERIC";
  const bool vector = upper == "VECTOR";
  if (decimal) {
    if (!check(T::tkInteger)) return error("expected DECIMAL precision");
    QP_TRY_ASSIGN(SqlNode * precision, parse_int_literal(current()));
    QP_TRY(advance());
    children.push_back(precision);
  } else if (vector) {
    if (!check(T::tkInteger)) return error("expected vector dimension");
    std::uint64_t dimension = 0;
    const std::string& text = current().text;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dimension);
    if (ec != std::errc() || end != text.data() + text.size() ||
        dimension > std::numeric_limits<std::uint32_t>::max()) {
      return error("vector dimension out of range");
    }
    QP_TRY_ASSIGN(Token number, advance());
    children.push_back(arena().int_lit(static_cast<std::int64_t>(dimension), number.span));
  } else {
    QP_TRY_ASSIGN(SqlNode * first, parse_expr());
    children.push_back(first);
  }
  if (check(T::tkComma)) {
    QP_TRY(advance());
    if (decimal) {
      if (!check(T::tkInteger)) return error("expected DECIMAL scale");
      QP_TRY_ASSIGN(SqlNode * scale, parse_int_literal(current()));
      QP_TRY(advance());
      children.push_back(scale);
    } else if (check(T::tkIdent) || check(T::tkInner) || check(T::tkCosine) || check(T::tkL2)) {
      QP_TRY_ASSIGN(Token metric, advance());
      children.push_back(arena().ident(metric.text, metric.span));
    } else {
      QP_TRY_ASSIGN(SqlNode * second, parse_expr());
      children.push_back(second);
    }
  }
  QP_TRY(expect(T::tkRParen));
  return type;
}

Parsed<Token> Parser::expect_type_close() {
  if (check(T::tkGt)) return advance();
  if (!check(T::tkShiftRight)) return error(std::string("expected ") + token_kind_name(T::tkGt));
  // ">>" closes two types: hand back its first half and keep the second.
  Token first = current_;
  first.kind = T::tkGt;
  first.text = ">";
  first.span.end = first.span.start;
  current_.kind = T::tkGt;
  current_.text = ">";
  ++current_.span.start.column;
  previous_ = first;
  return first;
}

Parsed<SqlNode*> Parser::parse_cast_body(const Token& cast, NodeKind kind) {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  SqlNode* node = arena().node(kind, cast.span);
  QP_TRY(expect(T::tkLParen));
  QP_TRY_ASSIGN(SqlNode * operand, parse_expr());
  QP_TRY(expect(T::tkAs));
  QP_TRY_ASSIGN(SqlNode * type, parse_type_name());
  QP_TRY(expect(T::tkRParen));
  node->children() = {operand, type};
  return node;
}

Parsed<SqlNode*> Parser::parse_cast_expr() {
  QP_TRY_ASSIGN(Token cast, expect(T::tkCast));
  return parse_cast_body(cast, NodeKind::nkCast);
}

Parsed<SqlNode*> Parser::parse_case_expr() {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY_ASSIGN(Token case_token, expect(T::tkCase));
  SqlNode* node = arena().node(NodeKind::nkCase, case_token.span);
  CaseFields& fields = node->case_fields();
  if (!check(T::tkWhen)) {
    QP_TRY_ASSIGN(fields.operand, parse_expr());
    if (!check(T::tkWhen)) return error("expected at least one WHEN in CASE expression");
  }
  while (check(T::tkWhen)) {
    QP_TRY_ASSIGN(Token when, advance());
    QP_TRY_ASSIGN(SqlNode * condition, parse_expr());
    QP_TRY(expect(T::tkThen));
    QP_TRY_ASSIGN(SqlNode * result, parse_expr());
    SqlNode* branch = arena().node(NodeKind::nkCaseWhen, span_through(when.span, previous().span));
    branch->case_when() = CaseWhenFields{condition, result};
    fields.branches.push_back(branch);
  }
  if (check(T::tkElse)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(fields.else_result, parse_expr());
  }
  QP_TRY_ASSIGN(Token end, expect(T::tkEnd));
  node->span = span_through(case_token.span, end.span);
  return node;
}

}  // namespace quivel_parser
