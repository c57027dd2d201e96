// CREATE VIEW, the DROP family and TRUNCATE. Each names exactly one object:
// no CASCADE, RESTRICT or name lists, so a word after the name starts the
// next statement.

#include <string_view>
#include <utility>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// Carries what differs between the DROP forms, so that the rest of parse_drop is written once. The
// description is a view, and parse_drop fills it from string literals, which outlive it.
struct DropMember {
  NodeKind kind = NodeKind::nkDropTable;
  std::string_view name_description;
};

}  // namespace

// Expects the word VIEW in hand and consumes it unchecked; the CREATE token comes from the caller,
// for the span. The children are always name, column list, query, in that order.
Parsed<SqlNode*> Parser::parse_create_view(const Token& create) {
  QP_TRY(skip());
  SqlNode* view = arena().node(NodeKind::nkCreateView, create.span);
  if (check(T::tkIf)) {
    QP_TRY(skip());
    QP_TRY(skip(T::tkNot));
    QP_TRY(skip(T::tkExists));
    view->if_not_exists = true;
  }
  QP_TRY_ASSIGN(Token name, expect_ident("view name"));
  view->children().push_back(arena().ident(std::move(name.text), name.span));

  // Always present, so the query keeps its place among the children.
  SqlNode* columns = arena().node(NodeKind::nkColumnList, Span{});
  // A name is required right after the parenthesis, so "()" is refused. An empty column list node
  // therefore means that no list was written.
  if (check(T::tkLParen)) {
    QP_TRY(skip());
    for (;;) {
      QP_TRY_ASSIGN(Token column, expect_ident("view column name"));
      columns->children().push_back(arena().ident(std::move(column.text), column.span));
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
    QP_TRY(skip(T::tkRParen));
  }
  view->children().push_back(columns);

  QP_TRY(skip(T::tkAs));
  SqlNode* query = nullptr;
  // The query is chosen by its first keyword because parse_select_stmt is also the entry for
  // VALUES in parse_statement; here VALUES is refused.
  if (check(T::tkSelect)) {
    QP_TRY_ASSIGN(query, parse_select_stmt());
  } else if (check(T::tkWith)) {
    QP_TRY_ASSIGN(query, parse_with_query_stmt());
  } else {
    return error("CREATE VIEW requires a SELECT query");
  }
  view->children().push_back(query);
  return view;
}

Parsed<SqlNode*> Parser::parse_drop() {
  QP_TRY_ASSIGN(Token drop, expect(T::tkDrop));
  DropMember member;
  if (check(T::tkTable)) {
    member = {NodeKind::nkDropTable, "table name"};
  } else if (check(T::tkIndex)) {
    member = {NodeKind::nkDropIndex, "index name"};
  } else if (check_contextual("sequence")) {
    member = {NodeKind::nkDropSequence, "sequence name"};
  } else if (check_contextual("view")) {
    member = {NodeKind::nkDropView, "view name"};
  } else {
    return error("expected TABLE, VIEW, INDEX, or SEQUENCE after DROP");
  }
  // One skip consumes the object word for all four branches. They leave it in hand, so the error
  // above reports the word that did not fit.
  QP_TRY(skip());
  SqlNode* node = arena().node(member.kind, drop.span);
  if (check(T::tkIf)) {
    QP_TRY(skip());
    QP_TRY(skip(T::tkExists));
    // Set only after both words are read: DROP TABLE IF t fails at t instead of taking IF as a
    // name.
    node->if_exists = true;
  }
  QP_TRY_ASSIGN(Token name, expect_ident(member.name_description));
  node->children().push_back(arena().ident(std::move(name.text), name.span));
  return node;
}

Parsed<SqlNode*> Parser::parse_truncate() {
  QP_TRY_ASSIGN(Token truncate, expect_contextual("truncate"));
  SqlNode* node = arena().node(NodeKind::nkTruncate, truncate.span);
  // TABLE is optional: TRUNCATE t and TRUNCATE TABLE t build the same node.
  if (check(T::tkTable)) QP_TRY(skip());
  QP_TRY_ASSIGN(Token name, expect_ident("table name"));
  node->children().push_back(arena().ident(std::move(name.text), name.span));
  return node;
}

}  // namespace quivel_parser
