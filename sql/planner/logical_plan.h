#pragma once

// The logical plan: what the planner hands the executor for every
// statement, a tree of nodes of 34 kinds. Fifteen produce rows (Scan to
// Limit); the others are statements that carry what their execution needs,
// a child plan included for EXPLAIN, INSERT ... SELECT and COPY (query) TO.
// Every child is owned by exactly one parent, so a plan needed twice is
// deep-copied; like the typed expressions it holds, a plan defines no
// equality, and its one-line debug text is what the planner compares and
// what users see in "unsupported query plan: {}".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/variant_util.h"
#include "sql/ast/ast.h"
#include "sql/ast/debug.h"
#include "sql/ast/fields.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {

namespace logical_plan {
// The plan's own choices, apart from the syntax tree's of the same names,
// so that the two can change on their own.
enum class JoinType : std::uint8_t { Inner, Left, Right, Full, Cross };
enum class SetOperator : std::uint8_t { Union, Intersect, Except };
}  // namespace logical_plan

class TableFunctionKind {
 public:
  enum Kind : std::uint8_t { Unnest, UnnestWithOrdinality, GenerateSeries, JsonEach, JsonTree, FtsSearch };

  constexpr TableFunctionKind(Kind kind) : kind_(kind) {}  // NOLINT: implicit like the enumerator it holds

  // The kind a called name stands for, its ASCII letters compared without
  // case and nothing trimmed. Never UnnestWithOrdinality: the planner picks
  // that for UNNEST ... WITH ORDINALITY, which no name spells.
  static std::optional<TableFunctionKind> from_name(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  std::string_view name() const;

  friend constexpr bool operator==(TableFunctionKind, TableFunctionKind) = default;

 private:
  Kind kind_;
};

// The pipeline ends a recursive query with an error at either limit.
struct RecursiveCteLimits {
  std::size_t max_iterations = 1000;
  std::size_t max_rows = 100000;
};

namespace on_conflict_action_plan {
struct DoNothing {};
struct DoUpdate {
  std::vector<TypedAssignment> assignments;
  std::optional<TypedExpr> selection;
};
}  // namespace on_conflict_action_plan

using OnConflictActionPlan = std::variant<on_conflict_action_plan::DoNothing, on_conflict_action_plan::DoUpdate>;

struct OnConflictPlan {
  std::vector<std::string> columns;
  std::optional<std::string> constraint;  // of ON CONSTRAINT
  OnConflictActionPlan action;

  std::string debug_text() const;
};

// The one extra table of UPDATE ... FROM or DELETE ... USING.
struct JoinedDmlSource {
  std::string table;
  std::optional<TypedExpr> condition;

