// Queries: set-operation chains of SELECT and VALUES blocks, WITH, ORDER BY
// and the row limits, and the blocks themselves. A query is its first
// block: everything that belongs to the query as a whole is appended to
// that block's children, so the chain stays flat and is read in loops.

#include <string>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

SqlNode* new_set_operation(NodeArena& arena, const Token& keyword, SetOperator op, bool all, SqlNode* right) {
  SqlNode* node = arena.node(NodeKind::nkSetOperation, keyword.span);
  node->set_operation() = SetOperationFields{op, all, right};
  return node;
}

constexpr std::string_view kMultipleLimits = "multiple LIMIT clauses are not allowed";

}  // namespace

Parsed<SqlNode*> Parser::parse_select_stmt() {
  QP_TRY_ASSIGN(SqlNode * query, parse_intersect_term());
  while (check(T::tkUnion) || check(T::tkExcept)) {
    QP_TRY_ASSIGN(Token keyword, advance());
    bool all = false;
    if (check(T::tkAll)) {
      QP_TRY(advance());
      all = true;
    }
    QP_TRY_ASSIGN(SqlNode * right, parse_intersect_term());
    const SetOperator op = keyword.kind == T::tkUnion ? SetOperator::Union : SetOperator::Except;
    query->children().push_back(new_set_operation(arena(), keyword, op, all, right));
  }
  if (check(T::tkOrder)) {
    QP_TRY(advance());
    QP_TRY(expect(T::tkBy));
    SqlNode* order_by = arena().node(NodeKind::nkOrderByClause, Span{});
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * item, parse_order_by_item());
      order_by->children().push_back(item);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    query->children().push_back(order_by);
  }
  QP_TRY(parse_limit_offset_fetch(query));
  return query;
}

Parsed<SqlNode*> Parser::parse_intersect_term() {
  QP_TRY_ASSIGN(SqlNode * first, parse_query_core());
  while (check(T::tkIntersect)) {
    QP_TRY_ASSIGN(Token keyword, advance());
    bool all = false;
    if (check(T::tkAll)) {
      QP_TRY(advance());
      all = true;
    }
    QP_TRY_ASSIGN(SqlNode * right, parse_query_core());
    first->children().push_back(new_set_operation(arena(), keyword, SetOperator::Intersect, all, right));
  }
  return first;
}

Parsed<SqlNode*> Parser::parse_query_core() {
  if (check(T::tkSelect)) return parse_select_core();
  if (check(T::tkValues)) return parse_values_core();
  return error("expected SELECT or VALUES query body");
}

Parsed<SqlNode*> Parser::parse_query_stmt() {
  if (check(T::tkSelect) || check(T::tkValues)) return parse_select_stmt();
  if (check(T::tkWith)) return parse_with_query_stmt();
  return error("expected SELECT, VALUES, or WITH query");
}

Parsed<void> Parser::parse_limit_offset_fetch(SqlNode* query) {
  SqlNode* limit = nullptr;
  SqlNode* offset = nullptr;
  bool limit_all = false;
  for (;;) {
    if (check(T::tkOffset)) {
      if (offset) return error("multiple OFFSET clauses are not allowed");
      QP_TRY(advance());
      offset = arena().node(NodeKind::nkOffsetClause, Span{});
      QP_TRY_ASSIGN(SqlNode * count, parse_expr());
      offset->children().push_back(count);
      if (check(T::tkRow) || check(T::tkRows)) QP_TRY(advance());
    } else if (check(T::tkLimit)) {
      if (limit || limit_all) return error(kMultipleLimits);
      QP_TRY(advance());
      if (check(T::tkAll)) {
        QP_TRY(advance());
        limit_all = true;
        continue;
      }
      limit = arena().node(NodeKind::nkLimitClause, Span{});
      QP_TRY_ASSIGN(SqlNode * count, parse_expr());
      limit->children().push_back(count);
    } else if (check(T::tkFetch)) {
      if (limit || limit_all) return error(kMultipleLimits);
      QP_TRY(advance());
      if (!check(T::tkFirst) && !check(T::tkNext)) return error("expected FIRST or NEXT after FETCH");
      QP_TRY(advance());
      limit = arena().node(NodeKind::nkLimitClause, Span{});
      QP_TRY_ASSIGN(SqlNode * count, parse_fetch_count());
      limit->children().push_back(count);
      if (check_contextual("percent")) return error("FETCH ... PERCENT is not supported");
      if (!check(T::tkRow) && !check(T::tkRows)) return error("expected ROW or ROWS after FETCH count");
      QP_TRY(advance());
      if (check(T::tkOnly)) {
        QP_TRY(advance());
      } else if (check(T::tkWith)) {
        QP_TRY(advance());
        if (!check(T::tkTies)) return error("expected TIES after WITH in FETCH clause");
        QP_TRY(advance());
        limit->with_ties = true;
      } else {
        return error("expected ONLY or WITH TIES in FETCH clause");
      }
    } else {
      break;
    }
  }
  if (limit) query->children().push_back(limit);
  if (offset) query->children().push_back(offset);
  return {};
}

