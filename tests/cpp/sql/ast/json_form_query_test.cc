// Query blocks in the JSON form: SELECT and VALUES blocks, the lists and
// clauses inside them, FROM items, query bodies and set operations. The
// readers' messages reach users through an invalid view definition, so
// they are compared word for word.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/json_form_test_util.h"

namespace quivel_sql::ast::json_form_test {
namespace {

// Builds query blocks as JSON strings, runs them through the readers and writers, and compares
// results byte for byte and errors word for word. Table-driven tests pass short fragments to
// check_select_key or check_select_element, which plant the input in a minimal block and the
// expected output in the full written block before calling check_reads on json::Select.
// check_query_bodies adds one more layer, a derived table in the FROM list. Error texts pass
// through these layers unchanged, so a case states the bare message of the inner reader. The
// remaining tests start from a hand-built tree or from SQL and compare the text writer, the value
// writer and the tree read back.
const std::string S = kSpan;
// The table item as the writer gives it. Alias and columns are present even when an input left
// them out, so cases that omit them still expect this text.
const std::string kTableT = R"({"variant":"Table","name":"t","alias":null,"columns":[],"span":)" + kSpan + "}";
const std::string kWildcard = R"({"variant":"Wildcard","span":)" + kSpan + "}";
// The written form of a VALUES block with an empty row list. An input like
// {"variant":"Values","rows":[]} names one key beside the tag; the other seven come back here with
// their default values, in the writer's order.
const std::string kNoRowsValues =
    R"({"variant":"Values","with":null,"rows":[],"set_operations":[],"order_by":[],"limit":null,"offset":null,)"
    R"("limit_with_ties":false,"span":)" +
    kSpan + "}";

using Members = std::vector<std::pair<std::string, std::string>>;

// The sixteen keys of a block as the writer gives them for an empty SELECT.
Members select_defaults() {
  // The order here is part of the expectation: object_of keeps it, and the comparisons are on
  // whole strings, so moving an entry makes every success case of the block fail. The values are
  // JSON text, not plain strings, which is why an empty list is "[]" and a missing value is
  // "null".
  return {{"with", "null"},      {"distinct", "false"},      {"distinct_on", "[]"},  {"projection", "[]"},
          {"from", "[]"},        {"selection", "null"},      {"group_by", "null"},   {"having", "null"},
          {"windows", "[]"},     {"qualify", "null"},        {"set_operations", "[]"}, {"order_by", "[]"},
          {"limit", "null"},     {"offset", "null"},         {"limit_with_ties", "false"}, {"span", kSpan}};
}

// Joins members in the order given, without escaping or checking anything. Values must already be
// JSON text, so a string value carries its own quotes. Repeated keys are kept, which lets callers
// build inputs with duplicate fields. {{"a","1"},{"b","2"}} gives {"a":1,"b":2}, and an empty list
// gives {}.
std::string object_of(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The opening brace alone has size 1, so the first member gets no comma and each later one
    // does.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// The plain block as written, `changed` keys holding other values.
std::string written_select(const Members& changed = {}) {
  // Values are replaced in place, so the result keeps the writer's key order whatever the order of
  // `changed`. A key outside the sixteen matches nothing and is dropped silently, so a misspelt
  // key here leaves the plain default block as the expectation.
  Members all = select_defaults();
  for (const auto& [key, value] : changed) {
    for (auto& m : all)
      if (m.first == key) m.second = value;
  }
  return object_of(all);
}
// Puts the tag in front by dropping the opening brace of the object and writing a new one: {"a":1}
// becomes {"variant":"Select","a":1}. The object needs at least one member, since {} would leave a
// comma before the closing brace.
std::string tagged(const std::string& plain_object, const std::string& variant = "Select") {
  return "{\"variant\":\"" + variant + "\"," + plain_object.substr(1);
}

// A block holding only the four keys a reader requires, with `changed`
// keys replacing them or added after them.
std::string minimal_select(const Members& changed = {}) {
  // These four keys have no default in the object form. They come first in the text, so optional
  // keys added by a case always stand after them.
  Members all = {{"distinct", "false"}, {"projection", "[]"}, {"from", "[]"}, {"order_by", "[]"}};
  for (const auto& [key, value] : changed) {
    bool replaced = false;
    // The search covers the four required keys and never the ones appended later. An optional key
    // given twice in `changed` therefore lands in the text twice, which is how the duplicate-field
    // cases are made. A required key given twice is only overwritten, so the duplicate `distinct`
    // case has to spell out its whole object.
    for (std::size_t i = 0; i < 4 && !replaced; ++i) {
      if (all[i].first == key) {
        all[i].second = value;
        replaced = true;
      }
    }
    if (!replaced) all.emplace_back(key, value);
  }
  return object_of(all);
}

// Each input is the value of `key` in a minimal block read by the plain
// reader; a success is compared with the whole block as written back.
void check_select_key(const std::string& key, std::vector<ReadCase> cases) {
  // The cases are taken by value, so they can be rewritten in place. With key "limit" and input 5,
  // the reader sees the four required keys followed by "limit":5; with key "from" the value
  // replaces the empty list already there.
  for (ReadCase& c : cases) {
    c.input = minimal_select({{key, c.input}});
    // Only a success holds JSON that needs wrapping. In a failure the text is the error message,
    // which must arrive from inside the block exactly as the inner reader gives it.
    if (c.expect.ok) c.expect.text = written_select({{key, c.expect.text}});
  }
  check_reads<json::Select>(cases);
}
// The same for one element of a list-valued key.
void check_select_element(const std::string& key, std::vector<ReadCase> cases) {
  // Adds one pair of brackets on both sides and leaves the rest to check_select_key. A list with a
  // single element keeps each error tied to that element.
  for (ReadCase& c : cases) {
    c.input = "[" + c.input + "]";
    if (c.expect.ok) c.expect.text = "[" + c.expect.text + "]";
  }
  check_select_key(key, std::move(cases));
}
// A query body standing as the subquery of a derived table.
void check_query_bodies(std::vector<ReadCase> cases) {
  // The input leaves out alias, columns and lateral, while the expected text lists them with their
  // defaults, because the writer gives every key of a derived table. The body's own text is placed
  // in both, so a case deals with the body alone. The path is body, derived table, FROM list,
  // block.
  for (ReadCase& c : cases) {
    c.input = R"({"variant":"Derived","subquery":)" + c.input + R"(,"span":)" + S + "}";
    if (c.expect.ok)
      c.expect.text = R"({"variant":"Derived","subquery":)" + c.expect.text +
                      R"(,"alias":null,"columns":[],"lateral":false,"span":)" + S + "}";
  }
  check_select_element("from", std::move(cases));
}

// Arguments run start line, start column, end line, end column. Different numbers in the four
// places, as in 1, 2, 3, 4, make a swap of any two visible in the written text.
Span span_of(std::uint64_t l1, std::uint64_t c1, std::uint64_t l2, std::uint64_t c2) {
  return Span{Location{l1, c1}, Location{l2, c2}};
}

// ---- writing ----

TEST(JsonFormSelect, OneTableQueryIsWrittenByteForByte) {
  // The same span goes to the items, the block and the statement, so it occurs four times in the
  // statement's text. It differs from the default span, which shows that the writer takes spans
  // from the tree.
  const Span sp = span_of(1, 2, 3, 4);
  Select select;
  select.projection.push_back(select_item::Wildcard{sp});
  select.from.push_back(from_item::Table{"t", std::nullopt, {}, sp});
  select.span = sp;
  const Statement statement{select, sp};
  const std::string s = kSpan1234;
  // Written out in full instead of coming from written_select, so this test pins the key order and
  // the literal defaults independently of the helpers that the other tests lean on.
  const std::string plain =
      R"({"with":null,"distinct":false,"distinct_on":[],"projection":[{"variant":"Wildcard","span":)" + s +
      R"(}],"from":[{"variant":"Table","name":"t","alias":null,"columns":[],"span":)" + s +
      R"(}],"selection":null,"group_by":null,"having":null,"windows":[],"qualify":null,"set_operations":[],)"
      R"("order_by":[],"limit":null,"offset":null,"limit_with_ties":false,"span":)" +
      s + "}";
  // A statement holds its block under "kind" with the tag first, followed by a span of its own.
  // The same block written directly as json::Select has no tag; everything else is equal.
  const std::string text = R"({"kind":)" + tagged(plain) + R"(,"span":)" + s + "}";

  EXPECT_EQ(statement_text(statement), text);
  EXPECT_EQ(text_of<json::Select>(select), plain);
  // The value writer builds a tree instead of a string. Serialising that tree must give the same
  // bytes as the text writer, so the key order of the two has to change together.
  auto value = json_value::Statement::write(statement);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(cj::to_string(*value), text);
  auto plain_value = json_value::Select::write(select);
  ASSERT_TRUE(plain_value.has_value());
  EXPECT_EQ(cj::to_string(*plain_value), plain);

  // Reading back and comparing trees covers what the string comparison can't: that the reader puts
  // each value into the right member. ASSERT_TRUE ends the test on an error, before the result is
  // dereferenced.
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, statement) << debug_string(*back);
  // The tagged text went in as a whole statement; here the untagged block is read through the
  // plain reader, which must give the same Select.
  auto plain_back = json::Select::read(buffered(plain));
  ASSERT_TRUE(plain_back.has_value()) << plain_back.error().to_string();
  EXPECT_EQ(*plain_back, select);
}

// The initialisers follow the member order: left, right, join type, condition, USING columns,
// natural flag, span. One table has an alias and the other none, so both forms of "alias" are
// written. The three spans differ, so a span attached to the wrong item changes the text.
TEST(JsonFormFromItem, LeftJoinUsingIsWrittenByteForByte) {
  from_item::Join join{FromItem{from_item::Table{"a", std::nullopt, {}, span_of(1, 15, 1, 16)}},
                       FromItem{from_item::Table{"b", "x", {}, span_of(1, 27, 1, 30)}},
                       JoinType::Left,
                       std::nullopt,
                       std::vector<std::string>{"id"},
                       false,
                       span_of(1, 15, 1, 41)};
  Select select;
  select.from.push_back(join);
  const std::string item =
      R"({"variant":"Join","left":{"variant":"Table","name":"a","alias":null,"columns":[],"span":{"start":{"line":1,"column":15},"end":{"line":1,"column":16}}},"right":{"variant":"Table","name":"b","alias":"x","columns":[],"span":{"start":{"line":1,"column":27},"end":{"line":1,"column":30}}},"join_type":"Left","condition":null,"using":["id"],"natural":false,"span":{"start":{"line":1,"column":15},"end":{"line":1,"column":41}}})";
  // Only the FROM list differs from an empty SELECT. The block's own span was never set, so it
  // must come out as the default one in written_select.
  const std::string plain = written_select({{"from", "[" + item + "]"}});
  EXPECT_EQ(text_of<json::Select>(select), plain);
  auto value = json_value::Select::write(select);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(cj::to_string(*value), plain);
  auto back = json::Select::read(buffered(plain));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, select);

