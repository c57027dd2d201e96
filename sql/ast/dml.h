/*
 * Builds the statements from plain structs that own their children, and from closed unions of such
 * structs. The alternatives of a union sit in a namespace of their own, so Update, Delete and
 * Insert can each name both a statement and a MERGE action. Expressions, FROM items and query
 * bodies come from the expression and query headers, and nesting goes through them. The tables
 * that pair field names with member pointers follow the structs, since a member pointer needs its
 * struct to be complete.
 */
#pragma once

// The data-changing statements of the syntax tree: INSERT, UPDATE, DELETE,
// MERGE and COPY. The tree admits every combination its types can express;
// planning and execution decide which ones run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/expr.h"
#include "sql/ast/fields.h"
#include "sql/ast/query.h"
#include "sql/ast/span.h"

namespace quivel_sql::ast {

// Shared by UPDATE, ON CONFLICT DO UPDATE and MERGE's update action. The column is one bare name:
// SET a = b + 1 gives column "a" and a BinaryOp as value.
struct Assignment {
  std::string column;
  Expr value;
  Span span;
  QUIVEL_AST_EQ(Assignment)
};

namespace insert_source {
struct Values {
  // The outer vector holds rows, the inner one the values of a row: VALUES (1, 2), (3, 4) is two
  // vectors of two. The type does not force rows to be equally long.
  std::vector<std::vector<Expr>> values;
  QUIVEL_AST_EQ(Values)
};
struct Select {
  // Qualified with ast:: because inside this struct the plain name Select means the struct itself.
  quivel_core::Box<ast::Select> select;
  QUIVEL_AST_EQ(Select)
};
struct Query {
  QueryBodyBox query;
  QUIVEL_AST_EQ(Query)
};
}  // namespace insert_source

using InsertSource = std::variant<insert_source::Values, insert_source::Select, insert_source::Query>;

namespace on_conflict_action {
// Holds no data; being the active alternative is all it says.
struct DoNothing {
  QUIVEL_AST_EQ(DoNothing)
};
struct DoUpdate {
  std::vector<Assignment> assignments;
  std::optional<Expr> selection;
  QUIVEL_AST_EQ(DoUpdate)
};
}  // namespace on_conflict_action

using OnConflictAction = std::variant<on_conflict_action::DoNothing, on_conflict_action::DoUpdate>;

struct OnConflict {
  // The conflict target, by columns or by constraint name. The type also admits both or neither,
  // so readers have to handle an empty list together with an absent constraint.
  std::vector<std::string> columns;
  std::optional<std::string> constraint;
  OnConflictAction action;
  Span span;
  QUIVEL_AST_EQ(OnConflict)
};

// The targets of INSERT, UPDATE and DELETE are bare names; only MERGE's
// target is a FROM item that can carry an alias.
struct Insert {
  std::string table;
  // Absent without a column list, which an empty list would not tell apart.
  std::optional<std::vector<std::string>> columns;
  // A default-constructed variant holds its first alternative, so a source that was not set reads
  // as Values with zero rows.
  InsertSource source;
  std::optional<OnConflict> on_conflict;
  // A plain vector, unlike columns above: no RETURNING and an empty one are the same here.
  std::vector<SelectItem> returning;
  Span span;
  QUIVEL_AST_EQ(Insert)
};

struct Update {
  std::string table;
  std::vector<Assignment> assignments;
  std::vector<FromItem> from;
  std::optional<Expr> selection;
  std::vector<SelectItem> returning;
  Span span;
  QUIVEL_AST_EQ(Update)
};

struct Delete {
  std::string table;
  // Named so because using is a C++ keyword; the field table still calls the field "using", so the
  // two names have to be kept in step by hand.
  std::vector<FromItem> using_items;  // "using" in the tree
  std::optional<Expr> selection;
  std::vector<SelectItem> returning;
  Span span;
  QUIVEL_AST_EQ(Delete)
};

namespace merge_action {
struct Update {
  std::vector<Assignment> assignments;
  QUIVEL_AST_EQ(Update)
};
struct Delete {
  QUIVEL_AST_EQ(Delete)
};
struct Insert {
  // Not optional, unlike the column list of the INSERT statement, so an omitted list cannot be
  // told from an empty one.
  std::vector<std::string> columns;
  std::vector<Expr> values;  // one row
  QUIVEL_AST_EQ(Insert)
};
struct DoNothing {
  QUIVEL_AST_EQ(DoNothing)
};
}  // namespace merge_action

using MergeAction =
    std::variant<merge_action::Update, merge_action::Delete, merge_action::Insert, merge_action::DoNothing>;

struct MergeClause {
  // True for WHEN MATCHED, false for WHEN NOT MATCHED. The type does not tie the action to it: an
  // Insert action with matched set can be expressed.
  bool matched = false;
  std::optional<Expr> condition;
  MergeAction action;
  Span span;
  QUIVEL_AST_EQ(MergeClause)
};

struct Merge {
  FromItem target;
  FromItem source;
  Expr on;
  // One sequence for matched and not matched clauses alike, so their order relative to each other
  // is kept.
  std::vector<MergeClause> clauses;
  std::vector<SelectItem> returning;
  Span span;
  QUIVEL_AST_EQ(Merge)
};

enum class CopyDirection : std::uint8_t { From, To };

template <> struct EnumInfo<CopyDirection> {
  static constexpr std::array<std::string_view, 2> names = {"From", "To"};
};

namespace copy_source {
struct Table {
  std::string name;
  std::vector<std::string> columns;
  QUIVEL_AST_EQ(Table)
};
struct Query {
  QueryBodyBox query;
  QUIVEL_AST_EQ(Query)
};
}  // namespace copy_source

using CopySource = std::variant<copy_source::Table, copy_source::Query>;

namespace copy_target {
struct File {
  std::string path;
  QUIVEL_AST_EQ(File)
};
struct Stdin {
  QUIVEL_AST_EQ(Stdin)
};
struct Stdout {
  QUIVEL_AST_EQ(Stdout)
};
}  // namespace copy_target

using CopyTarget = std::variant<copy_target::File, copy_target::Stdin, copy_target::Stdout>;

// Uninterpreted here: the executor reads the options it knows.
struct CopyOption {
  std::string name;
  std::string value;
  QUIVEL_AST_EQ(CopyOption)
};

struct CopyStatement {
  // The table or query side, whichever way the data flows. COPY t FROM STDIN has Table t here,
  // direction From and Stdin as target, so with From the data moves from target to source.
  CopySource source;
  CopyDirection direction = CopyDirection::From;
  CopyTarget target;
  std::vector<CopyOption> options;  // in written order, duplicates kept
  Span span;
  QUIVEL_AST_EQ(CopyStatement)
};

// ---- field tables ----

template <> struct VariantInfo<InsertSource> {
  static constexpr std::string_view name = "InsertSource";
  // In the order of the variant's alternatives: index 1 is Select in both. A new alternative needs
  // its name at the same position and a larger array size.
  static constexpr std::array<std::string_view, 3> names = {"Values", "Select", "Query"};
};
template <> struct VariantInfo<OnConflictAction> {
  static constexpr std::string_view name = "OnConflictAction";
  static constexpr std::array<std::string_view, 2> names = {"DoNothing", "DoUpdate"};
};
template <> struct VariantInfo<MergeAction> {
  static constexpr std::string_view name = "MergeAction";
  static constexpr std::array<std::string_view, 4> names = {"Update", "Delete", "Insert", "DoNothing"};
};
template <> struct VariantInfo<CopySource> {
  static constexpr std::string_view name = "CopySource";
  static constexpr std::array<std::string_view, 2> names = {"Table", "Query"};
};
template <> struct VariantInfo<CopyTarget> {
  static constexpr std::string_view name = "CopyTarget";
  static constexpr std::array<std::string_view, 3> names = {"File", "Stdin", "Stdout"};
};

// Name is passed apart from Type because Type may be qualified: stringizing it would give
// "insert_source::Values" instead of "Values". The alias T lets each field list write &T::member
// without repeating the type. With no fields given, the initialiser becomes std::tuple{}, an empty
// tuple.
#define QUIVEL_DML_RECORD(Type, Name, ...)                   \
  template <> struct RecordInfo<Type> {                      \
    using T = Type;                                          \
    static constexpr std::string_view name = Name;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  }

QUIVEL_DML_RECORD(Assignment, "Assignment", required("column", &T::column), required("value", &T::value),
                  required("span", &T::span));
QUIVEL_DML_RECORD(insert_source::Values, "Values", required("values", &T::values));
QUIVEL_DML_RECORD(insert_source::Select, "Select", required("select", &T::select));
QUIVEL_DML_RECORD(insert_source::Query, "Query", required("query", &T::query));
QUIVEL_DML_RECORD(on_conflict_action::DoNothing, "DoNothing");
QUIVEL_DML_RECORD(on_conflict_action::DoUpdate, "DoUpdate", required("assignments", &T::assignments),
                  optional("selection", &T::selection));
// The marker is chosen per field and does not follow from the C++ type: constraint is a
// std::optional marked defaulted, while selection in DoUpdate is a std::optional marked optional.
QUIVEL_DML_RECORD(OnConflict, "OnConflict", defaulted("columns", &T::columns), defaulted("constraint", &T::constraint),
                  required("action", &T::action), required("span", &T::span));
QUIVEL_DML_RECORD(Insert, "Insert", required("table", &T::table), optional("columns", &T::columns),
                  required("source", &T::source), defaulted("on_conflict", &T::on_conflict),
                  defaulted("returning", &T::returning), required("span", &T::span));
QUIVEL_DML_RECORD(Update, "Update", required("table", &T::table), required("assignments", &T::assignments),
                  defaulted("from", &T::from), optional("selection", &T::selection),
                  defaulted("returning", &T::returning), required("span", &T::span));
QUIVEL_DML_RECORD(Delete, "Delete", required("table", &T::table), defaulted("using", &T::using_items),
                  optional("selection", &T::selection), defaulted("returning", &T::returning),
                  required("span", &T::span));
QUIVEL_DML_RECORD(merge_action::Update, "Update", required("assignments", &T::assignments));
QUIVEL_DML_RECORD(merge_action::Delete, "Delete");
QUIVEL_DML_RECORD(merge_action::Insert, "Insert", required("columns", &T::columns), required("values", &T::values));
QUIVEL_DML_RECORD(merge_action::DoNothing, "DoNothing");
QUIVEL_DML_RECORD(MergeClause, "MergeClause", required("matched", &T::matched), optional("condition", &T::condition),
                  required("action", &T::action), required("span", &T::span));
QUIVEL_DML_RECORD(Merge, "Merge", required("target", &T::target), required("source", &T::source),
                  required("on", &T::on), required("clauses", &T::clauses), defaulted("returning", &T::returning),
                  required("span", &T::span));
QUIVEL_DML_RECORD(copy_source::Table, "Table", required("name", &T::name), required("columns", &T::columns));
QUIVEL_DML_RECORD(copy_source::Query, "Query", required("query", &T::query));
QUIVEL_DML_RECORD(copy_target::File, "File", required("path", &T::path));
QUIVEL_DML_RECORD(copy_target::Stdin, "Stdin");
QUIVEL_DML_RECORD(copy_target::Stdout, "Stdout");
QUIVEL_DML_RECORD(CopyOption, "CopyOption", required("name", &T::name), required("value", &T::value));
QUIVEL_DML_RECORD(CopyStatement, "CopyStatement", required("source", &T::source),
                  required("direction", &T::direction), required("target", &T::target),
                  defaulted("options", &T::options), required("span", &T::span));

#undef QUIVEL_DML_RECORD

// A tagged union renders as its active variant's record.
void debug(DebugWriter& w, const InsertSource& v);
void debug(DebugWriter& w, const OnConflictAction& v);
void debug(DebugWriter& w, const MergeAction& v);
void debug(DebugWriter& w, const CopySource& v);
void debug(DebugWriter& w, const CopyTarget& v);

}  // namespace quivel_sql::ast
