// Planning a grouped block's aggregation: expanding the largest CUBE, of
// 12 columns into 4,096 grouping-set masks (time, and the allocations of
// one expansion), and collecting the aggregates of one select list of 100
// calls, 50 distinct ones each written twice, into the 50 entries of the
// Aggregate node (time per list).
//
// Both run over t(c0 .. c59 INTEGER). The SQL is parsed once, untimed; the
// CUBE's keys are typed inside each expansion, as the planner does, and the
// select items are typed once, untimed, so the collection time is the
// containment checks, the call building, the signatures and the lookups.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/memory.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/aggregate_collection.h"
#include "sql/planner/grouping_sets.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"

#include "allocation_count.h"

namespace {

using namespace quivel_sql;

constexpr int kColumns = 60;
constexpr int kCube = 12;
constexpr int kDistinctAggregates = 50;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "grouping_bench: %s\n", what.c_str());
  std::exit(1);
}

// One scope of t, and a subquery planner the expressions never call.
struct Block {
  catalog::MemoryCatalog catalog;
  TypeChecker checker{catalog, quivel_sql::evaluator::plan_time_evaluation()};
  std::vector<ScopedTable> scopes;
  SubqueryPlanner planner = [](const ast::Statement&, std::span<const ScopedTable>)
      -> std::expected<PlannedSubquery, PlannerError> { fail("no subquery expected"); };

  Block() {
    std::vector<catalog::ColumnMetadata> columns;
    for (int i = 0; i < kColumns; ++i) {
      columns.push_back(catalog::ColumnMetadata::create("c" + std::to_string(i), ResolvedType::Integer{}));
    }
    scopes.push_back(ScopedTable::create(catalog::TableMetadata::create("t", std::move(columns)), 0));
  }
  ScopeContext context() const { return ScopeContext{scopes, planner}; }
};

ast::Select parse_select(const std::string& sql) {
  auto parsed = Parser::parse_sql(sql);
  if (!parsed || parsed->size() != 1) fail("cannot parse: " + sql);
  const auto* select = std::get_if<ast::Select>(&parsed->front().kind);
  if (select == nullptr) fail("not a SELECT: " + sql);
  return *select;
}

std::string cube_sql() {
  std::string sql = "SELECT 1 FROM t GROUP BY CUBE(";
  for (int i = 0; i < kCube; ++i) sql += (i ? ", c" : "c") + std::to_string(i);
  return sql + ")";
}

// Five aggregates over ten columns, each call written twice.
std::string aggregates_sql() {
  static const char* kCalls[] = {"sum", "min", "max", "count", "avg"};
  std::string items;
  for (int i = 0; i < kDistinctAggregates; ++i) {
    const std::string call = std::string(kCalls[i % 5]) + "(c" + std::to_string(i / 5) + ")";
    items += (items.empty() ? "" : ", ") + call + ", " + call;
  }
  return "SELECT " + items + " FROM t";
}

void BM_ExpandCube12(benchmark::State& state) {
  const Block block;
  const ast::Select select = parse_select(cube_sql());
  const auto ctx = block.context();
  const std::uint64_t allocations = quivel_bench::allocations_of([&] {
    auto expanded = planner::expand_group_by_items(block.checker, select, ctx);
    if (!expanded || expanded->grouping_sets->size() != 4096) fail("expected 4096 grouping sets");
  });
  for (auto _ : state) {
    auto expanded = planner::expand_group_by_items(block.checker, select, ctx);
    benchmark::DoNotOptimize(expanded);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["masks"] = 4096;
}
BENCHMARK(BM_ExpandCube12)->Unit(benchmark::kMicrosecond);

void BM_Collect50Aggregates(benchmark::State& state) {
  const Block block;
  const ast::Select select = parse_select(aggregates_sql());
  const auto ctx = block.context();
  std::vector<TypedExpr> items;
  for (const auto& item : select.projection) {
    auto typed = block.checker.infer_type_with_scope(std::get<ast::select_item::Expr>(item).expr, ctx);
    if (!typed) fail(typed.error().message());
    items.push_back(std::move(*typed));
  }
  for (auto _ : state) {
    planner::AggregateCollection collection;
    for (const auto& item : items) {
      if (!planner::collect_aggregates_from_typed_expr(item, collection)) fail("collection failed");
    }
    if (collection.aggregates.size() != kDistinctAggregates) fail("expected 50 aggregates");
    benchmark::DoNotOptimize(collection);
  }
  state.counters["calls"] = static_cast<double>(items.size());
}
BENCHMARK(BM_Collect50Aggregates)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
