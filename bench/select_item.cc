/*
 * Wraps the expression text in a one-item SELECT, parses it, takes the projected expression out of
 * the syntax tree and has the type checker infer its type. No whole statement is planned: the
 * given table is the sole scope, and nothing is added to the catalog the checker receives. A
 * failure at any step ends the program.
 */
#include "select_item.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <vector>

#include "sql/catalog/memory.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"
#include "sql/unified_error.h"

namespace quivel_bench {

using namespace quivel_sql;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "typed_select_item: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

TypedExpr typed_select_item(const std::string& expr, const catalog::TableMetadata& table) {
  const std::string sql = "SELECT " + expr + " FROM " + table.name;
  auto parsed = Parser::parse_sql(sql);
  if (!parsed) fail("parse_sql failed: " + SqlError::from(parsed.error()).message());
  // Each mismatch leaves a null pointer, so one check below covers them all: the text "k, v"
  // parses but yields two items, and item stays null.
  const auto* select = parsed->size() == 1 ? std::get_if<ast::Select>(&parsed->front().kind) : nullptr;
  const auto* item = select != nullptr && select->projection.size() == 1
                         ? std::get_if<ast::select_item::Expr>(&select->projection.front())
                         : nullptr;
  if (item == nullptr) fail("not one select item: " + sql);
  catalog::MemoryCatalog catalog;
  const TypeChecker checker{catalog, quivel_sql::evaluator::plan_time_evaluation()};
  const std::vector<ScopedTable> scopes{ScopedTable::create(table, 0)};
  // Answers any subquery request with an error, so an expression that needs one ends in the typing
  // failure below.
  const SubqueryPlanner planner = [](const ast::Statement&, std::span<const ScopedTable>)
      -> std::expected<PlannedSubquery, PlannerError> {
    return std::unexpected(PlannerError::invalid_expression("benchmark: no subquery expected"));
  };
  auto t = checker.infer_type_with_scope(item->expr, ScopeContext{scopes, planner});
  if (!t) fail("typing failed: " + t.error().message());
  return std::move(*t);
}

}  // namespace quivel_bench
