// CREATE CONTINUOUS AGGREGATE name AS SELECT ... WITH (retention = '...',
// refresh_interval = '...'): one aggregating query over one measurement and
// its two settings, both required, in this order. The durations are the
// engine's to interpret.

#include <array>
#include <string>
#include <string_view>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// The order here is the order required in the text: the loop in parse_continuous_aggregate_options
// uses its index both to pick the name and to tell the first option from the last.
constexpr std::array<std::string_view, 2> kOptionNames = {"retention", "refresh_interval"};

bool is_option_name(std::string_view lowered) { return lowered == kOptionNames[0] || lowered == kOptionNames[1]; }

// One table, aliased or not: joins, derived tables, table functions and
// lists of FROM items all read more than one source.
bool is_single_measurement_select(const SqlNode& query) {
  // The first FROM clause decides, and a query without one is refused.
  for (const SqlNode* clause : query.children()) {
    if (clause == nullptr || clause->kind != NodeKind::nkFromClause) continue;
    const NodeList& items = clause->children();
    if (items.size() != 1 || items[0] == nullptr) return false;
    const SqlNode* item = items[0];
    if (item->kind == NodeKind::nkIdentifier) return true;
    // FROM cpu and FROM cpu AS c pass. An alias over anything but a plain identifier, such as a
    // derived table, does not.
    return item->kind == NodeKind::nkAlias && item->alias().expr != nullptr &&
           item->alias().expr->kind == NodeKind::nkIdentifier;
  }
  return false;
}

// Looks at the direct items of GROUP BY; plain expressions pass, and so does a query with no GROUP
// BY.
bool group_by_contains_grouping_set_modifier(const SqlNode& query) {
  for (const SqlNode* clause : query.children()) {
    if (clause == nullptr || clause->kind != NodeKind::nkGroupByClause) continue;
    for (const SqlNode* item : clause->children()) {
      if (item == nullptr) continue;
      const NodeKind kind = item->kind;
      if (kind == NodeKind::nkRollup || kind == NodeKind::nkCube || kind == NodeKind::nkGroupingSets) return true;
    }
  }
  return false;
}

}  // namespace

// CREATE has been read by the caller and is passed in for the start of the statement's span.
Parsed<SqlNode*> Parser::parse_create_continuous_aggregate(const Token& create) {
  QP_TRY(expect_contextual("CONTINUOUS"));
  QP_TRY(expect_contextual("AGGREGATE"));
  QP_TRY_ASSIGN(Token name, expect_ident("continuous aggregate name"));
  QP_TRY(skip(T::tkAs));
  // Checked but not taken, as parse_select_stmt reads the SELECT itself.
  if (!check(T::tkSelect)) return error("expected SELECT query after AS");

  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY_ASSIGN(SqlNode * query, parse_select_stmt());
  // Must run before WITH is read, while previous() is still the query's last token.
  query->span.end = previous().span.end;
  if (!is_single_measurement_select(*query)) return error("continuous aggregate query requires one source measurement");
  if (group_by_contains_grouping_set_modifier(*query)) {
    return error("continuous aggregate queries do not support GROUPING SETS, ROLLUP, or CUBE");
  }
  if (!check(T::tkWith)) return error("expected WITH options after continuous aggregate SELECT");
  QP_TRY_ASSIGN(SqlNode * options, parse_continuous_aggregate_options());
  // The semicolon is checked but left for the caller to take.
  if (!check(T::tkSemicolon) && !check(T::tkEof)) return error("unexpected token after continuous aggregate options");

  SqlNode* statement =
      arena().node(NodeKind::nkCreateContinuousAggregate, Span{create.span.start, options->span.end});
  // Readers find the parts by position: name, query, options.
  statement->children() = {arena().ident(name.text, name.span), query, options};
  return statement;
}

// Reads WITH (retention = '7d', refresh_interval = '1h') in one pass per option. The second pass
// ends in a break or an error, so the loop's bound is not what stops it.
Parsed<SqlNode*> Parser::parse_continuous_aggregate_options() {
  QP_TRY_ASSIGN(Token with, expect(T::tkWith));
  SqlNode* options = arena().node(NodeKind::nkWithOptions, with.span);
  QP_TRY(skip(T::tkLParen));
  for (std::size_t i = 0; i < kOptionNames.size(); ++i) {
    const std::string name(kOptionNames[i]);
    // Tested first so that WITH () reports retention as missing, and a closing parenthesis after
    // the first comma reports refresh_interval.
    if (check(T::tkRParen)) return error("missing continuous aggregate option " + name);
    if (!check(T::tkIdent)) return error("expected continuous aggregate option " + name);
    const std::string lowered = ascii_lower(current().text);
    if (!is_option_name(lowered)) return error("unknown continuous aggregate option " + current().text);
    // A known name in the wrong place. Retention in the second place is a duplicate;
    // refresh_interval in the first place gets "expected ... retention".
    if (lowered != name) {
      if (i == 1 && lowered == kOptionNames[0]) return error("duplicate continuous aggregate option " + current().text);
      return error("expected continuous aggregate option " + name);
    }
    QP_TRY_ASSIGN(Token key, advance());
    QP_TRY(skip(T::tkEq));
    if (!check(T::tkString)) return error("continuous aggregate option " + name + " requires a string duration");
    // The text of the duration is not examined beyond being non-empty.
    if (current().text.empty()) {
      return error("continuous aggregate option " + name + " requires a non-empty duration string");
    }
    QP_TRY_ASSIGN(Token value, advance());
    SqlNode* option = arena().node(NodeKind::nkIndexOption, span_through(key.span, value.span));
    // The key keeps the user's spelling; the lower-case copy serves only for comparison.
    option->children() = {arena().ident(key.text, key.span), arena().string_lit(value.text, value.span)};
    options->children().push_back(option);

    if (i == 0) {
      // After the first option anything but a comma means the second is absent, so the error names
      // it.
      if (!check(T::tkComma)) return error("missing continuous aggregate option " + std::string(kOptionNames[1]));
      QP_TRY(skip());
      continue;
    }
    // Both options are read by now, so a comma here always ends in an error; the branches below
    // only choose the message.
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
    if (check(T::tkRParen)) return error("unexpected trailing comma in continuous aggregate options");
    if (check(T::tkIdent)) {
      if (is_option_name(ascii_lower(current().text))) {
        return error("duplicate continuous aggregate option " + current().text);
      }
      return error("unknown continuous aggregate option " + current().text);
    }
    return error("expected continuous aggregate option");
  }
  QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
  // Widens the span from WITH to the closing parenthesis; the caller takes the end of the whole
  // statement from it.
  options->span = span_through(with.span, close.span);
  return options;
}

}  // namespace quivel_parser
