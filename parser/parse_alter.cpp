// ALTER TABLE with exactly one action, and ALTER SEQUENCE. Action nodes
// take no span of their own: the span fill gives them the ALTER keyword's.

#include <utility>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;
using K = NodeKind;

// IF EXISTS, when written; IF alone must be followed by EXISTS.
Parsed<void> parse_if_exists(Parser& p, SqlNode* node) {
  if (!p.check(T::tkIf)) return {};
  QP_TRY(p.skip());
  QP_TRY(p.skip(T::tkExists));
  // Set after both words are read; without the clause the node is left untouched.
  node->if_exists = true;
  return {};
}

// Reads one identifier and makes its node. The token is a local copy, so its text can be moved out
// while its span is still read.
Parsed<SqlNode*> name_ident(Parser& p, std::string_view description) {
  QP_TRY_ASSIGN(Token name, p.expect_ident(description));
  return p.arena().ident(std::move(name.text), name.span);
}

// Takes the optional word COLUMN. It counts as the keyword wherever it stands here, so DROP column
// with nothing after it fails for want of a name.
Parsed<void> skip_word_column(Parser& p) {
  if (p.check_contextual("column")) QP_TRY(p.skip());
  return {};
}

// Shared by TYPE and SET DATA TYPE, which therefore give the same node. The word TYPE must already
// be taken; the type becomes the sole child.
Parsed<SqlNode*> parse_set_data_type(Parser& p) {
  SqlNode* action = p.arena().node(K::nkAlterSetDataType, Span{});
  QP_TRY_ASSIGN(SqlNode * type, p.parse_type_name());
  action->children().push_back(type);
  return action;
}

// After ALTER [COLUMN] name: TYPE, SET ... or DROP ...
Parsed<SqlNode*> parse_column_action(Parser& p) {
  if (p.check_contextual("type")) {
    QP_TRY(p.skip());
    return parse_set_data_type(p);
  }
  if (p.check(T::tkSet)) {
    QP_TRY(p.skip());
    // SET is already taken, so each branch tests the next word, and a word that fits none gets an
    // error listing what may follow SET.
    if (p.check_contextual("data")) {
      QP_TRY(p.skip());
      QP_TRY(p.expect_contextual("type"));
      return parse_set_data_type(p);
    }
    if (p.check(T::tkDefault)) {
      QP_TRY(p.skip());
      SqlNode* action = p.arena().node(K::nkAlterSetDefault, Span{});
      QP_TRY_ASSIGN(SqlNode * value, p.parse_expr());
      action->children().push_back(value);
      return action;
    }
    if (p.check(T::tkNot)) {
      QP_TRY(p.skip());
      QP_TRY(p.skip(T::tkNull));
      // No children: the node's kind says it all, and the column's name sits in the enclosing
      // nkAlterColumn.
      return p.arena().node(K::nkAlterSetNotNull, Span{});
    }
    return p.error("expected DATA TYPE, DEFAULT, or NOT NULL after SET");
  }
  if (p.check(T::tkDrop)) {
    QP_TRY(p.skip());
    if (p.check(T::tkDefault)) {
      QP_TRY(p.skip());
      return p.arena().node(K::nkAlterDropDefault, Span{});
    }
    if (p.check(T::tkNot)) {
      QP_TRY(p.skip());
      QP_TRY(p.skip(T::tkNull));
      return p.arena().node(K::nkAlterDropNotNull, Span{});
    }
    return p.error("expected DEFAULT or NOT NULL after DROP");
  }
  return p.error("expected TYPE, SET, or DROP after ALTER COLUMN");
}

