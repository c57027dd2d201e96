#pragma once

// What a statement hands back (nothing, a count or a query result), what a
// query hands back: its result columns and its rows of values, and
// the row that flows between the operators of the query pipeline.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sql/executor/row.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// One result column.
struct ColumnInfo {
  std::string name;
  ResolvedType type;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// A query's whole result; its rows carry no row ids.
struct QueryResult {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<SqlValue>> rows;
};

// What every statement hands back.
namespace execution_result {
struct Success {};
struct RowsAffected {
  std::uint64_t count = 0;
};
struct Query {
  QueryResult result;
};
}  // namespace execution_result

class ExecutionResult {
 public:
  using Success = execution_result::Success;
  using RowsAffected = execution_result::RowsAffected;
  using Query = execution_result::Query;
  using Variant = std::variant<Success, RowsAffected, Query>;

  ExecutionResult() = default;
  ExecutionResult(Success v) : v_(v) {}                       // NOLINT: implicit from a case value
  ExecutionResult(RowsAffected v) : v_(v) {}                  // NOLINT
  ExecutionResult(Query v) : v_(std::move(v)) {}              // NOLINT
  ExecutionResult(QueryResult r) : v_(Query{std::move(r)}) {}  // NOLINT

  std::size_t index() const { return v_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if() { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  // The query result, when this is one.
  const QueryResult* query() const {
    const Query* q = get_if<Query>();
    return q ? &q->result : nullptr;
  }

 private:
  Variant v_;
};

}  // namespace quivel_sql
