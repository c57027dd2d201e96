// The DDL records in the JSON form: table constraints and the catalog's
// stored constraint list, column definitions and their constraints, ALTER
// TABLE actions, sequence, index and continuous-aggregate options and the
// statement records that carry them. Every table checks exact texts: what
// the writers give, what the readers accept, default, skip and refuse, and
// the messages users see when a stored text no longer reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "sql/ast/json_form_test_util.h"

namespace quivel_sql::ast::json_form_test {
namespace {

// Short name for the span text used throughout the documents here. The string constants in this
// file are built at start-up in the order they stand, so a constant that uses another one, or
// calls a helper that reads it, has to come after it.
const std::string& S = kSpan;

// The names stand in index order, which is also what a numeric tag counts: 0 is PrimaryKey, 1 is
// Unique and 3 is ForeignKey. A new constraint kind changes this text and, with it, the bound in
// the message for index 4.
const std::string kTableConstraintNames = "one of `PrimaryKey`, `Unique`, `Check`, `ForeignKey`";
// Seven names, so a numeric tag runs from 0 for NotNull to 6 for Identity, and 7 is the first
// index refused. The names overlap with the table constraints, but the numbers do not: Unique is 2
// here and 1 there.
const std::string kColumnConstraintNames =
    "one of `NotNull`, `PrimaryKey`, `Unique`, `Default`, `Check`, `References`, `Identity`";
// SetDefault is not among the actions: the foreign key tests and the References tests both expect
// it to be refused with this list.
const std::string kActionNames = "one of `NoAction`, `Restrict`, `Cascade`, `SetNull`";
// The action tests tie these positions to numbers: 3 reads as RenameTable and 4 as AlterColumn,
// while 5 is out of range.
const std::string kAlterTableNames = "one of `AddColumn`, `DropColumn`, `RenameColumn`, `RenameTable`, `AlterColumn`";
// These belong one level below AlterColumn and have a count of their own: index 4 means
// DropNotNull here but AlterColumn in the list above.
const std::string kAlterColumnNames = "one of `SetDataType`, `SetDefault`, `DropDefault`, `SetNotNull`, `DropNotNull`";

// ---- documents built by hand ----

std::string table_kind(const std::string& columns, const std::string& constraints,
                       const std::string& with_options = "[]") {
  // The three list arguments go in as raw JSON, so a caller can pass null or {} to see a list
  // refused. The key order is that of the writer, because expect_kind_written_as compares against
  // this text byte for byte; moving a key here breaks the writing tests even though the reading
  // ones would still pass.
  return R"({"variant":"CreateTable","if_not_exists":false,"temporary":false,"name":"t","columns":)" + columns +
         R"(,"constraints":)" + constraints + R"(,"with_options":)" + with_options + R"(,"span":)" + S + "}";
}
// Puts one constraint into an otherwise empty table. The shape is the one wrapped asks for: one
// string in, one document out.
std::string in_table(const std::string& constraint) { return table_kind("[]", "[" + constraint + "]"); }
// Name and type are fixed as a and Int, so what varies is the constraint list. That list is raw
// JSON with its brackets, which lets the tests pass several constraints at once or a broken one.
std::string column_doc(const std::string& constraints) {
  return R"({"name":"a","data_type":{"variant":"Int"},"constraints":)" + constraints + R"(,"span":)" + S + "}";
}
std::string in_column_list(const std::string& column) { return table_kind("[" + column + "]", "[]"); }
// The constraint goes into a column's list and that column into a table, so an error raised by the
// constraint has to come up through both levels with its message unchanged.
std::string on_column(const std::string& constraint) { return in_column_list(column_doc("[" + constraint + "]")); }

// The action is raw JSON and may be an object, an array or a scalar, since the tests feed in
// malformed actions too.
std::string alter_kind(const std::string& action) {
  return R"({"variant":"AlterTable","if_exists":false,"name":"t","action":)" + action + R"(,"span":)" + S + "}";
}
// Yields a whole statement kind, with the column action nested inside the table action.
// alter_column_doc further below gives just the AlterColumn object, without the statement around
// it.
std::string alter_column(const std::string& action) {
  return alter_kind(R"({"variant":"AlterColumn","name":"c","action":)" + action + "}");
}

// The nine members of sequence options, each as its JSON text.
struct Opts {
  // The defaults are what the writer gives for untouched options: null for the eight optional
  // members and false for restart_default. The order of declaration matters, because some tests
  // fill this struct by position.
  std::string start = "null", increment = "null", min_value = "null", max_value = "null", cache = "null",
              cycle = "null", restart = "null", restart_default = "false", owned_by = "null";
  // Values are pasted in as they are, so a string member has to bring its own quotes, as "t.id"
  // does for owned_by. Numbers and booleans are passed as bare words.
  std::string text() const {
    return R"({"start":)" + start + R"(,"increment":)" + increment + R"(,"min_value":)" + min_value +
           R"(,"max_value":)" + max_value + R"(,"cache":)" + cache + R"(,"cycle":)" + cycle + R"(,"restart":)" +
           restart + R"(,"restart_default":)" + restart_default + R"(,"owned_by":)" + owned_by + "}";
  }
};
// Takes the options as raw JSON, so the same wrapper serves objects, the array form with nine
// elements and refused values such as null or a string.
std::string sequence_kind(const std::string& options) {
  return R"({"variant":"CreateSequence","if_not_exists":false,"name":"s","options":)" + options + R"(,"span":)" + S +
         "}";
}

// Both arguments are raw JSON: method is the bare word null for an index without a method, or a
// name that carries its own quotes, and options is a list with its brackets.
std::string index_kind(const std::string& method, const std::string& options) {
  return R"({"variant":"CreateIndex","if_not_exists":false,"name":"i","table":"t","column":"a","method":)" + method +
         R"(,"options":)" + options + R"(,"span":)" + S + "}";
}
// Here key and value are put between quotes by the helper, without escaping, so neither can hold a
// quote or a backslash. That differs from the raw JSON arguments of the helpers around it.
std::string index_option(const std::string& key = "m", const std::string& value = "16") {
  return R"({"key":")" + key + R"(","value":")" + value + R"(","span":)" + S + "}";
}
// wrapped takes a function of a single string and index_kind has two parameters, so this adapter
// fixes the method to null and adds the list brackets.
std::string with_index_option(const std::string& option) { return index_kind("null", "[" + option + "]"); }

// The reduced query record of a continuous aggregate as it is stored:
// twelve keys, "with" never among them.
std::string query_doc(const std::string& group_by = "null") {
  // group_by is raw JSON: null stands for a query without GROUP BY, while [] is a list that is
  // present and empty. The closing brace is the last character, which the query_with helper in
  // ReducedQueryKeys relies on when it adds keys.
  return R"({"variant":"Select","distinct":false,"projection":[],"from":[],"selection":null,"group_by":)" + group_by +
         R"(,"having":null,"set_operations":[],"order_by":[],"limit":null,"offset":null,"span":)" + S + "}";
}
const std::string kAggregateOption =
    R"({"key":"retention","key_span":)" + S + R"(,"value":"1d","value_span":)" + S + R"(,"span":)" + S + "}";
// The query is raw JSON as well, so tests can pass an array or a plain number in its place.
// Options default to an empty list because most of the query cases have no use for them, but the
// key itself must be there for the record to read.
std::string aggregate_kind(const std::string& query, const std::string& options = "[]") {
  return R"({"variant":"CreateContinuousAggregate","name":"x","name_span":)" + S + R"(,"query":)" + query +
         R"(,"options":)" + options + R"(,"span":)" + S + "}";
}

// Sets each input (and each expected text) into a statement-kind document
// before reading.
std::vector<ReadCase> wrapped(std::vector<ReadCase> cases, std::string (*wrap)(const std::string&)) {
  // An accepted case expects a document, which needs the same wrapping as its input. A failing
  // case expects a message, which is no document, so it is left alone; wrapping it would make each
  // comparison of messages fail. The vector is taken by value, so the caller's cases stay as they
  // were.
  for (ReadCase& c : cases) {
    c.input = wrap(c.input);
    if (c.expect.ok) c.expect.text = wrap(c.expect.text);
  }
  return cases;
}

std::string kind_text(const StatementKind& kind) { return text_of<json::StatementKind>(kind); }

// Writes the kind with both writers, which must agree, and reads the text
// back as an equal kind.
void expect_kind_written_as(const StatementKind& kind, const std::string& text) {
  EXPECT_EQ(kind_text(kind), text);
  auto value = json_value::StatementKind::write(kind);
  // An ASSERT ends this helper but not the test that called it, so a caller with several kinds
  // still gets to check the others.
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(cj::to_string(*value), text);
  // The reader takes whole statements, so stmt_doc puts the kind into one first. The comparison
  // then looks at the kind alone, which leaves the statement's own span out of it.
  auto back = json::Statement::from_str(stmt_doc(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->kind, kind) << debug_string(back->kind);
}

// Gives the keys in the order the object holds them, so a comparison pins the order as well as the
// set. A value that is no object becomes a list with one message in it, which then shows up in the
// failed comparison instead of ending the test run.
std::vector<std::string> keys_of(const cj::Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return {"not an object: " + cj::to_string(object)};
  for (const cj::Member& m : object.as_object()) keys.push_back(m.key);
  return keys;
}

// ---- table constraints ----

const std::string kPk = R"({"variant":"PrimaryKey","name":null,"columns":["a"],"span":)" + S + "}";
// Together with kPk and kCheck, this is the full form that shorter or reordered inputs are
// expected to come back as: name is written as null even when the input left it out.
const std::string kUnique = R"({"variant":"Unique","name":null,"columns":["a"],"span":)" + S + "}";
const std::string kCheck = R"({"variant":"Check","name":null,"expression":)" + kE + R"(,"span":)" + S + "}";

// The four parameters are the spots the tests vary. They are raw JSON, so a name needs its quotes,
// and null or a number can be put where a list, an action or a flag belongs. on_update and
// initially_deferred stay fixed at NoAction and false.
std::string fk_doc(const std::string& name = "null", const std::string& referenced = "[]",
                   const std::string& on_delete = R"("NoAction")", const std::string& deferrable = "false") {
  return R"({"variant":"ForeignKey","name":)" + name + R"(,"columns":["a"],"referenced_table":"p",)"
         R"("referenced_columns":)" + referenced + R"(,"on_delete":)" + on_delete +
         R"(,"on_update":"NoAction","deferrable":)" + deferrable + R"(,"initially_deferred":false,"span":)" + S + "}";
}
// A fragment without braces that holds the foreign key's own columns and the table it points to.
// Joined with kFkFlags, the actions and the span it makes a complete record, so a case can drop
// one key and name the field the error must report.
const std::string kFkRest = R"("columns":["a"],"referenced_table":"p")";
const std::string kFkFlags = R"("deferrable":false,"initially_deferred":false)";

// The tag may stand anywhere in the object and may be a name or an index. Index 4 is a usable
// number but past the end, so it gives an invalid value, while -1 is not taken as an index at all
// and gives an invalid type. Names match by exact spelling, so foreignkey is unknown.
TEST(JsonFormConstraint, TableConstraintTagIsANameOrAnIndexInsideAStatement) {
  // An empty array has no first element to serve as the tag, so it reports the same missing
  // variant as an object without that key. Scalars fail before a tag is looked for, with a message
  // that names the enum. The repeated tag is refused even though both say PrimaryKey.
  check_statement_kinds(wrapped(
      {
          {kPk, reads_as(kPk)},
          {R"({"columns":["a"],"span":)" + S + R"(,"variant":"PrimaryKey"})", reads_as(kPk)},
          {R"({"variant":0,"name":null,"columns":["a"],"span":)" + S + "}", reads_as(kPk)},
          {R"({"variant":1,"columns":["a"],"span":)" + S + "}", reads_as(kUnique)},
          {R"({"variant":3,)" + kFkRest + R"(,"on_delete":"NoAction","on_update":"NoAction",)" + kFkFlags +
               R"(,"span":)" + S + "}",
           reads_as(fk_doc())},
          {R"({"variant":4,"columns":["a"],"span":)" + S + "}",
           fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
          {R"({"variant":-1,"columns":["a"],"span":)" + S + "}",
           fails("invalid type: integer `-1`, expected variant identifier")},
          {R"({"variant":true})", fails("invalid type: boolean `true`, expected variant identifier")},
          {R"({"variant":null})", fails("invalid type: null, expected variant identifier")},
          {R"({"variant":"Foreign"})", fails("unknown variant `Foreign`, expected " + kTableConstraintNames)},
          {R"({"variant":"foreignkey"})", fails("unknown variant `foreignkey`, expected " + kTableConstraintNames)},
          {R"({"variant":"PrimaryKey","columns":["a"],"variant":"PrimaryKey","span":)" + S + "}",
           fails("duplicate field `variant`")},
          {R"({"columns":["a"],"span":)" + S + "}", fails("missing field `variant`")},
          {"[]", fails("missing field `variant`")},
          {R"("Unique")", fails("invalid type: string \"Unique\", expected internally tagged enum TableConstraint")},
          {"5", fails("invalid type: integer `5`, expected internally tagged enum TableConstraint")},
          {"1.5", fails("invalid type: floating point `1.5`, expected internally tagged enum TableConstraint")},
          {"null", fails("invalid type: null, expected internally tagged enum TableConstraint")},
      },
      in_table));
  // These cases replace the list itself, so they call table_kind directly; in_table would put them
  // inside a list and test an element instead.
  check_statement_kinds({
      {table_kind("[]", "null"), fails("invalid type: null, expected a sequence")},
      {table_kind("[]", "{}"), fails("invalid type: map, expected a sequence")},
      // One bad element fails the whole list.
      {table_kind("[]", "[" + kPk + "," + kUnique + R"(,{"variant":"Check","expression":)" + kE + "}]"),
       fails("missing field `span`")},
  });
}

// Shows which fields have a fallback: an absent name becomes null and a foreign key's absent
// referenced_columns become an empty list. When several required fields are absent, the first in
// record order is named: a bare PrimaryKey lacks both columns and span, and the error says
// columns.
TEST(JsonFormConstraint, TableConstraintFieldsRequireDefaultOrSkip) {
  // A default covers an absent key, not a null one: referenced_columns may be left out, yet null
  // for it is refused as no sequence. For name, null is a proper value and means that there is
  // none. A repeated key fails even when both values agree, as with name given as null twice.
  check_statement_kinds(wrapped(
      {
          // Unknown keys, keys of other variants included, are skipped unread.
          {R"({"variant":"PrimaryKey","columns":["a"],"comment":[1,{"x":null}],"expression":5,"span":)" + S + "}",
           reads_as(kPk)},
          {R"({"variant":"PrimaryKey","name":"pk","columns":["a","b"],"span":)" + kSpan1234 + "}",
           reads_as(R"({"variant":"PrimaryKey","name":"pk","columns":["a","b"],"span":)" + kSpan1234 + "}")},
          {R"({"variant":"PrimaryKey","columns":["a"]})", fails("missing field `span`")},
          {R"({"variant":"PrimaryKey"})", fails("missing field `columns`")},
          {R"({"variant":"Unique","span":)" + S + "}", fails("missing field `columns`")},
          {R"({"variant":"PrimaryKey","name":null,"name":null,"columns":["a"],"span":)" + S + "}",
           fails("duplicate field `name`")},
          {R"({"variant":"PrimaryKey","name":5,"columns":["a"],"span":)" + S + "}",
           fails("invalid type: integer `5`, expected a string")},
          {R"({"variant":"PrimaryKey","columns":"a","span":)" + S + "}",
           fails("invalid type: string \"a\", expected a sequence")},
          {R"({"variant":"PrimaryKey","columns":null,"span":)" + S + "}",
           fails("invalid type: null, expected a sequence")},
          {R"({"variant":"PrimaryKey","columns":[1],"span":)" + S + "}",
           fails("invalid type: integer `1`, expected a string")},
          {R"({"variant":"PrimaryKey","columns":["a"],"span":5})", fails("invalid type: integer `5`, expected struct Span")},
          {R"({"variant":"Check","expression":)" + kE + R"(,"columns":["a"],"span":)" + S + "}", reads_as(kCheck)},
          {R"({"variant":"Check","expression":)" + kE + R"(,"expression":)" + kE + R"(,"span":)" + S + "}",
           fails("duplicate field `expression`")},
          {R"({"variant":"Check","columns":["a"],"span":)" + S + "}", fails("missing field `expression`")},
          {R"({"variant":"Check","expression":5,"span":)" + S + "}",
           fails("invalid type: integer `5`, expected struct Expr")},
          // ForeignKey: the name and the referenced columns default.
          {R"({"variant":"ForeignKey",)" + kFkRest + R"(,"on_delete":"NoAction","on_update":"NoAction",)" + kFkFlags +
               R"(,"span":)" + S + "}",
           reads_as(fk_doc())},
          {fk_doc(R"("fk")", R"(["id","x"])", R"("Cascade")", "true"),
           reads_as(fk_doc(R"("fk")", R"(["id","x"])", R"("Cascade")", "true"))},
          {R"({"variant":"ForeignKey",)" + kFkRest + R"(,"on_update":"NoAction",)" + kFkFlags + R"(,"span":)" + S + "}",
           fails("missing field `on_delete`")},
          {R"({"variant":"ForeignKey",)" + kFkRest + R"(,"on_delete":"NoAction","initially_deferred":false,"span":)" +
               S + "}",
           fails("missing field `on_update`")},
          {R"({"variant":"ForeignKey",)" + kFkRest +
               R"(,"on_delete":"NoAction","on_update":"NoAction","initially_deferred":false,"span":)" + S + "}",
           fails("missing field `deferrable`")},
          {R"({"variant":"ForeignKey","columns":["a"],"on_delete":"NoAction"})", fails("missing field `referenced_table`")},
          {fk_doc("null", "[]", "null"), fails("invalid type: null, expected string or map")},
          {fk_doc("null", "[]", R"("NoAction")", "0"), fails("invalid type: integer `0`, expected a boolean")},
          {fk_doc("null", "[]", R"("NoAction")", "null"), fails("invalid type: null, expected a boolean")},
          {fk_doc("null", "null"), fails("invalid type: null, expected a sequence")},
      },
      in_table));
}

// In the array form the tag comes first and the lengths count just the fields after it. A short
// array reports the position of the first absent field without a default:
// ["ForeignKey","fk",["a"],"p"] fills positions 0 to 2, position 3 defaults, and on_delete at 4 is
// reported as length 4. An array that is too long reports how many fields it has: four after
// Unique, where three fit.
TEST(JsonFormConstraint, TableConstraintSequenceFormCountsFieldsAfterTheTag) {
  check_statement_kinds(wrapped(
      {
          {R"(["Unique",null,["a"],)" + S + "]", reads_as(kUnique)},
          {R"([2,"c",)" + kE + "," + S + "]",
           reads_as(R"({"variant":"Check","name":"c","expression":)" + kE + R"(,"span":)" + S + "}")},
          // The name defaults, so an empty payload reports position 1.
          {R"(["Unique"])", fails("invalid length 1, expected struct variant TableConstraint::Unique with 3 elements")},
          {R"(["PrimaryKey"])",
           fails("invalid length 1, expected struct variant TableConstraint::PrimaryKey with 3 elements")},
          {R"(["Check"])", fails("invalid length 1, expected struct variant TableConstraint::Check with 3 elements")},
          {R"(["Unique",null,["a"]])",
           fails("invalid length 2, expected struct variant TableConstraint::Unique with 3 elements")},
          {R"(["Unique",null,["a"],)" + S + ",0]", fails("invalid length 4, expected 3 elements in sequence")},
          // The referenced columns default too: three fields report 4.
          {R"(["ForeignKey","fk",["a"],"p"])",
           fails("invalid length 4, expected struct variant TableConstraint::ForeignKey with 9 elements")},
          {R"(["ForeignKey","fk",["a"]])",
           fails("invalid length 2, expected struct variant TableConstraint::ForeignKey with 9 elements")},
          {R"(["ForeignKey",null,["a"],"p",[],"NoAction","NoAction",false,false,)" + S + "]", reads_as(fk_doc())},
          {R"(["ForeignKey",null,["a"],"p",[],"NoAction","NoAction",false,false,)" + S + ",0]",
           fails("invalid length 10, expected 9 elements in sequence")},
      },
      in_table));
}

// Unlike the tag of a constraint, an action cannot be given by index: 2 is refused. An object with
// the name as its one key and null or {} as the value reads like the name alone, and is written
// back as the plain string. An empty array is not accepted as such a value.
TEST(JsonFormConstraint, ReferentialActionIsANameOrASingleKeyObject) {
  // Sets on_delete and leaves the rest of the foreign key at its defaults, so an error can be
  // traced to the action.
  auto with_on_delete = [](const std::string& action) { return fk_doc("null", "[]", action); };
  const std::vector<std::pair<std::string, Expect>> cases = {
      {R"("SetNull")", reads_as(R"("SetNull")")},
      {R"({"SetNull":null})", reads_as(R"("SetNull")")},
      {R"({"SetNull":{}})", reads_as(R"("SetNull")")},
      {R"("Restrict")", reads_as(R"("Restrict")")},
      {R"("SET NULL")", fails("unknown variant `SET NULL`, expected " + kActionNames)},
      {R"("SetDefault")", fails("unknown variant `SetDefault`, expected " + kActionNames)},
      {R"("cascade")", fails("unknown variant `cascade`, expected " + kActionNames)},
      {R"({"setnull":null})", fails("unknown variant `setnull`, expected " + kActionNames)},
      {"{}", fails("invalid value: map, expected map with a single key")},
      {R"({"SetNull":null,"Cascade":null})", fails("invalid value: map, expected map with a single key")},
      {R"({"SetNull":1})", fails("invalid type: integer `1`, expected unit")},
      {R"({"SetNull":[]})", fails("invalid type: sequence, expected unit")},
      {"2", fails("invalid type: integer `2`, expected string or map")},
      {"[]", fails("invalid type: sequence, expected string or map")},
  };
  std::vector<ReadCase> reads;
  // The expected action goes through the same two wrappers as the input, so full statements are
  // compared. For {"SetNull":null} the input holds the object and the expected text holds the
  // string "SetNull". Messages pass through as they are.
  for (const auto& [action, expect] : cases) {
    reads.push_back({in_table(with_on_delete(action)),
                     expect.ok ? reads_as(in_table(with_on_delete(expect.text))) : expect});
  }
  check_statement_kinds(reads);
}

// Has the four kinds once each, with names present and absent. Because text is compared, the order
// of the keys is checked along with their values, and an absent name must appear as null.
TEST(JsonFormConstraint, EveryTableConstraintIsWrittenInFieldOrder) {
  std::vector<TableConstraint> list;
  list.push_back(table_constraint::PrimaryKey{std::nullopt, {"a", "b"}, Span{{1, 2}, {3, 4}}});
  list.push_back(table_constraint::Unique{"u", {"a"}, Span{}});
  list.push_back(table_constraint::Check{"c", ExprBox(num("1")), Span{}});
  // The two actions differ, so a writer that swapped on_delete and on_update would be caught. The
  // referenced columns are empty and must still be written, as [].
  list.push_back(table_constraint::ForeignKey{std::nullopt, {"a"}, "p", {}, ReferentialAction::Restrict,
                                              ReferentialAction::SetNull, true, true, Span{}});
  const std::string expected =
      R"([{"variant":"PrimaryKey","name":null,"columns":["a","b"],"span":)" + kSpan1234 + "}," +
      R"({"variant":"Unique","name":"u","columns":["a"],"span":)" + S + "}," +
      R"({"variant":"Check","name":"c","expression":)" + kE + R"(,"span":)" + S + "}," +
      R"({"variant":"ForeignKey","name":null,"columns":["a"],"referenced_table":"p","referenced_columns":[],)"
      R"("on_delete":"Restrict","on_update":"SetNull","deferrable":true,"initially_deferred":true,"span":)" +
      S + "}]";
  std::string out;
  ASSERT_TRUE(json::TableConstraint::write_list(list, out).has_value());
  EXPECT_EQ(out, expected);
  // Goes through the reader for stored lists, which takes the bare array without a statement
  // around it. Comparing with list then covers the spans as well, the first of which is not zero.
  auto back = json::TableConstraint::read_stored_list(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, list);

  // Inside CREATE TABLE the same objects stand under "constraints".
  CreateTable create{false, false, "t", {}, list, {}, Span{}};
  expect_kind_written_as(create, table_kind("[]", expected));
}

// ---- the stored constraint list ----

std::string stored_text(const std::vector<TableConstraint>& list) {
  // A write error comes back as text, so a comparison with expected JSON fails and shows the
  // reason. The prefix matters: DeepestCheckThatFitsIsWrittenAndReadBack looks for it to tell an
  // error from a list.
  std::string out;
  auto w = json::TableConstraint::write_list(list, out);
  if (!w) return "write failed: " + w.error().to_string();
  return out;
}

// Reads the bare array from text. Problems are recorded without leaving the loop, so one bad case
// does not hide those behind it. An accepted list is compared through stored_text, so the expected
// text must be in the writer's own form: full keys, in field order, without blanks between them.
void check_stored_lists(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = json::TableConstraint::read_stored_list(c.input);
    if (c.expect.ok) {
      if (!r) {
        ADD_FAILURE() << "read failed: " << r.error().to_string();
        continue;
      }
      EXPECT_EQ(stored_text(*r), c.expect.text);
    } else {
      if (r) {
        ADD_FAILURE() << "read succeeded: " << stored_text(*r) << "\n  expected: " << c.expect.text;
        continue;
      }
      // The message is compared without line and column, and for the position it is enough that
      // one was set. Exact positions are checked for a few inputs at the end of
      // TextThatIsNoListFails.
      EXPECT_EQ(r.error().message, c.expect.text);
      EXPECT_TRUE(r.error().positioned);
    }
  }
}

// Pins the stored form to the byte: a different key order, spacing or name in the writer fails
// here even if the reader would still accept the result. The spans are real positions, so line and
// column cannot be swapped unnoticed.
TEST(JsonFormStoredList, CatalogExampleIsWrittenByteForByteAndReadBack) {
  std::vector<TableConstraint> list;
  list.push_back(table_constraint::PrimaryKey{std::nullopt, {"id"}, Span{{1, 40}, {1, 56}}});
  list.push_back(table_constraint::ForeignKey{"fk_owner", {"owner"}, "users", {"id"}, ReferentialAction::Cascade,
                                              ReferentialAction::NoAction, false, false, Span{{1, 58}, {1, 120}}});
  const std::string text =
      R"([{"variant":"PrimaryKey","name":null,"columns":["id"],"span":{"start":{"line":1,"column":40},"end":{"line":1,"column":56}}},{"variant":"ForeignKey","name":"fk_owner","columns":["owner"],"referenced_table":"users","referenced_columns":["id"],"on_delete":"Cascade","on_update":"NoAction","deferrable":false,"initially_deferred":false,"span":{"start":{"line":1,"column":58},"end":{"line":1,"column":120}}}])";
  EXPECT_EQ(stored_text(list), text);
  auto back = json::TableConstraint::read_stored_list(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, list);

  // The writer appends; an empty list is the empty array.
  std::string out = "x";
  ASSERT_TRUE(json::TableConstraint::write_list({}, out).has_value());
  EXPECT_EQ(out, "x[]");
}

// The inputs mirror the constraint tests above, but two kinds of result differ. A numeric tag that
// reads inside a statement is refused here, and 1.5 reports a missing tag instead of an invalid
// floating point type. A change that makes the two paths behave alike shows up in those cases.
TEST(JsonFormStoredList, ElementsAreReadStraightFromTheText) {
  // With the tag last, the reader meets name, columns and span before it can know which kind they
  // belong to, so it cannot check them against a variant until the object ends.
  const std::string pk_tag_last = R"({"name":null,"columns":["a"],"span":)" + S + R"(,"variant":"PrimaryKey"})";
  check_stored_lists({
      {"[]", reads_as("[]")},
      {" \t\r\n[ ]\n ", reads_as("[]")},
      {"[" + kPk + "]", reads_as("[" + kPk + "]")},
      {"[" + pk_tag_last + "," + kCheck + "]", reads_as("[" + kPk + "," + kCheck + "]")},
      {R"([["Unique",null,["a"],)" + S + "]]", reads_as("[" + kUnique + "]")},
      {R"([{"variant":"PrimaryKey","columns":["a"],"comment":{"deep":[[{}]]},"span":)" + S + "}]",
       reads_as("[" + kPk + "]")},
      // Only a name serves as the tag here: an index is refused.
      {R"([{"variant":0,"columns":["a"],"span":)" + S + "}]",
       fails("invalid type: integer `0`, expected variant identifier")},
      {R"([[0,null,["a"],)" + S + "]]", fails("invalid type: integer `0`, expected variant identifier")},
      {R"([{"variant":null}])", fails("invalid type: null, expected variant identifier")},
      {R"([{"variant":["PrimaryKey"]}])", fails("invalid type: sequence, expected variant identifier")},
      {R"([{"variant":"Foreign"}])", fails("unknown variant `Foreign`, expected " + kTableConstraintNames)},
      {R"([{"variant":"primarykey"}])", fails("unknown variant `primarykey`, expected " + kTableConstraintNames)},
      // The second tag is refused before its value is looked at.
      {R"([{"variant":"PrimaryKey","variant":0}])", fails("duplicate field `variant`")},
      {R"([{"columns":["a"],"span":)" + S + "}]", fails("missing field `variant`")},
      {"[[]]", fails("missing field `variant`")},
      {"[{}]", fails("missing field `variant`")},
      {R"(["Unique"])", fails("invalid type: string \"Unique\", expected internally tagged enum TableConstraint")},
      {"[5]", fails("invalid type: integer `5`, expected internally tagged enum TableConstraint")},
      // Straight from the text a number that is no 64-bit integer stands
      // where a tagged object would, and so lacks its tag.
      {"[1.5]", fails("missing field `variant`")},
      {"[null]", fails("invalid type: null, expected internally tagged enum TableConstraint")},
      {R"([["Unique"]])", fails("invalid length 1, expected struct variant TableConstraint::Unique with 3 elements")},
      {R"([["Unique",null,["a"],)" + S + ",5]]", fails("invalid length 4, expected 3 elements in sequence")},
      // Any element that fails takes the whole list with it.
      {"[" + kPk + R"(,{"variant":"PrimaryKey","columns":["a"]}])", fails("missing field `span`")},
      {"[" + kPk + "," + fk_doc("null", "[]", "null") + "]", fails("invalid type: null, expected string or map")},
  });
}

// Has texts whose outermost value is no array and texts that are not JSON at all. When the text
// stops early, the message names the innermost thing still open: [ alone is an unfinished list, [{
// an unfinished object, and a name cut off in the middle an unfinished string. A complete list
// followed by anything but blanks fails as well.
TEST(JsonFormStoredList, TextThatIsNoListFails) {
  check_stored_lists({
      {"", fails("EOF while parsing a value")},
      {"  \n ", fails("EOF while parsing a value")},
      {"{}", fails("invalid type: map, expected a sequence")},
      {R"({"variant":"PrimaryKey"})", fails("invalid type: map, expected a sequence")},
      {"5", fails("invalid type: integer `5`, expected a sequence")},
      {"null", fails("invalid type: null, expected a sequence")},
      {R"("[]")", fails("invalid type: string \"[]\", expected a sequence")},
      {"@", fails("expected value")},
      {"[]x", fails("trailing characters")},
      {"[] []", fails("trailing characters")},
      {"[" + kPk + "]]", fails("trailing characters")},
      {"[", fails("EOF while parsing a list")},
      {"[" + kPk, fails("EOF while parsing a list")},
      {"[{", fails("EOF while parsing an object")},
      {R"([{"variant":"Prim)", fails("EOF while parsing a string")},
      {"[" + kPk + ",]", fails("trailing comma")},
      {"[" + kPk + " " + kPk + "]", fails("expected `,` or `]`")},
      {R"([{"variant" "PrimaryKey"}])", fails("expected `:`")},
  });
  // Failures of the text itself point at where reading stopped.
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines and columns count from 1 and a position points at the last character looked at. In the
  // last case the 0 is the thirteenth character, hence column 13. Empty text has no such
  // character, which gives column 0. A line break starts the column again, so x after two blanks
  // on the third line is at column 3.
  const std::vector<Case> positioned = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]x", "trailing characters at line 1 column 3"},
      {"[]\n\n  x", "trailing characters at line 3 column 3"},
      {"[@]", "expected value at line 1 column 2"},
      {R"([{"variant":0}])", "invalid type: integer `0`, expected variant identifier at line 1 column 13"},
  };
  for (const Case& c : positioned) {
    SCOPED_TRACE(c.text);
    // to_string gives the message and the position in one text, unlike the message member that
    // check_stored_lists compares.
    auto r = json::TableConstraint::read_stored_list(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// The list's own array is the first of the 127 levels.
TEST(JsonFormStoredList, HundredTwentySevenLevelsFromTheListReadAndTheNextFails) {
  // The list is level 1 and the constraint object level 2, so n arrays under x reach level n + 2.
  // The key x belongs to no constraint and its value is skipped, yet the nesting inside it counts
  // toward the limit all the same.
  auto with_arrays = [](std::size_t n) {
    return R"([{"variant":"PrimaryKey","columns":["a"],"span":)" + S + R"(,"x":)" + std::string(n, '[') +
           std::string(n, ']') + "}]";
  };
  // 125 arrays and the two levels around them give 127, the deepest text that reads. nesting_depth
  // confirms the sum first, so a change to the document above cannot quietly move the test away
  // from the limit.
  const std::string ok = with_arrays(125);
  ASSERT_EQ(nesting_depth(ok), 127u);
  auto r = json::TableConstraint::read_stored_list(ok);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The skipped key leaves no trace: what is written back is the plain constraint.
  EXPECT_EQ(stored_text(*r), "[" + kPk + "]");

  // One more pair of brackets is the whole difference from the text that reads, so the error can
  // come from nothing but the depth.
  const std::string too_deep = with_arrays(126);
  ASSERT_EQ(nesting_depth(too_deep), 128u);
  auto failed = json::TableConstraint::read_stored_list(too_deep);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "recursion limit exceeded");
  EXPECT_TRUE(failed.error().positioned);
}

// Looks for the deepest CHECK that still fits, then shows that the reader accepts what the writer
// gave. The two have to agree on the limit; otherwise a list could be written that does not load
// again.
TEST(JsonFormStoredList, DeepestCheckThatFitsIsWrittenAndReadBack) {
  // Wraps the literal 1 in n NOT operators, from the inside out: each step moves the expression so
  // far into a new node. It builds the whole list afresh on each call, so the same n gives an
  // equal list for the comparison after reading.
  auto check_of_nots = [](std::size_t n) {
    Expr e = num("1");
    for (std::size_t i = 0; i < n; ++i) e = Expr{expr_kind::UnaryOp{UnaryOp::Not, ExprBox(std::move(e))}, Span{}};
    std::vector<TableConstraint> list;
    list.push_back(table_constraint::Check{std::nullopt, ExprBox(std::move(e)), Span{}});
    return list;
  };
  // A further NOT can add more than one level, so the loop stops at the first text that reaches
  // kMaxDepth - 1 or goes past it, and the check after it makes sure that 127 was not exceeded.
  // When the loop breaks, n still belongs to text, which the comparison with check_of_nots(n)
  // needs. The bound of 100 keeps the search finite.
  std::size_t n = 0;
  std::string text;
  for (; n < 100; ++n) {
    text = stored_text(check_of_nots(n));
    ASSERT_FALSE(text.starts_with("write failed")) << n << ": " << text;
    if (nesting_depth(text) >= json::kMaxDepth - 1) break;
  }
  ASSERT_LE(nesting_depth(text), 127u);
  auto back = json::TableConstraint::read_stored_list(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, check_of_nots(n));

  // A text one level past the limit, however it came about, does not load.
  std::string hand = text;
  // The value of the literal sits at the innermost point of the expression, so arrays put next to
  // it add to the deepest part of the text. Placed further out, they would not raise the total.
  const std::string leaf = R"("value":"1")";
  const auto at = hand.find(leaf);
  ASSERT_NE(at, std::string::npos);
  // Adds as many nested arrays as are lacking to reach 128: one pair of brackets if the text is
  // 127 deep, two pairs if it is 126. The writer would not give this text, so it is put together
  // by hand, and the depth is measured again before it is read.
  hand.replace(at, leaf.size(), R"("value":"1","x":)" + std::string(128 - nesting_depth(text), '[') +
                                    std::string(128 - nesting_depth(text), ']'));
  ASSERT_EQ(nesting_depth(hand), 128u);
  auto refused = json::TableConstraint::read_stored_list(hand);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

// ---- column definitions and column constraints ----

const std::string kColumn = column_doc("[]");
// name is raw JSON, so a real name comes with its quotes. The default gives the form that inputs
// without a name are written back in.
std::string not_null(const std::string& name = "null") {
  return R"({"variant":"NotNull","name":)" + name + R"(,"span":)" + S + "}";
}
// The counterpart of fk_doc for a single column. It has table and columns where the table
// constraint has referenced_table and referenced_columns, and no list of its own columns, since
// the column it stands on is the one meant.
std::string references(const std::string& columns = "[]", const std::string& on_delete = R"("NoAction")",
                       const std::string& deferrable = "false") {
  return R"({"variant":"References","name":null,"table":"p","columns":)" + columns + R"(,"on_delete":)" + on_delete +
         R"(,"on_update":"NoAction","deferrable":)" + deferrable + R"(,"initially_deferred":false,"span":)" + S + "}";
}
// generation and options are raw JSON. Cases that should read pass the full text from Opts,
// because the writer gives the nine members even when they are null; others pass null or {} to
// have the options refused.
std::string identity(const std::string& generation, const std::string& options) {
  return R"({"variant":"Identity","name":null,"generation":)" + generation + R"(,"options":)" + options +
         R"(,"span":)" + S + "}";
}
// Leaves on_delete out, so a case can add that key, or drop it and expect the error to name it.
const std::string kRefsFlags = R"("on_update":"NoAction","deferrable":false,"initially_deferred":false)";

// A column definition has no variant tag, so its array form starts with the name and the lengths
// count all elements: three give length 3 and five give length 5. In the object form the order of
// keys is free and unknown ones are skipped. An empty object reports name, the first of the four.
TEST(JsonFormColumnDef, AllFourKeysAreRequiredInObjectOrSequenceForm) {
  // An empty constraint list still has to be written out: leaving the key out fails, and so does
  // null, each with its own message. The data type is a tagged object in turn, so a plain string
  // in its place is refused with the name of that enum.
  check_statement_kinds(wrapped(
      {
          {kColumn, reads_as(kColumn)},
          {R"({"span":)" + S + R"(,"constraints":[],"comment":{"a":[1]},"data_type":{"variant":"Int"},"name":"a"})",
           reads_as(kColumn)},
          {R"(["a",{"variant":"Int"},[],)" + S + "]", reads_as(kColumn)},
          {R"({"name":"a","data_type":{"variant":"Int"},"span":)" + S + "}", fails("missing field `constraints`")},
          {R"({"name":"a","data_type":{"variant":"Int"},"constraints":[]})", fails("missing field `span`")},
          {R"({"data_type":{"variant":"Int"},"constraints":[],"span":)" + S + "}", fails("missing field `name`")},
          {R"({"name":"a","constraints":[],"span":)" + S + "}", fails("missing field `data_type`")},
          {"{}", fails("missing field `name`")},
          {R"({"name":"a","data_type":{"variant":"Int"},"constraints":[],"span":)" + S + R"(,"span":)" + S + "}",
           fails("duplicate field `span`")},
          {R"({"name":null,"data_type":{"variant":"Int"},"constraints":[],"span":)" + S + "}",
           fails("invalid type: null, expected a string")},
          {R"({"name":"a","data_type":"Integer","constraints":[],"span":)" + S + "}",
           fails("invalid type: string \"Integer\", expected internally tagged enum DataType")},
          {R"({"name":"a","data_type":{"variant":"Int"},"constraints":null,"span":)" + S + "}",
           fails("invalid type: null, expected a sequence")},
          {R"({"name":"a","data_type":{"variant":"Int"},"constraints":{},"span":)" + S + "}",
           fails("invalid type: map, expected a sequence")},
          {"[]", fails("invalid length 0, expected struct ColumnDef with 4 elements")},
          {R"(["a",{"variant":"Int"},[]])", fails("invalid length 3, expected struct ColumnDef with 4 elements")},
          {R"(["a",{"variant":"Int"},[],)" + S + ",0]", fails("invalid length 5, expected 4 elements in sequence")},
          {R"("a")", fails("invalid type: string \"a\", expected struct ColumnDef")},
          {"null", fails("invalid type: null, expected struct ColumnDef")},
      },
      in_column_list));
  // The list of columns is itself under test here, so these cases call table_kind and not
  // in_column_list.
  check_statement_kinds({
      {table_kind("null", "[]"), fails("invalid type: null, expected a sequence")},
      // One bad constraint of the second of three columns fails them all.
      {table_kind("[" + kColumn + "," + column_doc(R"([{"variant":"NotNull"}])") + "," + kColumn + "]", "[]"),
       fails("missing field `span`")},
  });
}

// The tag follows the same rules as for table constraints, with a count of its own, so 7 is the
// first index past the end. The number 0 shows why the two must not be mixed: it is NotNull on a
// column and PrimaryKey on a table.
TEST(JsonFormConstraint, ColumnConstraintTagIsANameOrAnIndex) {
  // The case with index 5 leaves out name and columns and comes back with null and [], which shows
  // that defaults work the same whether the kind was chosen by name or by number.
  check_statement_kinds(wrapped(
      {
          {R"({"variant":"NotNull","span":)" + S + "}", reads_as(not_null())},
          {R"({"span":)" + S + R"(,"name":"nn","variant":"NotNull"})", reads_as(not_null(R"("nn")"))},
          {R"({"variant":0,"name":null,"span":)" + S + "}", reads_as(not_null())},
          {R"({"variant":5,"table":"p","on_delete":"NoAction",)" + kRefsFlags + R"(,"span":)" + S + "}",
           reads_as(references())},
          {R"({"variant":6,"generation":"Always","options":)" + Opts{}.text() + R"(,"span":)" + S + "}",
           reads_as(identity(R"("Always")", Opts{}.text()))},
          {R"({"variant":7,"span":)" + S + "}", fails("invalid value: integer `7`, expected variant index 0 <= i < 7")},
          {R"({"variant":-1})", fails("invalid type: integer `-1`, expected variant identifier")},
          {R"({"variant":1.5})", fails("invalid type: floating point `1.5`, expected variant identifier")},
          {R"({"variant":false})", fails("invalid type: boolean `false`, expected variant identifier")},
          {R"({"variant":"notnull"})", fails("unknown variant `notnull`, expected " + kColumnConstraintNames)},
          {R"({"variant":"NotNull","variant":"NotNull","span":)" + S + "}", fails("duplicate field `variant`")},
          {R"({"span":)" + S + "}", fails("missing field `variant`")},
          {"[]", fails("missing field `variant`")},
          {R"("NotNull")", fails("invalid type: string \"NotNull\", expected internally tagged enum ColumnConstraint")},
          {"null", fails("invalid type: null, expected internally tagged enum ColumnConstraint")},
      },
      on_column));
}

// A name may be left out and comes back as null, and References may leave out its columns. Flags
// have to be real booleans: the number 1, the string "true" and null are refused for deferrable.
TEST(JsonFormConstraint, ColumnConstraintFieldsRequireDefaultOrSkip) {
  const std::string opts = Opts{}.text();
  // Identity holds a record that has a required member of its own. With {} as options the error
  // names restart_default, although the keys of Identity itself are complete; with options left
  // out altogether it names options.
  check_statement_kinds(wrapped(
      {
          {R"({"variant":"NotNull","name":null,"comment":[{}],"span":)" + S + "}", reads_as(not_null())},
          {R"({"variant":"NotNull"})", fails("missing field `span`")},
          {R"({"variant":"NotNull","span":)" + S + R"(,"span":)" + S + "}", fails("duplicate field `span`")},
          {R"({"variant":"NotNull","name":5,"span":)" + S + "}", fails("invalid type: integer `5`, expected a string")},
          {R"({"variant":"PrimaryKey","name":"pk","span":)" + kSpan1234 + "}",
           reads_as(R"({"variant":"PrimaryKey","name":"pk","span":)" + kSpan1234 + "}")},
          {R"({"variant":"Unique","span":)" + S + "}", reads_as(R"({"variant":"Unique","name":null,"span":)" + S + "}")},
          {R"({"variant":"Default","value":)" + kE + R"(,"span":)" + S + "}",
           reads_as(R"({"variant":"Default","name":null,"value":)" + kE + R"(,"span":)" + S + "}")},
          {R"({"variant":"Default","span":)" + S + "}", fails("missing field `value`")},
          // A key of another variant is skipped.
          {R"({"variant":"Check","table":"p","expression":)" + kE + R"(,"span":)" + S + "}",
           reads_as(R"({"variant":"Check","name":null,"expression":)" + kE + R"(,"span":)" + S + "}")},
          {R"({"variant":"Check","span":)" + S + "}", fails("missing field `expression`")},
          // References: the name and the referenced columns default.
          {R"({"variant":"References","table":"p","on_delete":"NoAction",)" + kRefsFlags + R"(,"span":)" + S + "}",
           reads_as(references())},
          {references(R"(["id"])", R"("Cascade")", "true"), reads_as(references(R"(["id"])", R"("Cascade")", "true"))},
          {R"({"variant":"References","table":"p",)" + kRefsFlags + R"(,"span":)" + S + "}",
           fails("missing field `on_delete`")},
          {R"({"variant":"References",)" + kRefsFlags + R"(,"span":)" + S + "}", fails("missing field `table`")},
          {R"({"variant":"References","table":"p","on_delete":"NoAction","on_update":"NoAction",)"
           R"("initially_deferred":false,"span":)" + S + "}",
           fails("missing field `deferrable`")},
          {references("[]", "null"), fails("invalid type: null, expected string or map")},
          {references("[]", R"("SetDefault")"), fails("unknown variant `SetDefault`, expected " + kActionNames)},
          {references("[]", R"({"Cascade":{}})"), reads_as(references("[]", R"("Cascade")"))},
          {references("[]", "2"), fails("invalid type: integer `2`, expected string or map")},
          {references("[]", R"("NoAction")", "1"), fails("invalid type: integer `1`, expected a boolean")},
          {references("[]", R"("NoAction")", R"("true")"),
           fails("invalid type: string \"true\", expected a boolean")},
          {references("[]", R"("NoAction")", "null"), fails("invalid type: null, expected a boolean")},
          {references("[1]"), fails("invalid type: integer `1`, expected a string")},
          // Identity: the generation is a name, the options a record.
          {identity(R"("ByDefault")", opts), reads_as(identity(R"("ByDefault")", opts))},
          {identity(R"({"ByDefault":null})", opts), reads_as(identity(R"("ByDefault")", opts))},
          {identity(R"("always")", opts), fails("unknown variant `always`, expected `Always` or `ByDefault`")},
          {identity("1", opts), fails("invalid type: integer `1`, expected string or map")},
          {identity(R"("Always")", "null"), fails("invalid type: null, expected struct SequenceOptions")},
          {identity(R"("Always")", "{}"), fails("missing field `restart_default`")},
          {R"({"variant":"Identity","generation":"Always","span":)" + S + "}", fails("missing field `options`")},
          {R"({"variant":"Identity","options":)" + opts + R"(,"span":)" + S + "}", fails("missing field `generation`")},
      },
      on_column));
}

// Position 0 is the name, which defaults, so a lone tag reports 1 and not 0. In
// ["References",null,"p"] positions 0 and 1 are filled, columns at 2 fall back to an empty list,
// and on_delete at 3 is the first gap, hence length 3. ["References","r"] stops at 1, because
// table has no default.
TEST(JsonFormConstraint, ColumnConstraintSequenceFormCountsFieldsAfterTheTag) {
  const std::string opts = Opts{}.text();
  check_statement_kinds(wrapped(
      {
          {R"(["NotNull",null,)" + S + "]", reads_as(not_null())},
          {R"(["NotNull"])", fails("invalid length 1, expected struct variant ColumnConstraint::NotNull with 2 elements")},
          {R"(["PrimaryKey"])",
           fails("invalid length 1, expected struct variant ColumnConstraint::PrimaryKey with 2 elements")},
          {R"(["Unique"])", fails("invalid length 1, expected struct variant ColumnConstraint::Unique with 2 elements")},
          {R"(["Default"])", fails("invalid length 1, expected struct variant ColumnConstraint::Default with 3 elements")},
          {R"(["Check"])", fails("invalid length 1, expected struct variant ColumnConstraint::Check with 3 elements")},
          {R"(["Identity",null,"Always"])",
           fails("invalid length 2, expected struct variant ColumnConstraint::Identity with 4 elements")},
          {R"(["NotNull",null,)" + S + ",0]", fails("invalid length 3, expected 2 elements in sequence")},
          // References: position 2 (the columns) defaults, position 3 does not.
          {R"(["References",null,"p"])",
           fails("invalid length 3, expected struct variant ColumnConstraint::References with 8 elements")},
          {R"(["References","r"])",
           fails("invalid length 1, expected struct variant ColumnConstraint::References with 8 elements")},
          {R"(["References",null,"p",[],"NoAction","NoAction",false,false,)" + S + "]", reads_as(references())},
          {R"(["References",null,"p",[],"NoAction","NoAction",false,false,)" + S + ",0]",
           fails("invalid length 9, expected 8 elements in sequence")},
          {R"(["Identity",null,"ByDefault",)" + opts + "," + S + "]", reads_as(identity(R"("ByDefault")", opts))},
      },
      on_column));
}

// Puts the seven kinds on one column, in the order of the enum, and expects them back in that
// order. A list keeps the order it was given, so the expected text has to be extended at the same
// place as the column.
TEST(JsonFormColumnDef, EveryConstraintKindIsWrittenInFieldOrderAndReadBack) {
  // Two members are set and the rest left alone, so the written options must show both numbers
  // among the nulls.
  SequenceOptions options;
  options.start = 10;
  options.increment = 5;
  ColumnDef column{"a", data_type::Int{}, {}, Span{{1, 2}, {3, 4}}};
  column.constraints.push_back(column_constraint::NotNull{"nn", Span{}});
  column.constraints.push_back(column_constraint::PrimaryKey{std::nullopt, Span{}});
  column.constraints.push_back(column_constraint::Unique{std::nullopt, Span{}});
  column.constraints.push_back(column_constraint::Default{std::nullopt, num("1"), Span{}});
  column.constraints.push_back(column_constraint::Check{"c", ExprBox(num("1")), Span{}});
  // Cascade differs from SetNull and true from false, so exchanging the two actions or the two
  // flags in the writer changes the text.
  column.constraints.push_back(column_constraint::References{std::nullopt, "p", {"id"}, ReferentialAction::Cascade,
                                                             ReferentialAction::SetNull, true, false, Span{}});
  column.constraints.push_back(
      column_constraint::Identity{std::nullopt, IdentityGeneration::ByDefault, options, Span{}});
  const std::string constraints =
      R"([{"variant":"NotNull","name":"nn","span":)" + S + "}," +
      R"({"variant":"PrimaryKey","name":null,"span":)" + S + "}," +
      R"({"variant":"Unique","name":null,"span":)" + S + "}," +
      R"({"variant":"Default","name":null,"value":)" + kE + R"(,"span":)" + S + "}," +
      R"({"variant":"Check","name":"c","expression":)" + kE + R"(,"span":)" + S + "}," +
      R"({"variant":"References","name":null,"table":"p","columns":["id"],"on_delete":"Cascade",)"
      R"("on_update":"SetNull","deferrable":true,"initially_deferred":false,"span":)" + S + "}," +
      R"({"variant":"Identity","name":null,"generation":"ByDefault","options":)" +
      Opts{.start = "10", .increment = "5"}.text() + R"(,"span":)" + S + "}]";
  const std::string column_text =
      R"({"name":"a","data_type":{"variant":"Int"},"constraints":)" + constraints + R"(,"span":)" + kSpan1234 + "}";
  // The second column has no constraints. Its list must still be written, as [], because the
  // reader refuses a column without that key.
  ColumnDef bare{"b", data_type::Text{}, {}, Span{}};
  expect_kind_written_as(CreateTable{false, false, "t", {column, bare}, {}, {}, Span{}},
                         table_kind("[" + column_text + R"(,{"name":"b","data_type":{"variant":"Text"},)"
                                    R"("constraints":[],"span":)" + S + "}]",
                                    "[]"));
}

// ---- ALTER TABLE ----

const std::string kRenameTable = R"({"variant":"RenameTable","new_name":"t2"})";
// Gives the object for the table action alone, for use where alter_kind supplies the statement
// around it.
std::string alter_column_doc(const std::string& action) {
  return R"({"variant":"AlterColumn","name":"c","action":)" + action + "}";
}

// Tags follow the same rules at both levels of an action. In [4,"c",["SetNotNull"]] the 4 selects
// AlterColumn, "c" is its name and the inner array is a column action with a tag and no fields.
// What is written back are two nested objects with the names spelt out.
TEST(JsonFormAlterTable, ActionTagIsANameOrAnIndexAnywhere) {
  check_statement_kinds(wrapped(
      {
          {R"({"new_name":"t2","variant":"RenameTable"})", reads_as(kRenameTable)},
          {R"({"variant":3,"new_name":"t2"})", reads_as(kRenameTable)},
          {R"(["RenameTable","t2"])", reads_as(kRenameTable)},
          {R"([4,"c",["SetNotNull"]])", reads_as(alter_column_doc(R"({"variant":"SetNotNull"})"))},
          {R"({"variant":5,"new_name":"t2"})", fails("invalid value: integer `5`, expected variant index 0 <= i < 5")},
          {R"({"variant":-1,"new_name":"t2"})", fails("invalid type: integer `-1`, expected variant identifier")},
          {R"({"variant":"t2"})", fails("unknown variant `t2`, expected " + kAlterTableNames)},
          {R"({"variant":"addcolumn"})", fails("unknown variant `addcolumn`, expected " + kAlterTableNames)},
          {R"({"variant":"RenameTable","new_name":"t2","variant":"RenameTable"})", fails("duplicate field `variant`")},
          {R"({"new_name":"t2"})", fails("missing field `variant`")},
          {"[]", fails("missing field `variant`")},
          {R"("RenameTable")",
           fails("invalid type: string \"RenameTable\", expected internally tagged enum AlterTableAction")},
          {"null", fails("invalid type: null, expected internally tagged enum AlterTableAction")},
      },
      alter_kind));
}

// Nothing here has a default, not even the flags, so an absent if_exists is an error and is not
// read as false. When several keys are absent the first in record order is named: a bare AddColumn
// reports if_not_exists, a bare RenameColumn old_name.
TEST(JsonFormAlterTable, ActionFieldsAreAllRequired) {
  // The flags are true in these two texts, so they cannot be confused with a value that was filled
  // in for an absent flag.
  const std::string add = R"({"variant":"AddColumn","if_not_exists":true,"column":)" + kColumn + "}";
  const std::string drop = R"({"variant":"DropColumn","if_exists":true,"name":"c"})";
  const std::string rename = R"({"variant":"RenameColumn","old_name":"a","new_name":"b"})";
  // The array form goes by position alone: with the column first and true second, the map lands
  // where the flag belongs and is refused as no boolean. Keys of other actions are skipped, so
  // DropColumn may carry new_name twice, while a second name, which is its own key, is a
  // duplicate. Messages use the singular where one element is expected.
  check_statement_kinds(wrapped(
      {
          {add, reads_as(add)},
          {R"(["AddColumn",true,)" + kColumn + "]", reads_as(add)},
          {R"({"variant":"AddColumn","column":)" + kColumn + "}", fails("missing field `if_not_exists`")},
          {R"({"variant":"AddColumn"})", fails("missing field `if_not_exists`")},
          {R"({"variant":"AddColumn","if_not_exists":true})", fails("missing field `column`")},
          {R"(["AddColumn",)" + kColumn + ",true]", fails("invalid type: map, expected a boolean")},
          {R"(["AddColumn",true])",
           fails("invalid length 1, expected struct variant AlterTableAction::AddColumn with 2 elements")},
          {R"({"variant":"AddColumn","if_not_exists":true,"column":{"name":"a"}})", fails("missing field `data_type`")},
          {drop, reads_as(drop)},
          {R"({"variant":"DropColumn","name":"c"})", fails("missing field `if_exists`")},
          {R"({"variant":"DropColumn","if_exists":1,"name":"c"})", fails("invalid type: integer `1`, expected a boolean")},
          // The value is read as its key is met, before absent keys are looked for.
          {R"({"variant":"DropColumn","if_exists":1})", fails("invalid type: integer `1`, expected a boolean")},
          {R"({"variant":"DropColumn","if_exists":"true","name":"c"})",
           fails("invalid type: string \"true\", expected a boolean")},
          {R"({"variant":"DropColumn","if_exists":null,"name":"c"})", fails("invalid type: null, expected a boolean")},
          {R"({"variant":"DropColumn","new_name":"x","if_exists":true,"new_name":"y","name":"c"})", reads_as(drop)},
          {R"({"variant":"DropColumn","if_exists":true,"name":"c","name":"c"})", fails("duplicate field `name`")},
          {R"(["DropColumn",true,"c","d"])", fails("invalid length 3, expected 2 elements in sequence")},
          {rename, reads_as(rename)},
          {R"({"variant":"RenameColumn"})", fails("missing field `old_name`")},
          {R"({"variant":"RenameColumn","old_name":"a"})", fails("missing field `new_name`")},
          {R"({"variant":"RenameColumn","old_name":"a","new_name":"b","new_name":"b"})",
           fails("duplicate field `new_name`")},
          {R"({"variant":"RenameColumn","old_name":null,"new_name":"b"})", fails("invalid type: null, expected a string")},
          {R"(["RenameColumn","a"])",
           fails("invalid length 1, expected struct variant AlterTableAction::RenameColumn with 2 elements")},
          {R"(["RenameTable"])",
           fails("invalid length 0, expected struct variant AlterTableAction::RenameTable with 1 element")},
          {R"(["RenameTable","t2","t3"])", fails("invalid length 2, expected 1 element in sequence")},
          {R"({"variant":"RenameTable"})", fails("missing field `new_name`")},
          {R"(["AlterColumn","c"])",
           fails("invalid length 1, expected struct variant AlterTableAction::AlterColumn with 2 elements")},
          {R"(["DropColumn"])",
           fails("invalid length 0, expected struct variant AlterTableAction::DropColumn with 2 elements")},
          {R"({"variant":"AlterColumn","action":{"variant":"SetNotNull"}})", fails("missing field `name`")},
          {R"({"variant":"AlterColumn","name":"c"})", fails("missing field `action`")},
      },
      alter_kind));
}

// Actions without fields take the object form with extra keys, which are skipped unread, but their
// array form may hold nothing after the tag: ["SetNotNull",true] has length 1 where 0 is expected.
// A bare string is not enough either, although a referential action or an index method may be
// given that way.
TEST(JsonFormAlterTable, ColumnActionsWithAndWithoutFields) {
  // The type is a tagged object of its own, so both SetDataType forms nest one tag inside another,
  // and the string "Integer" is refused by the inner reader and not by the action.
  const std::string set_type = R"({"variant":"SetDataType","data_type":{"variant":"BigInt"}})";
  const std::string set_default = R"({"variant":"SetDefault","value":)" + kE + "}";
  const std::string drop_default = R"({"variant":"DropDefault"})";
  check_statement_kinds(wrapped(
      {
          {drop_default, reads_as(drop_default)},
          {R"({"variant":"DropDefault","x":1,"data_type":"junk"})", reads_as(drop_default)},
          {R"(["SetNotNull"])", reads_as(R"({"variant":"SetNotNull"})")},
          {R"({"variant":4})", reads_as(R"({"variant":"DropNotNull"})")},
          {R"(["SetNotNull",true])", fails("invalid length 1, expected 0 elements in sequence")},
          {R"(["DropDefault",null,null])", fails("invalid length 2, expected 0 elements in sequence")},
          {R"("DropDefault")",
           fails("invalid type: string \"DropDefault\", expected internally tagged enum AlterColumnAction")},
          {R"({"variant":5})", fails("invalid value: integer `5`, expected variant index 0 <= i < 5")},
          {R"({"variant":"setnotnull"})", fails("unknown variant `setnotnull`, expected " + kAlterColumnNames)},
          {set_type, reads_as(set_type)},
          {R"(["SetDataType",{"variant":"BigInt"}])", reads_as(set_type)},
          {R"({"variant":"SetDataType"})", fails("missing field `data_type`")},
          {R"({"variant":"SetDataType","data_type":{"variant":"BigInt"},"data_type":{"variant":"BigInt"}})",
           fails("duplicate field `data_type`")},
          {R"({"variant":"SetDataType","data_type":"Integer"})",
           fails("invalid type: string \"Integer\", expected internally tagged enum DataType")},
          {R"(["SetDataType"])",
           fails("invalid length 0, expected struct variant AlterColumnAction::SetDataType with 1 element")},
          {set_default, reads_as(set_default)},
          {R"({"variant":"SetDefault"})", fails("missing field `value`")},
          {R"(["SetDefault"])",
           fails("invalid length 0, expected struct variant AlterColumnAction::SetDefault with 1 element")},
          {R"(["SetDefault",)" + kE + "," + kE + "]", fails("invalid length 2, expected 1 element in sequence")},
      },
      alter_column));
}

// This is the statement record around the action. Its array form leaves the tag out of the count
// like the variants do, so false, "t" and the action make length 3, but the message speaks of
// struct AlterTable and not of a struct variant.
TEST(JsonFormAlterTable, RecordRequiresItsFourKeys) {
  const std::string full = alter_kind(kRenameTable);
  check_statement_kinds({
      {R"({"action":)" + kRenameTable + R"(,"span":)" + S + R"(,"name":"t","if_exists":false,"variant":"AlterTable"})",
       reads_as(full)},
      {R"(["AlterTable",false,"t",)" + kRenameTable + "," + S + "]", reads_as(full)},
      {R"({"variant":"AlterTable","name":"t","action":)" + kRenameTable + R"(,"span":)" + S + "}",
       fails("missing field `if_exists`")},
      {R"({"variant":"AlterTable"})", fails("missing field `if_exists`")},
      {R"({"variant":"AlterTable","if_exists":false,"name":"t","span":)" + S + "}", fails("missing field `action`")},
      {R"({"variant":"AlterTable","if_exists":false,"name":"t","action":)" + kRenameTable + "}",
       fails("missing field `span`")},
      {R"(["AlterTable",false,"t",)" + kRenameTable + "]",
       fails("invalid length 3, expected struct AlterTable with 4 elements")},
      {R"(["AlterTable",false,"t",)" + kRenameTable + "," + S + ",0]",
       fails("invalid length 5, expected 4 elements in sequence")},
  });
}

// Has the five table actions, with AlterColumn appearing once for each of its five column actions,
// which makes nine cases. if_exists is true and the span is not zero, so neither can be mistaken
// for a default.
TEST(JsonFormAlterTable, EveryActionIsWrittenAsItsTaggedObject) {
  struct Case {
    AlterTableAction action;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({alter_table_action::AddColumn{true, ColumnDef{"a", data_type::Int{}, {}, Span{}}},
                   R"({"variant":"AddColumn","if_not_exists":true,"column":)" + kColumn + "}"});
  cases.push_back({alter_table_action::DropColumn{true, "c"}, R"({"variant":"DropColumn","if_exists":true,"name":"c"})"});
  cases.push_back({alter_table_action::RenameColumn{"a", "b"},
                   R"({"variant":"RenameColumn","old_name":"a","new_name":"b"})"});
  cases.push_back({alter_table_action::RenameTable{"t2"}, kRenameTable});
  cases.push_back({alter_table_action::AlterColumn{"c", alter_column_action::SetDataType{data_type::Text{}}},
                   alter_column_doc(R"({"variant":"SetDataType","data_type":{"variant":"Text"}})")});
  cases.push_back({alter_table_action::AlterColumn{"c", alter_column_action::SetDefault{ExprBox(num("1"))}},
                   alter_column_doc(R"({"variant":"SetDefault","value":)" + kE + "}")});
  cases.push_back({alter_table_action::AlterColumn{"c", alter_column_action::DropDefault{}},
                   alter_column_doc(R"({"variant":"DropDefault"})")});
  cases.push_back({alter_table_action::AlterColumn{"c", alter_column_action::SetNotNull{}},
                   R"({"variant":"AlterColumn","name":"c","action":{"variant":"SetNotNull"}})"});
  cases.push_back({alter_table_action::AlterColumn{"c", alter_column_action::DropNotNull{}},
                   alter_column_doc(R"({"variant":"DropNotNull"})")});
  // The loop variable is not const because the action is moved into the statement. text is a
  // separate member and stays usable for the expected document and the trace.
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_kind_written_as(AlterTable{true, "t", std::move(c.action), Span{{1, 2}, {3, 4}}},
                           R"({"variant":"AlterTable","if_exists":true,"name":"t","action":)" + c.text +
                               R"(,"span":)" + kSpan1234 + "}");
  }
}

// ---- sequence options ----

TEST(JsonFormSequenceOptions, OnlyRestartDefaultIsRequired) {
  // The nine members with nothing set. Inputs that leave members out, or give them as null, are
  // expected to come back as this full text.
  const std::string none = Opts{}.text();
  // An absent member and a null one read alike in the object form. The array form is stricter: a
  // member cannot be left off at the end, even an optional one, so eight of nine elements fail
  // with length 8. The repeated cycle fails although its first value was null, since a key counts
  // as given whatever its value is.
  check_statement_kinds(wrapped(
      {
          {R"({"increment":5,"restart_default":false})", reads_as(Opts{.increment = "5"}.text())},
          {R"({"restart_default":false})", reads_as(none)},
          {R"({"cycle":null,"restart_default":false,"owner":"x"})", reads_as(none)},
          {"{}", fails("missing field `restart_default`")},
          {R"({"increment":5})", fails("missing field `restart_default`")},
          {R"({"increment":5,"increment":5,"restart_default":false})", fails("duplicate field `increment`")},
          {R"({"cycle":null,"cycle":true,"restart_default":false})", fails("duplicate field `cycle`")},
          {"null", fails("invalid type: null, expected struct SequenceOptions")},
          {"5", fails("invalid type: integer `5`, expected struct SequenceOptions")},
          {R"("START 1")", fails("invalid type: string \"START 1\", expected struct SequenceOptions")},
          {R"([null,null,null,null,null,null,null,false,null])", reads_as(none)},
          {R"([1,2,3,4,5,true,6,true,"t.id"])",
           reads_as(Opts{"1", "2", "3", "4", "5", "true", "6", "true", R"("t.id")"}.text())},
          {"[]", fails("invalid length 0, expected struct SequenceOptions with 9 elements")},
          {R"([null,null,null,null,null,null,null,false])",
           fails("invalid length 8, expected struct SequenceOptions with 9 elements")},
          {R"([null,null,null,null,null,null,null,false,null,null])",
           fails("invalid length 10, expected 9 elements in sequence")},
      },
      sequence_kind));
}

// The spelling of a number settles its type before the range of the member is looked at. A whole
// number that fits 64 bits, signed or unsigned, is an integer; past that, or with a point or an
// exponent, it is a float. So 9223372036854775808 is an integer too large for i64, while
// -9223372036854775809 is already a float, and 1e3 is refused although its value is whole.
TEST(JsonFormSequenceOptions, IntegerWidthsAndValueKinds) {
  struct Case {
    std::string member;
    std::string value;
    Expect expect;  // the message, or the member's text as written back
  };
  // cache is unsigned and start is not, so the limits differ: 18446744073709551615 is the largest
  // cache, but too large for restart, and -1 is refused for cache while -5 is fine for start. Zero
  // is accepted for cache and must not be turned into null.
  const std::vector<Case> cases = {
      {"start", "-5", reads_as("-5")},
      {"start", "9223372036854775807", reads_as("9223372036854775807")},
      {"start", "-9223372036854775808", reads_as("-9223372036854775808")},
      {"start", "9223372036854775808", fails("invalid value: integer `9223372036854775808`, expected i64")},
      {"start", "-9223372036854775809", fails("invalid type: floating point `-9.223372036854776e+18`, expected i64")},
      {"start", "1.0", fails("invalid type: floating point `1.0`, expected i64")},
      {"start", "1.5", fails("invalid type: floating point `1.5`, expected i64")},
      {"start", R"("1")", fails("invalid type: string \"1\", expected i64")},
      {"start", "true", fails("invalid type: boolean `true`, expected i64")},
      {"increment", "-3", reads_as("-3")},
      {"min_value", "[]", fails("invalid type: sequence, expected i64")},
      {"max_value", "{}", fails("invalid type: map, expected i64")},
      {"restart", "18446744073709551615", fails("invalid value: integer `18446744073709551615`, expected i64")},
      {"cache", "18446744073709551615", reads_as("18446744073709551615")},
      {"cache", "0", reads_as("0")},
      {"cache", "-1", fails("invalid value: integer `-1`, expected u64")},
      {"cache", "18446744073709551616", fails("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {"cache", "1e3", fails("invalid type: floating point `1000.0`, expected u64")},
      {"cycle", "true", reads_as("true")},
      {"cycle", "1", fails("invalid type: integer `1`, expected a boolean")},
      {"owned_by", R"("t.id")", reads_as(R"("t.id")")},
      {"owned_by", "5", fails("invalid type: integer `5`, expected a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + ": " + c.value);
    // The input names the member under test and the required restart_default and nothing else, so
    // an error cannot come from another member. Failing cases keep their message as the
    // expectation.
    std::vector<ReadCase> one = {{R"({")" + c.member + R"(":)" + c.value + R"(,"restart_default":false})", c.expect}};
    // An accepted value has to show up in the full text with nine keys, so it is put into the
    // matching member of Opts. A member without a line here keeps its null, so a new accepting
    // case for min_value, for example, needs its own line as well.
    if (c.expect.ok) {
      Opts o;
      if (c.member == "start") o.start = c.expect.text;
      if (c.member == "increment") o.increment = c.expect.text;
      if (c.member == "cache") o.cache = c.expect.text;
      if (c.member == "cycle") o.cycle = c.expect.text;
      if (c.member == "owned_by") o.owned_by = c.expect.text;
      one[0].expect = reads_as(o.text());
    }
    check_statement_kinds(wrapped(one, sequence_kind));
  }
  // restart_default is a plain flag without an empty state, so null is refused here although the
  // eight other members take it.
  check_statement_kinds(wrapped(
      {
          {R"({"restart_default":null})", fails("invalid type: null, expected a boolean")},
          {R"({"restart_default":0})", fails("invalid type: integer `0`, expected a boolean")},
          {R"({"restart_default":true})", reads_as(Opts{.restart_default = "true"}.text())},
      },
      sequence_kind));
}

// "-0" keeps its sign, so it is a float and no integer member takes it,
// whether the statement comes from text or from a value tree.
TEST(JsonFormSequenceOptions, MinusZeroIsNoInteger) {
  // Two signed members and the unsigned one. The refusal is the same for all three apart from the
  // type that the message asks for.
  for (const std::string member : {"start", "restart", "cache"}) {
    SCOPED_TRACE(member);
    const std::string expectation = member == "cache" ? "u64" : "i64";
    const std::string text = stmt_doc(sequence_kind(R"({")" + member + R"(":-0,"restart_default":false})"));
    const std::string message = "invalid type: floating point `-0.0`, expected " + expectation;
    auto from_text = json::Statement::from_str(text);
    // If the read succeeds, the left side becomes a dump of the kind. That cannot equal the
    // message, so the check fails and shows what was read; it also avoids asking a successful
    // result for its error.
    EXPECT_EQ(from_text ? "read as " + debug_string(from_text->kind) : from_text.error().message, message);
    // Sends the same text through a value tree. The tree has to keep the sign as well: had it
    // stored -0 as the integer 0, this read would succeed while the one above fails.
    auto from_value = json::Statement::read(buffered(text));
    EXPECT_EQ(from_value ? "read as " + debug_string(from_value->kind) : from_value.error().message, message);
  }
}

// CREATE SEQUENCE carries if_not_exists and ALTER SEQUENCE carries if_exists, both right after the
// tag. The tests use true for them in the first two records, so a flag that got lost would show.
TEST(JsonFormSequenceOptions, SequenceStatementsWriteTheirFlagFirst) {
  SequenceOptions increment_only;
  increment_only.increment = 5;
  SequenceOptions start_only;
  start_only.start = 10;
  // Sets all nine members, with the 64-bit limits for min_value, max_value and cache, so a number
  // that passed through a double on the way would lose digits and fail. cycle is false here and
  // must be written as false, not as null, which stands for a clause that was not given.
  SequenceOptions all{-5, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                      std::numeric_limits<std::uint64_t>::max(), false, 7, true, "t.id"};
  // Checks the helper against a text spelt out in full. The expected documents after this come
  // from Opts, so a slip in it would otherwise look like an error of the writer.
  EXPECT_EQ(Opts{.increment = "5"}.text(),
            R"({"start":null,"increment":5,"min_value":null,"max_value":null,"cache":null,"cycle":null,)"
            R"("restart":null,"restart_default":false,"owned_by":null})");
  expect_kind_written_as(CreateSequence{true, "s", increment_only, Span{}},
                         R"({"variant":"CreateSequence","if_not_exists":true,"name":"s","options":)" +
                             Opts{.increment = "5"}.text() + R"(,"span":)" + S + "}");
  expect_kind_written_as(AlterSequence{true, "s", start_only, Span{{1, 2}, {3, 4}}},
                         R"({"variant":"AlterSequence","if_exists":true,"name":"s","options":)" +
                             Opts{.start = "10"}.text() + R"(,"span":)" + kSpan1234 + "}");
  // The positions in Opts follow the same member order as SequenceOptions, so these nine texts
  // line up with the nine values of all. That makes the two lists easy to compare, and means they
  // have to be reordered together.
  expect_kind_written_as(
      CreateSequence{false, "s", all, Span{}},
      sequence_kind(Opts{"-5", "-1", "-9223372036854775808", "9223372036854775807", "18446744073709551615", "false",
                         "7", "true", R"("t.id")"}
                        .text()));
  // Identity columns carry the very same options object.
  expect_kind_written_as(
      CreateTable{false, false, "t",
                  {ColumnDef{"a", data_type::Int{}, {column_constraint::Identity{std::nullopt, IdentityGeneration::Always, all, Span{}}}, Span{}}},
                  {}, {}, Span{}},
      on_column(identity(R"("Always")", Opts{"-5", "-1", "-9223372036854775808", "9223372036854775807",
                                               "18446744073709551615", "false", "7", "true", R"("t.id")"}
                                              .text())));
}

// The flag has to be given in both records. The options do too: leaving them out reports a missing
// field, while null gets as far as the options reader and is refused there as no record. In array
// form, the flag, the name and the options make length 3 of 4.
TEST(JsonFormSequenceOptions, SequenceRecordsRequireEveryKey) {
  const std::string opts = Opts{}.text();
  const std::string alter = R"({"variant":"AlterSequence","if_exists":true,"name":"s","options":)" + opts +
                            R"(,"span":)" + S + "}";
  check_statement_kinds({
      {R"(["CreateSequence",false,"s",)" + opts + "," + S + "]", reads_as(sequence_kind(opts))},
      {R"(["CreateSequence",false,"s",)" + opts + "]",
       fails("invalid length 3, expected struct CreateSequence with 4 elements")},
      {R"({"variant":"CreateSequence","name":"s","options":)" + opts + R"(,"span":)" + S + "}",
       fails("missing field `if_not_exists`")},
      {R"({"variant":"CreateSequence","if_not_exists":false,"name":"s","span":)" + S + "}",
       fails("missing field `options`")},
      {R"({"variant":"CreateSequence","if_not_exists":false,"name":"s","options":null,"span":)" + S + "}",
       fails("invalid type: null, expected struct SequenceOptions")},
      {alter, reads_as(alter)},
      {R"({"variant":"AlterSequence","name":"s","options":)" + opts + R"(,"span":)" + S + "}",
       fails("missing field `if_exists`")},
      {R"(["AlterSequence",true,"s",)" + opts + "]",
       fails("invalid length 3, expected struct AlterSequence with 4 elements")},
      {R"(["AlterSequence",true,"s",)" + opts + "," + S + ",0]",
       fails("invalid length 5, expected 4 elements in sequence")},
  });
}

// ---- index options and methods ----

TEST(JsonFormIndexOptions, MethodIsAnOptionalName) {
  // The one form in which a method is written. The objects {"Hnsw":null} and {"Hnsw":{}} are
  // accepted as input and come back as this plain name.
  const std::string hnsw = index_kind(R"("Hnsw")", "[]");
  auto with_method = [](const std::string& method) { return index_kind(method, "[]"); };
  // In the object form method may be left out and reads as null. The array form allows no such
  // gap: with four fields after the tag, method at position 4 is the first one absent, which gives
  // length 4, while a null put there is fine. options has no fallback: leaving the key out and
  // giving null are both errors.
  std::vector<ReadCase> cases = {
      {R"({"variant":"CreateIndex","if_not_exists":false,"name":"i","table":"t","column":"a","options":[],"span":)" +
           S + "}",
       reads_as(index_kind("null", "[]"))},
      {with_method("null"), reads_as(index_kind("null", "[]"))},
      {with_method(R"("Hnsw")"), reads_as(hnsw)},
      {with_method(R"({"Hnsw":null})"), reads_as(hnsw)},
      {with_method(R"({"Hnsw":{}})"), reads_as(hnsw)},
      {with_method(R"("BTree")"), reads_as(index_kind(R"("BTree")", "[]"))},
      {with_method(R"("Fts")"), reads_as(index_kind(R"("Fts")", "[]"))},
      {with_method(R"({"Hnsw":1})"), fails("invalid type: integer `1`, expected unit")},
      {with_method(R"("hnsw")"), fails("unknown variant `hnsw`, expected one of `BTree`, `Hnsw`, `Fts`")},
      {with_method("1"), fails("invalid type: integer `1`, expected string or map")},
      {with_method("true"), fails("invalid type: boolean `true`, expected string or map")},
      {with_method("{}"), fails("invalid value: map, expected map with a single key")},
      {with_method(R"({"BTree":null,"Fts":null})"), fails("invalid value: map, expected map with a single key")},
      {R"(["CreateIndex",false,"i","t","a",null,[],)" + S + "]", reads_as(index_kind("null", "[]"))},
      {R"(["CreateIndex",false,"i","t","a",null,[]])",
       fails("invalid length 6, expected struct CreateIndex with 7 elements")},
      {R"(["CreateIndex",false,"i","t","a"])", fails("invalid length 4, expected struct CreateIndex with 7 elements")},
      {R"(["CreateIndex",false,"i","t","a",null,[],)" + S + ",0]",
       fails("invalid length 8, expected 7 elements in sequence")},
      {R"({"variant":"CreateIndex","if_not_exists":false,"name":"i","table":"t","column":"a","method":null,)"
       R"("comment":{"x":[]},"options":[],"span":)" + S + "}",
       reads_as(index_kind("null", "[]"))},
      {R"({"variant":"CreateIndex","if_not_exists":false,"name":"i","table":"t","column":"a","span":)" + S + "}",
       fails("missing field `options`")},
      {R"({"variant":"CreateIndex","if_not_exists":false,"name":"i","column":"a","options":[],"span":)" + S + "}",
       fails("missing field `table`")},
      {index_kind("null", "null"), fails("invalid type: null, expected a sequence")},
  };
  check_statement_kinds(cases);
}

// A value is text whatever it holds: the number 16 is refused and has to be given as the string
// "16". An option written as one string, such as m=16, is not taken apart either.
TEST(JsonFormIndexOptions, OptionIsAKeyValueAndSpanRecord) {
  const std::string option = index_option();
  // An option is a plain record without a tag, so the array form counts all of its elements:
  // ["m","16"] has length 2 and lacks the span. An unknown key such as comment is skipped, which
  // is not so for the options of a continuous aggregate.
  check_statement_kinds(wrapped(
      {
          {option, reads_as(option)},
          {R"({"span":)" + S + R"(,"comment":1,"value":"16","key":"m"})", reads_as(option)},
          {R"(["m","16",)" + S + "]", reads_as(option)},
          {R"({"key":"m","span":)" + S + "}", fails("missing field `value`")},
          {R"({"value":"16","span":)" + S + "}", fails("missing field `key`")},
          {R"({"key":"m","value":"16"})", fails("missing field `span`")},
          {R"({"key":"m","value":16,"span":)" + S + "}", fails("invalid type: integer `16`, expected a string")},
          {R"({"key":"m","key":"m","value":"16","span":)" + S + "}", fails("duplicate field `key`")},
          {R"(["m","16"])", fails("invalid length 2, expected struct IndexOption with 3 elements")},
          {R"(["m","16",)" + S + ",0]", fails("invalid length 4, expected 3 elements in sequence")},
          {R"("m=16")", fails("invalid type: string \"m=16\", expected struct IndexOption")},
          {"null", fails("invalid type: null, expected struct IndexOption")},
      },
      with_index_option));
  // CREATE TABLE ... WITH holds the same options.
  check_statement_kinds({
      {table_kind("[]", "[]", "[" + index_option("compression", "zstd") + "]"),
       reads_as(table_kind("[]", "[]", "[" + index_option("compression", "zstd") + "]"))},
      {table_kind("[]", "[]", "[[\"compression\"]]"),
       fails("invalid length 1, expected struct IndexOption with 3 elements")},
      {table_kind("[]", "[]", "null"), fails("invalid type: null, expected a sequence")},
  });
}

// An absent method is written as null and an empty list as [], so the record has the same keys
// whatever the index holds. The reader needs options to be there, so dropping an empty list would
// give a text that does not read.
TEST(JsonFormIndexOptions, IndexIsWrittenWithEveryKey) {
  expect_kind_written_as(CreateIndex{false, "i", "t", "a", std::nullopt, {}, Span{}}, index_kind("null", "[]"));
  // The two options have different spans, neither of which may be replaced by that of the
  // statement. if_not_exists is true here and false in the record above, which covers both values.
  expect_kind_written_as(
      CreateIndex{true, "v", "items", "embedding", IndexMethod::Hnsw,
                  {IndexOption{"m", "16", Span{}}, IndexOption{"metric", "cosine", Span{{1, 2}, {3, 4}}}}, Span{}},
      R"({"variant":"CreateIndex","if_not_exists":true,"name":"v","table":"items","column":"embedding",)"
      R"("method":"Hnsw","options":[)" + index_option() + R"(,{"key":"metric","value":"cosine","span":)" + kSpan1234 +
          R"(}],"span":)" + S + "}");
  // temporary is true and if_not_exists false, so the two neighbouring flags cannot be exchanged
  // unnoticed.
  expect_kind_written_as(CreateTable{false, true, "t", {}, {}, {IndexOption{"compression", "zstd", Span{}}}, Span{}},
                         R"({"variant":"CreateTable","if_not_exists":false,"temporary":true,"name":"t","columns":[],)"
                         R"("constraints":[],"with_options":[)" + index_option("compression", "zstd") +
                             R"(],"span":)" + S + "}");
}

// ---- continuous aggregates ----

// Reads each input kind; where it should read, the reference kind must
// read to the very same tree.
void check_reads_like(const std::vector<ReadCase>& cases) {
  // Compares trees and not texts, so the expected kind may be given in any spelling that reads to
  // the right tree. An ordinary mismatch is recorded and the loop goes on with the next case.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    // Reads from a value tree made from the text, for the input here and for the reference below,
    // so both take the same path and a difference between them comes from the documents.
    auto r = json::Statement::read(buffered(stmt_doc(c.input)));
    if (!c.expect.ok) {
      if (r) {
        ADD_FAILURE() << "read succeeded: " << debug_string(*r);
        continue;
      }
      EXPECT_EQ(r.error().message, c.expect.text);
      continue;
    }
    if (!r) {
      ADD_FAILURE() << "read failed: " << r.error().to_string();
      continue;
    }
    auto reference = json::Statement::read(buffered(stmt_doc(c.expect.text)));
    // If the reference itself does not read, there is nothing to compare with. The ASSERT then
    // leaves the helper, and the cases after this one are not tried.
    ASSERT_TRUE(reference.has_value()) << reference.error().to_string() << "\n  " << c.expect.text;
    EXPECT_EQ(*r, *reference) << debug_string(*r) << "\n  vs\n" << debug_string(*reference);
  }
}

Statement aggregate_of(std::string_view sql) {
  Statement s = statement_of(sql);
  // The check is an EXPECT because an ASSERT can stand only in a function that returns nothing. A
  // statement of another kind is therefore reported and still handed back, so a caller about to
  // use std::get has to assert the kind again, or the call would throw.
  EXPECT_TRUE(std::holds_alternative<CreateContinuousAggregate>(s.kind)) << sql;
  return s;
}

TEST(JsonFormContinuousAggregate, ReducedQueryIsReadWithItsDefaults) {
  auto r = json::Statement::read(buffered(stmt_doc(aggregate_kind(query_doc("[" + kE + "," + kE + "]"),
                                                                    "[" + kAggregateOption + "]"))));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Apart from the grouping, a default Select is the whole expected query: the stored record holds
  // false, nulls, empty lists and a zero span, and has no with key. The stored grouping lists bare
  // expressions, and reading has to turn each into a group_by_item::Expr.
  Select query;
  query.group_by = std::vector<GroupByItem>{group_by_item::Expr{num("1")}, group_by_item::Expr{num("1")}};
  const CreateContinuousAggregate expected{
      "x", Span{}, query, {ContinuousAggregateOption{"retention", Span{}, "1d", Span{}, Span{}}}, Span{}};
  EXPECT_EQ(r->kind, StatementKind(expected)) << debug_string(*r);

  // null and [] must stay apart: null leaves the optional empty, while [] gives a list without
  // items. If the reader treated them alike, a query would not come back equal to the one that was
  // written.
  auto no_group = json::Statement::read(buffered(stmt_doc(aggregate_kind(query_doc()))));
  ASSERT_TRUE(no_group.has_value()) << no_group.error().to_string();
  EXPECT_FALSE(std::get<CreateContinuousAggregate>(no_group->kind).query.group_by.has_value());
  auto empty_group = json::Statement::read(buffered(stmt_doc(aggregate_kind(query_doc("[]")))));
  ASSERT_TRUE(empty_group.has_value()) << empty_group.error().to_string();
  const auto& group_by = std::get<CreateContinuousAggregate>(empty_group->kind).query.group_by;
  ASSERT_TRUE(group_by.has_value());
  EXPECT_TRUE(group_by->empty());
}

// Unlike the other DDL records here, this one and its options refuse a key they do not know, and
// the message lists the keys they do. An input with an extra comment therefore fails, where CREATE
// TABLE or an index option would skip it.
TEST(JsonFormContinuousAggregate, RecordAndOptionsRefuseUnknownKeys) {
  const std::string q = query_doc();
  const std::string full = aggregate_kind(q, "[" + kAggregateOption + "]");
  // Both lists are in field order, which is also the order of the array form. A new field has to
  // be added at its place here and in the expected lengths below.
  const std::string five = "one of `name`, `name_span`, `query`, `options`, `span`";
  const std::string option_keys = "one of `key`, `key_span`, `value`, `value_span`, `span`";
  // For the aggregate the tag is left out of the count, and an option has no tag to leave out: six
  // fields after the variant and six elements in an option both give length 6 where 5 are
  // expected. A duplicate is reported at the second key, before the fields still lacking are
  // looked for.
  check_reads_like({
      {R"({"span":)" + S + R"(,"options":[)" + kAggregateOption + R"(],"query":)" + q + R"(,"name_span":)" + S +
           R"(,"name":"x","variant":"CreateContinuousAggregate"})",
       reads_as(full)},
      {R"(["CreateContinuousAggregate","x",)" + S + "," + q + ",[" + kAggregateOption + "]," + S + "]",
       reads_as(full)},
      {R"(["CreateContinuousAggregate","x",)" + S + "," + q + ",[]]",
       fails("invalid length 4, expected struct CreateContinuousAggregate with 5 elements")},
      {R"(["CreateContinuousAggregate","x",)" + S + "," + q + ",[]," + S + ",0]",
       fails("invalid length 6, expected 5 elements in sequence")},
      {R"({"variant":"CreateContinuousAggregate","name":"x","name_span":)" + S + R"(,"query":)" + q +
           R"(,"options":[],"span":)" + S + R"(,"comment":null})",
       fails("unknown field `comment`, expected " + five)},
      // Values are read as their keys come, so an earlier bad value wins.
      {R"({"variant":"CreateContinuousAggregate","name":5,"comment":1})",
       fails("invalid type: integer `5`, expected a string")},
      {R"({"variant":"CreateContinuousAggregate","name":"x","name_span":)" + S + R"(,"query":)" + q + R"(,"span":)" +
           S + "}",
       fails("missing field `options`")},
      {R"({"variant":"CreateContinuousAggregate","name":"x","name":"x"})", fails("duplicate field `name`")},
      {aggregate_kind(q, "null"), fails("invalid type: null, expected a sequence")},
      {aggregate_kind(q, "[5]"), fails("invalid type: integer `5`, expected struct ContinuousAggregateOption")},
      {aggregate_kind(q, "[[]]"), fails("invalid length 0, expected struct ContinuousAggregateOption with 5 elements")},
      {aggregate_kind(q, R"([["retention",)" + S + R"(,"1d",)" + S + "," + S + "]]"), reads_as(full)},
      {aggregate_kind(q, R"([["retention",)" + S + R"(,"1d",)" + S + "," + S + ",0]]"),
       fails("invalid length 6, expected 5 elements in sequence")},
      {aggregate_kind(q, R"([{"key":"retention","key_span":)" + S + R"(,"value":"1d","value_span":)" + S +
                             R"(,"span":)" + S + R"(,"comment":"x"}])"),
       fails("unknown field `comment`, expected " + option_keys)},
      {aggregate_kind(q, R"([{"key":"retention","key_span":)" + S + R"(,"value":"1d","span":)" + S + "}]"),
       fails("missing field `value_span`")},
      {aggregate_kind(q, R"([{"key":"retention","key":"retention"}])"), fails("duplicate field `key`")},
  });
}

TEST(JsonFormContinuousAggregate, ReducedQueryKeys) {
  // with is part of this list although the stored query does not have it, so the reader knows
  // thirteen keys where query_doc writes twelve.
  const std::string thirteen =
      "one of `variant`, `with`, `distinct`, `projection`, `from`, `selection`, `group_by`, `having`, "
      "`set_operations`, `order_by`, `limit`, `offset`, `span`";
  // Inserts just before the closing brace, so extra has to begin with a comma. A key that
  // query_doc already has becomes a duplicate that way, as with distinct.
  auto query_with = [](const std::string& extra) {
    std::string q = query_doc();
    q.insert(q.size() - 1, extra);
    return aggregate_kind(q);
  };
  // Cases that should read are compared with the tree of this document, so leaving out the
  // optional keys has to give the same query as writing them as null or [].
  const std::string plain = aggregate_kind(query_doc());
  // selection, group_by, having, set_operations, limit and offset may be absent; distinct,
  // order_by and span may not. variant is an ordinary string field in this record: a number is
  // refused as no string, and another name as the wrong kind of query. In the array form it
  // therefore counts as the first of 13 elements, so an array that ends before the span gives
  // length 12.
  check_reads_like({
      {aggregate_kind(R"({"variant":"Select","distinct":false,"projection":[],"from":[],"order_by":[],"span":)" + S +
                      "}"),
       reads_as(plain)},
      {query_with(R"(,"with":null)"), reads_as(plain)},
      {query_with(R"(,"qualify":null)"), fails("unknown field `qualify`, expected " + thirteen)},
      {query_with(R"(,"windows":[])"), fails("unknown field `windows`, expected " + thirteen)},
      {query_with(R"(,"distinct":false)"), fails("duplicate field `distinct`")},
      {aggregate_kind(R"({"variant":"Values","distinct":false,"projection":[],"from":[],"order_by":[],"span":)" + S +
                      "}"),
       fails("expected nested query variant `Select`, found `Values`")},
      {aggregate_kind(R"({"variant":5,"distinct":false,"projection":[],"from":[],"order_by":[],"span":)" + S + "}"),
       fails("invalid type: integer `5`, expected a string")},
      {aggregate_kind(R"({"distinct":false,"projection":[],"from":[],"order_by":[],"span":)" + S + "}"),
       fails("missing field `variant`")},
      {aggregate_kind(R"({"variant":"Select","projection":[],"from":[],"order_by":[],"span":)" + S + "}"),
       fails("missing field `distinct`")},
      {aggregate_kind(R"({"variant":"Select","distinct":false,"projection":[],"from":[],"span":)" + S + "}"),
       fails("missing field `order_by`")},
      {aggregate_kind(R"({"variant":"Select","distinct":false,"projection":[],"from":[],"order_by":[]})"),
       fails("missing field `span`")},
      {aggregate_kind(R"(["Select",null,false,[],[],null,null,null,[],[],null,null,)" + S + "]"), reads_as(plain)},
      {aggregate_kind(R"(["Select",null,false,[],[],null,null,null,[],[],null,null])"),
       fails("invalid length 12, expected struct SelectWire with 13 elements")},
      {aggregate_kind(R"(["Select",null,false,[],[],null,null,null,[],[],null,null,)" + S + ",0]"),
       fails("invalid length 14, expected 13 elements in sequence")},
      {aggregate_kind("5"), fails("invalid type: integer `5`, expected struct SelectWire")},
      {aggregate_kind(query_doc("5")), fails("invalid type: integer `5`, expected a sequence")},
  });

  // An added "with" carries its WITH clause into the query.
  const Statement with_select = statement_of("WITH c AS (SELECT 1) SELECT 1");
  // Borrows the WITH clause from the stored form of a plain SELECT instead of spelling it out by
  // hand. Its text then goes into the aggregate's query, and the clause read from there must equal
  // the one the parser gave.
  const cj::Value doc = buffered(statement_text(with_select));
  const cj::Value* with = doc.find("kind")->find("with");
  // Checked before use, because the pointer is null when the key is absent and the next step reads
  // through it.
  ASSERT_NE(with, nullptr);
  auto r = json::Statement::read(buffered(stmt_doc(query_with(R"(,"with":)" + cj::to_string(*with)))));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(std::get<CreateContinuousAggregate>(r->kind).query.with, std::get<Select>(with_select.kind).with);
}

TEST(JsonFormContinuousAggregate, GroupingIsWrittenAsPlainExpressions) {
  const Statement s = aggregate_of(
      "CREATE CONTINUOUS AGGREGATE x AS SELECT a, count(*) FROM t GROUP BY a, b "
      "WITH (retention = '1d', refresh_interval = '1h')");
  ASSERT_TRUE(std::holds_alternative<CreateContinuousAggregate>(s.kind));
  const std::string text = statement_text(s);
  const cj::Value doc = buffered(text);
  const cj::Value& kind = *doc.find("kind");
  // The whole list of keys is compared, so a key that is added, dropped or moved fails here. This
  // matters more than for other records, as the reader of this one refuses keys it does not know.
  EXPECT_EQ(keys_of(kind), (std::vector<std::string>{"variant", "name", "name_span", "query", "options", "span"}));
  const cj::Value& query = *kind.find("query");
  // For a query without a WITH clause the key is left out altogether and not written as null,
  // although the reader would take null as well.
  EXPECT_EQ(query.find("with"), nullptr) << cj::to_string(query).substr(0, 120);
  std::vector<std::string> expected_keys = {"variant", "distinct", "projection", "from", "selection", "group_by",
                                            "having", "set_operations", "order_by", "limit", "offset", "span"};
  EXPECT_EQ(keys_of(query), expected_keys);
  const cj::Value* group_by = query.find("group_by");
  ASSERT_NE(group_by, nullptr);
  ASSERT_TRUE(group_by->is_array()) << cj::to_string(*group_by);
  ASSERT_EQ(group_by->as_array().size(), 2u);
  const auto& items = *std::get<CreateContinuousAggregate>(s.kind).query.group_by;
  // In the stored form a grouping item is the expression itself, with kind and span and no tag to
  // say what sort of item it is. The text must equal that of the same expression written on its
  // own.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(keys_of(group_by->as_array()[i]), (std::vector<std::string>{"kind", "span"}));
    EXPECT_EQ(cj::to_string(group_by->as_array()[i]), expr_text(std::get<group_by_item::Expr>(items[i]).expr));
  }
  auto back = json::Statement::from_str(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  // Without GROUP BY the key stays and holds null. It may not turn into [], which reads as a
  // grouping with no items.
  const Statement ungrouped =
      aggregate_of("CREATE CONTINUOUS AGGREGATE x AS SELECT a FROM t WITH (retention = '1d', refresh_interval = '1h')");
  ASSERT_TRUE(std::holds_alternative<CreateContinuousAggregate>(ungrouped.kind));
  const cj::Value ungrouped_doc = buffered(statement_text(ungrouped));
  const cj::Value* null_group = ungrouped_doc.find("kind")->find("query")->find("group_by");
  ASSERT_NE(null_group, nullptr);
  EXPECT_TRUE(null_group->is_null());
}

// Nodes made by hand have spans known in advance, so the text can be compared in full; parsed ones
// would bring their positions in the SQL with them.
TEST(JsonFormContinuousAggregate, HandBuiltAggregateIsWrittenExactly) {
  Select query;
  query.projection.push_back(select_item::Expr{col("a"), std::nullopt, Span{}});
  query.from.push_back(table("t"));
  query.group_by = std::vector<GroupByItem>{group_by_item::Expr{col("a")}, group_by_item::Expr{col("b")}};
  // The name has a span that differs from the rest, so the expected text shows that name_span is
  // taken from its own field and not from the statement's span.
  const CreateContinuousAggregate aggregate{
      "x", Span{{1, 2}, {3, 4}}, query, {ContinuousAggregateOption{"retention", Span{}, "1d", Span{}, Span{}}}, Span{}};
  // The projection and FROM forms are those of the full query record.
  auto full = json_value::Select::write(query);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  // projection and from are copied from what the writer of the full record gives, and the other
  // keys are spelt out. The test therefore pins the outline of the reduced record, with its bare
  // grouping expressions and without a with key, but not the inner form of those two lists.
  const std::string expected =
      R"({"variant":"CreateContinuousAggregate","name":"x","name_span":)" + kSpan1234 +
      R"(,"query":{"variant":"Select","distinct":false,"projection":)" + cj::to_string(*full->find("projection")) +
      R"(,"from":)" + cj::to_string(*full->find("from")) + R"(,"selection":null,"group_by":[)" + expr_text(col("a")) +
      "," + expr_text(col("b")) +
      R"(],"having":null,"set_operations":[],"order_by":[],"limit":null,"offset":null,"span":)" + S +
      R"(},"options":[)" + kAggregateOption + R"(],"span":)" + S + "}";
  expect_kind_written_as(aggregate, expected);
}

// The stored grouping is a plain list of expressions, so it has no way to say that a and b
// belonged to a ROLLUP. Written as plain items, the query would come back with another meaning,
// and so the writers have to refuse it.
TEST(JsonFormContinuousAggregate, GroupingSetsOfAnyKindAreRefusedByBothWriters) {
  const std::string message = "staged continuous-aggregate queries cannot carry ROLLUP/CUBE/GROUPING SETS";
  // One item for each of the three constructs named in the message. They are added to the tree
  // directly, so the test does not depend on which of them the parser takes in an aggregate.
  std::vector<GroupByItem> refused = {group_by_item::Rollup{{col("a"), col("b")}}, group_by_item::Cube{{col("a")}},
                                      group_by_item::GroupingSets{{{col("a")}, {}}}};
  for (const GroupByItem& item : refused) {
    Statement s = aggregate_of(
        "CREATE CONTINUOUS AGGREGATE x AS SELECT a, count(*) FROM t GROUP BY a "
        "WITH (retention = '1d', refresh_interval = '1h')");
    ASSERT_TRUE(std::holds_alternative<CreateContinuousAggregate>(s.kind));
    // The parsed item a stays in front, so the writer has a good item before it meets the refused
    // one. The reference leads into s itself, which makes the change visible to the writers below.
    auto& group_by = *std::get<CreateContinuousAggregate>(s.kind).query.group_by;
    // A refused item anywhere in the list refuses the whole query.
    group_by.push_back(item);
    SCOPED_TRACE(debug_string(s.kind));
    // The whole statement, its kind alone and the value tree are written in turn. All three must
    // give the same message, with nothing added by the level at which the writer was called.
    std::string out;
    auto text = json::Statement::write(s, out);
    ASSERT_FALSE(text.has_value()) << out;
    EXPECT_EQ(text.error().message, message);
    std::string kind_out;
    auto kind = json::StatementKind::write(s.kind, kind_out);
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().message, message);
    auto value = json_value::Statement::write(s);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, message);
  }
  // ROLLUP as the parser gives it.
  auto parsed = statements_of(
      "CREATE CONTINUOUS AGGREGATE x AS SELECT a, count(*) FROM t GROUP BY ROLLUP (a, b) "
      "WITH (retention = '1d', refresh_interval = '1h')");
  // Runs when the parser hands back a list of statements for this SQL. The refusal then has to
  // come from the writers, with the same message as for the items made by hand.
  if (auto* list = std::get_if<std::vector<Statement>>(&parsed)) {
    ASSERT_EQ(list->size(), 1u);
    std::string out;
    auto text = json::Statement::write(list->front(), out);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, message);
    auto value = json_value::Statement::write(list->front());
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, message);
  }
}

// Takes real statements through both writers and both ways of reading. The spans come from the
// parser, so they are part of what has to survive.
TEST(JsonFormContinuousAggregate, CorpusAggregatesComeBackFromTheirText) {
  std::ifstream in(std::string(QUIVEL_CORPUS_DIR) + "/statements.sql");
  std::size_t checked = 0;
  for (std::string line; std::getline(in, line);) {
    // Each line is parsed on its own, so a statement has to fit on one line to be found here.
    // Lines that start with -- are comments and are passed over even if they mention an aggregate.
    if (line.starts_with("--") || line.find("CONTINUOUS AGGREGATE") == std::string::npos) continue;
    SCOPED_TRACE(line);
    const Statement s = aggregate_of(line);
    std::string text;
    auto written = json::Statement::write(s, text);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    auto value = json_value::Statement::write(s);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    // The value tree, printed, must be the same text to the byte as the direct writer gives,
    // including the order of the keys.
    EXPECT_EQ(cj::to_string(*value), text);
    auto back = json::Statement::from_str(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n  " << text;
    EXPECT_EQ(*back, s) << debug_string(*back) << "\n  vs\n" << debug_string(s);
    // Writing the tree again must give the same text, so storing, loading and storing once more
    // changes nothing.
    EXPECT_EQ(statement_text(*back), text);
    // The text reader and the reader of value trees are separate calls, so the second is compared
    // with the parsed statement too.
    auto from_value = json::Statement::read(buffered(text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().to_string();
    EXPECT_EQ(*from_value, s);
    ++checked;
  }
  // Keeps the test from passing without work: if the file does not open or no line matches, the
  // loop ends with checked at 0 and this fails.
  EXPECT_GE(checked, 2u);
}

// ---- the other DDL statement records ----

TEST(JsonFormDdlStatement, CreateTableDefaultsOnlyTemporary) {
  const std::string empty = table_kind("[]", "[]");
  // temporary may be absent and then reads as false, yet null is refused, since it is no boolean.
  // In the array form its default moves the reported position: after ["CreateTable",false]
  // position 1 falls back, and name at 2 is the first gap, hence length 2. A bare tag reports 0,
  // because if_not_exists has no default.
  check_statement_kinds({
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","columns":[],"constraints":[],)"
       R"("with_options":[],"comment":{"a":[]},"span":)" + S + "}",
       reads_as(empty)},
      {R"({"variant":"CreateTable","if_not_exists":false,"temporary":null,"name":"t","columns":[],)"
       R"("constraints":[],"with_options":[],"span":)" + S + "}",
       fails("invalid type: null, expected a boolean")},
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","columns":[],"with_options":[],"span":)" + S + "}",
       fails("missing field `constraints`")},
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","columns":[],"constraints":[],"span":)" + S + "}",
       fails("missing field `with_options`")},
      {R"({"variant":"CreateTable"})", fails("missing field `if_not_exists`")},
      {R"({"variant":"CreateTable","if_not_exists":false,"name":"t","name":"t"})", fails("duplicate field `name`")},
      {R"(["CreateTable",false,false,"t",[],[],[],)" + S + "]", reads_as(empty)},
      {R"(["CreateTable",false,false,"t",[],[],[]])",
       fails("invalid length 6, expected struct CreateTable with 7 elements")},
      {R"(["CreateTable",false])", fails("invalid length 2, expected struct CreateTable with 7 elements")},
      {R"(["CreateTable"])", fails("invalid length 0, expected struct CreateTable with 7 elements")},
      {R"(["CreateTable",false,false,"t",[],[],[],)" + S + ",0]",
       fails("invalid length 8, expected 7 elements in sequence")},
  });
}

TEST(JsonFormDdlStatement, CreateViewCarriesAWholeStatement) {
  const Statement s = statement_of("CREATE VIEW v AS SELECT 1");
  const cj::Value doc = buffered(statement_text(s));
  const cj::Value& kind = *doc.find("kind");
  // The SQL names no columns for the view, and the key must still be stored, as []. The reader
  // does not accept a view without it, as the cases below show.
  const cj::Value* columns = kind.find("columns");
  ASSERT_NE(columns, nullptr);
  EXPECT_EQ(cj::to_string(*columns), "[]");
  // The query is a whole statement with a kind and a span of its own, where a continuous aggregate
  // holds the reduced record instead.
  EXPECT_EQ(keys_of(*kind.find("query")), (std::vector<std::string>{"kind", "span"}));

  // The record reader does not ask for a SELECT here, so a short commit statement serves as the
  // view's query.
  const std::string view = R"({"variant":"CreateView","if_not_exists":false,"name":"v","columns":["x"],"query":)" +
                           kCommit + R"(,"span":)" + S + "}";
  // The inner statement takes the same short forms as an outer one: it may be an array of kind and
  // span, and its kind may be an index. Index 16 reads as the commit, and 28 is the first number
  // out of range. Errors inside it come out with their own message, without mention of the view.
  check_statement_kinds({
      {view, reads_as(view)},
      {R"(["CreateView",false,"v",["x"],)" + kCommit + "," + S + "]", reads_as(view)},
      {R"({"variant":"CreateView","if_not_exists":false,"name":"v","columns":["x"],"query":[{"variant":16},)" + S +
           R"(],"span":)" + S + "}",
       reads_as(view)},
      {R"({"variant":"CreateView","if_not_exists":false,"name":"v","query":)" + kCommit + R"(,"span":)" + S + "}",
       fails("missing field `columns`")},
      {R"({"variant":"CreateView","if_not_exists":false,"name":"v","columns":["x"],"span":)" + S + "}",
       fails("missing field `query`")},
      {R"({"variant":"CreateView","if_not_exists":false,"name":"v","columns":["x"],"query":5,"span":)" + S + "}",
       fails("invalid type: integer `5`, expected struct Statement")},
      {R"({"variant":"CreateView","if_not_exists":false,"name":"v","columns":["x"],"query":{"kind":{"variant":28},)"
       R"("span":)" + S + R"(},"span":)" + S + "}",
       fails("invalid value: integer `28`, expected variant index 0 <= i < 28")},
      {R"(["CreateView",false,"v",["x"],)" + kCommit + "]",
       fails("invalid length 4, expected struct CreateView with 5 elements")},
  });
}

// The three records share one layout, so a single loop checks them. The SQL uses the same name i
// for each, which leaves the variant as the one difference between their documents.
TEST(JsonFormDdlStatement, DropRecordsWriteTheFlagBeforeTheName) {
  struct Case {
    std::string sql;
    std::string variant;
  };
  const std::vector<Case> cases = {
      {"DROP INDEX IF EXISTS i", "DropIndex"},
      {"DROP SEQUENCE IF EXISTS i", "DropSequence"},
      {"DROP VIEW IF EXISTS i", "DropView"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Statement s = statement_of(c.sql);
    const cj::Value doc = buffered(statement_text(s));
    // The parsed statement settles the order of the keys. The documents below are made by hand
    // with a zero span, since the positions in the SQL differ from one statement to the next.
    EXPECT_EQ(keys_of(*doc.find("kind")), (std::vector<std::string>{"variant", "if_exists", "name", "span"}));
    const std::string kind = R"({"variant":")" + c.variant + R"(","if_exists":true,"name":"i","span":)" + S + "}";
    // An absent flag is an error and is not read as false. With name and span gone too, the error
    // still names if_exists, as the first field of the record. In the array form, true and "i"
    // fill positions 0 and 1, so the absent span gives length 2.
    check_statement_kinds({
        {kind, reads_as(kind)},
        {R"([")" + c.variant + R"(",true,"i",)" + S + "]", reads_as(kind)},
        {R"({"variant":")" + c.variant + R"(","name":"i","span":)" + S + "}", fails("missing field `if_exists`")},
        {R"({"variant":")" + c.variant + R"("})", fails("missing field `if_exists`")},
        {R"([")" + c.variant + R"(",true,"i"])",
         fails("invalid length 2, expected struct " + c.variant + " with 3 elements")},
    });
  }
  // Truncate has no flag, so name is its first required field. ["Truncate","t"] fills position 0
  // and lacks the span at position 1, which gives length 1 of 2.
  const std::string truncate = R"({"variant":"Truncate","name":"t","span":)" + S + "}";
  check_statement_kinds({
      {truncate, reads_as(truncate)},
      {R"({"variant":"Truncate","span":)" + S + "}", fails("missing field `name`")},
      {R"(["Truncate","t"])", fails("invalid length 1, expected struct Truncate with 2 elements")},
  });
}

// Parsed DDL, spans and all, comes back from its text.
TEST(JsonFormDdlStatement, ParsedDdlComesBackFromItsText) {
  // The statements join many clauses at once, such as named constraints, referential actions,
  // identity options and index settings, so fields that are null or empty in many cases above are
  // filled in here.
  for (const std::string sql : {
           "CREATE TABLE t (a INT CONSTRAINT nn NOT NULL DEFAULT 0 CHECK (a > 0) REFERENCES p (id) ON DELETE CASCADE "
           "ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED, id BIGINT GENERATED BY DEFAULT AS IDENTITY (START 10 "
           "INCREMENT 5), CONSTRAINT fk FOREIGN KEY (a) REFERENCES p (x) ON DELETE RESTRICT, CHECK (a < id)) "
           "WITH (compression = zstd)",
           "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INT NOT NULL DEFAULT 0",
           "ALTER TABLE t ALTER COLUMN c SET DEFAULT 1",
           "CREATE INDEX v ON items (embedding) USING hnsw WITH (m = 16, metric = cosine)",
           "ALTER SEQUENCE IF EXISTS s RESTART WITH 7",
           "CREATE SEQUENCE s START 1 MINVALUE 1 MAXVALUE 1000 CACHE 20 CYCLE OWNED BY t.id",
       }) {
    SCOPED_TRACE(sql);
    const Statement s = statement_of(sql);
    const std::string text = statement_text(s);
    // Writes the parsed tree both ways, then reads the text and writes the result again. Equality
    // of the trees covers the content with its spans, and equality of the two texts shows that a
    // second round changes nothing.
    auto value = json_value::Statement::write(s);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(cj::to_string(*value), text);
    auto back = json::Statement::from_str(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(statement_text(*back), text);
  }
}
}  // namespace
}  // namespace quivel_sql::ast::json_form_test
