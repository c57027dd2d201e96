#pragma once

// What a view keeps in its catalog record besides its columns: the text of
// its query and the relations that query reads. The executor reads the
// dependency list before it drops or alters a relation; the planner reads
// the query back at every reference to the view.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/types/planner_error.h"

namespace quivel_sql::planner {

// The view's query statement in the syntax tree's compact JSON form.
inline constexpr std::string_view kViewDefinitionProperty = "quivel.view.definition";
// A compact JSON array of the names the query reads, sorted by bytes.
inline constexpr std::string_view kViewDependenciesProperty = "quivel.view.dependencies";

// How many views may be expanded one inside another while one statement
// is planned.
inline constexpr std::size_t kMaxViewNesting = 64;

// The relations `select` reads, each once, sorted ascending by bytes: every
// table named in a FROM clause at any depth (subqueries, derived tables and
// common table expression bodies included) that is not a common table
// expression in scope where it stands. Table functions are none.
PlannerResult<std::vector<std::string>> view_dependencies(const ast::Select& select);

}  // namespace quivel_sql::planner
