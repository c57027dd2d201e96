#pragma once

// Planning data-changing statements in tests: a schema with a column of
// every stored kind, NOT NULL columns, a view and tables outside the
// default namespace, and a short text of typed values so that a case can
// state which value carries which cast at which row position.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "planning_fixture.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planning {

struct DmlPlanning : Planning {
  using RT = ResolvedType;

  DmlPlanning() {
    add("t", {{"id", RT::Integer{}}, {"a", RT::Integer{}, true}, {"s", RT::Text{}}});
    add("typed", {{"i", RT::Integer{}},
                  {"bi", RT::BigInt{}},
                  {"f", RT::Float{}},
                  {"d", RT::Double{}},
                  {"dec", RT::Decimal{10, 2}},
                  {"ts", RT::Timestamp{}},
                  {"dt", RT::Date{}},
                  {"tm", RT::Time{}},
                  {"iv", RT::Interval{}},
                  {"tx", RT::Text{}},
                  {"bo", RT::Boolean{}},
                  {"j", RT::Json{}},
                  {"nn", RT::Integer{}, true}});
    add("kv", {{"id", RT::Integer{}}, {"v", RT::Integer{}, true}, {"w", RT::BigInt{}}});
    add("src", {{"id", RT::Integer{}}, {"b", RT::Integer{}}, {"c", RT::BigInt{}}});
    add("u", {{"id", RT::Integer{}}, {"name", RT::Text{}}});
    add("v", {{"id", RT::Integer{}}, {"a", RT::Integer{}}}, catalog::TableType::View);
    add("ext", {{"id", RT::Integer{}}}, catalog::TableType::External);
    add("tmp", {{"id", RT::Integer{}}}, catalog::TableType::Temporary);
    add("elsewhere", {{"id", RT::Integer{}}}, catalog::TableType::Managed, "sales");
  }

  struct Column {
    std::string name;
    ResolvedType type;
    bool not_null = false;
  };

  void add(std::string name, std::vector<Column> columns, catalog::TableType kind = catalog::TableType::Managed,
           std::string namespace_name = "default") {
    std::vector<catalog::ColumnMetadata> cols;
    for (auto& c : columns) {
      auto column = catalog::ColumnMetadata::create(std::move(c.name), std::move(c.type));
      column.not_null = c.not_null;
      cols.push_back(std::move(column));
    }
    auto table = catalog::TableMetadata::create(std::move(name), std::move(cols));
    table.table_type = kind;
    table.namespace_name = std::move(namespace_name);
    auto made = shared.create_table(std::move(table));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }

  // The statement's plan node of kind N; a failed plan or another kind
  // fails the test and gives nothing.
  template <class N>
  std::optional<N> node(std::string_view sql) {
    auto planned = plan(sql);
    if (!planned) {
      ADD_FAILURE() << sql << ": " << planned.error().message();
      return std::nullopt;
    }
    auto* n = planned->get_if<N>();
    if (n == nullptr) {
      ADD_FAILURE() << sql << ": planned as " << planned->node_name();
      return std::nullopt;
    }
    return std::move(*n);
  }
};

// A typed value as a short text: literals as written, column references as
// table.column@position, casts as CAST(operand AS type), anything else as
// its kind and type.
inline std::string shape(const TypedExpr& e) {
  namespace te = typed_expr;
  if (const auto* lit = std::get_if<te::Literal>(&e.kind)) {
    if (const auto* n = std::get_if<ast::literal::Number>(&lit->value)) return n->value;
    if (const auto* s = std::get_if<ast::literal::String>(&lit->value)) return "'" + s->value + "'";
    if (std::holds_alternative<ast::literal::Null>(lit->value)) return "NULL";
  }
  if (const auto* ref = std::get_if<te::ColumnRef>(&e.kind)) {
    return ref->table + "." + ref->column + "@" + std::to_string(ref->column_index);
  }
  if (const auto* cast = std::get_if<te::Cast>(&e.kind)) {
    return "CAST(" + shape(*cast->expr) + " AS " + cast->target_type.to_string() + ")";
  }
  return std::string(ast::VariantInfo<TypedExprKind>::names[e.kind.index()]) + ":" + e.resolved_type.to_string();
}

inline std::vector<std::string> shapes(const std::vector<TypedExpr>& row) {
  std::vector<std::string> out;
  for (const auto& e : row) out.push_back(shape(e));
  return out;
}

// "column#index=value" per SET item.
inline std::vector<std::string> shapes(const std::vector<TypedAssignment>& assignments) {
  std::vector<std::string> out;
  for (const auto& a : assignments) {
    out.push_back(a.column + "#" + std::to_string(a.column_index) + "=" + shape(a.value));
  }
  return out;
}

struct ErrorCase {
  std::string sql;
  std::string message;
};

inline void expect_errors(DmlPlanning& p, const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(p.explain(c.sql), c.message) << c.sql;
}

}  // namespace quivel_sql::planning
