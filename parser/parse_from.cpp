// FROM lists: table names, derived tables, table functions, aliases and
// joins. Each join adds one node on top of the tree built so far, so a
// list of any length is read in one loop and gives one left-deep tree.

#include <string>
#include <utility>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

bool starts_query(TokenKind kind) { return kind == T::tkSelect || kind == T::tkValues || kind == T::tkWith; }

bool is_join_start(TokenKind kind) {
  switch (kind) {
    case T::tkJoin:
    case T::tkInner:
    case T::tkLeft:
    case T::tkRight:
    case T::tkFull:
    case T::tkCross:
      return true;
    default:
      return false;
  }
}

// The join keywords from the current token on, which is_join_start accepts.
[[gnu::noinline]] Parsed<JoinKind> parse_join_keywords(Parser& p) {
  const TokenKind first = p.current().kind;
  QP_TRY(p.skip());
  switch (first) {
    case T::tkJoin:
      return JoinKind::Inner;
    case T::tkInner:
      QP_TRY(p.skip(T::tkJoin));
      return JoinKind::Inner;
    case T::tkCross:
      QP_TRY(p.skip(T::tkJoin));
      return JoinKind::Cross;
    default:
      break;
  }
  if (p.check(T::tkOuter)) QP_TRY(p.skip());
  QP_TRY(p.skip(T::tkJoin));
  if (first == T::tkLeft) return JoinKind::Left;
  if (first == T::tkRight) return JoinKind::Right;
  return JoinKind::Full;
}

// A join of `left` and `right` whose condition, if any, is still to come.
[[gnu::noinline]] SqlNode* new_join(NodeArena& arena, JoinKind kind, SqlNode* left, SqlNode* right) {
  return arena.join(kind, left, right, nullptr, {}, Span{});
}

// A table name, plain or qualified, just consumed: previous() holds it.
[[gnu::noinline]] Parsed<SqlNode*> table_name(Parser& p) {
  std::string text = p.previous().text;
  Span span = p.previous().span;
  if (p.check(T::tkDot)) {
    QP_TRY(p.skip());
    QP_TRY(p.skip_ident("qualified table name"));
    text += '.';
    text += p.previous().text;
    span = span_through(span, p.previous().span);
  }
  return p.parse_optional_alias(p.arena().ident(std::move(text), span));
}

}  // namespace

Parsed<SqlNode*> Parser::parse_from_clause() {
  SqlNode* from = node_at_current(NodeKind::nkFromClause);
  SqlNode* tree = nullptr;
  QP_TRY_SET(tree, parse_from_item());
  for (;;) {
    if (check(T::tkComma)) {
      while (check(T::tkComma)) {
        QP_TRY(skip());
        SqlNode* right = nullptr;
        QP_TRY_SET(right, parse_from_item());
        tree = new_join(arena(), JoinKind::Cross, tree, right);
      }
      break;
    }
    bool natural = false;
    if (check(T::tkNatural)) {
      QP_TRY(skip());
      if (!is_join_start(current().kind)) return error("expected JOIN");
      natural = true;
    } else if (!is_join_start(current().kind)) {
      break;
    }
    JoinKind kind = JoinKind::Inner;
    QP_TRY_SET(kind, parse_join_keywords(*this));
    SqlNode* right = nullptr;
    QP_TRY_SET(right, parse_from_item());
    // The join is made before its condition is read, so that nothing else
    // waits on the stack while the condition nests.
    tree = new_join(arena(), kind, tree, right);
    JoinFields& join = tree->join();
    join.natural = natural;
    if (check(T::tkOn)) {
      QP_TRY(skip());
      QP_TRY_SET(join.condition, parse_expr());
    } else if (check(T::tkUsing)) {
      QP_TRY_SET(join.using_columns, parse_using_clause());
    }
  }
  from->children().push_back(tree);
  return from;
}