// Picks the action by its first word and reads just one. There is no loop over commas, so whatever
// follows the action is left unread for the caller.
Parsed<SqlNode*> parse_table_action(Parser& p) {
  if (p.check_contextual("add")) {
    QP_TRY(p.skip());
    QP_TRY(skip_word_column(p));
    SqlNode* action = p.arena().node(K::nkAlterAddColumn, Span{});
    // COLUMN, if written, comes before IF: ADD COLUMN IF NOT EXISTS c. The flag goes on the
    // action, which is why the node is made before the column definition is read.
    if (p.check(T::tkIf)) {
      QP_TRY(p.skip());
      QP_TRY(p.skip(T::tkNot));
      QP_TRY(p.skip(T::tkExists));
      action->if_not_exists = true;
    }
    QP_TRY_ASSIGN(SqlNode * column, p.parse_column_def());
    action->children().push_back(column);
    return action;
  }
  if (p.check(T::tkDrop)) {
    QP_TRY(p.skip());
    QP_TRY(skip_word_column(p));
    SqlNode* action = p.arena().node(K::nkAlterDropColumn, Span{});
    // This flag concerns the column. In ALTER TABLE IF EXISTS t DROP COLUMN IF EXISTS c, the table
    // node and the action node each get their own.
    QP_TRY(parse_if_exists(p, action));
    QP_TRY_ASSIGN(SqlNode * column, name_ident(p, "column name"));
    action->children().push_back(column);
    return action;
  }
  if (p.check_contextual("rename")) {
    QP_TRY(p.skip());
    // Here COLUMN is not optional, since it tells the two renames apart: RENAME COLUMN a TO b
    // renames a column, RENAME TO b the table, and RENAME a TO b fails at the missing TO.
    if (p.check_contextual("column")) {
      QP_TRY(p.skip());
      QP_TRY_ASSIGN(SqlNode * old_name, name_ident(p, "column name"));
      QP_TRY(p.skip(T::tkTo));
      QP_TRY_ASSIGN(SqlNode * new_name, name_ident(p, "new column name"));
      SqlNode* action = p.arena().node(K::nkAlterRenameColumn, Span{});
      // Old name first, then new; readers tell the two by position alone.
      action->children() = {old_name, new_name};
      return action;
    }
    QP_TRY(p.skip(T::tkTo));
    QP_TRY_ASSIGN(SqlNode * new_name, name_ident(p, "new table name"));
    SqlNode* action = p.arena().node(K::nkAlterRenameTable, Span{});
    action->children().push_back(new_name);
    return action;
  }
  if (p.check(T::tkAlter)) {
    QP_TRY(p.skip());
    QP_TRY(skip_word_column(p));
    QP_TRY_ASSIGN(SqlNode * column, name_ident(p, "column name"));
    // Gives two levels: ALTER TABLE t ALTER COLUMN c SET DEFAULT 0 becomes nkAlterTable [t,
    // nkAlterColumn [c, nkAlterSetDefault [0]]].
    SqlNode* action = p.arena().node(K::nkAlterColumn, Span{});
    action->children().push_back(column);
    QP_TRY_ASSIGN(SqlNode * column_action, parse_column_action(p));
    action->children().push_back(column_action);
    return action;
  }
  return p.error("expected ADD, DROP, RENAME, or ALTER action");
}

}  // namespace

Parsed<SqlNode*> Parser::parse_alter() {
  QP_TRY_ASSIGN(Token alter, expect(T::tkAlter));
  // SEQUENCE is matched as a contextual word and tested first; anything else has to be TABLE.
  if (check_contextual("sequence")) {
    QP_TRY(skip());
    SqlNode* sequence = arena().node(K::nkAlterSequence, alter.span);
    QP_TRY(parse_if_exists(*this, sequence));
    QP_TRY_ASSIGN(SqlNode * name, name_ident(*this, "sequence name"));
    sequence->children().push_back(name);
    // The options go into the node's details, not its children, so a sequence node has the name as
    // its one child.
    QP_TRY_ASSIGN(sequence->details().seq_options, parse_sequence_options());
    return sequence;
  }
  QP_TRY(skip(T::tkTable));
  SqlNode* table = arena().node(K::nkAlterTable, alter.span);
  QP_TRY(parse_if_exists(*this, table));
  QP_TRY_ASSIGN(SqlNode * name, name_ident(*this, "table name"));
  table->children().push_back(name);
  QP_TRY_ASSIGN(SqlNode * action, parse_table_action(*this));
  // The children are the name, then the action, in that order.
  table->children().push_back(action);
  return table;
}

}  // namespace quivel_parser
