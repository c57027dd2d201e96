/*
 * Pins down the shape, debug text and value semantics of the DDL syntax tree. The field tests
 * flatten RecordInfo and VariantInfo tables into vectors and compare them with literal lists, so a
 * renamed, reordered or re-ruled field shows up as a mismatch. The debug tests compare rendered
 * nodes with exact text. The copy tests share one pattern: copy a tree, check equality, change a
 * nested part of the copy, then check that the source kept its old value. No state passes between
 * tests; sample_table builds a new tree on each call.
 */
#include "sql/ast/ddl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"

namespace quivel_sql::ast {
namespace {

using FieldTable = std::vector<std::pair<std::string_view, FieldRule>>;

// Flattens the field tuple of a record into (name, rule) pairs. The names are kept as string
// views, which compare by content, so an expected table can be written with plain literals.
template <class T>
FieldTable field_table() {
  FieldTable out;
  // The fold over the comma operator visits the tuple from first to last, which is what makes the
  // comparisons below sensitive to field order.
  std::apply([&](const auto&... f) { (out.emplace_back(f.name, f.rule), ...); }, RecordInfo<T>::fields);
  return out;
}

// One-letter names keep the expected tables narrow enough to read as columns.
constexpr FieldRule R = FieldRule::Required;
constexpr FieldRule O = FieldRule::Optional;
constexpr FieldRule D = FieldRule::Defaulted;

// The parameter type does the work: passing a bare alternative such as data_type::Int{} converts
// it to DataType here, so the nested member is initialized from a DataType and not from the
// alternative itself.
DataType boxed(DataType t) { return t; }

// Builds an unqualified column reference with a zero span, the smallest expression these tests
// need as a stand-alone value.
Expr column(std::string name) { return Expr{expr_kind::ColumnRef{std::nullopt, std::move(name)}, Span{}}; }

// Each expected table is compared as a whole, so adding a field to one of these records fails the
// test until its name, position and rule are listed here too.
TEST(DdlFieldsTest, StatementRecordsListFieldsInOrderWithTheirRules) {
  EXPECT_EQ(field_table<CreateTable>(), (FieldTable{{"if_not_exists", R},
                                                    {"temporary", D},
                                                    {"name", R},
                                                    {"columns", R},
                                                    {"constraints", R},
                                                    {"with_options", R},
                                                    {"span", R}}));
  // The four DROP records have the same layout, so one expected table serves them all; a field
  // added to just one of them breaks its line alone.
  const FieldTable drop = {{"if_exists", R}, {"name", R}, {"span", R}};
  EXPECT_EQ(field_table<DropTable>(), drop);
  EXPECT_EQ(field_table<DropView>(), drop);
  EXPECT_EQ(field_table<DropIndex>(), drop);
  EXPECT_EQ(field_table<DropSequence>(), drop);
  EXPECT_EQ(field_table<CreateView>(),
            (FieldTable{{"if_not_exists", R}, {"name", R}, {"columns", R}, {"query", R}, {"span", R}}));
  EXPECT_EQ(field_table<AlterTable>(), (FieldTable{{"if_exists", R}, {"name", R}, {"action", R}, {"span", R}}));
  EXPECT_EQ(field_table<Truncate>(), (FieldTable{{"name", R}, {"span", R}}));
  EXPECT_EQ(field_table<CreateIndex>(), (FieldTable{{"if_not_exists", R},
                                                    {"name", R},
                                                    {"table", R},
                                                    {"column", R},
                                                    {"method", O},
                                                    {"options", R},
                                                    {"span", R}}));
  EXPECT_EQ(field_table<CreateSequence>(),
            (FieldTable{{"if_not_exists", R}, {"name", R}, {"options", R}, {"span", R}}));
  EXPECT_EQ(field_table<AlterSequence>(), (FieldTable{{"if_exists", R}, {"name", R}, {"options", R}, {"span", R}}));
  // The name, key and value carry spans of their own here, next to the span of the whole node, and
  // each one directly follows the text it locates.
  EXPECT_EQ(field_table<CreateContinuousAggregate>(),
            (FieldTable{{"name", R}, {"name_span", R}, {"query", R}, {"options", R}, {"span", R}}));
  EXPECT_EQ(field_table<ContinuousAggregateOption>(),
            (FieldTable{{"key", R}, {"key_span", R}, {"value", R}, {"value_span", R}, {"span", R}}));
  EXPECT_EQ(field_table<IndexOption>(), (FieldTable{{"key", R}, {"value", R}, {"span", R}}));
  EXPECT_EQ(field_table<ColumnDef>(), (FieldTable{{"name", R}, {"data_type", R}, {"constraints", R}, {"span", R}}));
  EXPECT_EQ(field_table<StructField>(), (FieldTable{{"name", R}, {"data_type", R}}));
}

// restart_default is the one field that must be present; the other eight may be missing. It is
// separate from restart, so a node can have restart_default set while restart holds no value, as
// the rendering test further down does.
TEST(DdlFieldsTest, OnlyRestartDefaultOfSequenceOptionsIsRequired) {
  EXPECT_EQ(field_table<SequenceOptions>(), (FieldTable{{"start", O},
                                                        {"increment", O},
                                                        {"min_value", O},
                                                        {"max_value", O},
                                                        {"cache", O},
                                                        {"cycle", O},
                                                        {"restart", O},
                                                        {"restart_default", R},
                                                        {"owned_by", O}}));
}

// Tells apart two kinds of column list in a foreign key: the constrained columns are Required,
// while the referenced ones are Defaulted and may be left out. The constraint name is Defaulted in
// each record checked here.
TEST(DdlFieldsTest, ReferencedColumnListsDefaultToEmptyAndTheRestIsRequired) {
  EXPECT_EQ(field_table<column_constraint::References>(), (FieldTable{{"name", D},
                                                                      {"table", R},
                                                                      {"columns", D},
                                                                      {"on_delete", R},
                                                                      {"on_update", R},
                                                                      {"deferrable", R},
                                                                      {"initially_deferred", R},
                                                                      {"span", R}}));
  EXPECT_EQ(field_table<table_constraint::ForeignKey>(), (FieldTable{{"name", D},
                                                                     {"columns", R},
                                                                     {"referenced_table", R},
                                                                     {"referenced_columns", D},
                                                                     {"on_delete", R},
                                                                     {"on_update", R},
                                                                     {"deferrable", R},
                                                                     {"initially_deferred", R},
                                                                     {"span", R}}));
  EXPECT_EQ(field_table<column_constraint::Default>(), (FieldTable{{"name", D}, {"value", R}, {"span", R}}));
  EXPECT_EQ(field_table<column_constraint::Identity>(),
            (FieldTable{{"name", D}, {"generation", R}, {"options", R}, {"span", R}}));
  EXPECT_EQ(field_table<table_constraint::Check>(), (FieldTable{{"name", D}, {"expression", R}, {"span", R}}));
}

// Field order matters beyond the table itself, because these records are also built by position.
// In AddColumn{true, ...} the first value is if_not_exists, and in RenameColumn{"a", "b"} the old
// name comes first.
TEST(DdlFieldsTest, ActionVariantsPutTheFlagFirstAndFieldlessOnesHaveNoFields) {
  EXPECT_EQ(field_table<alter_table_action::AddColumn>(), (FieldTable{{"if_not_exists", R}, {"column", R}}));
  EXPECT_EQ(field_table<alter_table_action::DropColumn>(), (FieldTable{{"if_exists", R}, {"name", R}}));
  EXPECT_EQ(field_table<alter_table_action::RenameColumn>(), (FieldTable{{"old_name", R}, {"new_name", R}}));
  EXPECT_EQ(field_table<alter_table_action::AlterColumn>(), (FieldTable{{"name", R}, {"action", R}}));
  // A record without fields has an empty tuple, so its count is the whole check. Such records
  // render as their bare name, with no braces.
  EXPECT_EQ(field_count<alter_column_action::DropDefault>(), 0u);
  EXPECT_EQ(field_count<alter_column_action::SetNotNull>(), 0u);
  EXPECT_EQ(field_count<alter_column_action::DropNotNull>(), 0u);
  EXPECT_EQ(field_table<data_type::Decimal>(), (FieldTable{{"precision", R}, {"scale", R}}));
  EXPECT_EQ(field_table<data_type::Map>(), (FieldTable{{"key", R}, {"value", R}}));
  EXPECT_EQ(field_table<data_type::Vector>(), (FieldTable{{"dimension", R}, {"metric", O}}));
}

template <class V, std::size_t... I>
std::vector<std::string_view> record_names(std::index_sequence<I...>) {
  return {RecordInfo<std::variant_alternative_t<I, V>>::name...};
}

// Each alternative's record name must be the variant name at its position.
template <class V>
void expect_variant_names(const std::vector<std::string_view>& expected) {
  // The count comes from the variant type itself, so a names table that is too short or too long
  // is caught before the contents are compared.
  constexpr std::size_t n = std::variant_size_v<V>;
  const auto& names = VariantInfo<V>::names;
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next union.
  ASSERT_EQ(names.size(), n);
  // Two sources are held against the same list: the hand-readable names table and the names of the
  // alternatives themselves. Swapping two alternatives in the variant without swapping their names
  // passes the first check and fails the second.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
  EXPECT_EQ(record_names<V>(std::make_index_sequence<n>{}), expected);
}

// Position is part of the contract tested here, so a new alternative needs its name at the
// matching place in the list.
TEST(DdlFieldsTest, TaggedUnionsNameTheirVariantsInOrder) {
  // These two are checked while compiling. With 22 alternatives the last index is 21, so together
  // they say that Vector closes the list and a type appended after it stops the build.
  static_assert(std::variant_size_v<DataType> == 22);
  static_assert(std::is_same_v<std::variant_alternative_t<21, DataType>, data_type::Vector>);
  expect_variant_names<DataType>(
      {"Integer", "Int",  "BigInt", "SmallSerial", "Serial",    "BigSerial", "Float", "Double",
       "Text",    "Blob", "Boolean", "Bool",       "Timestamp", "Date",      "Time",  "Interval",
       "Decimal", "Json", "Array",  "Map",         "Struct",    "Vector"});
  expect_variant_names<ColumnConstraint>(
      {"NotNull", "PrimaryKey", "Unique", "Default", "Check", "References", "Identity"});
  expect_variant_names<TableConstraint>({"PrimaryKey", "Unique", "Check", "ForeignKey"});
  expect_variant_names<AlterTableAction>({"AddColumn", "DropColumn", "RenameColumn", "RenameTable", "AlterColumn"});
  expect_variant_names<AlterColumnAction>({"SetDataType", "SetDefault", "DropDefault", "SetNotNull", "DropNotNull"});
}

// Samples enumerators of each enumeration, not the full sets. The rendered name is the
// enumerator's own spelling, for example ByDefault and not the SQL words BY DEFAULT.
TEST(DdlFieldsTest, FieldlessEnumerationsNameTheirVariantsInOrder) {
  EXPECT_EQ(enum_name(VectorMetric::Cosine), "Cosine");
  EXPECT_EQ(enum_name(VectorMetric::Inner), "Inner");
  // vector_metric_name is a separate function from enum_name, so it gets a check of its own.
  EXPECT_EQ(vector_metric_name(VectorMetric::L2), "L2");
  EXPECT_EQ(enum_name(IdentityGeneration::ByDefault), "ByDefault");
  EXPECT_EQ(enum_name(ReferentialAction::NoAction), "NoAction");
  EXPECT_EQ(enum_name(ReferentialAction::SetNull), "SetNull");
  EXPECT_EQ(enum_name(IndexMethod::BTree), "BTree");
  EXPECT_EQ(enum_name(IndexMethod::Fts), "Fts");
  // An enumeration initialized with empty braces has the value zero, so NoAction has to stay the
  // enumerator with value 0 for this to hold.
  EXPECT_EQ(static_cast<int>(ReferentialAction{}), static_cast<int>(ReferentialAction::NoAction));
}

// The expected strings are exact, including spaces and commas. An absent optional prints None, a
// present one is wrapped in Some(...), strings are quoted, and a variant prints as its active
// alternative without naming the union around it.
TEST(DdlDebugTest, RendersNamesThenFieldsInOrder) {
  // Sets one optional and the one plain flag, so the expected text shows both forms side by side:
  // start becomes Some(5), the untouched optionals become None, and restart_default prints as a
  // bare true.
  SequenceOptions start_five;
  start_five.start = 5;
  start_five.restart_default = true;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {debug_string(DataType{data_type::Int{}}), "Int"},
      {debug_string(DataType{data_type::Vector{3, std::nullopt}}), "Vector { dimension: 3, metric: None }"},
      {debug_string(DataType{data_type::Vector{8, VectorMetric::L2}}), "Vector { dimension: 8, metric: Some(L2) }"},
      {debug_string(DataType{data_type::Decimal{10, 2}}), "Decimal { precision: 10, scale: 2 }"},
      {debug_string(DataType{data_type::Array{DataType{data_type::Bool{}}}}), "Array { element: Bool }"},
      {debug_string(DataType{data_type::Struct{{StructField{"a", data_type::Text{}}}}}),
       "Struct { fields: [StructField { name: \"a\", data_type: Text }] }"},
      {debug_string(AlterColumnAction{alter_column_action::DropNotNull{}}), "DropNotNull"},
      {debug_string(AlterTableAction{alter_table_action::RenameColumn{"a", "b"}}),
       "RenameColumn { old_name: \"a\", new_name: \"b\" }"},
      {debug_string(DropTable{true, "t", Span{{1, 1}, {1, 20}}}),
       "DropTable { if_exists: true, name: \"t\", span: Span { start: Location { line: 1, column: 1 }, "
       "end: Location { line: 1, column: 20 } } }"},
      {debug_string(start_five),
       "SequenceOptions { start: Some(5), increment: None, min_value: None, max_value: None, cache: None, "
       "cycle: None, restart: None, restart_default: true, owned_by: None }"},
      {debug_string(TableConstraint{table_constraint::Unique{"u", {"a", "b"}, Span{}}}),
       "Unique { name: Some(\"u\"), columns: [\"a\", \"b\"], span: Span { start: Location { line: 0, column: 0 }, "
       "end: Location { line: 0, column: 0 } } }"},
  };
  // EXPECT and not ASSERT, so one wrong rendering does not hide the cases after it.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Only the three names are filled in, so this covers what a default-constructed CreateIndex holds
// in its other members: no method and an empty option list.
TEST(DdlDebugTest, CreateIndexWithoutUsingHasNoMethod) {
  CreateIndex index;
  index.name = "i";
  index.table = "t";
  index.column = "c";
  EXPECT_FALSE(index.method.has_value());
  const std::string text = debug_string(index);
  // Searching for a fragment keeps the test free of the span text, yet the fragment still fixes
  // the order column, method, options. The full text is printed on failure.
  EXPECT_NE(text.find("column: \"c\", method: None, options: []"), std::string::npos) << text;
}

// Three levels of nesting are used so that a copy which shared any inner node would show up: the
// change is made at the deepest level and looked for in the source.
TEST(DdlCopyTest, NestedTypesCopyDeeply) {
  // MAP<INT, ARRAY<STRUCT<a BOOL, b DECIMAL(10,2)>>>
  DataType source = data_type::Map{
      boxed(data_type::Int{}),
      boxed(data_type::Array{boxed(data_type::Struct{
          {StructField{"a", data_type::Bool{}}, StructField{"b", data_type::Decimal{10, 2}}}})})};
  DataType copy = source;
  EXPECT_EQ(copy, source);

  // The path follows the type from outside in: the map's value, the array's element, then the
  // struct. The two dereferences step through the indirect members. The reference has to be
  // non-const because the next line writes through it.
  auto& inner = std::get<data_type::Struct>(*std::get<data_type::Array>(*std::get<data_type::Map>(copy).value).element);
  // Field 1 is b, so DECIMAL(10,2) turns into a vector of dimension 4 in the copy.
  inner.fields[1].data_type = data_type::Vector{4, std::nullopt};
  EXPECT_NE(copy, source);
  const auto& source_inner =
      std::get<data_type::Struct>(*std::get<data_type::Array>(*std::get<data_type::Map>(source).value).element);
  // Inequality alone would not show which side changed, so the source is checked for its original
  // Decimal{10, 2}.
  EXPECT_EQ(source_inner.fields[1].data_type, (DataType{data_type::Decimal{10, 2}}));
}

// Types that SQL users may treat as synonyms are different alternatives, and equality must not
// fold them together. INT stays Int through a copy and never compares equal to Integer. The last
// pair does the same for a missing metric against an explicit Cosine.
TEST(DdlCopyTest, SpellingsOfTheSameTypeStayDistinct) {
  const std::vector<std::pair<DataType, DataType>> pairs = {
      {data_type::Int{}, data_type::Integer{}},
      {data_type::Bool{}, data_type::Boolean{}},
      {data_type::Serial{}, data_type::Integer{}},
      {data_type::BigSerial{}, data_type::BigInt{}},
      {data_type::Vector{3, std::nullopt}, data_type::Vector{3, VectorMetric::Cosine}},
  };
  for (const auto& [a, b] : pairs) {
    DataType copy = a;
    EXPECT_EQ(copy, a);
    // Prints the left type on failure, since the loop gives no other hint of which pair was being
    // compared.
    EXPECT_NE(copy, b) << debug_string(a);
    EXPECT_EQ(data_type_name(copy), data_type_name(a));
  }
  EXPECT_EQ(data_type_name(DataType{data_type::Int{}}), "Int");
  EXPECT_EQ(data_type_name(DataType{data_type::Integer{}}), "Integer");
  DataType vector = data_type::Vector{3, std::nullopt};
  DataType vector_copy = vector;
  // The missing metric must survive the copy as missing, and not come back as a filled-in default.
  EXPECT_FALSE(std::get<data_type::Vector>(vector_copy).metric.has_value());
}

// Builds a table that uses many constraint kinds at once, so one copy test reaches many nested
// types. The tests below address its parts by index: in column 1, constraint 2 is the Check on
// "positive", and table constraint 0 is the foreign key. Keep those positions when adding to it.
CreateTable sample_table() {
  column_constraint::References references;
  references.table = "accounts";
  references.on_delete = ReferentialAction::Cascade;
  column_constraint::Identity identity;
  identity.generation = IdentityGeneration::ByDefault;
  identity.options.increment = 2;
  table_constraint::ForeignKey foreign_key;
  // referenced_columns is left unset, since the copy test relies on it being empty in the source.
  foreign_key.columns = {"account"};
  foreign_key.referenced_table = "accounts";
  ColumnDef id{"id", data_type::BigSerial{}, {column_constraint::PrimaryKey{std::nullopt, Span{}}}, Span{}};
  // Constraints in order: 0 NotNull, 1 Default, 2 Check, 3 References, 4 Identity.
  ColumnDef amount{"amount",
                   data_type::Decimal{12, 2},
                   {column_constraint::NotNull{"nn", Span{}},
                    column_constraint::Default{std::nullopt, column("zero"), Span{}},
                    column_constraint::Check{std::nullopt, column("positive"), Span{}},
                    references, identity},
                   Span{}};
  CreateTable table;
  table.if_not_exists = true;
  table.name = "orders";
  table.columns = {id, amount};
  table.constraints = {foreign_key, table_constraint::Check{"c", column("ok"), Span{}}};
  table.with_options = {IndexOption{"storage", "columnar", Span{}}};
  return table;
}

// Checks equality both by value and by rendered text, then changes two separate copies: an
// expression behind a pointer-like member, and a plain list inside a table constraint.
TEST(DdlCopyTest, StatementCopiesAreEqualAndIndependent) {
  const CreateTable source = sample_table();
  CreateTable copy = source;
  EXPECT_EQ(copy, source);
  EXPECT_EQ(debug_string(copy), debug_string(source));

  auto& check = std::get<column_constraint::Check>(copy.columns[1].constraints[2]);
  // Writes through the expression's indirection. If the copy shared that expression with the
  // source, the source would read "negative" as well and the two would still compare equal.
  std::get<expr_kind::ColumnRef>(check.expression->kind).column = "negative";
  EXPECT_NE(copy, source);
  const auto& source_check = std::get<column_constraint::Check>(source.columns[1].constraints[2]);
  EXPECT_EQ(std::get<expr_kind::ColumnRef>(source_check.expression->kind).column, "positive");

  // Starts again from the source, because the first copy already differs and could not show that
  // this change alone breaks equality.
  CreateTable second = source;
  std::get<table_constraint::ForeignKey>(second.constraints[0]).referenced_columns.push_back("id");
  EXPECT_NE(second, source);
  EXPECT_TRUE(std::get<table_constraint::ForeignKey>(source.constraints[0]).referenced_columns.empty());
}

// Covers both ways an action nests data: AddColumn holds a full column definition, and AlterColumn
// holds a second variant that in turn holds an expression.
TEST(DdlCopyTest, AlterTableActionsCopyTheirNestedColumn) {
  AlterTable source{false, "t",
                    alter_table_action::AddColumn{
                        true, ColumnDef{"c", data_type::Array{boxed(data_type::Text{})}, {}, Span{}}},
                    Span{}};
  AlterTable copy = source;
  EXPECT_EQ(copy, source);
  // Replaces the ARRAY type with Json, so a comparison that skipped the nested column definition
  // would wrongly report the two as equal.
  std::get<alter_table_action::AddColumn>(copy.action).column.data_type = data_type::Json{};
  EXPECT_NE(copy, source);

  AlterTable set_default{false, "t", alter_table_action::AlterColumn{"c", alter_column_action::SetDefault{column("d")}},
                         Span{}};
  AlterTable set_default_copy = set_default;
  EXPECT_EQ(set_default_copy, set_default);
  // The text shows both levels of action, AlterColumn around SetDefault, and the expression inside
  // with its zero span written out.
  EXPECT_EQ(debug_string(set_default.action),
            "AlterColumn { name: \"c\", action: SetDefault { value: Expr { kind: ColumnRef { table: None, "
            "column: \"d\" }, span: Span { start: Location { line: 0, column: 0 }, end: Location { line: 0, "
            "column: 0 } } } } }");
}

}  // namespace
}  // namespace quivel_sql::ast
