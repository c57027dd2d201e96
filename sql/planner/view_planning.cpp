// CREATE VIEW and the expansion of a view where a FROM item names it.
//
// A view's query is stored as text and planned again at every reference,
// so a view always reads the catalog as it is now. It is planned as it was
// created: with no enclosing block and no common table expression of the
// referring query, or one view would read different relations depending
// on the text around it. The fresh plan must still fit the columns stored
// at creation, since the referring query was typed against those.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/try.h"
#include "sql/ast/json_form.h"
#include "sql/planner/aggregate_rewrite.h"
#include "sql/planner/nesting.h"
#include "sql/planner/planner.h"
#include "sql/planner/view_planning.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace cj = quivel_core::json;

using NameSet = std::set<std::string, std::less<>>;

std::unexpected<PlannerError> unserializable(const cj::Error& e) {
  return invalid(fmt::format("cannot serialize view definition: {}", e.to_string()));
}

// ---- the relations a query reads ----

bool is_string(const cj::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// A query block written as a record has a FROM list; one written where a
// query body stands is tagged.
bool is_query(const cj::Value& object) {
  const cj::Value* variant = object.find("variant");
  return object.find("from") != nullptr || is_string(variant, "Select") || is_string(variant, "Values");
}

void visit_query(const cj::Value& query, const NameSet& in_scope, NameSet& found);

void visit_value(const cj::Value& value, const NameSet& in_scope, NameSet& found) {
  if (value.is_array()) {
    for (const cj::Value& element : value.as_array()) visit_value(element, in_scope, found);
    return;
  }
  if (!value.is_object()) return;
  if (is_query(value)) {
    visit_query(value, in_scope, found);
    return;
  }
  if (is_string(value.find("variant"), "Table")) {
    const cj::Value* name = value.find("name");
    if (name != nullptr && name->is_string() && !in_scope.contains(name->as_string())) found.insert(name->as_string());
  }
  for (const cj::Member& member : value.as_object()) visit_value(member.value, in_scope, found);
}

// A WITH clause puts its names in scope for the rest of the query: each
// body sees the names defined before it, or all of them when recursive.
void visit_query(const cj::Value& query, const NameSet& in_scope, NameSet& found) {
  if (!query.is_object()) return;
  NameSet names = in_scope;
  const cj::Value* with = query.find("with");
  const cj::Value* ctes = with != nullptr ? with->find("ctes") : nullptr;
  if (ctes != nullptr && ctes->is_array()) {
    const auto cte_name = [](const cj::Value& cte) -> const cj::Value* {
      const cj::Value* name = cte.find("name");
      return name != nullptr && name->is_string() ? name : nullptr;
    };
    const cj::Value* recursive = with->find("recursive");
    if (recursive != nullptr && recursive->is_bool() && recursive->as_bool()) {
      for (const cj::Value& cte : ctes->as_array()) {
        if (const cj::Value* name = cte_name(cte)) names.insert(name->as_string());
      }
    }
    for (const cj::Value& cte : ctes->as_array()) {
      if (const cj::Value* body = cte.find("query")) visit_query(*body, names, found);
      if (const cj::Value* name = cte_name(cte)) names.insert(name->as_string());
    }
  }
  for (const cj::Member& member : query.as_object()) {
    if (member.key != "with") visit_value(member.value, names, found);
  }
}

std::string json_string_array(const std::vector<std::string>& names) {
  cj::Array elements;
  elements.reserve(names.size());
  for (const std::string& name : names) elements.push_back(cj::Value::string(name));
  return cj::to_string(cj::Value::array(std::move(elements)));
}

// Keeps a view on the expansion stack while its query is planned.
class Expanding {
 public:
  Expanding(std::vector<std::string>& stack, const std::string& view) : stack_(stack) { stack_.push_back(view); }
  ~Expanding() { stack_.pop_back(); }
  Expanding(const Expanding&) = delete;
  Expanding& operator=(const Expanding&) = delete;

 private:
  std::vector<std::string>& stack_;
};

bool same_shape(std::span<const catalog::ColumnMetadata> planned, std::span<const catalog::ColumnMetadata> stored) {
  return std::ranges::equal(planned, stored, [](const catalog::ColumnMetadata& p, const catalog::ColumnMetadata& s) {
    return p.data_type == s.data_type;
  });
}

}  // namespace

