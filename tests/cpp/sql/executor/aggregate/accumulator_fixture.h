#pragma once

// Aggregate calls as the planner builds them from SQL text, and the
// feeding of accumulators the way grouping does: one update per row, the
// ordered form when the call has an ORDER BY.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../planner/planning_fixture.h"
#include "../../planner/typing_fixture.h"
#include "sql/executor/aggregate/accumulator.h"
#include "sql/executor/aggregate/factory.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace quivel_sql::aggregate::testing {

using RT = ResolvedType;
using V = SqlValue;

inline SqlValue i32(std::int32_t v) { return V::integer(v); }
inline SqlValue i64(std::int64_t v) { return V::bigint(v); }
inline SqlValue f64(double v) { return V::float64(v); }
inline SqlValue txt(std::string v) { return V::text(std::move(v)); }
inline SqlValue boolean(bool v) { return V::boolean(v); }
inline SqlValue null() { return SqlValue(); }
inline SqlValue dec(std::string_view text) {
  auto d = DecimalValue::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? SqlValue(*d) : SqlValue();
}
inline SqlValue json(std::string_view text) {
  auto j = JsonValue::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? SqlValue(std::move(*j)) : SqlValue();
}

// A value as tests compare it: the debug text, but decimals in their
// plain text ("Decimal(12.50)") and JSON documents as their text.
inline std::string show(const SqlValue& v) {
  if (const auto* d = v.get_if<V::Decimal>()) return "Decimal(" + d->to_string() + ")";
  if (const auto* j = v.get_if<V::Json>()) return "Json(" + j->text() + ")";
  return v.debug_text();
}

// One input row: the argument values (empty for count(*)) and the row's
// sort keys when the call has an ORDER BY.
struct Row {
  std::vector<SqlValue> args;
  std::vector<SqlValue> keys = {};
};

// Rows of one argument each.
inline std::vector<Row> rows_of(std::vector<SqlValue> values) {
  std::vector<Row> rows;
  for (auto& v : values) rows.push_back(Row{{std::move(v)}});
  return rows;
}

// The table every call is planned against:
// t(a INTEGER, b INTEGER, big BIGINT, s TEXT, d DECIMAL(10,2), x DOUBLE,
//   y DOUBLE, f FLOAT, bo BOOLEAN, ts TIMESTAMP, j JSON).
inline std::vector<std::pair<std::string, ResolvedType>> table_columns() {
  return {{"a", RT::Integer{}},   {"b", RT::Integer{}}, {"big", RT::BigInt{}}, {"s", RT::Text{}},
          {"d", RT::Decimal{10, 2}}, {"x", RT::Double{}},  {"y", RT::Double{}},  {"f", RT::Float{}},
          {"bo", RT::Boolean{}},  {"ts", RT::Timestamp{}}, {"j", RT::Json{}}};
}

// Aggregate nodes planned from SQL text. Where the planner refuses the
// block (it groups on column references only, while the node takes any
// key), the block's parts go the planner's own way instead:
// the select items and GROUP BY expressions through the type checker and
// every aggregate call through its aggregate builder, which is what the
// planner puts into the node.
struct Calls {
  planning::Planning planning;
  typing::Typing typing;

  Calls() {
    planning.table("t", table_columns());
    std::vector<catalog::ColumnMetadata> cols;
    for (auto& [n, type] : table_columns()) cols.push_back(typing::column_of(n, type));
    typing.scopes = {ScopedTable::create(catalog::TableMetadata::create("t", std::move(cols)), 0)};
  }

  static const logical_plan::Aggregate* find_aggregate(const LogicalPlan& plan) {
    if (const auto* a = plan.get_if<logical_plan::Aggregate>()) return a;
    for (const LogicalPlan* child : plan.explain_children()) {
      if (const auto* a = find_aggregate(*child)) return a;
    }
    return nullptr;
  }

  struct Node {
    std::vector<TypedExpr> group_keys;
    std::vector<AggregateExpr> aggregates;
  };

  // The group keys and aggregate calls of `SELECT <select list> FROM t
  // <rest>`, where every select item is an aggregate call.
  Node node(std::string_view select_list, std::string_view rest = "") {
    const std::string sql = "SELECT " + std::string(select_list) + " FROM t " + std::string(rest);
    auto plan = planning.plan(sql);
    if (plan) {
      const auto* a = find_aggregate(*plan);
      EXPECT_NE(a, nullptr) << sql;
      if (a == nullptr) return {};
      return Node{a->group_keys, a->aggregates};
    }
    EXPECT_EQ(plan.error().message(),
              "error[QUIVEL-T007]: invalid expression: GROUP BY expressions must be column references")
        << sql;
    return built_node(sql);
  }

  Node built_node(const std::string& sql) {
    Node out;
    const ast::Select select = typing::parse_select(sql);
    for (const auto& item : select.projection) {
      const auto* e = std::get_if<ast::select_item::Expr>(&item);
      EXPECT_NE(e, nullptr) << sql;
      if (e == nullptr) continue;
      auto typed = typing.type_expr(e->expr);
      EXPECT_TRUE(typed.has_value()) << sql << ": " << (typed ? "" : typed.error().message());
      if (!typed) continue;
      auto built = planner::build_aggregate_call(*typed);
      EXPECT_TRUE(built.has_value()) << sql << ": " << (built ? "" : built.error().message());
      if (built) out.aggregates.push_back(std::move(built->aggregate));
    }
    for (const auto& item : select.group_by.value_or(std::vector<ast::GroupByItem>{})) {
      const auto* e = std::get_if<ast::group_by_item::Expr>(&item);
      EXPECT_NE(e, nullptr) << sql;
      if (e == nullptr) continue;
      auto typed = typing.type_expr(e->expr);
      EXPECT_TRUE(typed.has_value()) << sql;
      if (typed) out.group_keys.push_back(std::move(*typed));
    }
    return out;
  }

  // The one aggregate call of `SELECT <call> FROM t`; a COUNT(*) stands in
  // when it cannot be built, which fails the test.
  AggregateExpr call(std::string_view text) {
    auto a = node(text);
    EXPECT_EQ(a.aggregates.size(), 1u) << text;
    if (a.aggregates.empty()) {
      return AggregateExpr{aggregate_function::Count{}, std::nullopt, {}, false, RT::BigInt{}, std::nullopt, {}};
    }
    return std::move(a.aggregates.front());
  }

  std::unique_ptr<Accumulator> make(std::string_view text) { return create_accumulator_for_aggregate(call(text)); }
};

// Feeds the rows as grouping does: the ordered form when the call has an
// ORDER BY, the plain form otherwise. The first failure is returned.
inline ExecutorResult<void> feed(Accumulator& acc, const AggregateExpr& call, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    auto done = call.order_by.empty() ? acc.update_values(r.args) : acc.update_ordered_values(r.args, r.keys);
    if (!done) return done;
  }
  return {};
}

// The result of one accumulator of `call` fed `rows`, or the error's text.
inline std::string result_text(const AggregateExpr& call, const std::vector<Row>& rows) {
  auto acc = create_accumulator_for_aggregate(call);
  if (auto fed = feed(*acc, call, rows); !fed) return fed.error().message();
  auto r = acc->finalize();
  return r ? show(*r) : r.error().message();
}

// The message of a failed result, or a note that it succeeded.
template <class T>
std::string error_text(const ExecutorResult<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

}  // namespace quivel_sql::aggregate::testing
