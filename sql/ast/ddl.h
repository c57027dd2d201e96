/*
 * Holds data-definition statements as plain value records, together with tables that describe
 * those records to generic code. Small parts nest into larger ones: constraints into column
 * definitions, column definitions and actions into statements. Where a part can take several forms
 * it is a std::variant, and a VariantInfo beside it names the alternatives by position. The
 * RecordInfo tables at the end pair each field's name with its member pointer and say whether it
 * may be missing, so a change to a struct or variant has to be carried into its table as well.
 * Nothing is resolved or checked here; the records keep what was written.
 */
#pragma once

// Syntax-tree records of the data-definition statements and of the parts
// they share: column definitions, constraints, ALTER TABLE actions, index and
// sequence options. TableConstraint, SequenceOptions and IndexMethod also
// live on in the catalog model.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/data_type.h"
#include "sql/ast/expr.h"
#include "sql/ast/fields.h"
#include "sql/ast/query.h"
#include "sql/ast/span.h"

namespace quivel_sql::ast {

enum class IdentityGeneration : std::uint8_t { Always, ByDefault };
// NoAction is also what an unwritten ON DELETE / ON UPDATE reads as.
enum class ReferentialAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull };
// CreateIndex wraps this in an optional, so an unwritten method can be told from a written BTree,
// although BTree is the zero value.
enum class IndexMethod : std::uint8_t { BTree, Hnsw, Fts };

// Names stand in enumerator order: ByDefault has the value 1 and takes names[1].
template <> struct EnumInfo<IdentityGeneration> {
  static constexpr std::array<std::string_view, 2> names = {"Always", "ByDefault"};
};
// A new enumerator needs its name at the same position and a larger array size; SetNull, with the
// value 3, is the fourth name.
template <> struct EnumInfo<ReferentialAction> {
  static constexpr std::array<std::string_view, 4> names = {"NoAction", "Restrict", "Cascade", "SetNull"};
};
template <> struct EnumInfo<IndexMethod> {
  static constexpr std::array<std::string_view, 3> names = {"BTree", "Hnsw", "Fts"};
};

// Options of CREATE / ALTER SEQUENCE and of identity columns. An unwritten
// clause stays absent: no defaults are filled in here.
struct SequenceOptions {
  // A written zero and an unwritten clause differ: the first is an optional holding 0, the second
  // an empty optional.
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> increment;
  std::optional<std::int64_t> min_value;
  std::optional<std::int64_t> max_value;
  // Unsigned, unlike the bounds and the increment, which may be negative for a descending
  // sequence.
  std::optional<std::uint64_t> cache;
  // Three states: unset, true and false, so an explicit refusal to cycle is not mixed up with
  // saying nothing.
  std::optional<bool> cycle;
  // Read together with restart_default. RESTART WITH 5 sets this to 5, a bare RESTART leaves it
  // empty and sets the flag, and no clause at all leaves it empty with the flag false. Testing
  // this field alone would miss the bare form.
  std::optional<std::int64_t> restart;
  bool restart_default = false;  // RESTART without a value
  std::optional<std::string> owned_by;
  QUIVEL_AST_EQ(SequenceOptions)
};

// One key/value of a WITH clause of CREATE INDEX or CREATE TABLE; the
// statements using them give the keys their meaning.
struct IndexOption {
  std::string key;
  // Kept as text whatever the option means, so a number such as 16 is held as "16" and must be
  // converted by the statement that uses it.
  std::string value;
  Span span;
  QUIVEL_AST_EQ(IndexOption)
};

// Unlike IndexOption, this keeps separate positions for key and value, so a message can point at
// the half it is about, while span is the position of the option itself.
struct ContinuousAggregateOption {
  std::string key;
  Span key_span;
  std::string value;
  Span value_span;
  Span span;
  QUIVEL_AST_EQ(ContinuousAggregateOption)
};