  // USING () is a present, empty list, apart from no USING at all.
  std::get<from_item::Join>(select.from[0]).using_columns = std::vector<std::string>{};
  // The neighbouring keys are part of the pattern, so it pins the position of "using" between the
  // condition and the natural flag as well as its value.
  EXPECT_NE(text_of<json::Select>(select).find(R"("condition":null,"using":[],"natural":false)"), std::string::npos);
  // Clearing the optional turns the same join from an empty list into no list, so [] becomes null
  // while the rest stays as it was.
  std::get<from_item::Join>(select.from[0]).using_columns.reset();
  EXPECT_NE(text_of<json::Select>(select).find(R"("condition":null,"using":null,"natural":false)"), std::string::npos);
}

TEST(JsonFormSelect, ItemsWriteTheirTagFirstAndEveryKeyOfTheirVariant) {
  // SELECT *, t.*, 1, 1 AS one ... GROUP BY 1, ROLLUP (1), CUBE (), GROUPING SETS ((1), ())
  Select select;
  // Spans given as {} are default spans and come out as the text in S. The two Expr items differ
  // only in the alias, once absent and once "one", to show that null is written and the key is
  // never left out.
  select.projection = {select_item::Wildcard{}, select_item::QualifiedWildcard{"t", {}}, select_item::Expr{num("1"), std::nullopt, {}},
                       select_item::Expr{num("1"), "one", {}}};
  // The grouping sets hold two lists, one with a single expression and one empty, and the cube
  // holds none. The expected text keeps them as [[1],[]] and [], with the full expression text in
  // place of 1, so empty lists must survive at both levels.
  select.group_by = std::vector<GroupByItem>{group_by_item::Expr{num("1")}, group_by_item::Rollup{{num("1")}},
                                             group_by_item::Cube{{}},
                                             group_by_item::GroupingSets{{{num("1")}, {}}}};
  // Each direction has three states. An absent direction is written as null, which stays distinct
  // from false for DESC, so the tree records whether the query said anything at all.
  select.order_by = {OrderByExpr{num("1"), std::nullopt, std::nullopt, {}}, OrderByExpr{num("1"), false, true, {}}};
  // A default WindowSpec still writes its four keys: a null base, two empty lists and a null
  // frame.
  select.windows = {NamedWindow{"w", WindowSpec{}, {}}};
  const std::string text = text_of<json::Select>(select);
  const std::string projection = "[" + kWildcard + R"(,{"variant":"QualifiedWildcard","table":"t","span":)" + S +
                                 R"(},{"variant":"Expr","expr":)" + kE + R"(,"alias":null,"span":)" + S +
                                 R"(},{"variant":"Expr","expr":)" + kE + R"(,"alias":"one","span":)" + S + "}]";
  // Unlike select items and ORDER BY items, GROUP BY items have no span key after their content.
  const std::string group_by = R"([{"variant":"Expr","expr":)" + kE + R"(},{"variant":"Rollup","exprs":[)" + kE +
                               R"(]},{"variant":"Cube","exprs":[]},{"variant":"GroupingSets","sets":[[)" + kE +
                               "],[]]}]";
  const std::string order_by = R"([{"expr":)" + kE + R"(,"asc":null,"nulls_first":null,"span":)" + S +
                               R"(},{"expr":)" + kE + R"(,"asc":false,"nulls_first":true,"span":)" + S + "}]";
  const std::string windows =
      R"([{"name":"w","spec":{"base":null,"partition_by":[],"order_by":[],"frame":null},"span":)" + S + "}]";
  // The changed keys are listed out of the writer's order here, windows before order_by, and that
  // has no effect because written_select replaces values in place.
  EXPECT_EQ(text, written_select({{"projection", projection},
                                  {"group_by", group_by},
                                  {"windows", windows},
                                  {"order_by", order_by}}));
  auto back = json::Select::read(buffered(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, select);

  // An empty GROUP BY list is a different query from none.
  select.group_by = std::vector<GroupByItem>{};
  // The trailing comma ties the match to a complete empty list with another key behind it. If the
  // writer folded an empty list into null, the text would lose the difference the tree holds.
  EXPECT_NE(text_of<json::Select>(select).find(R"("group_by":[],)"), std::string::npos);
}

// ---- the SELECT block ----

TEST(JsonFormSelect, ObjectFormRequiresFourKeysAndDefaultsTheRest) {
  // The required keys may come in any order, and writing restores the fixed one. When several are
  // absent, the first in field order is named: {"projection":[],"order_by":[]} lacks both distinct
  // and from and reports distinct. Names match by case, so Distinct counts as unknown, and an
  // unknown key may even repeat. Null is taken for optional values such as limit and selection,
  // but not for the booleans, the span or the lists tried here. A known key given twice fails even
  // when both values are null.
  check_reads<json::Select>({
      {minimal_select(), reads_as(written_select())},
      {R"({"order_by":[],"from":[],"projection":[],"distinct":true})", reads_as(written_select({{"distinct", "true"}}))},
      {"{}", fails("missing field `distinct`")},
      {R"({"distinct":false,"from":[],"order_by":[]})", fails("missing field `projection`")},
      {R"({"distinct":false,"projection":[],"order_by":[]})", fails("missing field `from`")},
      {R"({"projection":[],"order_by":[]})", fails("missing field `distinct`")},
      {R"({"distinct":false,"projection":[],"from":[]})", fails("missing field `order_by`")},
      // A tagged block read as a plain one: the tag is an unknown key.
      {tagged(minimal_select()), reads_as(written_select())},
      {minimal_select({{"comment", R"([{"a":[null]},"x",1.5])"}, {"comment", "7"}}), reads_as(written_select())},
      {minimal_select({{"Distinct", "5"}}), reads_as(written_select())},
      {minimal_select({{"span", kSpan1234}}), reads_as(written_select({{"span", kSpan1234}}))},
      {minimal_select({{"limit_with_ties", "true"}, {"limit", kE}}),
       reads_as(written_select({{"limit", kE}, {"limit_with_ties", "true"}}))},
      {minimal_select({{"limit", "null"}, {"offset", "null"}, {"selection", "null"}, {"having", "null"},
                       {"qualify", "null"}, {"with", "null"}}),
       reads_as(written_select())},
      {minimal_select({{"offset", kE}, {"selection", kE}, {"having", kE}, {"qualify", kE}}),
       reads_as(written_select({{"selection", kE}, {"having", kE}, {"qualify", kE}, {"offset", kE}}))},
      {minimal_select({{"distinct_on", "[" + kE + "," + kE + "]"}}),
       reads_as(written_select({{"distinct_on", "[" + kE + "," + kE + "]"}}))},
      {minimal_select({{"windows", "[]"}, {"windows", "[]"}}), fails("duplicate field `windows`")},
      {minimal_select({{"distinct", "false"}, {"span", S}, {"span", S}}), fails("duplicate field `span`")},
      {R"({"distinct":false,"distinct":false,"projection":[],"from":[],"order_by":[]})",
       fails("duplicate field `distinct`")},
      {minimal_select({{"qualify", "null"}, {"qualify", "null"}}), fails("duplicate field `qualify`")},
      {minimal_select({{"distinct", "null"}}), fails("invalid type: null, expected a boolean")},
      {minimal_select({{"distinct", "0"}}), fails("invalid type: integer `0`, expected a boolean")},
      {minimal_select({{"limit_with_ties", "\"yes\""}}), fails("invalid type: string \"yes\", expected a boolean")},
      {minimal_select({{"order_by", "null"}}), fails("invalid type: null, expected a sequence")},
      {minimal_select({{"windows", "null"}}), fails("invalid type: null, expected a sequence")},
      {minimal_select({{"distinct_on", "null"}}), fails("invalid type: null, expected a sequence")},
      {minimal_select({{"set_operations", "null"}}), fails("invalid type: null, expected a sequence")},
      {minimal_select({{"projection", "{}"}}), fails("invalid type: map, expected a sequence")},
      {minimal_select({{"from", "\"t\""}}), fails("invalid type: string \"t\", expected a sequence")},
      {minimal_select({{"selection", "5"}}), fails("invalid type: integer `5`, expected struct Expr")},
      {minimal_select({{"span", "null"}}), fails("invalid type: null, expected struct Span")},
      // A value is read when its key is met, before a later key is missed.
      {R"({"distinct":false,"projection":5})", fails("invalid type: integer `5`, expected a sequence")},
      {"5", fails("invalid type: integer `5`, expected struct Select")},
      {"null", fails("invalid type: null, expected struct Select")},
      {"\"Select\"", fails("invalid type: string \"Select\", expected struct Select")},
  });
}

TEST(JsonFormSelect, GroupByTellsNoneFromEmpty) {
  // GROUP BY is the list-valued key that does take null, since no clause and an empty clause are
  // different queries. Each must come back as it was given.
  check_select_key("group_by", {
                                   {"null", reads_as("null")},
                                   {"[]", reads_as("[]")},
                                   {"{}", fails("invalid type: map, expected a sequence")},
                                   {"5", fails("invalid type: integer `5`, expected a sequence")},
                               });
  // An absent key reads as null, not as an empty list. check_select_key always puts its key into
  // the input, so this case has to be stated on the whole block.
  check_reads<json::Select>({{minimal_select(), reads_as(written_select({{"group_by", "null"}}))}});
}

// In the sequence form a value is known by its position alone, so fewer fields can be left out
// than in the object form. Selection, for example, may be absent from an object but not from a
// sequence that ends before it.
TEST(JsonFormSelect, SequenceFormNeedsEveryFieldUpToOffset) {
  // The fourteen fields up to "offset", as the writer would give them.
  const std::vector<std::string> fields = {"null", "false", "[]", "[]",   "[]", "null", "null",
                                           "null", "[]",    "null", "[]", "[]", "null", "null"};
  // Gives a sequence of the first n fields: first(3) is [null,false,[]]. n must not exceed 14, the
  // size of the list it indexes.
  auto first = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + fields[i];
    return out + "]";
  };
  const std::string fourteen = first(14);
  // Cuts the closing bracket off and adds the last two fields, limit_with_ties and the span. Both
  // differ from their defaults, so the case shows they are read rather than filled in.
  const std::string sixteen = fourteen.substr(0, fourteen.size() - 1) + ",true," + kSpan1234 + "]";
  // The length in the error is the zero-based position of the first field that is absent and has
  // no default, not the number of elements given. For [] the WITH clause at 0 defaults and
  // distinct at 1 does not, giving 1. With 8 elements, positions 8, 9 and 10 default and order_by
  // at 11 is required, giving 11. From 14 elements on, the rest defaults. An extra element is
  // reported with the true count, 17.
  check_reads<json::Select>({
      {"[]", fails("invalid length 1, expected struct Select with 16 elements")},
      {"[null]", fails("invalid length 1, expected struct Select with 16 elements")},
      // DISTINCT ON takes its default, so the projection is what is missing.
      {"[null,false]", fails("invalid length 3, expected struct Select with 16 elements")},
      {first(3), fails("invalid length 3, expected struct Select with 16 elements")},
      {first(5), fails("invalid length 5, expected struct Select with 16 elements")},
      {first(7), fails("invalid length 7, expected struct Select with 16 elements")},
      // The window list, QUALIFY and the set operations default; ORDER BY is required.
      {first(8), fails("invalid length 11, expected struct Select with 16 elements")},
      {first(11), fails("invalid length 11, expected struct Select with 16 elements")},
      {first(13), fails("invalid length 13, expected struct Select with 16 elements")},
      {fourteen, reads_as(written_select())},
      {sixteen, reads_as(written_select({{"limit_with_ties", "true"}, {"span", kSpan1234}}))},
      {sixteen.substr(0, sixteen.size() - 1) + ",null]", fails("invalid length 17, expected 16 elements in sequence")},
      {"[5]", fails("invalid type: integer `5`, expected struct WithClause")},
      {"[null,null]", fails("invalid type: null, expected a boolean")},
      {"[null,false,null]", fails("invalid type: null, expected a sequence")},
  });
}

// ---- VALUES and query bodies ----

TEST(JsonFormValues, OnlyTheRowsAreRequired) {
  // Two rows in all: one holding a single expression and one holding nothing. An empty row is read
  // and written back as it stands.
  const std::string one_row = "[[" + kE + "],[]]";
  const std::string written_rows = R"({"variant":"Values","with":null,"rows":)" + one_row +
                                   R"(,"set_operations":[],"order_by":[],"limit":null,"offset":null,)"
                                   R"("limit_with_ties":false,"span":)" +
                                   S + "}";
  // These cases stand as the kind of a statement. In the array form the first element is the tag
  // and is left out of the counts: ["Values",null] has its clause at position 0 and lacks the rows
  // at position 1, hence length 1, and nine elements after the tag are one too many for eight
  // fields. The tag may also follow the content in an object. Null is accepted for limit, offset
  // and with, but not for rows, order_by or the boolean.
  check_statement_kinds({
      {R"({"variant":"Values","rows":[]})", reads_as(kNoRowsValues)},
      {R"(["Values",null,[]])", reads_as(kNoRowsValues)},
      {R"({"rows":[],"variant":"Values"})", reads_as(kNoRowsValues)},
      {R"({"variant":"Values","rows":)" + one_row + "}", reads_as(written_rows)},
      {R"({"variant":"Values","rows":[],"order_by":[],"limit":null,"offset":null,"with":null,"x":{}})",
       reads_as(kNoRowsValues)},
      {R"(["Values",null,[],[],[],null,null,false,)" + S + "]", reads_as(kNoRowsValues)},
      {R"(["Values",null,[],[],[],null,null,false,)" + S + ",1]",
       fails("invalid length 9, expected 8 elements in sequence")},
      {R"(["Values"])", fails("invalid length 1, expected struct Values with 8 elements")},
      {R"(["Values",null])", fails("invalid length 1, expected struct Values with 8 elements")},
      {R"({"variant":"Values"})", fails("missing field `rows`")},
      {R"({"variant":"Values","order_by":[]})", fails("missing field `rows`")},
      {R"({"variant":"Values","rows":null})", fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Values","rows":[5]})", fails("invalid type: integer `5`, expected a sequence")},
      {R"({"variant":"Values","rows":[],"order_by":null})", fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Values","rows":[],"limit_with_ties":null})", fails("invalid type: null, expected a boolean")},
      {R"({"variant":"Values","rows":[],"rows":[]})", fails("duplicate field `rows`")},
      {R"({"variant":"Values","rows":[],"span":)" + S + R"(,"span":)" + S + "}", fails("duplicate field `span`")},
  });
}

TEST(JsonFormQueryBody, TagSelectsTheBlockByNameOrIndex) {
  // The untagged block serves two purposes: with a tag added at either end it must read as a
  // Select body, and without one it must fail.
  const std::string minimal = minimal_select();
  // A body is chosen by its tag, either the exact name or an index, 0 for Select and 1 for Values.
  // Index 2 is a bad value, while -1 and 1.0 already have the wrong type. In an array the first
  // element is the tag, so [] has none and reports `variant` as missing. Once the tag is resolved,
  // errors come from the chosen block: ["Select"] fails at position 1, because the absent WITH
  // clause defaults and distinct does not.
  check_query_bodies({
      {R"({"variant":"Values","rows":[]})", reads_as(kNoRowsValues)},
      {R"(["Values",null,[]])", reads_as(kNoRowsValues)},
      {R"({"variant":1,"rows":[]})", reads_as(kNoRowsValues)},
      {R"({"rows":[],"variant":"Values"})", reads_as(kNoRowsValues)},
      {tagged(minimal), reads_as(tagged(written_select()))},
      {R"({"variant":0,)" + minimal.substr(1), reads_as(tagged(written_select()))},
      {minimal.substr(0, minimal.size() - 1) + R"(,"variant":"Select"})", reads_as(tagged(written_select()))},
      {R"(["Select",null,false,[],[],[],null,null,null,[],null,[],[],null,null])", reads_as(tagged(written_select()))},
      {R"({"variant":2,"rows":[]})", fails("invalid value: integer `2`, expected variant index 0 <= i < 2")},
      {R"([5])", fails("invalid value: integer `5`, expected variant index 0 <= i < 2")},
      {R"({"variant":"select"})", fails("unknown variant `select`, expected `Select` or `Values`")},
      {R"({"variant":"Query"})", fails("unknown variant `Query`, expected `Select` or `Values`")},
      {R"({"variant":true})", fails("invalid type: boolean `true`, expected variant identifier")},
      {R"({"variant":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
      {R"({"variant":1.0})", fails("invalid type: floating point `1.0`, expected variant identifier")},
      {R"({"variant":null})", fails("invalid type: null, expected variant identifier")},
      {R"({"variant":["Values"]})", fails("invalid type: sequence, expected variant identifier")},
      // The plain form where a body is expected has no tag.
      {minimal, fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {R"({"variant":"Values","rows":[],"variant":"Values"})", fails("duplicate field `variant`")},
      {R"("Values")", fails("invalid type: string \"Values\", expected internally tagged enum QueryBody")},
      {"null", fails("invalid type: null, expected internally tagged enum QueryBody")},
      // The content is the block's, with the block's own texts.
      {R"(["Select"])", fails("invalid length 1, expected struct Select with 16 elements")},
      {R"(["Values"])", fails("invalid length 1, expected struct Values with 8 elements")},
      {R"({"variant":"Select"})", fails("missing field `distinct`")},
      {R"({"variant":"Values","order_by":[]})", fails("missing field `rows`")},
  });
}

TEST(JsonFormSetOperation, LinksNeedOperatorAllAndRight) {
  // The short input form of the right operand. In the expected text it reappears as kNoRowsValues,
  // with the defaults filled in.
  const std::string values = R"({"variant":"Values","rows":[]})";
  // The link as written. The operator is passed as a bare name and quoted here, while `all` and
  // the span are passed as JSON text.
  auto link = [&](const std::string& op, const std::string& all, const std::string& span = kSpan) {
    return R"({"operator":")" + op + R"(","all":)" + all + R"(,"right":)" + kNoRowsValues + R"(,"span":)" + span +
           "}";
  };
  // Operator, all and right are required in both forms and only the span defaults, so a
  // three-element array is complete and a two-element one fails with length 2. An object lacking
  // several keys names the first in field order: {"all":true} reports operator, not right. The
  // right operand is a query body, so it needs its own tag and reports its own errors through the
  // link.
  check_select_element("set_operations", {
      {R"({"operator":"Union","all":true,"right":)" + values + "}", reads_as(link("Union", "true"))},
      {R"({"right":)" + values + R"(,"all":false,"operator":"Except","span":)" + kSpan1234 + "}",
       reads_as(link("Except", "false", kSpan1234))},
      {R"(["Union",true,)" + values + "]", reads_as(link("Union", "true"))},
      {R"(["Intersect",false,)" + values + "," + kSpan1234 + "]", reads_as(link("Intersect", "false", kSpan1234))},
      {R"(["Union"])", fails("invalid length 1, expected struct SetOperation with 4 elements")},
      {R"([])", fails("invalid length 0, expected struct SetOperation with 4 elements")},
      {R"(["Union",true])", fails("invalid length 2, expected struct SetOperation with 4 elements")},
      {R"(["Union",true,)" + values + "," + S + ",1]", fails("invalid length 5, expected 4 elements in sequence")},
      {R"({"operator":"Union","right":)" + values + "}", fails("missing field `all`")},
      {R"({"all":true})", fails("missing field `operator`")},
      {R"({"operator":"Union","all":true})", fails("missing field `right`")},
      {R"({"operator":"Union","all":null,"right":)" + values + "}", fails("invalid type: null, expected a boolean")},
      {R"({"operator":"Union","all":1,"right":)" + values + "}", fails("invalid type: integer `1`, expected a boolean")},
      {R"({"operator":"Union","operator":"Union","all":true,"right":)" + values + "}",
       fails("duplicate field `operator`")},
      {R"({"operator":"Union","all":true,"right":)" + values + R"(,"span":)" + S + R"(,"span":)" + S + "}",
       fails("duplicate field `span`")},
      {R"({"operator":"Union","all":true,"right":{"rows":[]}})", fails("missing field `variant`")},
      {R"({"operator":"Union","all":true,"right":{"variant":"Values"}})", fails("missing field `rows`")},
      {R"("Union")", fails("invalid type: string \"Union\", expected struct SetOperation")},
      {"5", fails("invalid type: integer `5`, expected struct SetOperation")},
  });
  // The operator is a name enumeration.
  auto with_op = [&](const std::string& op) {
    // Takes the operator as raw JSON, unlike `link`, so that objects, numbers and null can stand
    // in its place.
    return R"({"operator":)" + op + R"(,"all":false,"right":)" + values + "}";
  };
  // The operator is either its name or an object with that name as its single key and null or {}
  // as the value; both are written back as the plain name. There is no index form here: 0 is
  // refused as a type, whereas a `variant` tag accepts it.
  check_select_element("set_operations", {
      {with_op(R"({"Union":null})"), reads_as(link("Union", "false"))},
      {with_op(R"({"Intersect":{}})"), reads_as(link("Intersect", "false"))},
      {with_op(R"("Except")"), reads_as(link("Except", "false"))},
      {with_op(R"({"Union":1})"), fails("invalid type: integer `1`, expected unit")},
      {with_op("{}"), fails("invalid value: map, expected map with a single key")},
      {with_op(R"({"Union":null,"Except":null})"), fails("invalid value: map, expected map with a single key")},
      {with_op(R"("union")"), fails("unknown variant `union`, expected one of `Union`, `Intersect`, `Except`")},
      {with_op(R"({"union":null})"), fails("unknown variant `union`, expected one of `Union`, `Intersect`, `Except`")},
      {with_op("0"), fails("invalid type: integer `0`, expected string or map")},
      {with_op("null"), fails("invalid type: null, expected string or map")},
      {with_op("[\"Union\"]"), fails("invalid type: sequence, expected string or map")},
  });
}

TEST(JsonFormSetOperation, RightOperandMayCarryItsOwnChain) {
  // SELECT 1 UNION (SELECT 1 EXCEPT VALUES (1))
  Select inner;
  // The tree is built from the inside out. Each block is complete before it is wrapped in a
  // QueryBody for the link that holds it, because the outer link is meant to carry the inner chain
  // as well.
  inner.projection = {select_item::Expr{num("1"), std::nullopt, {}}};
  Values values;
  values.rows = {{num("1")}};
  inner.set_operations = {SetOperation{SetOperator::Except, false, QueryBody{values}, {}}};
  Select outer;
  outer.projection = inner.projection;
  // The outer link has `all` set and a span of its own, the inner one neither, so flags or spans
  // that ended up on the wrong level would show in the text.
  outer.set_operations = {SetOperation{SetOperator::Union, true, QueryBody{inner}, span_of(1, 2, 3, 4)}};
  const std::string text = text_of<json::Select>(outer);
  const std::string values_text = R"({"variant":"Values","with":null,"rows":[[)" + kE +
                                  R"(]],"set_operations":[],"order_by":[],"limit":null,"offset":null,)"
                                  R"("limit_with_ties":false,"span":)" +
                                  S + "}";
  const std::string projection = R"([{"variant":"Expr","expr":)" + kE + R"(,"alias":null,"span":)" + S + "}]";
  // As the right operand of a link this SELECT is a query body and carries the tag. The outer
  // block is written through the plain writer and has none, though both share the same keys.
  const std::string inner_text =
      tagged(written_select({{"projection", projection},
                             {"set_operations", R"([{"operator":"Except","all":false,"right":)" + values_text +
                                                    R"(,"span":)" + S + "}]"}}));
  EXPECT_EQ(text, written_select({{"projection", projection},
                                  {"set_operations", R"([{"operator":"Union","all":true,"right":)" + inner_text +
                                                         R"(,"span":)" + kSpan1234 + "}]"}}));
  auto back = json::Select::read(buffered(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, outer);
}

TEST(JsonFormQueryBody, NestedBodiesCountTowardsTheDepthLimit) {
  // VALUES () UNION (VALUES () UNION (...)): three levels a link, the
  // innermost block padded by an unknown key to reach an exact depth.
  auto statement_at = [](std::size_t depth) {
    // `open` grows at its end and `close` at its front, so the brackets pair up around whatever is
    // put between them. The depth must be at least 2, one level for the statement and one for the
    // innermost block; below that the unsigned padding length would wrap around.
    std::string open, close;
    std::size_t levels = 1;  // the statement object
    // A link costs three levels: the block object, the set_operations array and the link object.
    // The loop adds one only while room remains for it, the innermost block and at least one
    // array. For depth 127 it runs 41 times and takes the count from 1 to 124.
    while (levels + 1 + 3 + 1 <= depth) {
      open += R"({"variant":"Values","rows":[],"set_operations":[{"operator":"Union","all":false,"right":)";
      close = "}]}" + close;
      levels += 3;
    }
    // The innermost block, then arrays under an unknown key.
    ++levels;
    // The remaining levels are filled with nested arrays. At depth 127 the innermost block is
    // level 125, which leaves two arrays; at 128 it leaves three. With nothing to fill, at depth
    // 2, the unknown key needs some value, so null is used.
    const std::string pad(depth - levels, '[');
    const std::string unpad(depth - levels, ']');
    const std::string text = R"({"kind":)" + open + R"({"variant":"Values","rows":[],"x":)" + pad + unpad +
                             (pad.empty() ? "null" : "") + "}" + close + R"(,"span":)" + kSpan + "}";
    return text;
  };
  const std::string ok = statement_at(127);
  // Measures the generated text on its own, so that a slip in the level arithmetic shows up here
  // and is not mistaken for a reader that accepts or refuses the wrong depth.
  ASSERT_EQ(nesting_depth(ok), 127u);
  auto read = json::Statement::from_str(ok);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The padding sits under an unknown key and is lost on reading, but the written form has as many
  // levels: the innermost block at 125 gains a span at 126, whose start object is at 127. The
  // written text thus still lies exactly on the limit.
  check_text_round_trip(*read);

  // One level more than the accepted text and otherwise the same shape, with the same 41 links, so
  // the pair marks the exact boundary.
  const std::string deep = statement_at(128);
  ASSERT_EQ(nesting_depth(deep), 128u);
  auto refused = json::Statement::from_str(deep);
  ASSERT_FALSE(refused.has_value());
  // The message is compared alone, apart from the error's full to_string text.
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

// ---- WITH ----

TEST(JsonFormWith, ClauseNeedsAllThreeKeysAndEachCteItsNameQueryAndSpan) {
  const std::string values = R"({"variant":"Values","rows":[]})";
  // The written form of a common table expression. Its query is always the full empty VALUES
  // block, whatever short form the input used.
  auto cte = [&](const std::string& columns) {
    return R"({"name":"c","columns":)" + columns + R"(,"query":)" + kNoRowsValues + R"(,"span":)" + S + "}";
  };
  // Since the clause has no optional key, its input and written forms are the same, and this
  // serves as both.
  auto clause = [&](const std::string& recursive, const std::string& ctes) {
    return R"({"recursive":)" + recursive + R"(,"ctes":)" + ctes + R"(,"span":)" + S + "}";
  };
  // Wraps input text only. The expected side uses `clause` and `cte` directly, because the inner
  // query and the columns are written in full.
  auto with_cte = [&](const std::string& cte_input) { return clause("false", "[" + cte_input + "]"); };
  // A null clause means no WITH at all. Here the span is required, for the clause and for each
  // expression in it, where blocks and set-operation links default theirs. In an expression only
  // the columns may be left out, so ["c"] passes over position 1 and fails at position 2, the
  // query, with length 2, the same as ["c",[]]. Columns may be absent but not null.
  check_select_key("with", {
      {"null", reads_as("null")},
      {clause("true", "[]"), reads_as(clause("true", "[]"))},
      {R"({"span":)" + S + R"(,"ctes":[],"recursive":false,"extra":[[]]})", reads_as(clause("false", "[]"))},
      {"[true,[]," + S + "]", reads_as(clause("true", "[]"))},
      {"[true,[]]", fails("invalid length 2, expected struct WithClause with 3 elements")},
      {"[]", fails("invalid length 0, expected struct WithClause with 3 elements")},
      {"[true,[]," + S + ",1]", fails("invalid length 4, expected 3 elements in sequence")},
      {R"({"ctes":[],"span":)" + S + "}", fails("missing field `recursive`")},
      {R"({"recursive":false,"span":)" + S + "}", fails("missing field `ctes`")},
      {R"({"recursive":false,"ctes":[]})", fails("missing field `span`")},
      {R"({"recursive":"true","ctes":[],"span":)" + S + "}",
       fails("invalid type: string \"true\", expected a boolean")},
      {clause("false", "null"), fails("invalid type: null, expected a sequence")},
      {R"({"recursive":false,"ctes":[],"span":)" + S + R"(,"span":)" + S + "}", fails("duplicate field `span`")},
      {R"("x")", fails("invalid type: string \"x\", expected struct WithClause")},
      {"5", fails("invalid type: integer `5`, expected struct WithClause")},
      // Common table expressions.
      {with_cte(R"({"name":"c","query":)" + values + R"(,"span":)" + S + "}"), reads_as(clause("false", "[" + cte("[]") + "]"))},
      {with_cte(R"({"name":"c","columns":["x","y"],"query":)" + values + R"(,"span":)" + S + R"(,"lateral":{}})"),
       reads_as(clause("false", "[" + cte(R"(["x","y"])") + "]"))},
      {with_cte(R"(["c",["x"],)" + values + "," + S + "]"), reads_as(clause("false", "[" + cte(R"(["x"])") + "]"))},
      {with_cte(R"(["c"])"), fails("invalid length 2, expected struct CommonTableExpr with 4 elements")},
      {with_cte(R"(["c",[]])"), fails("invalid length 2, expected struct CommonTableExpr with 4 elements")},
      {with_cte(R"(["c",[],)" + values + "]"), fails("invalid length 3, expected struct CommonTableExpr with 4 elements")},
      {with_cte("[]"), fails("invalid length 0, expected struct CommonTableExpr with 4 elements")},
      {with_cte(R"(["c",[],)" + values + "," + S + ",1]"), fails("invalid length 5, expected 4 elements in sequence")},
      {with_cte(R"({"name":"c","span":)" + S + "}"), fails("missing field `query`")},
      {with_cte(R"({"span":)" + S + "}"), fails("missing field `name`")},
      {with_cte(R"({"name":"c","query":)" + values + "}"), fails("missing field `span`")},
      {with_cte(R"({"name":"c","columns":null,"query":)" + values + R"(,"span":)" + S + "}"),
       fails("invalid type: null, expected a sequence")},
      {with_cte(R"({"name":"c","columns":[1],"query":)" + values + R"(,"span":)" + S + "}"),
       fails("invalid type: integer `1`, expected a string")},
      {with_cte(R"({"name":1,"query":)" + values + R"(,"span":)" + S + "}"),
       fails("invalid type: integer `1`, expected a string")},
      {with_cte(R"({"name":"c","columns":[],"columns":[],"query":)" + values + R"(,"span":)" + S + "}"),
       fails("duplicate field `columns`")},
      {with_cte(R"({"name":"c","query":{"rows":[]},"span":)" + S + "}"), fails("missing field `variant`")},
      {with_cte(R"("c")"), fails("invalid type: string \"c\", expected struct CommonTableExpr")},
  });
}

// ---- select-list, GROUP BY, ORDER BY and window items ----

TEST(JsonFormSelectItem, VariantsByNameOrIndexWithTheirOwnKeys) {
  // The tail shared by the unknown-variant messages. It lists the names in index order, so 0 is
  // Wildcard and 2 is Expr.
  const std::string names = "one of `Wildcard`, `QualifiedWildcard`, `Expr`";
  const std::string expr_item = R"({"variant":"Expr","expr":)" + kE + R"(,"alias":null,"span":)" + S + "}";
  const std::string qualified = R"({"variant":"QualifiedWildcard","table":"t","span":)" + S + "}";
  // A key that belongs to another variant counts as unknown, so "alias" on a Wildcard is ignored.
  // The tag is resolved before the content: {"variant":"expr"} complains of the name, not of the
  // absent keys. Lengths leave the tag out, and in the array form the alias can't be skipped:
  // ["Expr",1], with a full expression for 1, fails at position 1 although an object may omit the
  // key. The message says "1 element" for a single field and "elements" otherwise.
  check_select_element("projection", {
      {kWildcard, reads_as(kWildcard)},
      {R"({"span":)" + S + R"(,"variant":"Wildcard","alias":"a"})", reads_as(kWildcard)},
      {R"(["Wildcard",)" + S + "]", reads_as(kWildcard)},
      {R"([0,)" + S + "]", reads_as(kWildcard)},
      {R"({"variant":1,"table":"t","span":)" + S + "}", reads_as(qualified)},
      {R"(["QualifiedWildcard","t",)" + S + "]", reads_as(qualified)},
      {R"({"variant":2,"expr":)" + kE + R"(,"span":)" + S + "}", reads_as(expr_item)},
      {R"({"variant":"Expr","expr":)" + kE + R"(,"alias":null,"span":)" + S + "}", reads_as(expr_item)},
      {R"({"variant":"Expr","expr":)" + kE + R"(,"alias":"a","span":)" + S + "}",
       reads_as(R"({"variant":"Expr","expr":)" + kE + R"(,"alias":"a","span":)" + S + "}")},
      {R"(["Expr",)" + kE + ",null," + S + "]", reads_as(expr_item)},
      {R"({"variant":3,"span":)" + S + "}", fails("invalid value: integer `3`, expected variant index 0 <= i < 3")},
      {R"({"variant":"wildcard","span":)" + S + "}", fails("unknown variant `wildcard`, expected " + names)},
      {R"({"variant":"expr"})", fails("unknown variant `expr`, expected " + names)},
      {R"({"variant":false})", fails("invalid type: boolean `false`, expected variant identifier")},
      {R"({"variant":"Wildcard"})", fails("missing field `span`")},
      {R"({"variant":"QualifiedWildcard","span":)" + S + "}", fails("missing field `table`")},
      {R"({"variant":"Expr"})", fails("missing field `expr`")},
      {R"({"variant":"Expr","expr":)" + kE + "}", fails("missing field `span`")},
      {R"({"variant":"Expr","expr":)" + kE + R"(,"alias":5,"span":)" + S + "}",
       fails("invalid type: integer `5`, expected a string")},
      {R"({"variant":"Expr","expr":)" + kE + R"(,"alias":null,"alias":"a","span":)" + S + "}",
       fails("duplicate field `alias`")},
      {R"({"variant":"Wildcard","variant":"Wildcard","span":)" + S + "}", fails("duplicate field `variant`")},
      {R"({"span":)" + S + "}", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      // Without its alias element the span stands where the alias belongs.
      {R"(["Expr",)" + kE + "," + S + "]", fails("invalid type: map, expected a string")},
      {R"(["Expr",)" + kE + "]", fails("invalid length 1, expected struct variant SelectItem::Expr with 3 elements")},
      {R"(["QualifiedWildcard","t"])",
       fails("invalid length 1, expected struct variant SelectItem::QualifiedWildcard with 2 elements")},
      {R"(["Wildcard"])", fails("invalid length 0, expected struct variant SelectItem::Wildcard with 1 element")},
      {R"(["Wildcard",)" + S + ",1]", fails("invalid length 2, expected 1 element in sequence")},
      {R"(["QualifiedWildcard","t",)" + S + ",1]", fails("invalid length 3, expected 2 elements in sequence")},
      {R"(["Expr",)" + kE + ",null," + S + ",1]", fails("invalid length 4, expected 3 elements in sequence")},
      {R"("Wildcard")", fails("invalid type: string \"Wildcard\", expected internally tagged enum SelectItem")},
      {"null", fails("invalid type: null, expected internally tagged enum SelectItem")},
  });
  // The first failing item is the list's error.
  check_select_key("projection",
                   {{"[" + kWildcard + R"(,{"variant":"Wildcard"},"x"])", fails("missing field `span`")}});
}

TEST(JsonFormGroupBy, ItemsCarryNoSpanAndOneRequiredKey) {
  const std::string names = "one of `Expr`, `Rollup`, `Cube`, `GroupingSets`";
  const std::string rollup = R"({"variant":"Rollup","exprs":[)" + kE + "]}";
  // The case with "span":5 passes because the key is unknown to these items and its value is never
  // checked as a span. A key from another variant doesn't help either: a Rollup given "expr" still
  // lacks "exprs". Each grouping set must itself be a list, so an expression placed directly in
  // "sets" is a map where a sequence is expected, while an empty set is valid.
  check_select_element("group_by", {
      {R"({"variant":"Expr","expr":)" + kE + "}", reads_as(R"({"variant":"Expr","expr":)" + kE + "}")},
      {R"({"variant":"Expr","expr":)" + kE + R"(,"span":5})", reads_as(R"({"variant":"Expr","expr":)" + kE + "}")},
      {rollup, reads_as(rollup)},
      {R"([1,[)" + kE + "]]", reads_as(rollup)},
      {R"({"variant":2,"exprs":[]})", reads_as(R"({"variant":"Cube","exprs":[]})")},
      {R"(["GroupingSets",[[]]])", reads_as(R"({"variant":"GroupingSets","sets":[[]]})")},
      {R"({"variant":3,"sets":[[)" + kE + "],[]]}", reads_as(R"({"variant":"GroupingSets","sets":[[)" + kE + "],[]]}")},
      {R"({"variant":4,"exprs":[]})", fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
      {R"({"variant":"rollup","exprs":[]})", fails("unknown variant `rollup`, expected " + names)},
      {R"({"variant":"Rollup","expr":)" + kE + "}", fails("missing field `exprs`")},
      {R"({"variant":"Cube"})", fails("missing field `exprs`")},
      {R"({"variant":"Expr"})", fails("missing field `expr`")},
      {R"({"variant":"GroupingSets"})", fails("missing field `sets`")},
      {R"({"variant":"Rollup","exprs":null})", fails("invalid type: null, expected a sequence")},
      {R"({"variant":"GroupingSets","sets":[)" + kE + "]}", fails("invalid type: map, expected a sequence")},
      {R"({"variant":"GroupingSets","sets":null})", fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Cube","exprs":[],"exprs":[]})", fails("duplicate field `exprs`")},
      {R"(["Cube"])", fails("invalid length 0, expected struct variant GroupByItem::Cube with 1 element")},
      {R"(["Expr"])", fails("invalid length 0, expected struct variant GroupByItem::Expr with 1 element")},
      {R"(["Cube",[],[]])", fails("invalid length 2, expected 1 element in sequence")},
      {"[]", fails("missing field `variant`")},
      {R"("Cube")", fails("invalid type: string \"Cube\", expected internally tagged enum GroupByItem")},
  });
}

TEST(JsonFormOrderBy, ItemNeedsExprAndSpanAndTakesNullDirections) {
  // Both directions are JSON text, so null, true and false can each be expected as written.
  auto written = [&](const std::string& asc, const std::string& nulls_first) {
    return R"({"expr":)" + kE + R"(,"asc":)" + asc + R"(,"nulls_first":)" + nulls_first + R"(,"span":)" + S + "}";
  };
  // An object may omit either direction, and null reads the same as an absent key. An array must
  // give both, since the span behind them is required: three elements fail at position 3, the
  // span, and one element fails at position 1, the direction. The values are strict booleans, so 0
  // isn't taken for false.
  check_select_element("order_by", {
      {R"({"expr":)" + kE + R"(,"span":)" + S + "}", reads_as(written("null", "null"))},
      {R"({"span":)" + S + R"(,"nulls_first":false,"asc":false,"expr":)" + kE + "}", reads_as(written("false", "false"))},
      {R"({"expr":)" + kE + R"(,"asc":true,"nulls_first":null,"span":)" + S + R"(,"collate":"x"})",
       reads_as(written("true", "null"))},
      {"[" + kE + ",null,true," + S + "]", reads_as(written("null", "true"))},
      {"[" + kE + ",null,true]", fails("invalid length 3, expected struct OrderByExpr with 4 elements")},
      {"[" + kE + "]", fails("invalid length 1, expected struct OrderByExpr with 4 elements")},
      {"[]", fails("invalid length 0, expected struct OrderByExpr with 4 elements")},
      {"[" + kE + ",null,true," + S + ",1]", fails("invalid length 5, expected 4 elements in sequence")},
      {R"({"expr":)" + kE + "}", fails("missing field `span`")},
      {R"({"span":)" + S + "}", fails("missing field `expr`")},
      {"{}", fails("missing field `expr`")},
      {R"({"expr":)" + kE + R"(,"asc":"asc","span":)" + S + "}", fails("invalid type: string \"asc\", expected a boolean")},
      {R"({"expr":)" + kE + R"(,"nulls_first":0,"span":)" + S + "}", fails("invalid type: integer `0`, expected a boolean")},
      {R"({"expr":)" + kE + R"(,"asc":true,"asc":true,"span":)" + S + "}", fails("duplicate field `asc`")},
      {"5", fails("invalid type: integer `5`, expected struct OrderByExpr")},
      {R"("a")", fails("invalid type: string \"a\", expected struct OrderByExpr")},
  });
}

TEST(JsonFormSelect, NamedWindowNeedsNameAndSpec) {
  // What an empty spec object turns into: all four keys with their defaults.
  const std::string spec = R"({"base":null,"partition_by":[],"order_by":[],"frame":null})";
  auto written = [&](const std::string& span) {
    return R"({"name":"w","spec":)" + spec + R"(,"span":)" + span + "}";
  };
  // Name and spec are required but the span defaults, the reverse of ORDER BY items. ["w",{}] is
  // therefore complete, and the only short arrays that fail are those ending before the spec.
  check_select_element("windows", {
      {R"({"name":"w","spec":{}})", reads_as(written(S))},
      {R"({"name":"w","spec":{},"span":)" + kSpan1234 + "}", reads_as(written(kSpan1234))},
      {R"(["w",{}])", reads_as(written(S))},
      {R"(["w",{},)" + kSpan1234 + "]", reads_as(written(kSpan1234))},
      {R"(["w",{},)" + S + ",1]", fails("invalid length 4, expected 3 elements in sequence")},
      {R"(["w"])", fails("invalid length 1, expected struct NamedWindow with 3 elements")},
      {"[]", fails("invalid length 0, expected struct NamedWindow with 3 elements")},
      {R"({"name":"w"})", fails("missing field `spec`")},
      {R"({"spec":{}})", fails("missing field `name`")},
      {"{}", fails("missing field `name`")},
      {R"({"name":"w","spec":{},"spec":{}})", fails("duplicate field `spec`")},
      {R"({"name":null,"spec":{}})", fails("invalid type: null, expected a string")},
      {"5", fails("invalid type: integer `5`, expected struct NamedWindow")},
  });
}

// ---- FROM items ----

TEST(JsonFormFromItem, TableReadsWithoutAliasOrColumns) {
  const std::string names = "one of `Table`, `Join`, `Derived`, `Function`";
  // The array form has name, alias, columns and span at positions 0 to 3. Columns default and the
  // alias does not, so ["Table","t"] fails with length 1, while adding a null alias moves the
  // failure on to the span with length 3. Keys that belong to other FROM items, such as lateral
  // and args, are ignored here whatever they hold. An index of 4 is out of range, since the four
  // variants are numbered from 0.
  check_select_element("from", {
      {R"({"variant":"Table","name":"t","span":)" + S + "}", reads_as(kTableT)},
      {R"({"span":)" + S + R"(,"name":"t","variant":"Table"})", reads_as(kTableT)},
      {R"({"variant":"Table","name":"t","alias":null,"lateral":true,"args":5,"span":)" + S + "}", reads_as(kTableT)},
      {R"({"variant":0,"name":"t","alias":"x","columns":["a","b"],"span":)" + S + "}",
       reads_as(R"({"variant":"Table","name":"t","alias":"x","columns":["a","b"],"span":)" + S + "}")},
      {R"(["Table","t",null,[],)" + S + "]", reads_as(kTableT)},
      {R"(["Table","t",null])", fails("invalid length 3, expected struct variant FromItem::Table with 4 elements")},
      {R"(["Table","t"])", fails("invalid length 1, expected struct variant FromItem::Table with 4 elements")},
      {R"(["Table"])", fails("invalid length 0, expected struct variant FromItem::Table with 4 elements")},
      {R"(["Table","t",null,[],)" + S + ",1]", fails("invalid length 5, expected 4 elements in sequence")},
      {R"({"variant":"Table","name":"t","columns":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Table","name":"t","columns":[1],"span":)" + S + "}",
       fails("invalid type: integer `1`, expected a string")},
      {R"({"variant":"Table","name":"t","alias":1,"span":)" + S + "}",
       fails("invalid type: integer `1`, expected a string")},
      {R"({"variant":"Table","span":)" + S + "}", fails("missing field `name`")},
      {R"({"variant":"Table","name":"t"})", fails("missing field `span`")},
      {R"({"variant":"Table","name":"t","name":"t","span":)" + S + "}", fails("duplicate field `name`")},
      {R"({"variant":"Table","variant":"Table","name":"t","span":)" + S + "}", fails("duplicate field `variant`")},
      {R"({"variant":4})", fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
      {R"({"variant":"table","name":"t","span":)" + S + "}", fails("unknown variant `table`, expected " + names)},
      {R"({"variant":true})", fails("invalid type: boolean `true`, expected variant identifier")},
      {R"({"name":"t","span":)" + S + "}", fails("missing field `variant`")},
      {"[]", fails("missing field `variant`")},
      {R"("t")", fails("invalid type: string \"t\", expected internally tagged enum FromItem")},
  });
}

TEST(JsonFormFromItem, JoinsNestAndDefaultOnlyNatural) {
  // The full text that several short inputs must lead to. Each operand appears as kTableT, with
  // its alias and columns filled in.
  const std::string left_join = R"({"variant":"Join","left":)" + kTableT + R"(,"right":)" + kTableT +
                                R"(,"join_type":"Left","condition":null,"using":null,"natural":false,"span":)" + S +
                                "}";
  // The operand without its optional keys, used for input only.
  const std::string t_in = R"({"variant":"Table","name":"t","span":)" + S + "}";
  // Places extra members between the operands and the span. `members` must hold at least one
  // member and no outer commas, since both commas are added here.
  auto join_in = [&](const std::string& members) {
    return R"({"variant":"Join","left":)" + t_in + R"(,"right":)" + t_in + "," + members + R"(,"span":)" + S + "}";
  };
  // An object may leave out condition, using and natural; the first two then read as null and the
  // flag as false. In an array only the flag defaults. The fields run left, right, join_type,
  // condition, using, natural, span, so ending after the condition fails at position 4, and ending
  // after using skips the flag at 5 and fails at 6 for the span. An error in a nested join comes
  // out as its own message, with nothing to say which level it came from.
  check_select_element("from", {
      {join_in(R"("join_type":"Left")"), reads_as(left_join)},
      {join_in(R"("join_type":"Left","condition":null,"using":null)"), reads_as(left_join)},
      // Without its NATURAL element the span stands where the flag belongs.
      {R"(["Join",)" + t_in + "," + t_in + R"(,"Left",null,null,)" + S + "]",
       fails("invalid type: map, expected a boolean")},
      {R"([1,)" + t_in + "," + t_in + R"(,"Left",null,null,false,)" + S + "]", reads_as(left_join)},
      {join_in(R"("join_type":"Inner","condition":)" + kE + R"(,"using":[],"natural":true)"),
       reads_as(R"({"variant":"Join","left":)" + kTableT + R"(,"right":)" + kTableT +
                R"(,"join_type":"Inner","condition":)" + kE + R"(,"using":[],"natural":true,"span":)" + S + "}")},
      // A join on the left of another join is read whole, errors included.
      {R"({"variant":"Join","left":)" + join_in(R"("join_type":"Left")") + R"(,"right":)" + t_in +
           R"(,"join_type":"Cross","span":)" + S + "}",
       reads_as(R"({"variant":"Join","left":)" + left_join + R"(,"right":)" + kTableT +
                R"(,"join_type":"Cross","condition":null,"using":null,"natural":false,"span":)" + S + "}")},
      {R"({"variant":"Join","left":{"variant":"Join","left":)" + t_in + R"(,"right":)" + t_in +
           R"(,"join_type":"Left"},"right":)" + t_in + R"(,"join_type":"Cross","span":)" + S + "}",
       fails("missing field `span`")},
      {R"(["Join",)" + t_in + "," + t_in + R"(,"Left",null,null])",
       fails("invalid length 6, expected struct variant FromItem::Join with 7 elements")},
      {R"(["Join",)" + t_in + "," + t_in + R"(,"Left",null])",
       fails("invalid length 4, expected struct variant FromItem::Join with 7 elements")},
      {R"(["Join",)" + t_in + "," + t_in + R"(,"Left",null,null,false,)" + S + ",1]",
       fails("invalid length 8, expected 7 elements in sequence")},
      {R"({"variant":"Join"})", fails("missing field `left`")},
      {R"({"variant":"Join","right":)" + t_in + R"(,"span":)" + S + "}", fails("missing field `left`")},
      {R"({"variant":"Join","left":)" + t_in + R"(,"right":)" + t_in + "}", fails("missing field `join_type`")},
      {join_in(R"("join_type":"Left","natural":null)"), fails("invalid type: null, expected a boolean")},
      {join_in(R"("join_type":"Left","using":"id")"), fails("invalid type: string \"id\", expected a sequence")},
      {join_in(R"("join_type":"Left","condition":5)"), fails("invalid type: integer `5`, expected struct Expr")},
      {join_in(R"("join_type":"Left","using":null,"using":null)"), fails("duplicate field `using`")},
      {R"({"variant":"Join","left":"a","right":)" + t_in + R"(,"join_type":"Left","span":)" + S + "}",
       fails("invalid type: string \"a\", expected internally tagged enum FromItem")},
  });
}

TEST(JsonFormFromItem, JoinTypeIsANameOrASingleKeyObject) {
  const std::string t_in = R"({"variant":"Table","name":"t","span":)" + S + "}";
  // Here the join type is raw JSON, so a case must quote a name itself; `written` below takes the
  // bare name and adds the quotes.
  auto join_of = [&](const std::string& type) {
    return R"({"variant":"Join","left":)" + t_in + R"(,"right":)" + t_in + R"(,"join_type":)" + type +
           R"(,"span":)" + S + "}";
  };
  auto written = [&](const std::string& type) {
    return R"({"variant":"Join","left":)" + kTableT + R"(,"right":)" + kTableT + R"(,"join_type":")" + type +
           R"(","condition":null,"using":null,"natural":false,"span":)" + S + "}";
  };
  const std::string names = "one of `Inner`, `Left`, `Right`, `Full`, `Cross`";
  std::vector<ReadCase> cases;
  // Each of the five names must read and be written back unchanged. The object and failure cases
  // are then added to the same list, so all of them run through one check.
  for (const char* type : {"Inner", "Left", "Right", "Full", "Cross"}) {
    cases.push_back({join_of("\"" + std::string(type) + "\""), reads_as(written(type))});
  }
  // The single-key object accepts null or {} as its value and nothing else tried here, not even an
  // empty array. The names match by case, so neither left nor LEFT will do. Numbers are refused,
  // although the `variant` tag of the same join accepts an index.
  cases.insert(cases.end(), {
      {join_of(R"({"Left":null})"), reads_as(written("Left"))},
      {join_of(R"({"Full":{}})"), reads_as(written("Full"))},
      {join_of(R"({"Left":1})"), fails("invalid type: integer `1`, expected unit")},
      {join_of(R"({"Left":[]})"), fails("invalid type: sequence, expected unit")},
      {join_of("{}"), fails("invalid value: map, expected map with a single key")},
      {join_of(R"({"Left":null,"Right":null})"), fails("invalid value: map, expected map with a single key")},
      {join_of("2"), fails("invalid type: integer `2`, expected string or map")},
      {join_of("1"), fails("invalid type: integer `1`, expected string or map")},
      {join_of("null"), fails("invalid type: null, expected string or map")},
      {join_of(R"("left")"), fails("unknown variant `left`, expected " + names)},
      {join_of(R"("LEFT")"), fails("unknown variant `LEFT`, expected " + names)},
      {join_of(R"({"left":null})"), fails("unknown variant `left`, expected " + names)},
  });
  check_select_element("from", cases);
}

TEST(JsonFormFromItem, DerivedAndFunctionDefaultTheirFlags) {
  const std::string values = R"({"variant":"Values","rows":[]})";
  // The defaults that the short Derived and Function inputs must gain: a null alias, no columns,
  // and every flag false. The function has one flag more, with_ordinality, placed before the span.
  const std::string derived = R"({"variant":"Derived","subquery":)" + kNoRowsValues +
                              R"(,"alias":null,"columns":[],"lateral":false,"span":)" + S + "}";
  const std::string function = R"({"variant":"Function","name":"f","args":[],"alias":null,"columns":[],)"
                               R"("lateral":false,"with_ordinality":false,"span":)" +
                               S + "}";
  // Columns and flags default in both forms, the alias only in objects. After a null alias, a
  // Derived array passes over columns and lateral and fails at position 4, the span; a Function
  // array passes over three fields and fails at position 6. Leaving fields out of the middle
  // shifts the span into the columns' place, which gives the map-for-sequence error. A function's
  // args must be present even when empty, and null won't do.
  check_select_element("from", {
      {R"({"variant":"Derived","subquery":)" + values + R"(,"span":)" + S + "}", reads_as(derived)},
      {R"({"variant":2,"subquery":)" + values + R"(,"alias":"d","columns":["x"],"lateral":true,"span":)" + S + "}",
       reads_as(R"({"variant":"Derived","subquery":)" + kNoRowsValues +
                R"(,"alias":"d","columns":["x"],"lateral":true,"span":)" + S + "}")},
      {R"(["Derived",)" + values + ",null," + S + "]",
       fails("invalid type: map, expected a sequence")},
      {R"(["Derived",)" + values + ",null,[],false," + S + "]", reads_as(derived)},
      {R"(["Derived",)" + values + ",null]",
       fails("invalid length 4, expected struct variant FromItem::Derived with 5 elements")},
      {R"(["Derived",)" + values + "]", fails("invalid length 1, expected struct variant FromItem::Derived with 5 elements")},
      {R"(["Derived",)" + values + ",null,[],false," + S + ",1]", fails("invalid length 6, expected 5 elements in sequence")},
      {R"({"variant":"Derived"})", fails("missing field `subquery`")},
      {R"({"variant":"Derived","subquery":)" + values + "}", fails("missing field `span`")},
      {R"({"variant":"Derived","subquery":)" + values + R"(,"lateral":null,"span":)" + S + "}",
       fails("invalid type: null, expected a boolean")},
      {R"({"variant":"Derived","subquery":{"rows":[]},"span":)" + S + "}", fails("missing field `variant`")},
      {R"({"variant":"Function","name":"f","args":[],"span":)" + S + "}", reads_as(function)},
      {R"({"variant":3,"name":"f","args":[)" + kE + R"(],"alias":"g","columns":["v","n"],"lateral":true,)"
       R"("with_ordinality":true,"span":)" + S + "}",
       reads_as(R"({"variant":"Function","name":"f","args":[)" + kE +
                R"(],"alias":"g","columns":["v","n"],"lateral":true,"with_ordinality":true,"span":)" + S + "}")},
      {R"(["Function","f",[],null,)" + S + "]", fails("invalid type: map, expected a sequence")},
      {R"(["Function","f",[],null,[],false,false,)" + S + "]", reads_as(function)},
      {R"(["Function","f",[],null])", fails("invalid length 6, expected struct variant FromItem::Function with 7 elements")},
      {R"(["Function","f",[]])", fails("invalid length 2, expected struct variant FromItem::Function with 7 elements")},
      {R"({"variant":"Function","name":"f","span":)" + S + "}", fails("missing field `args`")},
      {R"({"variant":"Function","args":[]})", fails("missing field `name`")},
      {R"({"variant":"Function","name":"f","args":null,"span":)" + S + "}",
       fails("invalid type: null, expected a sequence")},
      {R"({"variant":"Function","name":"f","args":[],"with_ordinality":1,"span":)" + S + "}",
       fails("invalid type: integer `1`, expected a boolean")},
  });
  // The list itself is checked apart from its items. An empty FROM list is how a query without
  // FROM is given, and null is no substitute for it.
  check_select_key("from", {
      {"[]", reads_as("[]")},
      {"{}", fails("invalid type: map, expected a sequence")},
      {"null", fails("invalid type: null, expected a sequence")},
  });
}

// ---- SQL through the tree, the text and back ----

// Checks `sql` through its text and, for a SELECT, that the plain block is
// the tree the planner walks: no tag at its root, the text writer's keys
// in order.
void check_round_trip(const std::string& sql, const std::vector<std::string>& parts = {}) {
  // Adds the SQL to each failure message below, since the same checks run for many statements.
  SCOPED_TRACE(sql);
  const Statement s = statement_of(sql);
  // Runs for every kind of statement. The `parts` are fragments of the expected JSON and are
  // handed on with the tree.
  const std::string text = check_text_round_trip(s, parts);

  const auto* select = std::get_if<Select>(&s.kind);
  // A VALUES statement has no plain SELECT block to compare, so it ends here after the text check.
  if (select == nullptr) return;
  const std::string plain = text_of<json::Select>(*select);
  auto tree = json_value::Select::write(*select);
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE(tree->is_object());
  // The size check and the search for "variant" work together: sixteen members with no tag among
  // them leaves no room for an extra key. ASSERT_TRUE above makes sure the value is an object
  // before its members are used.
  EXPECT_EQ(tree->as_object().size(), 16u);
  EXPECT_EQ(tree->as_object().front().key, "with");
  for (const cj::Member& m : tree->as_object()) EXPECT_NE(m.key, "variant");
  EXPECT_EQ(cj::to_string(*tree), plain);
  // {"kind": is 8 characters long, so the block starts at offset 8. It ends before the statement's
  // own span, the last one in the text; rfind is needed because the block and its items have spans
  // of their own earlier on. What lies between must equal the plain block with a tag put in front.
  EXPECT_EQ(tagged(plain), text.substr(8, text.rfind(R"(,"span":{"start")") - 8));
  auto plain_back = json::Select::read(buffered(plain));
  ASSERT_TRUE(plain_back.has_value()) << plain_back.error().to_string();
  EXPECT_EQ(*plain_back, *select);
}

TEST(JsonFormQueryRoundTrip, SelectWithEveryClause) {
  // The fragments pick out one sign of each clause in the JSON. The three ORDER BY items cover the
  // three states of the directions: ASC NULLS FIRST gives true and true, DESC NULLS LAST gives
  // false and false, and a bare 3 gives null for both. FETCH FIRST 3 ROWS WITH TIES must arrive as
  // a limit with limit_with_ties set. A fragment shows that a clause is present, not where; the
  // comparisons in check_round_trip cover the whole text.
  check_round_trip(
      "WITH RECURSIVE r (n, m) AS (SELECT 1, 2 UNION ALL SELECT n + 1, m FROM r WHERE n < 5), "
      "s AS (VALUES (1)) "
      "SELECT DISTINCT ON (a.x) a.x, b.*, count(*) AS c "
      "FROM a JOIN b ON a.x = b.x LEFT JOIN c USING (id) RIGHT JOIN d ON d.y = a.x "
      "FULL JOIN e ON true CROSS JOIN f NATURAL JOIN g, "
      "LATERAL (SELECT 1 AS one) AS dt (o), LATERAL generate_series(1, 3) WITH ORDINALITY AS gs (v, n) "
      "WHERE a.x > 0 "
      "GROUP BY ROLLUP (a.x, b.y), CUBE (c.z), GROUPING SETS ((a.x), ()) "
      "HAVING count(*) > 1 "
      "WINDOW w AS (PARTITION BY a.x ORDER BY b.y) "
      "QUALIFY row_number() OVER w = 1 "
      "UNION ALL SELECT 1, 2, 3 INTERSECT SELECT 4, 5, 6 EXCEPT SELECT 7, 8, 9 "
      "ORDER BY 1 ASC NULLS FIRST, 2 DESC NULLS LAST, 3 "
      "OFFSET 2 ROWS FETCH FIRST 3 ROWS WITH TIES",
      {R"("recursive":true)", R"("name":"r","columns":["n","m"])", R"("name":"s","columns":[],"query":{"variant":"Values")",
       R"("distinct_on":[{)", R"("variant":"QualifiedWildcard","table":"b")", R"("alias":"c")",
       R"("join_type":"Inner","condition":{)", R"("join_type":"Left","condition":null,"using":["id"])",
       R"("join_type":"Right")", R"("join_type":"Full")", R"("join_type":"Cross")", R"("natural":true)",
       R"("variant":"Derived","subquery":{"variant":"Select")", R"("alias":"dt","columns":["o"],"lateral":true)",
       R"("variant":"Function","name":"generate_series")", R"("columns":["v","n"],"lateral":true,"with_ordinality":true)",
       R"("variant":"Rollup")", R"("variant":"Cube")", R"("variant":"GroupingSets","sets":[[{)", R"(],[]]})",
       R"("having":{)", R"("windows":[{"name":"w","spec":{)", R"("qualify":{)",
       R"("operator":"Union","all":true)", R"("operator":"Intersect","all":false)", R"("operator":"Except","all":false)",
       R"("asc":true,"nulls_first":true)", R"("asc":false,"nulls_first":false)", R"("asc":null,"nulls_first":null)",
       R"("limit":{)", R"("offset":{)", R"("limit_with_ties":true)"});
  // Shorter statements that leave most keys at their defaults. No fragments are given, so they
  // rest on the round trip alone, and the VALUES statement takes the early return in
  // check_round_trip.
  for (const char* sql : {
           "SELECT DISTINCT a FROM t LIMIT 5 OFFSET 1",
           "SELECT * FROM (VALUES (1, 2), (3, 4)) AS v (x, y)",
           "VALUES (1, 'a'), (2, 'b') ORDER BY 1 DESC LIMIT 1",
           "SELECT 1",
       }) {
    check_round_trip(sql);
  }
}

}  // namespace
}  // namespace quivel_sql::ast::json_form_test
