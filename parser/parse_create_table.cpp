// The CREATE router and CREATE TABLE: column definitions with their
// constraints, table constraints, REFERENCES tails and the WITH option list
// that CREATE INDEX shares.

#include <string>
#include <utility>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// Every constraint carries its tag twice: in `tag` for the writers and as
// its first child, so the constraint reads as named by its kind.
SqlNode* new_constraint(NodeArena& arena, const char* tag, std::string name, Span span) {
  SqlNode* constraint = arena.node(NodeKind::nkConstraint, span);
  // The tag identifier is child 0, so an operand added later, such as the value of a DEFAULT,
  // starts at child 1. Both the node and the identifier take the span passed in.
  constraint->details().tag = tag;
  constraint->details().constraint_name = std::move(name);
  constraint->children().push_back(arena.ident(tag, span));
  return constraint;
}

// Must agree with the switch in parse_table_constraint, whose default branch takes what is left as
// CHECK: a kind added here without a case there would be parsed as a CHECK body.
bool starts_table_constraint(TokenKind kind) {
  return kind == T::tkPrimary || kind == T::tkForeign || kind == T::tkUnique || kind == T::tkCheck;
}

Parsed<void> parse_check_body(Parser& p, SqlNode* constraint) {
  // Both callers have already consumed CHECK, so this starts at the parenthesis. The expression
  // goes into `condition`, not among the children, which hold just the tag.
  QP_TRY(p.skip(T::tkLParen));
  QP_TRY_ASSIGN(constraint->condition, p.parse_expr());
  QP_TRY(p.skip(T::tkRParen));
  return {};
}

// The current token is one of starts_table_constraint's.
Parsed<SqlNode*> parse_table_constraint(Parser& p, std::string name) {
  // The keyword is taken without a test of its kind, so the caller must have checked it. Its span
  // becomes the span of the constraint, even when a CONSTRAINT name came before it.
  QP_TRY_ASSIGN(Token keyword, p.advance());
  NodeArena& arena = p.arena();
  switch (keyword.kind) {
    case T::tkPrimary: {
      QP_TRY(p.skip(T::tkKey));
      SqlNode* c = new_constraint(arena, "PRIMARY KEY", std::move(name), keyword.span);
      QP_TRY_ASSIGN(c->details().columns, p.parse_constraint_columns("constraint column"));
      return c;
    }
    case T::tkUnique: {
      SqlNode* c = new_constraint(arena, "UNIQUE", std::move(name), keyword.span);
      QP_TRY_ASSIGN(c->details().columns, p.parse_constraint_columns("constraint column"));
      return c;
    }
    case T::tkForeign: {
      QP_TRY(p.skip(T::tkKey));
      SqlNode* c = new_constraint(arena, "FOREIGN KEY", std::move(name), keyword.span);
      QP_TRY_ASSIGN(c->details().columns, p.parse_constraint_columns("foreign key column"));
      // REFERENCES is consumed here because parse_reference_tail starts at the table name. The
      // tail fills the same node, which ends up with the local columns in `columns` and the
      // referenced ones in `ref_columns`.
      QP_TRY(p.skip(T::tkReferences));
      QP_TRY(p.parse_reference_tail(c));
      return c;
    }
    default: {
      SqlNode* c = new_constraint(arena, "CHECK", std::move(name), keyword.span);
      QP_TRY(parse_check_body(p, c));
      return c;
    }
  }
}

