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
Parsed<JoinKind> parse_join_keywords(Parser& p) {
  QP_TRY_ASSIGN(Token first, p.advance());
  switch (first.kind) {
    case T::tkJoin:
      return JoinKind::Inner;
    case T::tkInner:
      QP_TRY(p.expect(T::tkJoin));
      return JoinKind::Inner;
    case T::tkCross:
      QP_TRY(p.expect(T::tkJoin));
      return JoinKind::Cross;
    default:
      break;
  }
  if (p.check(T::tkOuter)) QP_TRY(p.advance());
  QP_TRY(p.expect(T::tkJoin));
  if (first.kind == T::tkLeft) return JoinKind::Left;
  if (first.kind == T::tkRight) return JoinKind::Right;
  return JoinKind::Full;
}

}  // namespace

Parsed<SqlNode*> Parser::parse_from_clause() {
  SqlNode* from = arena().node(NodeKind::nkFromClause, current_span());
  QP_TRY_ASSIGN(SqlNode * tree, parse_from_item());
  for (;;) {
    if (check(T::tkComma)) {
      while (check(T::tkComma)) {
        QP_TRY(advance());
        QP_TRY_ASSIGN(SqlNode * right, parse_from_item());
        tree = arena().join(JoinKind::Cross, tree, right, nullptr, {}, Span{});
      }
      break;
    }
    bool natural = false;
    if (check(T::tkNatural)) {
      QP_TRY(advance());
      if (!is_join_start(current().kind)) return error("expected JOIN");
      natural = true;
    } else if (!is_join_start(current().kind)) {
      break;
    }
    QP_TRY_ASSIGN(const JoinKind kind, parse_join_keywords(*this));
    QP_TRY_ASSIGN(SqlNode * right, parse_from_item());
    SqlNode* condition = nullptr;
    std::vector<std::string> using_columns;
    if (check(T::tkOn)) {
      QP_TRY(advance());
      QP_TRY_ASSIGN(condition, parse_expr());
    } else if (check(T::tkUsing)) {
      QP_TRY_ASSIGN(using_columns, parse_using_clause());
    }
    tree = arena().join(kind, tree, right, condition, std::move(using_columns), Span{});
    tree->join().natural = natural;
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
      QP_TRY(advance());
      lateral = true;
    }
  }

  if (check(T::tkLParen)) {
    QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
    QP_TRY_ASSIGN(Token open, advance());
    SqlNode* query = nullptr;
    if (check(T::tkSelect) || check(T::tkValues)) {
      QP_TRY_ASSIGN(query, parse_select_stmt());
    } else if (check(T::tkWith)) {
      QP_TRY_ASSIGN(query, parse_with_query_stmt());
    } else {
      return error("expected SELECT, VALUES, or WITH in FROM derived table");
    }
    QP_TRY(expect(T::tkRParen));
    SqlNode* derived = arena().node(NodeKind::nkFromDerived, open.span);
    derived->lateral = lateral;
    derived->children().push_back(query);
    return parse_optional_alias(derived);
  }

  QP_TRY_ASSIGN(Token name, expect_ident("table name"));
  if (check(T::tkLParen)) {
    QP_TRY_ASSIGN(SqlNode * function, parse_table_function(name, lateral));
    return parse_optional_alias(function);
  }
  std::string text = std::move(name.text);
  Span span = name.span;
  if (check(T::tkDot)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(Token second, expect_ident("qualified table name"));
    text += '.';
    text += second.text;
    span = span_through(span, second.span);
  }
  return parse_optional_alias(arena().ident(std::move(text), span));
}

Parsed<SqlNode*> Parser::parse_optional_alias(SqlNode* item) {
  Token name;
  if (check(T::tkAs)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(name, expect_ident("alias"));
  } else if (at_bare_alias()) {
    QP_TRY_ASSIGN(name, advance());
  } else {
    return item;
  }
  std::vector<std::string> columns;
  if (check(T::tkLParen)) {
    QP_TRY(advance());
    for (;;) {
      QP_TRY_ASSIGN(Token column, expect_ident("table alias column name"));
      columns.push_back(std::move(column.text));
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    QP_TRY(expect(T::tkRParen));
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
  QP_TRY(expect(T::tkUsing));
  QP_TRY(expect(T::tkLParen));
  std::vector<std::string> columns;
  for (;;) {
    QP_TRY_ASSIGN(Token column, expect_ident("USING column"));
    columns.push_back(std::move(column.text));
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  QP_TRY(expect(T::tkRParen));
  return columns;
}

Parsed<SqlNode*> Parser::parse_table_function(const Token& name, bool lateral) {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY(expect(T::tkLParen));
  SqlNode* function = arena().node(NodeKind::nkFromFunction, name.span);
  function->lateral = lateral;
  function->children().push_back(arena().ident(name.text, name.span));
  if (!check(T::tkRParen)) {
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * argument, parse_expr());
      function->children().push_back(argument);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
  }
  QP_TRY(expect(T::tkRParen));
  // Only WITH and a name can start ORDINALITY; any other WITH is left in place.
  if (check(T::tkWith) && peek_next() == T::tkIdent) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(Token word, expect_ident("ORDINALITY"));
    if (!equals_ignoring_case(word.text, "ordinality")) return error("expected ORDINALITY after WITH");
    function->with_ordinality = true;
  }
  return function;
}

}  // namespace quivel_parser
