// Sequence options, shared by CREATE SEQUENCE, ALTER SEQUENCE and identity
// columns, and CREATE SEQUENCE itself.

#include <string>
#include <utility>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;
using Kind = SequenceOption::Kind;

}  // namespace

// Expects SEQUENCE as the current token, which is skipped unchecked, and the already consumed
// CREATE token as the argument, which gives the node its span. The name is the node's only child;
// the options are kept apart in its details.
Parsed<SqlNode*> Parser::parse_create_sequence(const Token& create) {
  QP_TRY(skip());  // SEQUENCE
  SqlNode* sequence = arena().node(NodeKind::nkCreateSequence, create.span);
  if (check(T::tkIf)) {
    QP_TRY(skip());
    QP_TRY(skip(T::tkNot));
    QP_TRY(skip(T::tkExists));
    sequence->if_not_exists = true;
  }
  QP_TRY_ASSIGN(Token name, expect_ident("sequence name"));
  sequence->children().push_back(arena().ident(std::move(name.text), name.span));
  // An empty list is a normal result: CREATE SEQUENCE s with nothing after the name succeeds with
  // no options.
  QP_TRY_ASSIGN(sequence->details().seq_options, parse_sequence_options());
  return sequence;
}

// Takes options in whatever order they are written and appends one entry per option, so the list
// keeps source order. Repeated or conflicting options are not refused: CACHE 5 CACHE 9 yields two
// Cache entries. Reading stops without an error at the first token that starts no option, and that
// token stays current for the caller.
Parsed<std::vector<SequenceOption>> Parser::parse_sequence_options() {
  std::vector<SequenceOption> options;
  // The numbers stay text: their range is checked when the document is
  // written, and only for the items that decide an entry.
  auto numbered = [&](Kind kind) -> Parsed<void> {
    QP_TRY_ASSIGN(std::string n, parse_sequence_number());
    options.push_back({kind, std::move(n)});
    return {};
  };
  auto optional_with = [&]() -> Parsed<void> {
    if (check(T::tkWith)) QP_TRY(skip());
    return {};
  };

  while (check(T::tkStart) || check(T::tkIdent)) {
    // START can arrive as a keyword token or as a plain identifier. Both the loop condition and
    // this test have to accept both forms, since the other options are recognised only as
    // identifiers.
    if (check(T::tkStart) || check_contextual("START")) {
      QP_TRY(skip());
      QP_TRY(optional_with());
      QP_TRY(numbered(Kind::Start));
    } else if (check_contextual("INCREMENT")) {
      QP_TRY(skip());
      if (check(T::tkBy)) QP_TRY(skip());
      QP_TRY(numbered(Kind::Increment));
    } else if (check_contextual("MINVALUE")) {
      QP_TRY(skip());
      QP_TRY(numbered(Kind::MinValue));
    } else if (check_contextual("MAXVALUE")) {
      QP_TRY(skip());
      QP_TRY(numbered(Kind::MaxValue));
    } else if (check_contextual("CACHE")) {
      QP_TRY(skip());
      QP_TRY(numbered(Kind::Cache));
    } else if (check_contextual("CYCLE")) {
      QP_TRY(skip());
      options.push_back({Kind::Cycle, {}});
    } else if (check_contextual("NO")) {
      QP_TRY(skip());
      Kind kind;
      // The kind is chosen while the word is still current; the one skip after the chain then
      // consumes it for all three forms.
      if (check_contextual("CYCLE")) {
        kind = Kind::NoCycle;
      } else if (check_contextual("MINVALUE")) {
        kind = Kind::NoMinValue;
      } else if (check_contextual("MAXVALUE")) {
        kind = Kind::NoMaxValue;
      } else {
        return error("expected CYCLE, MINVALUE, or MAXVALUE after NO");
      }
      QP_TRY(skip());
      options.push_back({kind, {}});
    } else if (check_contextual("RESTART")) {
      QP_TRY(skip());
      QP_TRY(optional_with());
      // The number is optional after RESTART, so the next token decides: RESTART -5 gives Restart
      // with the text "-5", while a bare RESTART gives RestartDefault with no text.
      if (check(T::tkPlus) || check(T::tkMinus) || check(T::tkInteger)) {
        QP_TRY(numbered(Kind::Restart));
      } else {
        options.push_back({Kind::RestartDefault, {}});
      }
    } else if (check_contextual("OWNED")) {
      QP_TRY(skip());
      QP_TRY(skip(T::tkBy));
      if (check_contextual("NONE")) {
        QP_TRY(skip());
        options.push_back({Kind::OwnedByNone, {}});
      } else {
        QP_TRY_ASSIGN(Token table, expect_ident("sequence owner table"));
        QP_TRY(skip(T::tkDot));
        QP_TRY_ASSIGN(Token column, expect_ident("sequence owner column"));
        // Owner table and column are joined into one string, so OWNED BY orders.id is stored as
        // "orders.id".
        options.push_back({Kind::OwnedBy, table.text + "." + column.text});
      }
    } else {
      // Not an option word: the statement ends before it.
      break;
    }
  }
  return options;
}

// Reads an optional sign and one integer token, and returns them as text without a range check. A
// minus is put back in front of the digits and a plus is dropped: "- 5" becomes "-5" and "+5"
// becomes "5".
Parsed<std::string> Parser::parse_sequence_number() {
  bool negative = false;
  if (check(T::tkMinus) || check(T::tkPlus)) {
    // The sign has to be noted before the skip, which replaces the current token.
    negative = check(T::tkMinus);
    QP_TRY(skip());
  }
  if (!check(T::tkInteger)) return error("expected sequence integer");
  QP_TRY_ASSIGN(Token digits, advance());
  return negative ? "-" + digits.text : std::move(digits.text);
}

}  // namespace quivel_parser