namespace column_constraint {
// The alternatives of ColumnConstraint share two fields: an optional constraint name, absent when
// none was written, and the source position.
struct NotNull {
  std::optional<std::string> name;
  Span span;
  QUIVEL_AST_EQ(NotNull)
};
// Carries no column list because it applies to the ColumnDef that holds it; the table-level form
// of the same name lists its columns.
struct PrimaryKey {
  std::optional<std::string> name;
  Span span;
  QUIVEL_AST_EQ(PrimaryKey)
};
struct Unique {
  std::optional<std::string> name;
  Span span;
  QUIVEL_AST_EQ(Unique)
};
struct Default {
  std::optional<std::string> name;
  // Held by value, so Expr has to be a complete type here and its size counts towards that of each
  // ColumnConstraint. Check boxes its expression instead, so code working on both must allow for
  // the difference.
  Expr value;
  Span span;
  QUIVEL_AST_EQ(Default)
};
struct Check {
  std::optional<std::string> name;
  ExprBox expression;
  Span span;
  QUIVEL_AST_EQ(Check)
};
struct References {
  std::optional<std::string> name;
  std::string table;
  // Columns of the referenced table, not of the one being defined. Empty when REFERENCES names
  // just the table; the list is not filled in from that table's key here.
  std::vector<std::string> columns;
  ReferentialAction on_delete = ReferentialAction::NoAction;
  ReferentialAction on_update = ReferentialAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
  Span span;
  QUIVEL_AST_EQ(References)
};
// An identity column takes the same options record as CREATE SEQUENCE, so a new sequence option
// becomes part of this constraint as well.
struct Identity {
  std::optional<std::string> name;
  IdentityGeneration generation = IdentityGeneration::Always;
  SequenceOptions options;
  Span span;
  QUIVEL_AST_EQ(Identity)
};
}  // namespace column_constraint

using ColumnConstraint =
    std::variant<column_constraint::NotNull, column_constraint::PrimaryKey, column_constraint::Unique,
                 column_constraint::Default, column_constraint::Check, column_constraint::References,
                 column_constraint::Identity>;

// The order must follow the std::variant above, since a name is found by the variant's index: a
// Check has index 4 and names[4] is "Check". Swapping two alternatives without swapping their
// names would still compile and mislabel both.
template <> struct VariantInfo<ColumnConstraint> {
  static constexpr std::string_view name = "ColumnConstraint";
  static constexpr std::array<std::string_view, 7> names = {"NotNull", "PrimaryKey", "Unique",  "Default",
                                                            "Check",   "References", "Identity"};
};

namespace table_constraint {
// Same short name as the column-level struct but a different type, kept apart by the namespace.
// The list may hold several columns, which makes a composite key, and keeps their order.
struct PrimaryKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  Span span;
  QUIVEL_AST_EQ(PrimaryKey)
};
struct Unique {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  Span span;
  QUIVEL_AST_EQ(Unique)
};
// The fields match those of the column-level check, but this one belongs to the table and is not
// tied to a column.
struct Check {
  std::optional<std::string> name;
  ExprBox expression;
  Span span;
  QUIVEL_AST_EQ(Check)
};
// The two column lists pair up by position: FOREIGN KEY (a, b) REFERENCES t (x, y) gives columns
// {a, b} and referenced_columns {x, y}, so a refers to x and b to y. If the second list is not
// written it is empty, and the sizes then differ.
struct ForeignKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  ReferentialAction on_delete = ReferentialAction::NoAction;
  ReferentialAction on_update = ReferentialAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
  Span span;
  QUIVEL_AST_EQ(ForeignKey)
};
}  // namespace table_constraint

using TableConstraint = std::variant<table_constraint::PrimaryKey, table_constraint::Unique, table_constraint::Check,
                                     table_constraint::ForeignKey>;

// Four names for four alternatives, again by index; ForeignKey is names[3].
template <> struct VariantInfo<TableConstraint> {
  static constexpr std::string_view name = "TableConstraint";
  static constexpr std::array<std::string_view, 4> names = {"PrimaryKey", "Unique", "Check", "ForeignKey"};
};

struct ColumnDef {
  std::string name;
  DataType data_type;
  // One entry for each written constraint: INTEGER NOT NULL DEFAULT 0 gives a NotNull and a
  // Default. The vector itself does not rule out repeated or conflicting entries.
  std::vector<ColumnConstraint> constraints;
  Span span;
  QUIVEL_AST_EQ(ColumnDef)
};

namespace alter_column_action {
struct SetDataType {
  DataType data_type;
  QUIVEL_AST_EQ(SetDataType)
};
struct SetDefault {
  // The expression as a tree, not a computed value.
  ExprBox value;
  QUIVEL_AST_EQ(SetDefault)
};
// This struct and the next two have no fields: which alternative is active is the whole message,
// and two values of the same one are equal.
struct DropDefault { QUIVEL_AST_EQ(DropDefault) };
struct SetNotNull { QUIVEL_AST_EQ(SetNotNull) };
struct DropNotNull { QUIVEL_AST_EQ(DropNotNull) };
}  // namespace alter_column_action

