// Transaction control: BEGIN / START TRANSACTION, SET TRANSACTION, COMMIT,
// ROLLBACK [TO SAVEPOINT], SAVEPOINT and RELEASE SAVEPOINT.

#include "parser/parser.h"

namespace quivel_parser {

namespace {

constexpr std::string_view kSavepointName = "savepoint name";

}  // namespace

// Consumes whichever token is current as the opening word, so the caller must already have seen
// that it is BEGIN or START. TRANSACTION is mandatory after START and optional after BEGIN.
Parsed<SqlNode*> Parser::parse_begin() {
  QP_TRY_ASSIGN(Token first, advance());
  SqlNode* node = arena().node(NodeKind::nkBegin, first.span);
  if (first.kind == TokenKind::tkStart) {
    QP_TRY(skip(TokenKind::tkTransaction));
  } else if (check(TokenKind::tkTransaction)) {
    QP_TRY(skip());
  }
  QP_TRY(parse_transaction_characteristics(node, false));
  // The span can be closed only after the characteristics are read, because previous() is then the
  // last token of the statement. For a lone BEGIN that is BEGIN itself.
  node->span = span_through(first.span, previous().span);
  return node;
}

// Shares the characteristics reader with parse_begin, but passes true, so SET TRANSACTION with
// nothing after it is an error.
Parsed<SqlNode*> Parser::parse_set_transaction() {
  QP_TRY_ASSIGN(Token set, expect(TokenKind::tkSet));
  QP_TRY(skip(TokenKind::tkTransaction));
  SqlNode* node = arena().node(NodeKind::nkSetTransaction, set.span);
  QP_TRY(parse_transaction_characteristics(node, true));
  node->span = span_through(set.span, previous().span);
  return node;
}

Parsed<SqlNode*> Parser::parse_commit() {
  QP_TRY_ASSIGN(Token commit, expect(TokenKind::tkCommit));
  SqlNode* node = arena().node(NodeKind::nkCommit, commit.span);
  if (check(TokenKind::tkTransaction)) {
    QP_TRY_ASSIGN(Token transaction, advance());
    node->span = span_through(commit.span, transaction.span);
  }
  return node;
}

Parsed<SqlNode*> Parser::parse_rollback() {
  QP_TRY_ASSIGN(Token rollback, expect(TokenKind::tkRollback));
  // TRANSACTION is accepted before the two forms divide, so it may also stand in front of TO.
  if (check(TokenKind::tkTransaction)) QP_TRY(skip());
  if (!check(TokenKind::tkTo)) {
    // previous() is ROLLBACK or, when it was written, TRANSACTION, so the span covers just the
    // words consumed.
    return arena().node(NodeKind::nkRollback, span_through(rollback.span, previous().span));
  }
  QP_TRY(skip());
  // The word SAVEPOINT is optional: ROLLBACK TO a and ROLLBACK TO SAVEPOINT a build the same kind
  // of node with the same child.
  if (check(TokenKind::tkSavepoint)) QP_TRY(skip());
  QP_TRY_ASSIGN(Token name, expect_ident(kSavepointName));
  SqlNode* node = arena().node(NodeKind::nkRollbackToSavepoint, span_through(rollback.span, name.span));
  // Only the text is moved out of the token; its span is still read here.
  node->children().push_back(arena().ident(std::move(name.text), name.span));
  return node;
}

Parsed<SqlNode*> Parser::parse_savepoint() {
  QP_TRY_ASSIGN(Token savepoint, expect(TokenKind::tkSavepoint));
  QP_TRY_ASSIGN(Token name, expect_ident(kSavepointName));
  SqlNode* node = arena().node(NodeKind::nkSavepoint, span_through(savepoint.span, name.span));
  node->children().push_back(arena().ident(std::move(name.text), name.span));
  return node;
}

Parsed<SqlNode*> Parser::parse_release_savepoint() {
  QP_TRY_ASSIGN(Token release, expect(TokenKind::tkRelease));
  if (check(TokenKind::tkSavepoint)) QP_TRY(skip());
  QP_TRY_ASSIGN(Token name, expect_ident(kSavepointName));
  SqlNode* node = arena().node(NodeKind::nkReleaseSavepoint, span_through(release.span, name.span));
  node->children().push_back(arena().ident(std::move(name.text), name.span));
  return node;
}

// Reads a comma-separated list of isolation level and access mode, in either order and each at
// most once, and stores them on the node as fixed strings. With required false an empty list
// succeeds and consumes nothing; with required true at least one item must be read.
Parsed<void> Parser::parse_transaction_characteristics(SqlNode* node, bool required) {
  bool parsed_any = false;
  bool after_comma = false;
  for (;;) {
    if (check_contextual("isolation")) {
      // The field doubles as the "already seen" mark: it is non-empty once a level has been
      // stored, so a second ISOLATION LEVEL is refused even if it names the same level.
      if (!node->isolation_level().empty()) return error("duplicate transaction isolation level");
      QP_TRY(skip());
      QP_TRY(expect_contextual("level"));
      if (!check(TokenKind::tkIdent)) return error("expected transaction isolation level");
      if (check_contextual("repeatable")) {
        QP_TRY(skip());
        QP_TRY(expect_contextual("read"));
        node->isolation_level() = "RepeatableRead";
      } else if (check_contextual("read")) {
        QP_TRY(skip());
        constexpr std::string_view kReadLevel = "expected COMMITTED or UNCOMMITTED after READ";
        if (check_contextual("uncommitted")) {
          node->isolation_level() = "ReadUncommitted";
        } else if (check_contextual("committed")) {
          node->isolation_level() = "ReadCommitted";
        } else {
          return error(kReadLevel);
        }
        // One skip serves both COMMITTED and UNCOMMITTED, which are still current while the level
        // is chosen.
        QP_TRY(skip());
      } else if (check_contextual("serializable")) {
        QP_TRY(skip());
        node->isolation_level() = "Serializable";
      } else {
        return error("expected transaction isolation level");
      }
    } else if (check_contextual("read")) {
      if (!node->access_mode().empty()) return error("duplicate transaction access mode");
      QP_TRY(skip());
      // ONLY is matched as a keyword token and WRITE as a contextual word; the shared skip below
      // consumes either.
      if (check(TokenKind::tkOnly)) {
        node->access_mode() = "ReadOnly";
      } else if (check_contextual("write")) {
        node->access_mode() = "ReadWrite";
      } else {
        return error("expected ONLY or WRITE after READ");
      }
      QP_TRY(skip());
    } else if (check_contextual("deferred") || check_contextual("immediate") || check_contextual("exclusive")) {
      // These words get an error of their own. Falling through to the last branch would end the
      // list quietly and leave the word to the caller.
      return error("unsupported transaction characteristic");
    } else {
      // An unknown token ends the list only where no item is owed. After READ ONLY and a comma,
      // something must follow, so a trailing comma is an error.
      if (after_comma) return error("expected transaction characteristic after comma");
      break;
    }
    parsed_any = true;
    // Without a comma the list is over, and whatever comes next is left current for the caller.
    if (!check(TokenKind::tkComma)) break;
    QP_TRY(skip());
    after_comma = true;
  }
  if (required && !parsed_any) return error("expected transaction characteristic");
  return {};
}

}  // namespace quivel_parser
