// Queries: set-operation chains of SELECT and VALUES blocks, WITH, ORDER BY
// and the row limits, and the blocks themselves. A query is its first
// block: everything that belongs to the query as a whole is appended to
// that block's children, so the chain stays flat and is read in loops.

#include <string>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// The set operation the keyword in hand starts, made before its right
// operand is read so that no token is held while that operand nests.
SqlNode* new_set_operation(Parser& p, SetOperator op) {
  SqlNode* node = p.node_at_current(NodeKind::nkSetOperation);
  node->set_operation().op = op;
  return node;
}

constexpr std::string_view kMultipleLimits = "multiple LIMIT clauses are not allowed";

// ORDER BY of a whole query, ORDER in hand.
[[gnu::noinline]] Parsed<void> query_order_by(Parser& p, SqlNode* query) {
  QP_TRY(p.skip());
  QP_TRY(p.skip(T::tkBy));
  SqlNode* order_by = p.arena().node(NodeKind::nkOrderByClause);
  for (;;) {
    SqlNode* item = nullptr;
    QP_TRY_SET(item, p.parse_order_by_item());
    order_by->children().push_back(item);
    if (!p.check(T::tkComma)) break;
    QP_TRY(p.skip());
  }
  query->children().push_back(order_by);
  return {};
}

// A common table expression up to the "(" of its query: the name, the
// column names and AS. Reads no expression, so it cannot nest.
[[gnu::noinline]] Parsed<SqlNode*> cte_head(Parser& p) {
  NodeArena& arena = p.arena();
  QP_TRY(p.skip_ident("common table expression name"));
  SqlNode* cte = arena.node(NodeKind::nkCommonTableExpr, p.previous().span);
  cte->children().push_back(p.ident_of_previous());
  if (p.check(T::tkLParen)) {
    SqlNode* columns = arena.node(NodeKind::nkCteColumnList, p.current_span());
    QP_TRY(p.skip());
    for (;;) {
      QP_TRY(p.skip_ident("common table expression column name"));
      columns->children().push_back(p.ident_of_previous());
      if (!p.check(T::tkComma)) break;
      QP_TRY(p.skip());
    }
    QP_TRY(p.skip(T::tkRParen));
    cte->children().push_back(columns);
  }
  QP_TRY(p.skip(T::tkAs));
  QP_TRY(p.skip(T::tkLParen));
  return cte;
}

// DISTINCT, or DISTINCT ON (...), DISTINCT in hand.
[[gnu::noinline]] Parsed<void> select_distinct(Parser& p, NodeList& children) {
  const Span distinct = p.current_span();
  QP_TRY(p.skip());
  if (!p.check(T::tkOn)) {
    children.push_back(p.arena().ident("DISTINCT", Span{}));
    return {};
  }
  QP_TRY(p.skip());
  QP_TRY(p.skip(T::tkLParen));
  if (p.check(T::tkRParen)) return p.error("expected expression in DISTINCT ON list");
  SqlNode* on = p.arena().node(NodeKind::nkDistinctOnClause, distinct);
  for (;;) {
    SqlNode* e = nullptr;
    QP_TRY_SET(e, p.parse_expr());
    on->children().push_back(e);
    if (!p.check(T::tkComma)) break;
    QP_TRY(p.skip());
  }
  QP_TRY(p.skip(T::tkRParen));
  on->span.end = p.previous().span.end;
  children.push_back(on);
  return {};
}

// WHERE, HAVING or QUALIFY: the keyword in hand, then one condition. Only
// QUALIFY takes the keyword's span.
[[gnu::noinline]] Parsed<void> condition_clause(Parser& p, NodeKind kind, NodeList& children) {
  SqlNode* clause = kind == NodeKind::nkQualifyClause ? p.node_at_current(kind) : p.arena().node(kind);
  QP_TRY(p.skip());
  SqlNode* condition = nullptr;
  QP_TRY_SET(condition, p.parse_expr());
  clause->children().push_back(condition);
  children.push_back(clause);
  return {};
}

[[gnu::noinline]] Parsed<void> group_by_clause(Parser& p, NodeList& children) {
  QP_TRY(p.skip());
  QP_TRY(p.skip(T::tkBy));
  SqlNode* group_by = p.arena().node(NodeKind::nkGroupByClause);
  for (;;) {
    SqlNode* item = nullptr;
    QP_TRY_SET(item, p.parse_group_by_item());
    group_by->children().push_back(item);
    if (!p.check(T::tkComma)) break;
    QP_TRY(p.skip());
  }
  children.push_back(group_by);
  return {};
}