// GENERATED { ALWAYS | BY DEFAULT } AS IDENTITY [ ( sequence options ) ]
Parsed<SqlNode*> parse_identity_constraint(Parser& p, std::string name) {
  // The caller has seen GENERATED but not consumed it, unlike the other column constraints, whose
  // first keyword is skipped before their node is built.
  QP_TRY_ASSIGN(Token generated, p.advance());
  SqlNode* c = new_constraint(p.arena(), "IDENTITY", std::move(name), generated.span);
  if (p.check_contextual("ALWAYS")) {
    QP_TRY(p.skip());
    c->details().detail = "ALWAYS";
  } else if (p.check(T::tkBy)) {
    QP_TRY(p.skip());
    QP_TRY(p.skip(T::tkDefault));
    c->details().detail = "BY DEFAULT";
  } else {
    return p.error("expected ALWAYS or BY DEFAULT after GENERATED");
  }
  QP_TRY(p.skip(T::tkAs));
  QP_TRY(p.expect_contextual("IDENTITY"));
  // The parentheses are handled here, so parse_sequence_options runs between them and must stop at
  // the closing one.
  if (p.check(T::tkLParen)) {
    QP_TRY(p.skip());
    QP_TRY_ASSIGN(c->details().seq_options, p.parse_sequence_options());
    QP_TRY(p.skip(T::tkRParen));
  }
  return c;
}

}  // namespace

Parsed<SqlNode*> Parser::parse_create() {
  // The CREATE token is handed on so that the statement's node can take its span from it. The
  // tests below only look at the next word and leave it for the chosen routine to consume.
  QP_TRY_ASSIGN(Token create, expect(T::tkCreate));
  if (check_contextual("SEQUENCE")) return parse_create_sequence(create);
  if (check(T::tkTable)) return parse_create_table(create, false);
  if (check_contextual("TEMP") || check_contextual("TEMPORARY")) {
    // TEMP is the one word consumed in the router. It can only lead to a table: CREATE TEMP VIEW
    // fails when parse_create_table requires TABLE.
    QP_TRY(skip());
    return parse_create_table(create, true);
  }
  if (check(T::tkIndex)) return parse_create_index(create);
  if (check_contextual("VIEW")) return parse_create_view(create);
  if (check_contextual("CONTINUOUS")) return parse_create_continuous_aggregate(create);
  return error("expected TABLE, VIEW, INDEX, SEQUENCE, or CONTINUOUS AGGREGATE after CREATE");
}

Parsed<SqlNode*> Parser::parse_create_table(const Token& create, bool temporary) {
  QP_TRY(skip(T::tkTable));
  SqlNode* table = arena().node(NodeKind::nkCreateTable, create.span);
  table->temporary = temporary;
  if (check(T::tkIf)) {
    QP_TRY(skip());
    QP_TRY(skip(T::tkNot));
    QP_TRY(skip(T::tkExists));
    table->if_not_exists = true;
  }
  QP_TRY_ASSIGN(Token name, expect_ident("table name"));
  NodeList& children = table->children();
  // Children are positional: the table name first, then columns and table constraints mixed in the
  // order written, then the options node if there is a WITH.
  children.push_back(arena().ident(std::move(name.text), name.span));

  QP_TRY(skip(T::tkLParen));
  // The list always opens with a column: a leading table constraint fails
  // as a column definition.
  QP_TRY_ASSIGN(SqlNode * first, parse_column_def());
  children.push_back(first);
  while (check(T::tkComma)) {
    // After a comma an element is required. In (a INT,) the closing parenthesis reaches
    // parse_column_def and fails as a missing column name.
    QP_TRY(skip());
    SqlNode* element = nullptr;
    if (starts_table_constraint(current().kind)) {
      QP_TRY_ASSIGN(element, parse_table_constraint(*this, ""));
    } else if (check(T::tkConstraint)) {
      QP_TRY(skip());
      QP_TRY_ASSIGN(Token constraint_name, expect_ident("constraint name"));
      // This test has to come before the call, since parse_table_constraint accepts whatever
      // keyword it is given. Without it, CONSTRAINT c NOT (a > 0) would have its NOT consumed and
      // be built as a CHECK.
      if (!starts_table_constraint(current().kind)) {
        return error("expected PRIMARY KEY, UNIQUE, FOREIGN KEY, or CHECK constraint");
      }
      QP_TRY_ASSIGN(element, parse_table_constraint(*this, std::move(constraint_name.text)));
    } else {
      QP_TRY_ASSIGN(element, parse_column_def());
    }
    children.push_back(element);
  }
  QP_TRY(skip(T::tkRParen));

  if (check(T::tkWith)) {
    // Only peeked at above, because parse_with_options consumes WITH itself.
    QP_TRY_ASSIGN(SqlNode * options, parse_with_options());
    children.push_back(options);
  }
  return table;
}