using AlterColumnAction =
    std::variant<alter_column_action::SetDataType, alter_column_action::SetDefault, alter_column_action::DropDefault,
                 alter_column_action::SetNotNull, alter_column_action::DropNotNull>;

// Same index rule as for the constraints; DropNotNull, the last alternative, is names[4].
template <> struct VariantInfo<AlterColumnAction> {
  static constexpr std::string_view name = "AlterColumnAction";
  static constexpr std::array<std::string_view, 5> names = {"SetDataType", "SetDefault", "DropDefault",
                                                            "SetNotNull", "DropNotNull"};
};

namespace alter_table_action {
struct AddColumn {
  // Concerns the column. The table has its own flag in AlterTable, so ALTER TABLE IF EXISTS t ADD
  // COLUMN IF NOT EXISTS c sets both.
  bool if_not_exists = false;
  ColumnDef column;
  QUIVEL_AST_EQ(AddColumn)
};
struct DropColumn {
  bool if_exists = false;
  std::string name;
  QUIVEL_AST_EQ(DropColumn)
};
struct RenameColumn {
  std::string old_name;
  std::string new_name;
  QUIVEL_AST_EQ(RenameColumn)
};
// Holds just the new name; the old one is the name of the enclosing AlterTable.
struct RenameTable {
  std::string new_name;
  QUIVEL_AST_EQ(RenameTable)
};
// A second level of choice: ALTER TABLE t ALTER COLUMN c DROP NOT NULL becomes an AlterTable named
// t whose action is an AlterColumn named c, whose own action is DropNotNull. Code handling it
// visits two variants.
struct AlterColumn {
  std::string name;
  AlterColumnAction action;
  QUIVEL_AST_EQ(AlterColumn)
};
}  // namespace alter_table_action

using AlterTableAction =
    std::variant<alter_table_action::AddColumn, alter_table_action::DropColumn, alter_table_action::RenameColumn,
                 alter_table_action::RenameTable, alter_table_action::AlterColumn>;

// These names cover the outer choice; the inner choice of AlterColumn has its own table above.
template <> struct VariantInfo<AlterTableAction> {
  static constexpr std::string_view name = "AlterTableAction";
  static constexpr std::array<std::string_view, 5> names = {"AddColumn", "DropColumn", "RenameColumn",
                                                            "RenameTable", "AlterColumn"};
};

// ---- statements ----

struct CreateTable {
  bool if_not_exists = false;
  bool temporary = false;
  std::string name;
  std::vector<ColumnDef> columns;
  // Table-level constraints only. A PRIMARY KEY written after a column stays in that column's own
  // list, so code looking for the key has to search both places.
  std::vector<TableConstraint> constraints;
  // Shares its option type with CREATE INDEX, hence the element's name.
  std::vector<IndexOption> with_options;
  Span span;
  QUIVEL_AST_EQ(CreateTable)
};

// The four DROP records have the same fields but are separate types, so the kind of object is
// known from the type alone. Each names a single object.
struct DropTable {
  bool if_exists = false;
  std::string name;
  Span span;
  QUIVEL_AST_EQ(DropTable)
};
struct DropView {
  bool if_exists = false;
  std::string name;
  Span span;
  QUIVEL_AST_EQ(DropView)
};
struct DropIndex {
  bool if_exists = false;
  std::string name;
  Span span;
  QUIVEL_AST_EQ(DropIndex)
};
struct DropSequence {
  bool if_exists = false;
  std::string name;
  Span span;
  QUIVEL_AST_EQ(DropSequence)
};

struct CreateView {
  bool if_not_exists = false;
  std::string name;
  // Names given to the view's output columns; empty when the statement lists none.
  std::vector<std::string> columns;
  // Boxed because the query is itself a statement, and statements could not contain one another by
  // value.
  StatementBox query;
  Span span;
  QUIVEL_AST_EQ(CreateView)
};

// One statement carries exactly one action.
struct AlterTable {
  bool if_exists = false;
  std::string name;
  AlterTableAction action;
  Span span;
  QUIVEL_AST_EQ(AlterTable)
};

// Has no existence flag, unlike the DROP records.
struct Truncate {
  std::string name;
  Span span;
  QUIVEL_AST_EQ(Truncate)
};

// An index statement names exactly one column.
struct CreateIndex {
  bool if_not_exists = false;
  std::string name;
  std::string table;
  std::string column;
  // Empty when the statement names no method; choosing one is left to the code that uses the
  // record.
  std::optional<IndexMethod> method;
  std::vector<IndexOption> options;
  Span span;
  QUIVEL_AST_EQ(CreateIndex)
};