Parsed<SqlNode*> Parser::parse_from_item() {
  // LATERAL is no keyword: it is one only where a derived table or a table
  // function follows, and an ordinary table name everywhere else.
  bool lateral = false;
  if (check_contextual("lateral")) {
    const TokenKind next = peek_next();
    const TokenKind second = peek_second();
    if ((next == T::tkLParen && starts_query(second)) || (next == T::tkIdent && second == T::tkLParen)) {
      QP_TRY(skip());
      lateral = true;
    }
  }

  if (check(T::tkLParen)) {
    NestingRun level(*this);
    QP_TRY(level.enter());
    SqlNode* derived = node_at_current(NodeKind::nkFromDerived);
    derived->lateral = lateral;
    QP_TRY(skip());
    SqlNode* query = nullptr;
    if (check(T::tkSelect) || check(T::tkValues)) {
      QP_TRY_SET(query, parse_select_stmt());
    } else if (check(T::tkWith)) {
      QP_TRY_SET(query, parse_with_query_stmt());
    } else {
      return error("expected SELECT, VALUES, or WITH in FROM derived table");
    }
    QP_TRY(skip(T::tkRParen));
    derived->children().push_back(query);
    return parse_optional_alias(derived);
  }

  QP_TRY(skip_ident("table name"));
  if (!check(T::tkLParen)) return table_name(*this);
  SqlNode* function = nullptr;
  QP_TRY_SET(function, parse_table_function(lateral));
  return parse_optional_alias(function);
}

Parsed<SqlNode*> Parser::parse_optional_alias(SqlNode* item) {
  Token name;
  if (check(T::tkAs)) {
    QP_TRY(skip());
    QP_TRY_SET(name, expect_ident("alias"));
  } else if (at_bare_alias()) {
    QP_TRY_SET(name, advance());
  } else {
    return item;
  }
  std::vector<std::string> columns;
  if (check(T::tkLParen)) {
    QP_TRY(skip());
    for (;;) {
      QP_TRY_ASSIGN(Token column, expect_ident("table alias column name"));
      columns.push_back(std::move(column.text));
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
    QP_TRY(skip(T::tkRParen));
  }
  const NodeKind kind = item->kind;
  if (!columns.empty() && kind != NodeKind::nkIdentifier && kind != NodeKind::nkFromDerived &&
      kind != NodeKind::nkFromFunction) {
    return error("column aliases are only supported for FROM-clause relations");
  }
  SqlNode* alias = arena().node(NodeKind::nkAlias, name.span);
  alias->alias() = AliasFields{item, std::move(name.text), std::move(columns)};
  return alias;
}

Parsed<std::vector<std::string>> Parser::parse_using_clause() {
  QP_TRY(skip(T::tkUsing));
  QP_TRY(skip(T::tkLParen));
  std::vector<std::string> columns;
  for (;;) {
    QP_TRY_ASSIGN(Token column, expect_ident("USING column"));
    columns.push_back(std::move(column.text));
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  QP_TRY(skip(T::tkRParen));
  return columns;
}

Parsed<SqlNode*> Parser::parse_table_function(bool lateral) {
  NestingRun level(*this);
  QP_TRY(level.enter());
  SqlNode* function = node_at_previous(NodeKind::nkFromFunction);
  function->lateral = lateral;
  function->children().push_back(ident_of_previous());
  QP_TRY(skip(T::tkLParen));
  if (!check(T::tkRParen)) {
    for (;;) {
      SqlNode* argument = nullptr;
      QP_TRY_SET(argument, parse_expr());
      function->children().push_back(argument);
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
  }
  QP_TRY(skip(T::tkRParen));
  // Only WITH and a name can start ORDINALITY; any other WITH is left in place.
  if (check(T::tkWith) && peek_next() == T::tkIdent) {
    QP_TRY(skip());
    QP_TRY(skip_ident("ORDINALITY"));
    if (!equals_ignoring_case(previous().text, "ordinality")) return error("expected ORDINALITY after WITH");
    function->with_ordinality = true;
  }
  return function;
}

}  // namespace quivel_parser