  std::string debug_text() const;
};

// There is no delete action: the planner refuses MERGE DELETE.
namespace merge_action_plan {
struct Update {
  std::vector<TypedAssignment> assignments;
};
struct Insert {
  std::vector<std::string> columns;
  std::vector<TypedExpr> values;
};
struct DoNothing {};
}  // namespace merge_action_plan

using MergeActionPlan =
    std::variant<merge_action_plan::Update, merge_action_plan::Insert, merge_action_plan::DoNothing>;

// An Update action only with `matched`, an Insert only without.
struct MergeClausePlan {
  bool matched = false;
  std::optional<TypedExpr> condition;
  MergeActionPlan action;
};

// The kinds of LogicalPlan, one record each, in declaration order. Fields
// that hold a PlanBox are the node's children.
namespace logical_plan {

using Row = std::vector<TypedExpr>;
using Schema = std::vector<catalog::ColumnMetadata>;

struct Explain {
  bool analyze = false;
  ast::ExplainFormat format = ast::ExplainFormat::Text;
  PlanBox input;
};
struct Pragma {
  std::string name;
  std::optional<ast::PragmaValue> value;
};
// A SELECT without FROM scans the one row without columns: `literal_row`
// marks it, and its table is kLiteralRelation only for the plan's text, so
// a user table of that name is scanned like any other.
struct Scan {
  std::string table;
  Projection projection;
  bool literal_row = false;
};
struct Values {
  std::vector<Row> rows;
  Schema schema;
};
struct Filter {
  PlanBox input;
  TypedExpr predicate;
};
struct Project {
  PlanBox input;
  Projection projection;
};
// Without ON, `condition` holds the equalities built from `using_columns`.
struct Join {
  PlanBox left;
  PlanBox right;
  JoinType join_type = JoinType::Inner;
  std::optional<TypedExpr> condition;
  std::optional<std::vector<std::string>> using_columns;
};
// The right side runs once per left row; never a Right or Full join.
struct LateralJoin {
  PlanBox left;
  PlanBox right;
  JoinType join_type = JoinType::Inner;
  std::optional<TypedExpr> condition;
  Schema right_schema;
};
struct TableFunction {
  TableFunctionKind function = TableFunctionKind::Unnest;
  std::vector<TypedExpr> args;
  Schema schema;
};
// `having` and `projection` read the aggregate row: the group keys, the
// aggregates, then "__grouping_id" when there are grouping sets. In a
// grouping-set mask bit K-1-i is set when key i is not in the set.
struct Aggregate {
  PlanBox input;
  std::vector<TypedExpr> group_keys;
  std::vector<AggregateExpr> aggregates;
  std::optional<TypedExpr> having;
  Projection projection;
  std::optional<std::vector<std::uint64_t>> grouping_sets;
};
// Its row is the input row followed by one value per window call.
struct Window {
  PlanBox input;
  std::vector<WindowExpr> windows;
};
struct SetOperation {
  PlanBox left;
  PlanBox right;
  SetOperator op = SetOperator::Union;
  bool all = false;
};
// The recursive term reads the previous iteration through a
// RecursiveReference of the same name.
struct RecursiveCte {
  std::string name;
  PlanBox anchor;
  PlanBox recursive_term;
  bool union_all = false;
  Schema schema;
  RecursiveCteLimits limits;
};
struct RecursiveReference {
  std::string name;
  Schema schema;
};
struct Sort {
  PlanBox input;
  std::vector<SortExpr> order_by;
};
// The first `key_count` entries of `order_by` are the DISTINCT ON keys.
struct DistinctOn {
  PlanBox input;
  std::size_t key_count = 0;
  std::vector<SortExpr> order_by;
};
// `ties` holds the ORDER BY keys of FETCH ... WITH TIES.
struct Limit {
  PlanBox input;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::vector<SortExpr>> ties;
};
struct Insert {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Row> values;
  std::optional<OnConflictPlan> conflict;
  std::optional<Projection> returning;
};
struct InsertSelect {
  std::string table;
  std::vector<std::string> columns;
  PlanBox source;
  std::optional<OnConflictPlan> conflict;
  std::optional<Projection> returning;
};
struct Update {
  std::string table;
  std::vector<TypedAssignment> assignments;
  std::optional<TypedExpr> filter;
  std::optional<JoinedDmlSource> join_source;
  std::optional<Projection> returning;
};
struct Delete {
  std::string table;
  std::optional<TypedExpr> filter;
  std::optional<JoinedDmlSource> join_source;
  std::optional<Projection> returning;
};
// The planner accepts only tables as MERGE source and target.
struct Merge {
  std::string target;
  std::string source;
  TypedExpr on;
  std::vector<MergeClausePlan> clauses;
};
// `query` is present exactly for COPY (query) TO, and `table` is then empty.
// A path of "-" is the standard stream of the direction.
struct Copy {
  std::string table;
  std::string path;
  ast::CopyDirection direction = ast::CopyDirection::From;
  std::vector<ast::CopyOption> options;
  std::optional<PlanBox> query;
};
// The sequence statements run from the syntax tree as parsed.
struct CreateSequence {
  ast::CreateSequence statement;
};
struct AlterSequence {
  ast::AlterSequence statement;
};
struct DropSequence {
  ast::DropSequence statement;
};
struct CreateTable {
  catalog::TableMetadata table;
  bool if_not_exists = false;
  std::vector<std::pair<std::string, std::string>> with_options;
};
struct DropTable {
  std::string name;
  bool if_exists = false;
};
// The definition lives in the properties "quivel.view.definition" and
// "quivel.view.dependencies".
struct CreateView {
  catalog::TableMetadata table;
  bool if_not_exists = false;
};
struct DropView {
  std::string name;
  bool if_exists = false;
};
struct AlterTable {
  std::string name;
  bool if_exists = false;
  ast::AlterTableAction action;
};
struct Truncate {
  std::string name;
};
struct CreateIndex {
  catalog::IndexMetadata index;
  bool if_not_exists = false;
};
struct DropIndex {
  std::string name;
  bool if_exists = false;
};

}  // namespace logical_plan

class LogicalPlan {
 public:
  using Variant = std::variant<
      logical_plan::Explain, logical_plan::Pragma, logical_plan::Scan, logical_plan::Values, logical_plan::Filter,
      logical_plan::Project, logical_plan::Join, logical_plan::LateralJoin, logical_plan::TableFunction,
      logical_plan::Aggregate, logical_plan::Window, logical_plan::SetOperation, logical_plan::RecursiveCte,
      logical_plan::RecursiveReference, logical_plan::Sort, logical_plan::DistinctOn, logical_plan::Limit,
      logical_plan::Insert, logical_plan::InsertSelect, logical_plan::Update, logical_plan::Delete,
      logical_plan::Merge, logical_plan::Copy, logical_plan::CreateSequence, logical_plan::AlterSequence,
      logical_plan::DropSequence, logical_plan::CreateTable, logical_plan::DropTable, logical_plan::CreateView,
      logical_plan::DropView, logical_plan::AlterTable, logical_plan::Truncate, logical_plan::CreateIndex,
      logical_plan::DropIndex>;

