#pragma once

// What building a plan yields and what every build and run of a plan
// carries along: the statement's transaction, catalog and memory budget,
// the outer values of a correlated query, and the working tables of the
// recursive common table expressions under evaluation.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/executor/memory.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/bridge.h"

namespace quivel_sql::query {

class SubqueryResults;

// The same for the whole statement, every nested query and every row: the
// script's or explicit transaction's (a borrowed one) or the auto-commit
// road's own, the catalog as that transaction sees it, and the budget of
// the statement's sorts.
struct ExecutionContext {
  SqlTxn& txn;
  const catalog::Catalog& catalog;
  MemoryPolicy memory;
  // The query's reusable subqueries run so far (subquery_results.h); none
  // where nothing is to be kept.
  SubqueryResults* subqueries = nullptr;
};

// The evaluation row of the enclosing query, for a correlated nested one:
// its own values followed by its own outer values. Absent at the top.
// Column references past a node's own width read them.
using OuterValues = std::optional<std::span<const SqlValue>>;

// The current rows of one recursive common table expression.
struct RecursiveWorkingTable {
  std::vector<std::vector<SqlValue>> rows;
  Schema columns;
};

// One per top-level query and per run of a subquery, passed down through
// every build. A step of a recursive query binds its working table in a
// child over the context it was given, so nothing else is copied and a
// nested expression of the same name hides the outer one's table for the
// time of its own steps.
struct QueryExecutionContext {
  std::unordered_map<std::string, RecursiveWorkingTable> working_tables;
  const QueryExecutionContext* parent = nullptr;

  // A child context that sees this one's tables and `table` under `name`.
  // This context must outlive it.
  QueryExecutionContext with_recursive_table(std::string name, RecursiveWorkingTable table) const {
    QueryExecutionContext child;
    child.working_tables.emplace(std::move(name), std::move(table));
    child.parent = this;
    return child;
  }

  // The active working table of that name, innermost first; none when no
  // evaluation of it is running.
  const RecursiveWorkingTable* find(const std::string& name) const {
    for (const QueryExecutionContext* c = this; c != nullptr; c = c->parent) {
      if (auto it = c->working_tables.find(name); it != c->working_tables.end()) return &it->second;
    }
    return nullptr;
  }
};

// A built plan: the root iterator, the projection its consumer still
// applies to each row, and the columns of those rows. The projection is the
// plan's own (a scan hands its SELECT list up unapplied) or, for rows of a
// new shape, one the builder made; the columns are a catalog table's,
// borrowed, or the builder's own.
class QueryPipeline {
 public:
  // The plan's projection, borrowed: the plan outlives the pipeline.
  static QueryPipeline borrowing(RowIteratorPtr iterator, const Projection& projection, Schema schema) {
    return QueryPipeline(std::move(iterator), &projection, std::move(schema));
  }
  // The plan's projection over rows of a table's columns, both borrowed:
  // the plan and the statement's catalog outlive the pipeline, and a
  // point lookup would otherwise copy every column of the table.
  static QueryPipeline over_table(RowIteratorPtr iterator, const Projection& projection, const Schema& columns) {
    return QueryPipeline(std::move(iterator), &projection, &columns);
  }
  static QueryPipeline owning(RowIteratorPtr iterator, Projection projection, Schema schema) {
    return QueryPipeline(std::move(iterator), std::move(projection), std::move(schema));
  }

  const Projection& projection() const {
    if (const auto* borrowed = std::get_if<const Projection*>(&projection_)) return **borrowed;
    return std::get<Projection>(projection_);
  }
  const Schema& schema() const {
    if (const auto* borrowed = std::get_if<const Schema*>(&schema_)) return **borrowed;
    return std::get<Schema>(schema_);
  }
  // The columns, as a value of the caller's.
  Schema take_schema() && {
    if (auto* owned = std::get_if<Schema>(&schema_)) return std::move(*owned);
    return *std::get<const Schema*>(schema_);
  }
  // The same projection over another iterator of rows of the same columns.
  QueryPipeline with_iterator(RowIteratorPtr next) && {
    iterator = std::move(next);
    return std::move(*this);
  }

  RowIteratorPtr iterator;

 private:
  using Held = std::variant<const Projection*, Projection>;
  using HeldSchema = std::variant<const Schema*, Schema>;
  QueryPipeline(RowIteratorPtr iterator, Held projection, HeldSchema schema)
      : iterator(std::move(iterator)), projection_(std::move(projection)), schema_(std::move(schema)) {}

  Held projection_;
  HeldSchema schema_;
};

}  // namespace quivel_sql::query
