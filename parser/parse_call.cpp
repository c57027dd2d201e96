// Function calls: the argument list with its star, DISTINCT and ORDER BY,
// the SQL keyword forms of EXTRACT, SUBSTRING, POSITION and TRIM, and the
// aggregate tail WITHIN GROUP, FILTER, OVER.

#include <string>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

}  // namespace

Parsed<SqlNode*> Parser::parse_function_call(const Token& name) {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  SqlNode* call = arena().node(NodeKind::nkFunctionCall, name.span);
  QP_TRY(expect(T::tkLParen));
  NodeList& args = call->children();

  const bool is_substring = equals_ignoring_case(name.text, "substring");
  const bool is_position = equals_ignoring_case(name.text, "position");
  std::string display = is_substring ? "SUBSTR" : is_position ? "STRPOS" : name.text;
  args.push_back(arena().ident(std::move(display), name.span));

  // Reads ", expr" pairs onto the arguments.
  auto rest_of_list = [&]() -> Parsed<void> {
    while (check(T::tkComma)) {
      QP_TRY(advance());
      QP_TRY_ASSIGN(SqlNode * arg, parse_expr());
      args.push_back(arg);
    }
    return {};
  };

  if (!check(T::tkRParen)) {
    bool special = true;
    if (equals_ignoring_case(name.text, "extract")) {
      QP_TRY_ASSIGN(Token part, expect_expr_ident("date part"));
      args.push_back(arena().string_lit(ascii_lower(part.text), part.span));
      QP_TRY(expect(T::tkFrom));
      QP_TRY_ASSIGN(SqlNode * source, parse_expr());
      args.push_back(source);
    } else if (is_substring) {
      QP_TRY_ASSIGN(SqlNode * text, parse_expr());
      args.push_back(text);
      if (check(T::tkFrom)) {
        QP_TRY(advance());
        QP_TRY_ASSIGN(SqlNode * start, parse_expr());
        args.push_back(start);
        if (check(T::tkFor)) {
          QP_TRY(advance());
          QP_TRY_ASSIGN(SqlNode * length, parse_expr());
          args.push_back(length);
        }
      } else {
        QP_TRY(rest_of_list());
      }
    } else if (is_position) {
      // Below the predicates, so that IN stays POSITION's own.
      QP_TRY_ASSIGN(SqlNode * needle, parse_concat());
      if (check(T::tkIn)) {
        QP_TRY(advance());
        QP_TRY_ASSIGN(SqlNode * haystack, parse_expr());
        args.push_back(haystack);
        args.push_back(needle);
      } else {
        args.push_back(needle);
        QP_TRY(rest_of_list());
      }
    } else if (equals_ignoring_case(name.text, "trim")) {
      QP_TRY_ASSIGN(SqlNode * first, parse_expr());
      if (check(T::tkFrom)) {
        // TRIM(chars FROM s) is the call trim(s, chars): the string first,
        // as in the two-argument form.
        QP_TRY(advance());
        QP_TRY_ASSIGN(SqlNode * text, parse_expr());
        args.push_back(text);
        args.push_back(first);
      } else {
        args.push_back(first);
        QP_TRY(rest_of_list());
      }
    } else {
      special = false;
    }
    if (special) {
      QP_TRY(expect(T::tkRParen));
      QP_TRY(parse_aggregate_tail(call));
      return call;
    }
  }

  if (check(T::tkRParen)) {
    // no arguments
  } else if (check(T::tkStar)) {
    QP_TRY_ASSIGN(Token star, advance());
    call->star = true;
    args.push_back(arena().star(star.span));
  } else {
    if (check(T::tkDistinct)) {
      QP_TRY(advance());
      call->distinct = true;
    }
    QP_TRY_ASSIGN(SqlNode * first, parse_expr());
    args.push_back(first);
    QP_TRY(rest_of_list());
    if (check(T::tkOrder)) {
      QP_TRY_ASSIGN(SqlNode * clause, parse_by_clause(NodeKind::nkOrderByClause));
      args.push_back(clause);
    }
  }
  QP_TRY(expect(T::tkRParen));
  QP_TRY(parse_aggregate_tail(call));
  return call;
}

Parsed<void> Parser::parse_aggregate_tail(SqlNode* call) {
  NodeList& children = call->children();
  if (check_contextual("within") && peek_next() == T::tkGroup) {
    QP_TRY(advance());
    QP_TRY(expect(T::tkGroup));
    QP_TRY(expect(T::tkLParen));
    QP_TRY_ASSIGN(Token order, expect(T::tkOrder));
    QP_TRY(expect(T::tkBy));
    SqlNode* clause = arena().node(NodeKind::nkWithinGroupClause, order.span);
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * item, parse_order_by_item());
      clause->children().push_back(item);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
    clause->span = span_through(order.span, close.span);
    for (const SqlNode* child : children) {
      if (child->kind == NodeKind::nkOrderByClause) {
        return error("cannot combine an aggregate ORDER BY argument with WITHIN GROUP");
      }
    }
    children.push_back(clause);
  }
  if (check_contextual("filter") && peek_next() == T::tkLParen) {
    QP_TRY_ASSIGN(Token filter, advance());
    QP_TRY(expect(T::tkLParen));
    QP_TRY(expect(T::tkWhere));
    SqlNode* clause = arena().node(NodeKind::nkAggFilterClause, filter.span);
    QP_TRY_ASSIGN(SqlNode * condition, parse_expr());
    clause->children().push_back(condition);
    QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
    clause->span = span_through(filter.span, close.span);
    children.push_back(clause);
  }
  return parse_optional_over(call);
}

Parsed<void> Parser::parse_optional_over(SqlNode* node) {
  if (!check(T::tkOver)) return {};
  QP_TRY_ASSIGN(SqlNode * window, parse_window_spec());
  node->children().push_back(window);
  return {};
}

}  // namespace quivel_parser