struct CreateSequence {
  bool if_not_exists = false;
  std::string name;
  SequenceOptions options;
  Span span;
  QUIVEL_AST_EQ(CreateSequence)
};
struct AlterSequence {
  bool if_exists = false;
  std::string name;
  // The same record as for CREATE SEQUENCE, but an empty option here says just that the clause was
  // not written, not that the sequence lacks the setting.
  SequenceOptions options;
  Span span;
  QUIVEL_AST_EQ(AlterSequence)
};

struct CreateContinuousAggregate {
  std::string name;
  Span name_span;
  // A Select by value rather than a boxed statement as in CreateView, so other kinds of statement
  // cannot be represented here.
  Select query;
  std::vector<ContinuousAggregateOption> options;
  Span span;
  QUIVEL_AST_EQ(CreateContinuousAggregate)
};

// ---- field tables ----

#define QUIVEL_DDL_RECORD(Type, Name, ...)                  \
  template <> struct RecordInfo<Type> {                     \
    using T = Type;                                         \
    static constexpr std::string_view name = Name;          \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

// Inside the macro T stands for the record, which keeps the member pointers short. The optional
// entries match the std::optional members; restart_default is a plain bool and is therefore
// required.
QUIVEL_DDL_RECORD(SequenceOptions, "SequenceOptions", optional("start", &T::start),
                  optional("increment", &T::increment), optional("min_value", &T::min_value),
                  optional("max_value", &T::max_value), optional("cache", &T::cache), optional("cycle", &T::cycle),
                  optional("restart", &T::restart), required("restart_default", &T::restart_default),
                  optional("owned_by", &T::owned_by));
QUIVEL_DDL_RECORD(IndexOption, "IndexOption", required("key", &T::key), required("value", &T::value),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(ContinuousAggregateOption, "ContinuousAggregateOption", required("key", &T::key),
                  required("key_span", &T::key_span), required("value", &T::value),
                  required("value_span", &T::value_span), required("span", &T::span));

// A constraint's name, like the referenced columns, is defaulted rather
// than optional: the sequence form may end before it, and the length error
// then names the next required field.
QUIVEL_DDL_RECORD(column_constraint::NotNull, "NotNull", defaulted("name", &T::name), required("span", &T::span));
// The name is passed as its own argument because the type is qualified: turning
// column_constraint::PrimaryKey into text would include the namespace.
QUIVEL_DDL_RECORD(column_constraint::PrimaryKey, "PrimaryKey", defaulted("name", &T::name),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(column_constraint::Unique, "Unique", defaulted("name", &T::name), required("span", &T::span));
QUIVEL_DDL_RECORD(column_constraint::Default, "Default", defaulted("name", &T::name), required("value", &T::value),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(column_constraint::Check, "Check", defaulted("name", &T::name),
                  required("expression", &T::expression), required("span", &T::span));
// The two actions and the two flags are required although the struct gives them initial values;
// those values serve C++ code that builds the record. Just the name and the column list may be
// left out.
QUIVEL_DDL_RECORD(column_constraint::References, "References", defaulted("name", &T::name),
                  required("table", &T::table), defaulted("columns", &T::columns),
                  required("on_delete", &T::on_delete), required("on_update", &T::on_update),
                  required("deferrable", &T::deferrable), required("initially_deferred", &T::initially_deferred),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(column_constraint::Identity, "Identity", defaulted("name", &T::name),
                  required("generation", &T::generation), required("options", &T::options),
                  required("span", &T::span));

// Table-level records repeat names used for column constraints, so "PrimaryKey" alone does not
// identify the type; the variant it is read for does.
QUIVEL_DDL_RECORD(table_constraint::PrimaryKey, "PrimaryKey", defaulted("name", &T::name),
                  required("columns", &T::columns), required("span", &T::span));
QUIVEL_DDL_RECORD(table_constraint::Unique, "Unique", defaulted("name", &T::name), required("columns", &T::columns),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(table_constraint::Check, "Check", defaulted("name", &T::name),
                  required("expression", &T::expression), required("span", &T::span));
// The local columns are required while the referenced ones may be missing, which matches a
// REFERENCES clause without a list.
QUIVEL_DDL_RECORD(table_constraint::ForeignKey, "ForeignKey", defaulted("name", &T::name),
                  required("columns", &T::columns), required("referenced_table", &T::referenced_table),
                  defaulted("referenced_columns", &T::referenced_columns), required("on_delete", &T::on_delete),
                  required("on_update", &T::on_update), required("deferrable", &T::deferrable),
                  required("initially_deferred", &T::initially_deferred), required("span", &T::span));

QUIVEL_DDL_RECORD(ColumnDef, "ColumnDef", required("name", &T::name), required("data_type", &T::data_type),
                  required("constraints", &T::constraints), required("span", &T::span));

QUIVEL_DDL_RECORD(alter_column_action::SetDataType, "SetDataType", required("data_type", &T::data_type));
QUIVEL_DDL_RECORD(alter_column_action::SetDefault, "SetDefault", required("value", &T::value));
// With no entries the macro's tuple is empty, so the record is described by its name alone.
QUIVEL_DDL_RECORD(alter_column_action::DropDefault, "DropDefault");
QUIVEL_DDL_RECORD(alter_column_action::SetNotNull, "SetNotNull");
QUIVEL_DDL_RECORD(alter_column_action::DropNotNull, "DropNotNull");

QUIVEL_DDL_RECORD(alter_table_action::AddColumn, "AddColumn", required("if_not_exists", &T::if_not_exists),
                  required("column", &T::column));
QUIVEL_DDL_RECORD(alter_table_action::DropColumn, "DropColumn", required("if_exists", &T::if_exists),
                  required("name", &T::name));
QUIVEL_DDL_RECORD(alter_table_action::RenameColumn, "RenameColumn", required("old_name", &T::old_name),
                  required("new_name", &T::new_name));
QUIVEL_DDL_RECORD(alter_table_action::RenameTable, "RenameTable", required("new_name", &T::new_name));
// The action entry is itself a variant, described by the VariantInfo of AlterColumnAction.
QUIVEL_DDL_RECORD(alter_table_action::AlterColumn, "AlterColumn", required("name", &T::name),
                  required("action", &T::action));

// A missing temporary falls back to the default, false, while if_not_exists has to be present.
QUIVEL_DDL_RECORD(CreateTable, "CreateTable", required("if_not_exists", &T::if_not_exists),
                  defaulted("temporary", &T::temporary), required("name", &T::name),
                  required("columns", &T::columns), required("constraints", &T::constraints),
                  required("with_options", &T::with_options), required("span", &T::span));
QUIVEL_DDL_RECORD(DropTable, "DropTable", required("if_exists", &T::if_exists), required("name", &T::name),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(DropView, "DropView", required("if_exists", &T::if_exists), required("name", &T::name),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(DropIndex, "DropIndex", required("if_exists", &T::if_exists), required("name", &T::name),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(DropSequence, "DropSequence", required("if_exists", &T::if_exists), required("name", &T::name),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(CreateView, "CreateView", required("if_not_exists", &T::if_not_exists),
                  required("name", &T::name), required("columns", &T::columns), required("query", &T::query),
                  required("span", &T::span));
QUIVEL_DDL_RECORD(AlterTable, "AlterTable", required("if_exists", &T::if_exists), required("name", &T::name),
                  required("action", &T::action), required("span", &T::span));
QUIVEL_DDL_RECORD(Truncate, "Truncate", required("name", &T::name), required("span", &T::span));
// Among these fields just the method may be absent; an index without options still has an options
// entry, holding an empty list.
QUIVEL_DDL_RECORD(CreateIndex, "CreateIndex", required("if_not_exists", &T::if_not_exists),
                  required("name", &T::name), required("table", &T::table), required("column", &T::column),
                  optional("method", &T::method), required("options", &T::options), required("span", &T::span));
QUIVEL_DDL_RECORD(CreateSequence, "CreateSequence", required("if_not_exists", &T::if_not_exists),
                  required("name", &T::name), required("options", &T::options), required("span", &T::span));
QUIVEL_DDL_RECORD(AlterSequence, "AlterSequence", required("if_exists", &T::if_exists), required("name", &T::name),
                  required("options", &T::options), required("span", &T::span));
// The query is described through Select's own table, and name_span is a separate entry beside the
// span of the statement.
QUIVEL_DDL_RECORD(CreateContinuousAggregate, "CreateContinuousAggregate", required("name", &T::name),
                  required("name_span", &T::name_span), required("query", &T::query),
                  required("options", &T::options), required("span", &T::span));

#undef QUIVEL_DDL_RECORD

}  // namespace quivel_sql::ast
