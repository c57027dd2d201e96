#include "sql/executor/aggregate/schema.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "sql/executor/aggregate/factory.h"
#include "sql/planner/aggregate_descriptor.h"

namespace quivel_sql::aggregate {

namespace {

// The canonical name of the call's kind (var_samp, stddev_pop, arg_min)
// and the aggregate's position.
std::string aggregate_column_name(const AggregateFunction& f, std::size_t j) {
  return fmt::format("{}_{}", planner::canonical_name_of(f), j);
}

void append_group_columns(std::span<const TypedExpr> group_keys, std::vector<catalog::ColumnMetadata>& out) {
  for (std::size_t i = 0; i < group_keys.size(); ++i) {
    const TypedExpr& key = group_keys[i];
    const auto* column = std::get_if<typed_expr::ColumnRef>(&key.kind);
    out.push_back(catalog::ColumnMetadata::create(column ? column->column : fmt::format("group_{}", i),
                                                  key.resolved_type));
  }
}

}  // namespace

std::vector<catalog::ColumnMetadata> build_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                            std::span<const AggregateExpr> aggregates) {
  std::vector<catalog::ColumnMetadata> out;
  out.reserve(group_keys.size() + aggregates.size());
  append_group_columns(group_keys, out);
  for (std::size_t j = 0; j < aggregates.size(); ++j) {
    out.push_back(catalog::ColumnMetadata::create(aggregate_column_name(aggregates[j].function, j),
                                                  aggregates[j].result_type));
  }
  return out;
}

std::vector<catalog::ColumnMetadata> build_partial_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                                    std::span<const AggregateExpr> aggregates) {
  std::vector<catalog::ColumnMetadata> out;
  append_group_columns(group_keys, out);
  for (std::size_t j = 0; j < aggregates.size(); ++j) {
    const auto types = aggregate_state_types(aggregates[j]);
    for (std::size_t s = 0; s < types.size(); ++s) {
      out.push_back(catalog::ColumnMetadata::create(fmt::format("__agg{}_state{}", j, s), types[s]));
    }
  }
  return out;
}

}  // namespace quivel_sql::aggregate
