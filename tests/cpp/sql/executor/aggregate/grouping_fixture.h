#pragma once

// Aggregate nodes as the planner builds them from SQL text, run over rows
// made by hand: the grouping operator sees exactly what a query would
// give it, while the input holds values a table of the declared types
// could not (mixed kinds in one column, NaNs of a chosen bit pattern).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../planner/planning_fixture.h"
#include "sql/executor/aggregate/hash_aggregate.h"
#include "sql/executor/aggregate/schema.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::aggregate::testing {

using V = SqlValue;
using RT = ResolvedType;
namespace lp = logical_plan;

// t(a INTEGER, b INTEGER, x BIGINT, s TEXT, d DOUBLE): the columns of
// every input row, in this order.
inline std::vector<std::pair<std::string, RT>> grouping_columns() {
  return {{"a", RT::Integer{}}, {"b", RT::Integer{}}, {"x", RT::BigInt{}}, {"s", RT::Text{}}, {"d", RT::Double{}}};
}

inline Schema grouping_input_schema() {
  Schema s;
  for (auto& [n, t] : grouping_columns()) s.push_back(catalog::ColumnMetadata::create(n, t));
  return s;
}

// A row of t: values for the first columns, NULL for the rest.
inline std::vector<V> t_row(std::vector<V> values) {
  values.resize(grouping_columns().size());
  return values;
}

inline const lp::Aggregate* find_aggregate(const LogicalPlan& plan) {
  if (const auto* a = plan.get_if<lp::Aggregate>()) return a;
  for (const LogicalPlan* child : plan.explain_children()) {
    if (const auto* a = find_aggregate(*child)) return a;
  }
  return nullptr;
}

// The output columns the pipeline builder gives the node.
inline Schema output_schema_of(const lp::Aggregate& node) {
  Schema schema = build_aggregate_schema(node.group_keys, node.aggregates);
  if (node.grouping_sets) schema.push_back(catalog::ColumnMetadata::create("__grouping_id", RT::BigInt{}));
  return schema;
}

inline AggregateNode node_of(const lp::Aggregate& a) {
  std::optional<std::span<const std::uint64_t>> sets;
  if (a.grouping_sets) sets = *a.grouping_sets;
  return AggregateNode{a.group_keys, a.aggregates, a.having ? &*a.having : nullptr, sets};
}

// Input rows numbered from 1, as a table scan gives them.
inline RowIteratorPtr input_of(std::vector<std::vector<V>> values) {
  std::vector<Row> rows;
  rows.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) rows.push_back(Row{i + 1, t_row(std::move(values[i]))});
  return std::make_unique<query::VecIterator>(grouping_input_schema(), std::move(rows));
}

// A row as tests compare it: its values' debug texts.
inline std::string row_text(const std::vector<V>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v.debug_text();
  }
  return out;
}

// The texts of the rows, sorted: grouping promises no order.
inline std::vector<std::string> sorted_texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_text(r.values));
  std::sort(out.begin(), out.end());
  return out;
}
inline std::vector<std::string> sorted_texts(const std::vector<std::vector<V>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_text(r));
  std::sort(out.begin(), out.end());
  return out;
}

// The rows of a run, or the first error's message.
struct Outcome {
  std::vector<Row> rows;
  std::string error;
};

inline Outcome outcome_of(ExecutorResult<std::vector<Row>> r) {
  if (!r) return Outcome{{}, r.error().message()};
  return Outcome{std::move(*r), {}};
}

struct GroupingNodes {
  planning::Planning planning;

  GroupingNodes() { planning.table("t", grouping_columns()); }

  // The plan of `sql`, kept in place so that its nodes stay where they are.
  struct Planned {
    std::unique_ptr<LogicalPlan> plan;
    const lp::Aggregate& node() const { return *find_aggregate(*plan); }
  };

  Planned plan(std::string_view sql) {
    auto planned = planning.plan(sql);
    EXPECT_TRUE(planned.has_value()) << sql << ": " << (planned ? "" : planned.error().message());
    if (!planned) return Planned{};
    Planned out{std::make_unique<LogicalPlan>(std::move(*planned))};
    EXPECT_NE(find_aggregate(*out.plan), nullptr) << sql;
    return out;
  }
};

// The node's rows over `input` through the single-threaded operator.
inline Outcome run_node(const lp::Aggregate& node, RowIteratorPtr input, AggregateOptions options = {}) {
  AggregateIterator it(std::move(input), node_of(node), output_schema_of(node), std::move(options));
  return outcome_of(collect_iterator_rows(it));
}

}  // namespace quivel_sql::aggregate::testing