[[gnu::noinline]] Parsed<void> window_clause(Parser& p, NodeList& children) {
  SqlNode* windows = p.node_at_current(NodeKind::nkWindowClause);
  QP_TRY(p.skip());
  for (;;) {
    QP_TRY(p.skip_ident("window name"));
    SqlNode* named = p.node_at_previous(NodeKind::nkNamedWindow);
    named->children().push_back(p.ident_of_previous());
    QP_TRY(p.skip(T::tkAs));
    SqlNode* definition = nullptr;
    QP_TRY_SET(definition, p.parse_window_spec_body());
    named->children().push_back(definition);
    named->span.end = definition->span.end;
    windows->children().push_back(named);
    if (!p.check(T::tkComma)) break;
    QP_TRY(p.skip());
  }
  children.push_back(windows);
  return {};
}

// An alias after a select item's expression, AS or the bare name in hand.
[[gnu::noinline]] Parsed<SqlNode*> select_item_alias(Parser& p, SqlNode* e) {
  if (p.check(T::tkAs)) {
    QP_TRY(p.skip());
    QP_TRY(p.skip_expr_ident("alias"));
  } else {
    QP_TRY(p.skip());
  }
  SqlNode* alias = p.node_at_previous(NodeKind::nkAlias);
  alias->alias() = AliasFields{e, p.previous().text, {}};
  return alias;
}

}  // namespace

