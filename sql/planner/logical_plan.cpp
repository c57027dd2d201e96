#include "sql/planner/logical_plan.h"

#include <algorithm>

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

static_assert(std::variant_size_v<LogicalPlan::Variant> ==
              ast::VariantInfo<LogicalPlan::Variant>::names.size());

constexpr std::array<std::string_view, 6> kTableFunctionNames = {
    "Unnest", "UnnestWithOrdinality", "GenerateSeries", "JsonEach", "JsonTree", "FtsSearch"};

std::optional<std::string_view> input_table(const PlanBox& input) { return input->table_name(); }

}  // namespace

std::optional<TableFunctionKind> TableFunctionKind::from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "UNNEST") return Unnest;
  if (upper == "GENERATE_SERIES") return GenerateSeries;
  if (upper == "JSON_EACH") return JsonEach;
  if (upper == "JSON_TREE") return JsonTree;
  if (upper == "FTS_SEARCH") return FtsSearch;
  return std::nullopt;
}

std::string_view TableFunctionKind::name() const { return kTableFunctionNames[kind_]; }

std::string_view LogicalPlan::node_name() const { return ast::VariantInfo<Variant>::names[v_.index()]; }

std::optional<std::string_view> LogicalPlan::table_name() const {
  using R = std::optional<std::string_view>;
  return std::visit(
      quivel_core::Overloaded{
          [](const lp::Scan& p) -> R { return p.table; },
          [](const lp::Insert& p) -> R { return p.table; },
          [](const lp::InsertSelect& p) -> R { return p.table; },
          [](const lp::Update& p) -> R { return p.table; },
          [](const lp::Delete& p) -> R { return p.table; },
          [](const lp::Merge& p) -> R { return p.target; },
          [](const lp::Copy& p) -> R {
            if (!p.table.empty()) return p.table;
            if (p.query) return (*p.query)->table_name();
            return std::nullopt;
          },
          [](const lp::CreateTable& p) -> R { return p.table.name; },
          [](const lp::CreateView& p) -> R { return p.table.name; },
          [](const lp::DropTable& p) -> R { return p.name; },
          [](const lp::DropView& p) -> R { return p.name; },
          [](const lp::AlterTable& p) -> R { return p.name; },
          [](const lp::Truncate& p) -> R { return p.name; },
          [](const lp::CreateIndex& p) -> R { return p.index.table; },
          [](const lp::Explain& p) -> R { return input_table(p.input); },
          [](const lp::Filter& p) -> R { return input_table(p.input); },
          [](const lp::Project& p) -> R { return input_table(p.input); },
          [](const lp::Aggregate& p) -> R { return input_table(p.input); },
          [](const lp::Window& p) -> R { return input_table(p.input); },
          [](const lp::Sort& p) -> R { return input_table(p.input); },
          [](const lp::DistinctOn& p) -> R { return input_table(p.input); },
          [](const lp::Limit& p) -> R { return input_table(p.input); },
          [](const lp::SetOperation& p) -> R {
            const R left = p.left->table_name();
            const R right = p.right->table_name();
            if (left && right && *left == *right) return left;
            return std::nullopt;
          },
          [](const lp::Pragma&) -> R { return std::nullopt; },
          [](const lp::Values&) -> R { return std::nullopt; },
          [](const lp::Join&) -> R { return std::nullopt; },
          [](const lp::LateralJoin&) -> R { return std::nullopt; },
          [](const lp::TableFunction&) -> R { return std::nullopt; },
          [](const lp::RecursiveCte&) -> R { return std::nullopt; },
          [](const lp::RecursiveReference&) -> R { return std::nullopt; },
          [](const lp::CreateSequence&) -> R { return std::nullopt; },
          [](const lp::AlterSequence&) -> R { return std::nullopt; },
          [](const lp::DropSequence&) -> R { return std::nullopt; },
          [](const lp::DropIndex&) -> R { return std::nullopt; },
      },
      v_);
}

std::string LogicalPlan::debug_text() const { return ast::debug_string(*this); }
std::string OnConflictPlan::debug_text() const { return ast::debug_string(*this); }
std::string JoinedDmlSource::debug_text() const { return ast::debug_string(*this); }
std::string PlannedRelation::debug_text() const { return ast::debug_string(*this); }

void debug(ast::DebugWriter& w, const LogicalPlan& plan) { debug(w, plan.variant()); }

void debug(ast::DebugWriter& w, TableFunctionKind kind) { w.raw(kind.name()); }

// A scope has no debug text of its own. The shared metadata renders as the
// catalog's text; the name sets render sorted so that equal scopes render
// alike whatever the hash order; the name index is left out, being a
// function of the table.
void debug(ast::DebugWriter& w, const ScopedTable& scope) {
  w.begin_record("ScopedTable");
  w.field("table");
  if (scope.table) {
    debug(w, *scope.table);
  } else {
    w.raw("None");
  }
  std::vector<std::string> hidden(scope.hidden_columns.begin(), scope.hidden_columns.end());
  std::ranges::sort(hidden);
  w.field("hidden_columns");
  debug(w, hidden);
  std::vector<std::pair<std::string, std::vector<std::size_t>>> merged(scope.merged_columns.begin(),
                                                                       scope.merged_columns.end());
  std::ranges::sort(merged);
  w.field("merged_columns");
  w.begin_list();
  for (const auto& [name, positions] : merged) {
    w.element();
    w.begin_tuple("");
    debug(w, name);
    w.raw(", ");
    debug(w, positions);
    w.end_tuple();
  }
  w.end_list();
  w.field("column_offset");
  debug(w, scope.column_offset);
  w.field("depth");
  debug(w, scope.depth);
  w.end_record();
}

namespace logical_plan {

void debug(ast::DebugWriter& w, const CreateSequence& v) { ast::debug_tuple(w, "CreateSequence", v.statement); }
void debug(ast::DebugWriter& w, const AlterSequence& v) { ast::debug_tuple(w, "AlterSequence", v.statement); }
void debug(ast::DebugWriter& w, const DropSequence& v) { ast::debug_tuple(w, "DropSequence", v.statement); }

void debug(ast::DebugWriter& w, const CreateTable& v) {
  w.begin_record("CreateTable");
  w.field("table");
  debug(w, v.table);
  w.field("if_not_exists");
  debug(w, v.if_not_exists);
  w.field("with_options");
  w.begin_list();
  for (const auto& [key, value] : v.with_options) {
    w.element();
    w.begin_tuple("");  // a pair: (key, value)
    debug(w, key);
    w.raw(", ");
    debug(w, value);
    w.end_tuple();
  }
  w.end_list();
  w.end_record();
}

}  // namespace logical_plan

}  // namespace quivel_sql

namespace quivel_sql::catalog {
void debug(ast::DebugWriter& w, const ColumnMetadata& c) { w.raw(c.debug_text()); }
void debug(ast::DebugWriter& w, const TableMetadata& t) { w.raw(t.debug_text()); }
void debug(ast::DebugWriter& w, const IndexMetadata& i) { w.raw(i.debug_text()); }
}  // namespace quivel_sql::catalog