Parsed<SqlNode*> Parser::parse_column_def() {
  QP_TRY_ASSIGN(Token name, expect_ident("column name"));
  QP_TRY_ASSIGN(SqlNode * type, parse_type_name());
  SqlNode* column = arena().node(NodeKind::nkColumnDef, name.span);
  ColumnDefFields& fields = column->column_def();
  fields.name = std::move(name.text);
  fields.type = type;

  // Constraints are taken in any order and kept as written; a repeated one is simply added again.
  // Each pass reads one constraint with its optional name.
  for (;;) {
    std::string constraint_name;
    // Remembered apart from the name so that the default branch can tell a CONSTRAINT name with
    // nothing after it, an error, from the ordinary end of the column.
    const bool named = check(T::tkConstraint);
    if (named) {
      QP_TRY(skip());
      QP_TRY_ASSIGN(Token given, expect_ident("constraint name"));
      constraint_name = std::move(given.text);
    }

    SqlNode* constraint = nullptr;
    // Taken before any keyword is skipped, so CONSTRAINT c NOT NULL is positioned at NOT, not at
    // CONSTRAINT.
    const Span at = current_span();
    switch (current().kind) {
      case T::tkNot:
        QP_TRY(skip());
        QP_TRY(skip(T::tkNull));
        constraint = new_constraint(arena(), "NOT NULL", std::move(constraint_name), at);
        break;
      case T::tkPrimary:
        QP_TRY(skip());
        QP_TRY(skip(T::tkKey));
        constraint = new_constraint(arena(), "PRIMARY KEY", std::move(constraint_name), at);
        break;
      case T::tkUnique:
        QP_TRY(skip());
        constraint = new_constraint(arena(), "UNIQUE", std::move(constraint_name), at);
        break;
      case T::tkDefault: {
        QP_TRY(skip());
        constraint = new_constraint(arena(), "DEFAULT", std::move(constraint_name), at);
        // A full expression, yet it leaves a following constraint alone. In DEFAULT 1 NOT NULL,
        // parse_predicate sees NOT, finds that NULL cannot continue a negated predicate and
        // returns the 1, so the next pass of this loop reads NOT NULL.
        QP_TRY_ASSIGN(SqlNode * value, parse_expr());
        constraint->children().push_back(value);
        break;
      }
      case T::tkCheck:
        QP_TRY(skip());
        constraint = new_constraint(arena(), "CHECK", std::move(constraint_name), at);
        QP_TRY(parse_check_body(*this, constraint));
        break;
      case T::tkReferences:
        QP_TRY(skip());
        constraint = new_constraint(arena(), "REFERENCES", std::move(constraint_name), at);
        QP_TRY(parse_reference_tail(constraint));
        break;
      default:
        // GENERATED is matched by its text and has no token kind of its own, so it cannot be a
        // case label and is tested before the definition is taken as finished.
        if (check_contextual("GENERATED")) {
          QP_TRY_ASSIGN(constraint, parse_identity_constraint(*this, std::move(constraint_name)));
          break;
        }
        // A bare NULL is no constraint: it ends the definition here and
        // fails in the column list.
        if (named) return error("expected constraint after CONSTRAINT name");
        // The only successful way out. The token that ended the column stays current, and
        // parse_create_table then requires a comma or the closing parenthesis.
        return column;
    }
    fields.constraints.push_back(constraint);
  }
}