Parsed<SqlNode*> Parser::parse_fetch_count() {
  // FETCH FIRST ROW ONLY: the count is implied, and ROW is left for the caller.
  if (check(T::tkRow) || check(T::tkRows)) return arena().int_lit(1, current_span());
  return parse_expr();
}

Parsed<SqlNode*> Parser::parse_with_query_stmt() {
  QP_TRY_ASSIGN(Token with_token, expect(T::tkWith));
  SqlNode* with = arena().node(NodeKind::nkWithClause, with_token.span);
  if (check(T::tkRecursive)) {
    QP_TRY(advance());
    with->recursive = true;
  }
  for (;;) {
    QP_TRY_ASSIGN(Token name, expect_ident("common table expression name"));
    SqlNode* cte = arena().node(NodeKind::nkCommonTableExpr, name.span);
    cte->children().push_back(arena().ident(name.text, name.span));
    if (check(T::tkLParen)) {
      QP_TRY_ASSIGN(Token open, advance());
      SqlNode* columns = arena().node(NodeKind::nkCteColumnList, open.span);
      for (;;) {
        QP_TRY_ASSIGN(Token column, expect_ident("common table expression column name"));
        columns->children().push_back(arena().ident(column.text, column.span));
        if (!check(T::tkComma)) break;
        QP_TRY(advance());
      }
      QP_TRY(expect(T::tkRParen));
      cte->children().push_back(columns);
    }
    QP_TRY(expect(T::tkAs));
    QP_TRY(expect(T::tkLParen));
    SqlNode* query = nullptr;
    if (check(T::tkSelect) || check(T::tkValues)) {
      QP_TRY_ASSIGN(query, parse_select_stmt());
    } else if (check(T::tkWith)) {
      // WITH inside WITH recurses through this routine: counted, so that a
      // deep chain ends in the nesting error rather than on the stack.
      QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
      QP_TRY_ASSIGN(query, parse_with_query_stmt());
    } else {
      return error("expected SELECT, VALUES, or WITH in common table expression");
    }
    cte->children().push_back(query);
    QP_TRY(expect(T::tkRParen));
    with->children().push_back(cte);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  if (!check(T::tkSelect) && !check(T::tkValues)) return error("expected SELECT or VALUES after WITH clause");
  QP_TRY_ASSIGN(SqlNode * body, parse_select_stmt());
  NodeList& children = body->children();
  children.insert(children.begin(), with);
  body->span.start = with_token.span.start;
  return body;
}

Parsed<SqlNode*> Parser::parse_select_core() {
  QP_TRY_ASSIGN(Token select_token, expect(T::tkSelect));
  SqlNode* select = arena().node(NodeKind::nkSelect, select_token.span);
  NodeList& children = select->children();
  if (check(T::tkDistinct)) {
    QP_TRY_ASSIGN(Token distinct, advance());
    if (check(T::tkOn)) {
      QP_TRY(advance());
      QP_TRY(expect(T::tkLParen));
      if (check(T::tkRParen)) return error("expected expression in DISTINCT ON list");
      SqlNode* on = arena().node(NodeKind::nkDistinctOnClause, distinct.span);
      for (;;) {
        QP_TRY_ASSIGN(SqlNode * e, parse_expr());
        on->children().push_back(e);
        if (!check(T::tkComma)) break;
        QP_TRY(advance());
      }
      QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
      on->span = span_through(distinct.span, close.span);
      children.push_back(on);
    } else {
      children.push_back(arena().ident("DISTINCT", Span{}));
    }
  }

  SqlNode* items = arena().node(NodeKind::nkExprList, Span{});
  QP_TRY_ASSIGN(items->children(), parse_select_list());
  children.push_back(items);

  if (check(T::tkFrom)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(SqlNode * from, parse_from_clause());
    children.push_back(from);
  }
  if (check(T::tkWhere)) {
    QP_TRY(advance());
    SqlNode* where = arena().node(NodeKind::nkWhereClause, Span{});
    QP_TRY_ASSIGN(SqlNode * condition, parse_expr());
    where->children().push_back(condition);
    children.push_back(where);
  }
  if (check(T::tkGroup)) {
    QP_TRY(advance());
    QP_TRY(expect(T::tkBy));
    SqlNode* group_by = arena().node(NodeKind::nkGroupByClause, Span{});
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * item, parse_group_by_item());
      group_by->children().push_back(item);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    children.push_back(group_by);
  }
  if (check(T::tkHaving)) {
    QP_TRY(advance());
    SqlNode* having = arena().node(NodeKind::nkHavingClause, Span{});
    QP_TRY_ASSIGN(SqlNode * condition, parse_expr());
    having->children().push_back(condition);
    children.push_back(having);
  }
  if (check(T::tkWindow)) {
    QP_TRY_ASSIGN(Token window_token, advance());
    SqlNode* windows = arena().node(NodeKind::nkWindowClause, window_token.span);
    for (;;) {
      QP_TRY_ASSIGN(Token name, expect_ident("window name"));
      SqlNode* named = arena().node(NodeKind::nkNamedWindow, name.span);
      named->children().push_back(arena().ident(name.text, name.span));
      QP_TRY(expect(T::tkAs));
      QP_TRY_ASSIGN(SqlNode * definition, parse_window_spec_body());
      named->children().push_back(definition);
      named->span = span_through(name.span, definition->span);
      windows->children().push_back(named);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    children.push_back(windows);
  }
  if (check(T::tkQualify)) {
    QP_TRY_ASSIGN(Token qualify_token, advance());
    SqlNode* qualify = arena().node(NodeKind::nkQualifyClause, qualify_token.span);
    QP_TRY_ASSIGN(SqlNode * condition, parse_expr());
    qualify->children().push_back(condition);
    children.push_back(qualify);
  }
  return select;
}

Parsed<SqlNode*> Parser::parse_values_core() {
  QP_TRY_ASSIGN(Token values_token, expect(T::tkValues));
  SqlNode* values = arena().node(NodeKind::nkValues, values_token.span);
  for (;;) {
    QP_TRY(expect(T::tkLParen));
    if (check(T::tkRParen)) return error("expected expression in VALUES row");
    SqlNode* row = arena().node(NodeKind::nkExprList, Span{});
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * e, parse_expr());
      row->children().push_back(e);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
    row->span = span_through(row->children().front()->span, close.span);
    values->children().push_back(row);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  return values;
}

Parsed<NodeList> Parser::parse_select_list() {
  NodeList items;
  for (;;) {
    QP_TRY_ASSIGN(SqlNode * item, parse_select_item());
    items.push_back(item);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  return items;
}

Parsed<SqlNode*> Parser::parse_select_item() {
  QP_TRY_ASSIGN(SqlNode * e, parse_expr());
  Token name;
  if (check(T::tkAs)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(name, expect_expr_ident("alias"));
  } else if (at_bare_alias()) {
    QP_TRY_ASSIGN(name, advance());
  } else {
    return e;
  }
  SqlNode* alias = arena().node(NodeKind::nkAlias, name.span);
  alias->alias() = AliasFields{e, std::move(name.text), {}};
  return alias;
}

}  // namespace quivel_parser