PlannerResult<std::vector<std::string>> planner::view_dependencies(const ast::Select& select) {
  auto tree = ast::json_value::Select::write(select);
  if (!tree) return unserializable(tree.error());
  NameSet found;
  visit_query(*tree, {}, found);
  return std::vector<std::string>(found.begin(), found.end());
}

PlannerResult<LogicalPlan> Planner::plan_create_view(const ast::CreateView& create) const {
  const ast::Location at = create.span.start;
  // Any relation of the name, in any namespace, is taken; IF NOT EXISTS
  // then hands back what is there without looking at the query.
  if (const catalog::TableMetadata* existing = catalog_.get_table(create.name)) {
    if (create.if_not_exists) return lp::CreateView{*existing, true};
    return std::unexpected(PlannerError::TableAlreadyExists{create.name});
  }
  const auto* select = std::get_if<ast::Select>(&create.query->kind);
  if (select == nullptr) {
    return std::unexpected(
        PlannerError::unsupported_feature("non-SELECT view definition", "a future version", at.line, at.column));
  }
  // Planned now so that a view over a missing table or column is refused
  // at creation, and its columns are the types the query produces.
  QUIVEL_TRY_ASSIGN(PlannedRelation planned, plan_select_relation(*select, {}, CteMap{}));
  std::vector<catalog::ColumnMetadata> columns = std::move(planned.output_columns);
  QUIVEL_TRY(planner::apply_alias_columns(create.name, create.columns, columns, at.line, at.column));

  std::string definition;
  if (auto written = ast::json::Statement::write(*create.query, definition); !written) {
    return unserializable(written.error());
  }
  QUIVEL_TRY_ASSIGN(const std::vector<std::string> dependencies, planner::view_dependencies(*select));

  catalog::TableMetadata view = catalog::TableMetadata::create(create.name, std::move(columns));
  view.table_type = catalog::TableType::View;
  view.properties.emplace(planner::kViewDefinitionProperty, std::move(definition));
  view.properties.emplace(planner::kViewDependenciesProperty, json_string_array(dependencies));
  return lp::CreateView{std::move(view), create.if_not_exists};
}

Planner::Relation Planner::plan_view_reference(const catalog::TableMetadata& view, const ast::from_item::Table& item,
                                               std::size_t column_offset) const {
  if (std::ranges::find(expanding_views_, view.name) != expanding_views_.end()) {
    return invalid(fmt::format("view '{}' is defined in terms of itself", view.name));
  }
  if (expanding_views_.size() >= planner::kMaxViewNesting) {
    return invalid(fmt::format("views are nested more than {} deep", planner::kMaxViewNesting));
  }
  const auto stored = view.properties.find(std::string(planner::kViewDefinitionProperty));
  if (stored == view.properties.end()) return invalid(fmt::format("view '{}' has no stored definition", view.name));
  auto statement = ast::json::Statement::from_str(stored->second);
  if (!statement) {
    return invalid(fmt::format("view '{}' definition is invalid: {}", view.name, statement.error().to_string()));
  }
  const auto* select = std::get_if<ast::Select>(&statement->kind);
  if (select == nullptr) return invalid(fmt::format("view '{}' is not a SELECT", view.name));

  std::optional<PlannedRelation> planned;
  {
    const Expanding expanding(expanding_views_, view.name);
    const planner::StatementReserve reserve(*statement);
    QUIVEL_TRY_ASSIGN(planned, plan_select_relation(*select, {}, CteMap{}));
  }
  // The referring query reads the view's rows by the stored columns.
  if (!same_shape(planned->output_columns, view.columns)) {
    return invalid(fmt::format("view '{}' no longer matches its stored columns", view.name));
  }

  const ast::Location at = item.span.start;
  const std::string& relation_name = item.alias ? *item.alias : item.name;
  std::vector<catalog::ColumnMetadata> columns = view.columns;
  QUIVEL_TRY(planner::apply_alias_columns(relation_name, item.columns, columns, at.line, at.column));
  // The query's own output names pass through; the stored names and the
  // alias list rename them only in the scope above.
  LogicalPlan plan =
      lp::Project{PlanBox(std::move(planned->plan)), projection::All{planner::column_names(planned->output_columns)}};
  std::vector<ScopedTable> scopes;
  scopes.push_back(ScopedTable::create(catalog::TableMetadata::create(relation_name, columns), column_offset));
  return PlannedRelation{std::move(plan), std::move(columns), std::move(scopes)};
}

}  // namespace quivel_sql