// Shared by column REFERENCES and table FOREIGN KEY; both consume REFERENCES first. The column
// list is optional.
Parsed<void> Parser::parse_reference_tail(SqlNode* constraint) {
  NodeDetails& d = constraint->details();
  QP_TRY_ASSIGN(Token table, expect_ident("referenced table"));
  d.ref_table = std::move(table.text);
  if (check(T::tkLParen)) {
    QP_TRY_ASSIGN(d.ref_columns, parse_constraint_columns("referenced column"));
  }

  // The clauses may come in any order, and a repeated ON DELETE or ON UPDATE replaces the earlier
  // action. The first token that starts none of them ends the tail unconsumed, so in REFERENCES t
  // ON DELETE CASCADE NOT NULL the NOT goes back to the column's loop.
  for (;;) {
    if (check(T::tkOn)) {
      QP_TRY(skip());
      if (check(T::tkDelete)) {
        QP_TRY(skip());
        QP_TRY_ASSIGN(d.on_delete, parse_referential_action());
      } else if (check(T::tkUpdate)) {
        QP_TRY(skip());
        QP_TRY_ASSIGN(d.on_update, parse_referential_action());
      } else {
        return error("expected DELETE or UPDATE after ON");
      }
    } else if (check_contextual("DEFERRABLE")) {
      QP_TRY(skip());
      constraint->deferrable = true;
    } else if (check_contextual("INITIALLY")) {
      QP_TRY(skip());
      if (check_contextual("DEFERRED")) {
        QP_TRY(skip());
        // Deferring at the start implies that the constraint can be deferred, so DEFERRABLE need
        // not be written as well.
        constraint->deferrable = true;
        constraint->initially_deferred = true;
      } else if (check_contextual("IMMEDIATE")) {
        // Leaves an earlier INITIALLY DEFERRED standing.
        QP_TRY(skip());
        constraint->deferrable = true;
      } else {
        return error("expected DEFERRED or IMMEDIATE after INITIALLY");
      }
    } else {
      return {};
    }
  }
}

// Returns one of four fixed spellings instead of the token text, so on_delete and on_update do not
// depend on how the action was typed.
Parsed<std::string> Parser::parse_referential_action() {
  if (check_contextual("CASCADE")) {
    QP_TRY(skip());
    return std::string("CASCADE");
  }
  if (check_contextual("RESTRICT")) {
    QP_TRY(skip());
    return std::string("RESTRICT");
  }
  if (check(T::tkSet)) {
    QP_TRY(skip());
    // After SET only NULL is accepted.
    QP_TRY(skip(T::tkNull));
    return std::string("SET NULL");
  }
  if (check_contextual("NO")) {
    QP_TRY(skip());
    QP_TRY(expect_contextual("ACTION"));
    return std::string("NO ACTION");
  }
  return error("expected NO ACTION, RESTRICT, CASCADE, or SET NULL");
}

Parsed<SqlNode*> Parser::parse_with_options() {
  // The list node gets an empty span; positions are found on the options, each of which carries
  // the span of its key.
  SqlNode* options = arena().node(NodeKind::nkWithOptions, Span{});
  QP_TRY(skip(T::tkWith));
  QP_TRY(skip(T::tkLParen));
  for (;;) {
    // Read before any test for the closing parenthesis, so an empty WITH () fails here for want of
    // a key.
    QP_TRY_ASSIGN(Token key, expect_ident("option key"));
    QP_TRY(skip(T::tkEq));
    QP_TRY_ASSIGN(Token value, expect_option_value());
    SqlNode* option = arena().node(NodeKind::nkIndexOption, key.span);
    option->children().push_back(arena().ident(std::move(key.text), key.span));
    // The value becomes a string literal whatever its token kind, so 16 and '16' give the same
    // kind of node and any check of type or range is left to whoever reads the option.
    option->children().push_back(arena().string_lit(std::move(value.text), value.span));
    options->children().push_back(option);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  QP_TRY(skip(T::tkRParen));
  return options;
}

Parsed<Token> Parser::expect_option_value() {
  // A value is exactly one token. Words with a token kind of their own, such as HNSW or COSINE, do
  // not arrive as tkIdent and must be listed to be usable as values. tkMinus is not listed, so a
  // value cannot start with a separate minus sign.
  switch (current().kind) {
    case T::tkIdent:
    case T::tkString:
    case T::tkInteger:
    case T::tkFloat:
    case T::tkInner:
    case T::tkText:
    case T::tkBoolean:
    case T::tkBool:
    case T::tkHnsw:
    case T::tkBtree:
    case T::tkCosine:
    case T::tkL2:
      return advance();
    default:
      return error("expected option value");
  }
}

}  // namespace quivel_parser
