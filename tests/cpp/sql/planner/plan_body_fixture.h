#pragma once

// Planning whole query bodies from SQL text, on the planning fixture: the
// relation of one SELECT or VALUES statement, a compact shape of its plan,
// and error positions found by a marker in the text.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "planning_fixture.h"
#include "sql/ast/ast.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"

namespace quivel_sql::planning {

namespace body_lp = logical_plan;

// The node kinds of a plan with its children in parentheses; a scan and a
// recursive reference show their table, a set operation shows itself by
// its operator ("Union", "UnionAll", "Intersect", "Except").
inline std::string shape(const LogicalPlan& plan) {
  if (const auto* scan = plan.get_if<body_lp::Scan>()) return "Scan " + scan->table;
  if (const auto* ref = plan.get_if<body_lp::RecursiveReference>()) return "RecursiveReference " + ref->name;
  std::string out(plan.node_name());
  if (const auto* op = plan.get_if<body_lp::SetOperation>()) {
    out = std::string(ast::EnumInfo<body_lp::SetOperator>::names[static_cast<std::size_t>(op->op)]) +
          (op->all ? "All" : "");
  }
  const std::vector<const LogicalPlan*> children = plan.explain_children();
  if (children.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    out += shape(*children[i]);
  }
  return out + ")";
}

inline std::vector<std::string> names_of(const std::vector<catalog::ColumnMetadata>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

inline std::vector<std::string> types_of(const std::vector<catalog::ColumnMetadata>& columns) {
  std::vector<std::string> types;
  for (const auto& c : columns) types.push_back(c.data_type.to_string());
  return types;
}

// The position of the `nth` occurrence (from 0) of `marker` in one-line SQL.
inline SourcePosition position_of(std::string_view sql, std::string_view marker, std::size_t nth = 0) {
  std::size_t at = sql.find(marker);
  for (std::size_t i = 0; i < nth && at != std::string_view::npos; ++i) at = sql.find(marker, at + 1);
  EXPECT_NE(at, std::string_view::npos) << marker << " in " << sql;
  return SourcePosition{1, static_cast<std::uint64_t>(at) + 1};
}

// "line 1, column N" of the marker, as messages print it.
inline std::string where(std::string_view sql, std::string_view marker, std::size_t nth = 0) {
  const SourcePosition p = position_of(sql, marker, nth);
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

struct BodyPlanning : Planning {
  // A deque, so that the statements handed out stay put.
  std::deque<ast::Statement> parsed;

  const ast::Statement& statement(std::string_view sql) {
    auto statements = Parser::parse_sql(sql);
    EXPECT_TRUE(statements.has_value() && statements->size() == 1) << sql;
    if (!statements || statements->empty()) {
      parsed.push_back(ast::Statement{ast::statement_kind::Commit{}, ast::Span{}});
    } else {
      parsed.push_back(std::move(statements->front()));
    }
    return parsed.back();
  }

  // The relation of a SELECT or VALUES statement, with no outer scopes.
  Planner::Relation relation(std::string_view sql, std::span<const ScopedTable> outer = {}, const CteMap& ctes = {}) {
    const ast::Statement& s = statement(sql);
    if (const auto* select = std::get_if<ast::Select>(&s.kind)) return planner.plan_select_relation(*select, outer, ctes);
    if (const auto* values = std::get_if<ast::Values>(&s.kind)) return planner.plan_values_relation(*values, outer, ctes);
    ADD_FAILURE() << "not a query: " << sql;
    return std::unexpected(PlannerError::invalid_expression("test: not a query"));
  }

  PlannedRelation planned(std::string_view sql) {
    auto r = relation(sql);
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().message();
      return PlannedRelation{body_lp::Scan{}, {}, {}};
    }
    return std::move(*r);
  }

  PlannerError failure(std::string_view sql) {
    auto r = relation(sql);
    if (r) {
      ADD_FAILURE() << sql << " planned as " << shape(r->plan);
      return PlannerError::invalid_expression("planned");
    }
    return std::move(r).error();
  }

  // The plan's shape, or the error's message.
  std::string outcome(std::string_view sql) {
    auto r = relation(sql);
    return r ? shape(r->plan) : r.error().message();
  }
};

// The two tables the query-body tests read.
struct QueryBodies : BodyPlanning {
  QueryBodies() {
    table("t", {{"a", ResolvedType::Integer{}}, {"b", ResolvedType::Integer{}}, {"s", ResolvedType::Text{}}});
    table("u", {{"k", ResolvedType::Integer{}}, {"v", ResolvedType::Text{}}});
  }
};

}  // namespace quivel_sql::planning
