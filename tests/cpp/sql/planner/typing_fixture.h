#pragma once

// Typing real SQL in tests: the text is parsed as a SELECT and its select
// items are typed against scopes built from catalog metadata, with
// subqueries planned by a stand-in that returns a fixed plan and columns.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/memory.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::typing {

inline catalog::ColumnMetadata column_of(std::string name, ResolvedType type) {
  return catalog::ColumnMetadata::create(name, std::move(type));
}

// t(a INTEGER, b INTEGER, s TEXT, d DECIMAL(10,2), x DOUBLE, g INTEGER)
inline catalog::TableMetadata table_t() {
  return catalog::TableMetadata::create(
      "t", {column_of("a", ResolvedType::Integer{}), column_of("b", ResolvedType::Integer{}),
            column_of("s", ResolvedType::Text{}), column_of("d", ResolvedType::Decimal{10, 2}),
            column_of("x", ResolvedType::Double{}), column_of("g", ResolvedType::Integer{})});
}

// u(a INTEGER, k INTEGER)
inline catalog::TableMetadata table_u() {
  return catalog::TableMetadata::create("u", {column_of("a", ResolvedType::Integer{}),
                                              column_of("k", ResolvedType::Integer{})});
}

// The select items of a parsed SELECT, in order; a parse failure or another
// statement kind fails the test.
inline std::vector<ast::Expr> select_items(std::string_view sql) {
  auto parsed = Parser::parse_sql(sql);
  EXPECT_TRUE(parsed.has_value()) << sql << ": " << "parse error kind " << (parsed ? 0 : parsed.error().index());
  std::vector<ast::Expr> items;
  if (!parsed || parsed->size() != 1) return items;
  const auto* select = std::get_if<ast::Select>(&parsed->front().kind);
  EXPECT_NE(select, nullptr) << sql;
  if (select == nullptr) return items;
  for (const auto& item : select->projection) {
    if (const auto* e = std::get_if<ast::select_item::Expr>(&item)) items.push_back(e->expr);
  }
  return items;
}

// A whole SELECT block; a parse failure or another statement kind fails
// the test and gives an empty block.
inline ast::Select parse_select(std::string_view sql) {
  auto parsed = Parser::parse_sql(sql);
  EXPECT_TRUE(parsed.has_value() && parsed->size() == 1) << sql;
  if (!parsed || parsed->size() != 1) return {};
  const auto* select = std::get_if<ast::Select>(&parsed->front().kind);
  EXPECT_NE(select, nullptr) << sql;
  return select ? *select : ast::Select{};
}

// Where the parsed item of `SELECT <expr> FROM t` starts, as messages
// write it: errors of a whole predicate or operator sit there, and where
// that is is the parser's to choose.
inline std::string at_text(std::string_view expr) {
  const auto items = select_items("SELECT " + std::string(expr) + " FROM t");
  if (items.empty()) return "?";
  const auto& start = items.front().span.start;
  return "line " + std::to_string(start.line) + ", column " + std::to_string(start.column);
}

// `text` with "{at}" replaced by at_text(expr).
inline std::string expand(std::string text, std::string_view expr) {
  const std::string marker = "{at}";
  if (const auto pos = text.find(marker); pos != std::string::npos) text.replace(pos, marker.size(), at_text(expr));
  return text;
}

// A subquery planner that returns `plan` and `columns` for every subquery
// and records the outer scopes it was given.
struct FixedSubqueries {
  LogicalPlan plan = logical_plan::Scan{"sub", projection::All{{"v"}}};
  std::vector<catalog::ColumnMetadata> columns{column_of("v", ResolvedType::Integer{})};
  std::vector<std::vector<ScopedTable>> seen;

  SubqueryPlanner planner() {
    return [this](const ast::Statement&, std::span<const ScopedTable> outer) -> PlannerResult<PlannedSubquery> {
      seen.emplace_back(outer.begin(), outer.end());
      return PlannedSubquery{plan, columns};
    };
  }
};

// The scope of t at offset 0, unless a test builds its own scopes.
struct Typing {
  catalog::MemoryCatalog catalog;
  TypeChecker checker{catalog, quivel_sql::evaluator::plan_time_evaluation()};
  std::vector<ScopedTable> scopes{ScopedTable::create(table_t(), 0)};
  FixedSubqueries subqueries;
  SubqueryPlanner planner = subqueries.planner();

  // The first select item of `SELECT <expr> FROM t`, typed.
  PlannerResult<TypedExpr> type(std::string_view expr) {
    const std::string sql = "SELECT " + std::string(expr) + " FROM t";
    return type_sql(sql);
  }
  PlannerResult<TypedExpr> type_expr(const ast::Expr& expr) {
    return checker.infer_type_with_scope(expr, context());
  }
  ScopeContext context() { return ScopeContext{scopes, planner}; }
  // The first select item of a whole statement text, typed.
  PlannerResult<TypedExpr> type_sql(std::string_view sql) {
    auto items = select_items(sql);
    if (items.empty()) return std::unexpected(PlannerError::invalid_expression("test: no select item"));
    return checker.infer_type_with_scope(items.front(), ScopeContext{scopes, planner});
  }
};

}  // namespace quivel_sql::typing