Parsed<SqlNode*> Parser::parse_select_stmt() {
  // UNION and EXCEPT chain INTERSECT terms, which bind tighter: a set
  // operation goes onto the first block of the whole query, an INTERSECT
  // onto the first block of its term. One loop reads both, so a query
  // block is only one frame below the query.
  SqlNode* query = nullptr;
  QP_TRY_SET(query, parse_query_core());
  SqlNode* term = query;
  while (check(T::tkUnion) || check(T::tkExcept) || check(T::tkIntersect)) {
    const bool intersect = check(T::tkIntersect);
    SqlNode* operation = new_set_operation(
        *this, intersect ? SetOperator::Intersect : check(T::tkUnion) ? SetOperator::Union : SetOperator::Except);
    QP_TRY(skip());
    if (check(T::tkAll)) {
      QP_TRY(skip());
      operation->set_operation().all = true;
    }
    SqlNode* right = nullptr;
    QP_TRY_SET(right, parse_query_core());
    operation->set_operation().right = right;
    if (intersect) {
      term->children().push_back(operation);
    } else {
      query->children().push_back(operation);
      term = right;
    }
  }
  if (check(T::tkOrder)) QP_TRY(query_order_by(*this, query));
  QP_TRY(parse_limit_offset_fetch(query));
  return query;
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
      QP_TRY(skip());
      offset = arena().node(NodeKind::nkOffsetClause);
      SqlNode* count = nullptr;
      QP_TRY_SET(count, parse_expr());
      offset->children().push_back(count);
      if (check(T::tkRow) || check(T::tkRows)) QP_TRY(skip());
    } else if (check(T::tkLimit)) {
      if (limit || limit_all) return error(kMultipleLimits);
      QP_TRY(skip());
      if (check(T::tkAll)) {
        QP_TRY(skip());
        limit_all = true;
        continue;
      }
      limit = arena().node(NodeKind::nkLimitClause);
      SqlNode* count = nullptr;
      QP_TRY_SET(count, parse_expr());
      limit->children().push_back(count);
    } else if (check(T::tkFetch)) {
      if (limit || limit_all) return error(kMultipleLimits);
      QP_TRY(skip());
      if (!check(T::tkFirst) && !check(T::tkNext)) return error("expected FIRST or NEXT after FETCH");
      QP_TRY(skip());
      limit = arena().node(NodeKind::nkLimitClause);
      SqlNode* count = nullptr;
      QP_TRY_SET(count, parse_fetch_count());
      limit->children().push_back(count);
      if (check_contextual("percent")) return error("FETCH ... PERCENT is not supported");
      if (!check(T::tkRow) && !check(T::tkRows)) return error("expected ROW or ROWS after FETCH count");
      QP_TRY(skip());
      if (check(T::tkOnly)) {
        QP_TRY(skip());
      } else if (check(T::tkWith)) {
        QP_TRY(skip());
        if (!check(T::tkTies)) return error("expected TIES after WITH in FETCH clause");
        QP_TRY(skip());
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
  SqlNode* with = node_at_current(NodeKind::nkWithClause);
  QP_TRY(skip(T::tkWith));
  if (check(T::tkRecursive)) {
    QP_TRY(skip());
    with->recursive = true;
  }
  for (;;) {
    SqlNode* cte = nullptr;
    QP_TRY_SET(cte, cte_head(*this));
    SqlNode* query = nullptr;
    if (check(T::tkSelect) || check(T::tkValues)) {
      QP_TRY_SET(query, parse_select_stmt());
    } else if (check(T::tkWith)) {
      // WITH inside WITH recurses through this routine: counted, so that a
      // deep chain ends in the nesting error rather than on the stack.
      NestingRun level(*this);
      QP_TRY(level.enter());
      QP_TRY_SET(query, parse_with_query_stmt());
    } else {
      return error("expected SELECT, VALUES, or WITH in common table expression");
    }
    cte->children().push_back(query);
    QP_TRY(skip(T::tkRParen));
    with->children().push_back(cte);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  if (!check(T::tkSelect) && !check(T::tkValues)) return error("expected SELECT or VALUES after WITH clause");
  SqlNode* body = nullptr;
  QP_TRY_SET(body, parse_select_stmt());
  NodeList& children = body->children();
  children.insert(children.begin(), with);
  body->span.start = with->span.start;
  return body;
}

Parsed<SqlNode*> Parser::parse_select_core() {
  SqlNode* select = node_at_current(NodeKind::nkSelect);
  QP_TRY(skip(T::tkSelect));
  NodeList& children = select->children();
  children.reserve(kShortList);
  if (check(T::tkDistinct)) QP_TRY(select_distinct(*this, children));

  SqlNode* items = arena().node(NodeKind::nkExprList);
  items->children().reserve(kShortList);
  children.push_back(items);
  // The items are read here rather than through parse_select_list: one
  // frame fewer between a query block and the expressions in it.
  for (;;) {
    SqlNode* item = nullptr;
    QP_TRY_SET(item, parse_expr());
    if (check(T::tkAs) || at_bare_alias()) {
      QP_TRY_SET(item, select_item_alias(*this, item));
    }
    items->children().push_back(item);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }

  if (check(T::tkFrom)) {
    QP_TRY(skip());
    SqlNode* from = nullptr;
    QP_TRY_SET(from, parse_from_clause());
    children.push_back(from);
  }
  if (check(T::tkWhere)) QP_TRY(condition_clause(*this, NodeKind::nkWhereClause, children));
  if (check(T::tkGroup)) QP_TRY(group_by_clause(*this, children));
  if (check(T::tkHaving)) QP_TRY(condition_clause(*this, NodeKind::nkHavingClause, children));
  if (check(T::tkWindow)) QP_TRY(window_clause(*this, children));
  if (check(T::tkQualify)) QP_TRY(condition_clause(*this, NodeKind::nkQualifyClause, children));
  return select;
}

Parsed<SqlNode*> Parser::parse_values_core() {
  SqlNode* values = node_at_current(NodeKind::nkValues);
  QP_TRY(skip(T::tkValues));
  for (;;) {
    QP_TRY(skip(T::tkLParen));
    if (check(T::tkRParen)) return error("expected expression in VALUES row");
    SqlNode* row = arena().node(NodeKind::nkExprList);
    for (;;) {
      SqlNode* e = nullptr;
      QP_TRY_SET(e, parse_expr());
      row->children().push_back(e);
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
    QP_TRY(skip(T::tkRParen));
    row->span = Span{row->children().front()->span.start, previous().span.end};
    values->children().push_back(row);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  return values;
}

Parsed<NodeList> Parser::parse_select_list() {
  NodeList items;
  QP_TRY(parse_select_items(items));
  return items;
}

Parsed<void> Parser::parse_select_items(NodeList& items) {
  for (;;) {
    SqlNode* item = nullptr;
    QP_TRY_SET(item, parse_select_item());
    items.push_back(item);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  return {};
}

Parsed<SqlNode*> Parser::parse_select_item() {
  SqlNode* e = nullptr;
  QP_TRY_SET(e, parse_expr());
  if (!check(T::tkAs) && !at_bare_alias()) return e;
  return select_item_alias(*this, e);
}

}  // namespace quivel_parser