  template <quivel_core::AlternativeOf<Variant> V>
  LogicalPlan(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a kind

  std::size_t index() const { return v_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if() { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The kind's name, "Explain" to "DropIndex".
  std::string_view node_name() const;
  // The one table the node is about, borrowed from the plan: its own for
  // scans, DML and DDL, its input's for single-input operators, none for
  // joins. Only EXPLAIN shows it.
  std::optional<std::string_view> table_name() const;

  std::string debug_text() const;

  // EXPLAIN's view of the tree (explain.cpp). The children are the plan
  // fields of the kind, except that a Copy shows its query as no child.
  std::vector<const LogicalPlan*> explain_children() const;
  // One line per node, two blanks a level, each line ending in a line feed.
  std::string explain_text() const;
  // {"node": name, "table": name or null, "children": [...]}.
  quivel_core::json::Value explain_node() const;

 private:
  Variant v_;
};

// Each plan kind in the order of LogicalPlan's variant: its name, the
// statement a plan of the kind runs as (the name read-only refusals show)
// and whether it is a node of a query's tree. The kind names of plan texts
// and the executor's statement names both come from this one list.
struct PlanKindInfo {
  std::string_view name;
  std::string_view statement;
  bool query;
};

inline constexpr auto kPlanKinds = std::to_array<PlanKindInfo>({
    {"Explain", "EXPLAIN", false},
    {"Pragma", "PRAGMA", false},
    {"Scan", "SELECT", true},
    {"Values", "SELECT", true},
    {"Filter", "SELECT", true},
    {"Project", "SELECT", true},
    {"Join", "SELECT", true},
    {"LateralJoin", "SELECT", true},
    {"TableFunction", "SELECT", true},
    {"Aggregate", "SELECT", true},
    {"Window", "SELECT", true},
    {"SetOperation", "SELECT", true},
    {"RecursiveCte", "SELECT", true},
    {"RecursiveReference", "SELECT", true},
    {"Sort", "SELECT", true},
    {"DistinctOn", "SELECT", true},
    {"Limit", "SELECT", true},
    {"Insert", "INSERT", false},
    {"InsertSelect", "INSERT", false},
    {"Update", "UPDATE", false},
    {"Delete", "DELETE", false},
    {"Merge", "MERGE", false},
    {"Copy", "COPY", false},
    {"CreateSequence", "CREATE SEQUENCE", false},
    {"AlterSequence", "ALTER SEQUENCE", false},
    {"DropSequence", "DROP SEQUENCE", false},
    {"CreateTable", "CREATE TABLE", false},
    {"DropTable", "DROP TABLE", false},
    {"CreateView", "CREATE VIEW", false},
    {"DropView", "DROP VIEW", false},
    {"AlterTable", "ALTER TABLE", false},
    {"Truncate", "TRUNCATE", false},
    {"CreateIndex", "CREATE INDEX", false},
    {"DropIndex", "DROP INDEX", false},
});
static_assert(kPlanKinds.size() == std::variant_size_v<LogicalPlan::Variant>, "one row per plan kind");

// The kinds of a query's tree, and the statement kinds, by that list: a
// dispatch over the kinds can take each group as one without a catch-all.
template <class Kind>
concept QueryPlanKind = kPlanKinds[quivel_core::alternative_index<Kind, LogicalPlan::Variant>].query;
template <class Kind>
concept StatementPlanKind = !QueryPlanKind<Kind>;

// The planner's intermediate result for one relation while the query block
// around it is planned; a common table expression keeps one and copies it
// at every reference.
struct PlannedRelation {
  LogicalPlan plan;
  std::vector<catalog::ColumnMetadata> output_columns;
  std::vector<ScopedTable> scopes;

  std::string debug_text() const;
};

// ---- debug rendering ----

void debug(ast::DebugWriter& w, TableFunctionKind kind);
void debug(ast::DebugWriter& w, const ScopedTable& scope);

namespace logical_plan {
// The sequence kinds: Name(statement); CreateTable renders its option pairs
// as (key, value).
void debug(ast::DebugWriter& w, const CreateSequence& v);
void debug(ast::DebugWriter& w, const AlterSequence& v);
void debug(ast::DebugWriter& w, const DropSequence& v);
void debug(ast::DebugWriter& w, const CreateTable& v);
}  // namespace logical_plan

}  // namespace quivel_sql

// The catalog records keep their own debug texts; a plan embeds them.
namespace quivel_sql::catalog {
void debug(ast::DebugWriter& w, const ColumnMetadata& c);
void debug(ast::DebugWriter& w, const TableMetadata& t);
void debug(ast::DebugWriter& w, const IndexMetadata& i);
}  // namespace quivel_sql::catalog

namespace quivel_sql::ast {

template <> struct EnumInfo<quivel_sql::logical_plan::JoinType> {
  static constexpr std::array<std::string_view, 5> names = {"Inner", "Left", "Right", "Full", "Cross"};
};
template <> struct EnumInfo<quivel_sql::logical_plan::SetOperator> {
  static constexpr std::array<std::string_view, 3> names = {"Union", "Intersect", "Except"};
};

#define QUIVEL_PLAN_RECORD(Type, Name, ...)                  \
  template <> struct RecordInfo<Type> {                      \
    using T = Type;                                          \
    static constexpr std::string_view name = Name;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  }

QUIVEL_PLAN_RECORD(quivel_sql::RecursiveCteLimits, "RecursiveCteLimits",
                   required("max_iterations", &T::max_iterations), required("max_rows", &T::max_rows));
QUIVEL_PLAN_RECORD(quivel_sql::on_conflict_action_plan::DoNothing, "DoNothing");
QUIVEL_PLAN_RECORD(quivel_sql::on_conflict_action_plan::DoUpdate, "DoUpdate",
                   required("assignments", &T::assignments), optional("selection", &T::selection));
QUIVEL_PLAN_RECORD(quivel_sql::OnConflictPlan, "OnConflictPlan", required("columns", &T::columns),
                   optional("constraint", &T::constraint), required("action", &T::action));
QUIVEL_PLAN_RECORD(quivel_sql::JoinedDmlSource, "JoinedDmlSource", required("table", &T::table),
                   optional("condition", &T::condition));
QUIVEL_PLAN_RECORD(quivel_sql::merge_action_plan::Update, "Update", required("assignments", &T::assignments));
QUIVEL_PLAN_RECORD(quivel_sql::merge_action_plan::Insert, "Insert", required("columns", &T::columns),
                   required("values", &T::values));
QUIVEL_PLAN_RECORD(quivel_sql::merge_action_plan::DoNothing, "DoNothing");
QUIVEL_PLAN_RECORD(quivel_sql::MergeClausePlan, "MergeClausePlan", required("matched", &T::matched),
                   optional("condition", &T::condition), required("action", &T::action));
QUIVEL_PLAN_RECORD(quivel_sql::PlannedRelation, "PlannedRelation", required("plan", &T::plan),
                   required("output_columns", &T::output_columns), required("scopes", &T::scopes));

#define QUIVEL_PLAN_KIND(Kind, ...) \
  QUIVEL_PLAN_RECORD(quivel_sql::logical_plan::Kind, #Kind __VA_OPT__(, ) __VA_ARGS__)

QUIVEL_PLAN_KIND(Explain, required("analyze", &T::analyze), required("format", &T::format),
                 required("input", &T::input));
QUIVEL_PLAN_KIND(Pragma, required("name", &T::name), optional("value", &T::value));
QUIVEL_PLAN_KIND(Scan, required("table", &T::table), required("projection", &T::projection));
QUIVEL_PLAN_KIND(Values, required("rows", &T::rows), required("schema", &T::schema));
QUIVEL_PLAN_KIND(Filter, required("input", &T::input), required("predicate", &T::predicate));
QUIVEL_PLAN_KIND(Project, required("input", &T::input), required("projection", &T::projection));
QUIVEL_PLAN_KIND(Join, required("left", &T::left), required("right", &T::right),
                 required("join_type", &T::join_type), optional("condition", &T::condition),
                 optional("using", &T::using_columns));
QUIVEL_PLAN_KIND(LateralJoin, required("left", &T::left), required("right", &T::right),
                 required("join_type", &T::join_type), optional("condition", &T::condition),
                 required("right_schema", &T::right_schema));
QUIVEL_PLAN_KIND(TableFunction, required("function", &T::function), required("args", &T::args),
                 required("schema", &T::schema));
QUIVEL_PLAN_KIND(Aggregate, required("input", &T::input), required("group_keys", &T::group_keys),
                 required("aggregates", &T::aggregates), optional("having", &T::having),
                 required("projection", &T::projection), optional("grouping_sets", &T::grouping_sets));
QUIVEL_PLAN_KIND(Window, required("input", &T::input), required("windows", &T::windows));
QUIVEL_PLAN_KIND(SetOperation, required("left", &T::left), required("right", &T::right),
                 required("operator", &T::op), required("all", &T::all));
QUIVEL_PLAN_KIND(RecursiveCte, required("name", &T::name), required("anchor", &T::anchor),
                 required("recursive_term", &T::recursive_term), required("union_all", &T::union_all),
                 required("schema", &T::schema), required("limits", &T::limits));
QUIVEL_PLAN_KIND(RecursiveReference, required("name", &T::name), required("schema", &T::schema));
QUIVEL_PLAN_KIND(Sort, required("input", &T::input), required("order_by", &T::order_by));
QUIVEL_PLAN_KIND(DistinctOn, required("input", &T::input), required("key_count", &T::key_count),
                 required("order_by", &T::order_by));
QUIVEL_PLAN_KIND(Limit, required("input", &T::input), optional("limit", &T::limit), optional("offset", &T::offset),
                 optional("ties", &T::ties));
QUIVEL_PLAN_KIND(Insert, required("table", &T::table), required("columns", &T::columns),
                 required("values", &T::values), optional("conflict", &T::conflict),
                 optional("returning", &T::returning));
QUIVEL_PLAN_KIND(InsertSelect, required("table", &T::table), required("columns", &T::columns),
                 required("source", &T::source), optional("conflict", &T::conflict),
                 optional("returning", &T::returning));
QUIVEL_PLAN_KIND(Update, required("table", &T::table), required("assignments", &T::assignments),
                 optional("filter", &T::filter), optional("join_source", &T::join_source),
                 optional("returning", &T::returning));
QUIVEL_PLAN_KIND(Delete, required("table", &T::table), optional("filter", &T::filter),
                 optional("join_source", &T::join_source), optional("returning", &T::returning));
QUIVEL_PLAN_KIND(Merge, required("target", &T::target), required("source", &T::source), required("on", &T::on),
                 required("clauses", &T::clauses));
QUIVEL_PLAN_KIND(Copy, required("table", &T::table), required("path", &T::path),
                 required("direction", &T::direction), required("options", &T::options),
                 optional("query", &T::query));
QUIVEL_PLAN_KIND(DropTable, required("name", &T::name), required("if_exists", &T::if_exists));
QUIVEL_PLAN_KIND(CreateView, required("table", &T::table), required("if_not_exists", &T::if_not_exists));
QUIVEL_PLAN_KIND(DropView, required("name", &T::name), required("if_exists", &T::if_exists));
QUIVEL_PLAN_KIND(AlterTable, required("name", &T::name), required("if_exists", &T::if_exists),
                 required("action", &T::action));
QUIVEL_PLAN_KIND(Truncate, required("name", &T::name));
QUIVEL_PLAN_KIND(CreateIndex, required("index", &T::index), required("if_not_exists", &T::if_not_exists));
QUIVEL_PLAN_KIND(DropIndex, required("name", &T::name), required("if_exists", &T::if_exists));

#undef QUIVEL_PLAN_KIND
#undef QUIVEL_PLAN_RECORD

template <> struct VariantInfo<quivel_sql::LogicalPlan::Variant> {
  static constexpr std::string_view name = "LogicalPlan";
  static constexpr auto names = [] {
    std::array<std::string_view, quivel_sql::kPlanKinds.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = quivel_sql::kPlanKinds[i].name;
    return out;
  }();
};
template <> struct VariantInfo<quivel_sql::OnConflictActionPlan> {
  static constexpr std::string_view name = "OnConflictActionPlan";
  static constexpr std::array<std::string_view, 2> names = {"DoNothing", "DoUpdate"};
};
template <> struct VariantInfo<quivel_sql::MergeActionPlan> {
  static constexpr std::string_view name = "MergeActionPlan";
  static constexpr std::array<std::string_view, 3> names = {"Update", "Insert", "DoNothing"};
};

}  // namespace quivel_sql::ast
