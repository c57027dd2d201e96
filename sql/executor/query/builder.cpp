#include "sql/executor/query/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/executor/aggregate/hash_aggregate.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/aggregate/schema.h"
#include "sql/executor/query/column_bounds.h"
#include "sql/executor/query/columnar_aggregate.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/cross_join_filter.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/query/iterators.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/join_aggregate.h"
#include "sql/executor/query/lateral_join.h"
#include "sql/executor/query/primary_key_scan.h"
#include "sql/executor/query/recursive_cte.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/scan.h"
#include "sql/executor/query/scan_aggregate.h"
#include "sql/executor/query/set_operation.h"
#include "sql/executor/query/sort.h"
#include "sql/executor/query/subquery.h"
#include "sql/executor/query/table_function.h"
#include "sql/executor/query/top_n.h"
#include "sql/executor/query/window.h"
#include "sql/planner/nesting.h"

namespace quivel_sql::query {

namespace {

namespace lp = logical_plan;
using quivel_core::Overloaded;

// The columns of a node's rows that the nodes above it read besides its
// projection, for a columnar scan to decode: none at the top of a query,
// every column (none kept) under a node that hands whole rows on or reads
// them in a subquery, whose columns are not collected.
using WantedColumns = std::optional<std::set<std::size_t>>;

void want(WantedColumns& wanted, const TypedExpr& e) {
  if (!wanted) return;
  if (contains_subquery(e)) {
    wanted.reset();
    return;
  }
  columnar_scan::collect_column_indices(e, *wanted);
}

void want(WantedColumns& wanted, std::span<const SortExpr> keys) {
  for (const SortExpr& key : keys) want(wanted, key.expr);
}

class Builder {
 public:
  Builder(const ExecutionContext& ctx, OuterValues outer, QueryExecutionContext& query_ctx)
      : ctx_(ctx), outer_(outer), query_ctx_(query_ctx) {}

  // Builds a node's input, which the node reads `wanted` of; `grouped`
  // when an aggregate takes the input's rows whole, without their
  // projection.
  ExecutorResult<QueryPipeline> build_input(const LogicalPlan& input, WantedColumns wanted, bool grouped = false) {
    WantedColumns above = std::exchange(wanted_, std::move(wanted));
    const bool was_grouped = std::exchange(grouped_, grouped);
    auto built = build(input);
    wanted_ = std::move(above);
    grouped_ = was_grouped;
    return built;
  }

  // The input of a node that passes its rows on as they are, reading
  // `keys` of them.
  ExecutorResult<QueryPipeline> build_passing(const LogicalPlan& input, std::span<const SortExpr> keys) {
    WantedColumns wanted = wanted_;
    want(wanted, keys);
    return build_input(input, std::move(wanted));
  }

  ExecutorResult<QueryPipeline> build(const LogicalPlan& plan) {
    if (planner::stack_nearly_exhausted()) return std::unexpected(ExecutorError::planner(planner::stack_depth_error()));
    if (!outer_) {
      QUIVEL_TRY_ASSIGN(auto by_key, build_primary_key_ordered_limit(ctx_, plan));
      if (by_key) return std::move(*by_key);
    }
    // Every query kind is listed, so a new one fails to compile until it
    // is built here; the statement kinds are no query.
    return std::visit(Overloaded{
                          [&](const lp::Scan& s) { return scan(s); },
                          [&](const lp::Values& v) { return values(v); },
                          [&](const lp::Filter& f) { return filter(f); },
                          [&](const lp::Project& p) { return project(p); },
                          [&](const lp::Sort& s) { return sort(s); },
                          [&](const lp::DistinctOn& d) { return distinct_on(d); },
                          [&](const lp::Limit& l) { return limit(l); },
                          [&](const lp::Aggregate& a) { return aggregate(a); },
                          [&](const lp::Window& w) { return window(w); },
                          [&](const lp::Join& j) { return join(j); },
                          [&](const lp::LateralJoin& j) { return lateral_join(j); },
                          [&](const lp::TableFunction& f) { return table_function(f); },
                          [&](const lp::SetOperation& o) { return set_operation(o); },
                          [&](const lp::RecursiveCte& c) { return recursive_cte(c); },
                          [&](const lp::RecursiveReference& r) { return recursive_reference(r); },
                          [&](const StatementPlanKind auto&) { return unsupported(plan); },
                      },
                      plan.variant());
  }

 private:
  static ExecutorResult<QueryPipeline> unsupported(const LogicalPlan& plan) {
    return std::unexpected(
        ExecutorError::UnsupportedOperation{fmt::format("unsupported query plan: {}", plan.debug_text())});
  }

  ExecutorResult<QueryPipeline> scan(const lp::Scan& s) {
    // Answered before the catalog: a table of that name is never read.
    if (s.literal_row) {
      std::vector<Row> one(1);
      return QueryPipeline::borrowing(std::make_unique<VecIterator>(Schema{}, std::move(one)), s.projection, {});
    }
    const catalog::TableMetadata* table = ctx_.catalog.get_table(s.table);
    if (table == nullptr) return std::unexpected(ExecutorError::TableNotFound{s.table});
    if (is_columnar(*table)) {
      columnar_scan::ColumnarScan scan;
      scan.table_id = table->table_id;
      scan.columns = columnar_scan::projection_to_columns(s.projection, *table);
      return columnar_rows(*table, s.projection, std::move(scan), nullptr);
    }
    QUIVEL_TRY_ASSIGN(auto rows, open_table_scan(ctx_.txn, *table, read_columns(s, *table)));
    return QueryPipeline::over_table(std::move(rows), s.projection, table->columns);
  }

  // The columns of a row table's scan that the pipeline reads, as a
  // columnar scan would decode them: the others need not be decoded at
  // all. Empty (every column) when the nodes above take its rows whole.
  std::vector<bool> read_columns(const lp::Scan& s, const catalog::TableMetadata& table) const {
    if (!wanted_) return {};
    columnar_scan::ColumnarScan scan;
    scan.columns = columnar_scan::projection_to_columns(s.projection, table);
    add_wanted(scan, table, nullptr);
    std::vector<bool> read(table.columns.size(), false);
    for (std::size_t p : scan.columns) {
      if (p < read.size()) read[p] = true;
    }
    return read;
  }

  static bool is_columnar(const catalog::TableMetadata& table) {
    return table.storage_options.storage_type == catalog::StorageType::Columnar;
  }

  // The row table a plan reads whole and as stored (a bare scan, outside
  // any correlated query), or none.
  const catalog::TableMetadata* whole_row_table(const LogicalPlan& plan) const {
    const auto* s = plan.get_if<lp::Scan>();
    if (s == nullptr || s->literal_row || outer_) return nullptr;
    const catalog::TableMetadata* table = ctx_.catalog.get_table(s->table);
    return table != nullptr && !is_columnar(*table) ? table : nullptr;
  }

  // The scan's columns and those the nodes above read, ascending. An
  // aggregate over the scan reads its rows without the scan's projection:
  // the scan then decodes only the aggregate's and the filter's columns,
  // and one column at least, whose values count the rows.
  void add_wanted(columnar_scan::ColumnarScan& scan, const catalog::TableMetadata& table,
                  const TypedExpr* predicate) const {
    const std::size_t width = table.columns.size();
    if (grouped_ && wanted_ && !(predicate && contains_subquery(*predicate))) {
      std::set<std::size_t> columns;
      if (predicate != nullptr) columnar_scan::collect_column_indices(*predicate, columns);
      columns.insert(wanted_->begin(), wanted_->end());
      std::erase_if(columns, [&](std::size_t p) { return p >= width; });
      if (columns.empty() && width > 0) columns.insert(counting_column(table));
      scan.columns.assign(columns.begin(), columns.end());
      return;
    }
    if (wanted_ && wanted_->empty()) return;
    std::set<std::size_t> columns(scan.columns.begin(), scan.columns.end());
    for (std::size_t p = 0; p < width; ++p) {
      if (!wanted_ || wanted_->contains(p)) columns.insert(p);
    }
    scan.columns.assign(columns.begin(), columns.end());
  }

  // The column cheapest to decode: one of fixed-size values if there is one.
  static std::size_t counting_column(const catalog::TableMetadata& table) {
    for (std::size_t p = 0; p < table.columns.size(); ++p) {
      const ResolvedType& t = table.columns[p].data_type;
      if (t.is_any_of<ResolvedType::Integer, ResolvedType::BigInt, ResolvedType::Boolean, ResolvedType::Float,
                      ResolvedType::Double, ResolvedType::Date, ResolvedType::Time, ResolvedType::Timestamp>()) {
        return p;
      }
    }
    return 0;
  }

  // A columnar table's scan, filtered in it or not, as the pipeline built
  // over `plan` for a node that reads `wanted` of its rows whole would
  // run it; none for any other input, or inside a correlated query.
  struct ColumnarInput {
    const catalog::TableMetadata* table;
    columnar_scan::ColumnarScan scan;
  };
  std::optional<ColumnarInput> columnar_input(const LogicalPlan& plan, const WantedColumns& wanted) {
    if (outer_) return std::nullopt;
    const auto* f = plan.get_if<lp::Filter>();
    const auto* s = (f != nullptr ? *f->input : plan).get_if<lp::Scan>();
    if (s == nullptr || s->literal_row || (f != nullptr && contains_subquery(f->predicate))) return std::nullopt;
    const catalog::TableMetadata* table = ctx_.catalog.get_table(s->table);
    if (table == nullptr || !is_columnar(*table)) return std::nullopt;
    WantedColumns above = std::exchange(wanted_, wanted);
    const bool was_grouped = std::exchange(grouped_, true);
    ColumnarInput input{table, {}};
    if (f != nullptr) {
      input.scan = columnar_scan::build_columnar_scan_for_filter(*table, s->projection, f->predicate);
    } else {
      input.scan.table_id = table->table_id;
      input.scan.columns = columnar_scan::projection_to_columns(s->projection, *table);
    }
    add_wanted(input.scan, *table, f != nullptr ? &f->predicate : nullptr);
    wanted_ = std::move(above);
    grouped_ = was_grouped;
    return input;
  }

  // Every row the scan returns, at once, under the table's columns.
  ExecutorResult<QueryPipeline> columnar_rows(const catalog::TableMetadata& table, const Projection& projection,
                                              columnar_scan::ColumnarScan scan, const TypedExpr* predicate) {
    add_wanted(scan, table, predicate);
    QUIVEL_TRY_ASSIGN(auto rows, columnar_scan::execute_columnar_scan(ctx_.txn, table, scan));
    return QueryPipeline::over_table(VecIterator::borrowing(table.columns, std::move(rows)), projection,
                                     table.columns);
  }

  // A filter directly over a columnar table's scan goes into the scan:
  // row groups the statistics rule out are skipped and rows are filtered
  // while they are decoded. A predicate with outer values or a subquery
  // needs the statement's context, so it is evaluated over the scanned rows
  // instead. None when the filter's input is no such scan.
  ExecutorResult<std::optional<QueryPipeline>> columnar_filter(const lp::Filter& f) {
    const auto* s = f.input->get_if<lp::Scan>();
    if (s == nullptr || s->literal_row) return std::nullopt;
    const catalog::TableMetadata* table = ctx_.catalog.get_table(s->table);
    if (table == nullptr || !is_columnar(*table)) return std::nullopt;
    if (!outer_ && !contains_subquery(f.predicate)) {
      return columnar_rows(*table, s->projection,
                           columnar_scan::build_columnar_scan_for_filter(*table, s->projection, f.predicate),
                           &f.predicate);
    }
    auto scan = columnar_scan::build_columnar_scan_for_external_filter(*table, s->projection, f.predicate);
    add_wanted(scan, *table, &f.predicate);
    QUIVEL_TRY_ASSIGN(auto rows, columnar_scan::execute_columnar_scan(ctx_.txn, *table, scan));
    QUIVEL_TRY_ASSIGN(auto kept, rows_passing(std::move(rows), f.predicate));
    return QueryPipeline::over_table(VecIterator::borrowing(table->columns, std::move(kept)), s->projection,
                                     table->columns);
  }

  // The rows for which the predicate, over each row followed by the outer
  // values and with its subqueries run, is TRUE.
  ExecutorResult<std::vector<Row>> rows_passing(std::vector<Row> rows, const TypedExpr& predicate) const {
    std::vector<Row> kept;
    for (auto& row : rows) {
      const Row combined = combine_outer_for_eval(row, outer_);
      QUIVEL_TRY_ASSIGN(const SqlValue v, evaluate_expr_with_subqueries(ctx_, predicate, combined.values));
      const auto* b = v.get_if<SqlValue::Boolean>();
      if (b != nullptr && b->value) kept.push_back(std::move(row));
    }
    return kept;
  }

  ExecutorResult<QueryPipeline> values(const lp::Values& v) {
    std::vector<SqlValue> context;
    if (outer_) context.assign(outer_->begin(), outer_->end());
    auto rows = std::make_unique<ValuesIterator>(v.schema, v.rows, std::move(context));
    return QueryPipeline::owning(std::move(rows), all_columns(v.schema), v.schema);
  }

  ExecutorResult<QueryPipeline> filter(const lp::Filter& f) {
    QUIVEL_TRY_ASSIGN(auto columnar, columnar_filter(f));
    if (columnar) return std::move(*columnar);
    QUIVEL_TRY_ASSIGN(auto by_key, build_primary_key_equality_filter(ctx_, f, outer_));
    if (by_key) return std::move(*by_key);
    QUIVEL_TRY_ASSIGN(auto crossed, filtered_cross_join(f));
    if (crossed) return std::move(*crossed);
    WantedColumns wanted = wanted_;
    want(wanted, f.predicate);
    QUIVEL_TRY_ASSIGN(auto child, build_input(*f.input, std::move(wanted), grouped_));
    if (!outer_ && !contains_subquery(f.predicate)) {
      // A column against constants drops most rows before the evaluator
      // sees them; those it keeps are evaluated still.
      if (auto bounds = ColumnBounds::over(f.predicate)) {
        child.iterator = drop_out_of_bounds(ctx_.txn, std::move(*bounds), std::move(child.iterator));
      }
      auto filtered = std::make_unique<FilterIterator>(f.predicate, std::move(child.iterator));
      return std::move(child).with_iterator(std::move(filtered));
    }
    QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(child.iterator)));
    QUIVEL_TRY_ASSIGN(auto kept, rows_passing(std::move(rows), f.predicate));
    auto iterator = std::make_unique<VecIterator>(child.schema(), std::move(kept));
    return std::move(child).with_iterator(std::move(iterator));
  }

  // The input run as a whole query, then projected once more: the node is
  // materialized, its rows numbered from 0 in output order. A run of
  // projections over projections (a chain of common table expressions)
  // goes by a loop from the innermost out.
  ExecutorResult<QueryPipeline> project(const lp::Project& p) {
    std::vector<const lp::Project*> run{&p};
    while (const auto* below = run.back()->input->get_if<lp::Project>()) run.push_back(below);
    QUIVEL_TRY_ASSIGN(auto result, execute_query_result_with_context(ctx_, *run.back()->input, outer_, query_ctx_));
    for (auto level = run.rbegin(); level != run.rend(); ++level) {
      if (level != run.rbegin()) {
        // What running the projection below as a whole query gives.
        QueryPipeline below = materialize_query_result(std::move(result));
        QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(below.iterator)));
        QUIVEL_TRY_ASSIGN(result, execute_project_with_subqueries(ctx_, std::move(rows), below.projection(),
                                                                  below.schema(), outer_));
      }
      QueryPipeline input = materialize_query_result(std::move(result));
      QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(input.iterator)));
      QUIVEL_TRY_ASSIGN(result, execute_project_with_subqueries(ctx_, std::move(rows), (*level)->projection,
                                                                input.schema(), outer_));
    }
    return materialize_query_result(std::move(result));
  }

  // `make` builds the node's operator over an input iterator. Without outer
  // values it streams over the child; with them it runs over the child's
  // rows widened with the outer values, and its output is narrowed back.
  template <class Make>
  ExecutorResult<QueryPipeline> over_child(QueryPipeline child, bool widen, Make make) {
    if (!widen) {
      QUIVEL_TRY_ASSIGN(RowIteratorPtr op, make(std::move(child.iterator)));
      return std::move(child).with_iterator(std::move(op));
    }
    QUIVEL_TRY_ASSIGN(auto widened, widen_rows_with_outer(std::move(child.iterator), *outer_));
    QUIVEL_TRY_ASSIGN(RowIteratorPtr op, make(std::make_unique<VecIterator>(child.schema(), std::move(widened))));
    QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(op)));
    narrow_rows_from_outer(rows, outer_->size());
    auto iterator = std::make_unique<VecIterator>(child.schema(), std::move(rows));
    return std::move(child).with_iterator(std::move(iterator));
  }

  ExecutorResult<QueryPipeline> sort(const lp::Sort& s) {
    QUIVEL_TRY_ASSIGN(auto child, build_passing(*s.input, s.order_by));
    return over_child(std::move(child), outer_.has_value(), [&](RowIteratorPtr input) -> ExecutorResult<RowIteratorPtr> {
      return SortIterator::new_with_policy(std::move(input), s.order_by, ctx_.memory);
    });
  }

  ExecutorResult<QueryPipeline> distinct_on(const lp::DistinctOn& d) {
    QUIVEL_TRY_ASSIGN(auto child, build_passing(*d.input, d.order_by));
    return over_child(std::move(child), outer_.has_value(), [&](RowIteratorPtr input) -> ExecutorResult<RowIteratorPtr> {
      return DistinctOnIterator::create(std::move(input), d.order_by, d.key_count, ctx_.memory);
    });
  }

  // Streams unless it has WITH TIES keys to compare in a correlated query.
  ExecutorResult<QueryPipeline> limit(const lp::Limit& l) {
    QUIVEL_TRY_ASSIGN(auto top, top_n(l));
    if (top) return std::move(*top);
    const std::span<const SortExpr> ties = l.ties ? std::span<const SortExpr>(*l.ties) : std::span<const SortExpr>();
    QUIVEL_TRY_ASSIGN(auto child, build_passing(*l.input, ties));
    const std::uint64_t offset = l.offset.value_or(0);
    return over_child(std::move(child), outer_.has_value() && l.ties.has_value(),
                      [&](RowIteratorPtr input) -> ExecutorResult<RowIteratorPtr> {
                        return std::make_unique<LimitIterator>(std::move(input), l.limit, offset, ties);
                      });
  }

  // A LIMIT without ties over a sort keeps only the rows it can return.
  // Under a memory limit the whole sort runs instead, so that it spills or
  // refuses the query exactly where the budget says. None when the plan
  // is no such pair.
  ExecutorResult<std::optional<QueryPipeline>> top_n(const lp::Limit& l) {
    const auto* s = l.input->get_if<lp::Sort>();
    if (s == nullptr || !l.limit || l.ties || s->order_by.empty() || ctx_.memory.limit) return std::nullopt;
    const std::uint64_t offset = l.offset.value_or(0);
    std::uint64_t kept = 0;
    if (__builtin_add_overflow(*l.limit, offset, &kept)) kept = std::numeric_limits<std::uint64_t>::max();
    QUIVEL_TRY_ASSIGN(auto best, top_n_rows(*s, kept));
    auto limited =
        std::make_unique<LimitIterator>(std::move(best.iterator), l.limit, offset, std::span<const SortExpr>());
    return std::move(best).with_iterator(std::move(limited));
  }

  // The sort's first `kept` rows: straight over a row table, by bare
  // columns, split among the processors.
  ExecutorResult<QueryPipeline> top_n_rows(const lp::Sort& s, std::uint64_t kept) {
    const catalog::TableMetadata* table = whole_row_table(*s.input);
    const std::optional<std::size_t> processors = aggregate::usable_processors();
    if (table != nullptr && processors && *processors >= 2 && top_n_splits(s.order_by)) {
      // The columns the scan build_passing makes would decode.
      const lp::Scan& scan = *s.input->get_if<lp::Scan>();
      WantedColumns wanted = wanted_;
      want(wanted, s.order_by);
      WantedColumns above = std::exchange(wanted_, std::move(wanted));
      const bool was_grouped = std::exchange(grouped_, false);
      const std::vector<bool> read = read_columns(scan, *table);
      wanted_ = std::move(above);
      grouped_ = was_grouped;
      if (auto rows = top_table_rows(ctx_, *table, read, s.order_by, kept, *processors)) {
        return QueryPipeline::over_table(VecIterator::borrowing(table->columns, std::move(*rows)), scan.projection,
                                         table->columns);
      }
    }
    QUIVEL_TRY_ASSIGN(auto child, build_passing(*s.input, s.order_by));
    return over_child(std::move(child), outer_.has_value(), [&](RowIteratorPtr input) -> ExecutorResult<RowIteratorPtr> {
      return TopNIterator::create(std::move(input), s.order_by, kept);
    });
  }

  // One column per window call after the input's. In a correlated query
  // the calls run over the rows widened with the outer values, under
  // placeholder columns for them, which leave again before the rows do.
  ExecutorResult<QueryPipeline> window(const lp::Window& w) {
    // Its rows are the input's whole, which the consumer takes as they are.
    QUIVEL_TRY_ASSIGN(auto child, build_input(*w.input, std::nullopt));
    if (!outer_) {
      QUIVEL_TRY_ASSIGN(auto windowed, WindowIterator::create(std::move(child.iterator), w.windows));
      Schema schema = windowed->schema();
      Projection all = all_columns(schema);
      return QueryPipeline::owning(std::move(windowed), std::move(all), std::move(schema));
    }
    const std::size_t width = child.schema().size();
    const std::size_t k = outer_->size();
    Schema widened_schema = child.schema();
    for (std::size_t i = 0; i < k; ++i) {
      widened_schema.push_back(catalog::ColumnMetadata::create(fmt::format("__outer_{}", i), ResolvedType::Text{}));
    }
    QUIVEL_TRY_ASSIGN(auto widened, widen_rows_with_outer(std::move(child.iterator), *outer_));
    QUIVEL_TRY_ASSIGN(auto windowed, WindowIterator::create(
                                         std::make_unique<VecIterator>(widened_schema, std::move(widened)), w.windows));
    Schema schema = child.schema();
    schema.insert(schema.end(), windowed->schema().begin() + static_cast<std::ptrdiff_t>(width + k),
                  windowed->schema().end());
    QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(windowed)));
    for (Row& row : rows) {
      const auto first = row.values.begin() + static_cast<std::ptrdiff_t>(width);
      row.values.erase(first, first + static_cast<std::ptrdiff_t>(k));
    }
    Projection all = all_columns(schema);
    return QueryPipeline::owning(std::make_unique<VecIterator>(schema, std::move(rows)), std::move(all),
                                 std::move(schema));
  }

  // The rows an aggregate's expressions were typed over: a scan's own
  // columns (the SELECT list a scan carries is the block's output, not the
  // aggregate's input), or another input's projected rows. With outer
  // values each row is followed by them.
  ExecutorResult<RowIteratorPtr> aggregate_input(const LogicalPlan& plan, QueryPipeline child) {
    const LogicalPlan* node = &plan;
    while (const auto* f = node->get_if<lp::Filter>()) node = &*f->input;
    const auto* all = std::get_if<projection::All>(&child.projection());
    const bool as_is = node->is<lp::Scan>() || (all != nullptr && all->columns.size() == child.schema().size());
    if (!as_is) {
      QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(child.iterator)));
      QUIVEL_TRY_ASSIGN(auto projected, execute_project_with_subqueries(ctx_, std::move(rows), child.projection(),
                                                                        child.schema(), outer_));
      child = materialize_query_result(std::move(projected));
    }
    if (!outer_) return std::move(child.iterator);
    QUIVEL_TRY_ASSIGN(auto widened, widen_rows_with_outer(std::move(child.iterator), *outer_));
    return std::make_unique<VecIterator>(child.schema(), std::move(widened));
  }

  // Many rows without grouping sets are grouped on every usable processor.
  // A HAVING that reads outer values or runs a subquery is applied here,
  // over each group's row followed by the outer values.
  ExecutorResult<QueryPipeline> aggregate(const lp::Aggregate& a) {
    WantedColumns wanted = std::set<std::size_t>{};
    for (const TypedExpr& key : a.group_keys) want(wanted, key);
    for (const AggregateExpr& call : a.aggregates) {
      if (call.arg) want(wanted, *call.arg);
      for (const TypedExpr& extra : call.extra_args) want(wanted, extra);
      if (call.filter) want(wanted, *call.filter);
      want(wanted, call.order_by);
    }
    if (a.having) want(wanted, *a.having);
    Schema schema = aggregate::build_aggregate_schema(a.group_keys, a.aggregates);
    if (a.grouping_sets) schema.push_back(catalog::ColumnMetadata::create("__grouping_id", ResolvedType::BigInt{}));
    const bool having_here = a.having && (outer_ || contains_subquery(*a.having));
    const TypedExpr* having = a.having && !having_here ? &*a.having : nullptr;
    const std::optional<std::size_t> processors = aggregate::usable_processors();
    const bool parallel = processors && *processors >= 2 &&
                          aggregate::parallel_aggregate_eligible(a.aggregates, a.grouping_sets.has_value());
    RowIteratorPtr grouped;
    const catalog::TableMetadata* table = parallel ? whole_row_table(*a.input) : nullptr;
    const TypedExpr* predicate = nullptr;
    std::optional<QueryPipeline> by_key;
    const auto* f = a.input->get_if<lp::Filter>();
    if (parallel && table == nullptr && f != nullptr && !contains_subquery(f->predicate)) {
      // The filter's own road, a primary key lookup, goes first.
      QUIVEL_TRY_ASSIGN(by_key, build_primary_key_equality_filter(ctx_, *f, outer_));
      table = by_key ? nullptr : whole_row_table(*f->input);
      if (table != nullptr) predicate = &f->predicate;
    }
    const std::optional<JoinedTables> tables =
        parallel && table == nullptr && f == nullptr ? joined_tables(*a.input, wanted, a.aggregates) : std::nullopt;
    const std::optional<ColumnarInput> columnar =
        parallel && table == nullptr && !by_key && !tables ? columnar_input(*a.input, wanted) : std::nullopt;
    if (columnar) {
      // The workers decode (and filter) the row groups themselves.
      QUIVEL_TRY_ASSIGN(auto rows, aggregate_columnar_table(ctx_, *columnar->table, columnar->scan, having,
                                                            a.group_keys, a.aggregates, schema, *processors));
      grouped = std::make_unique<VecIterator>(schema, std::move(rows));
    } else if (table != nullptr) {
      // Straight over a row table, filtered or not, the workers decode
      // (and filter) the rows themselves.
      QUIVEL_TRY_ASSIGN(auto rows, aggregate_table_rows(ctx_, *table, having, a.group_keys, a.aggregates, schema,
                                                        *processors, predicate));
      grouped = std::make_unique<VecIterator>(schema, std::move(rows));
    } else if (tables) {
      QUIVEL_TRY_ASSIGN(auto rows, aggregate_joined_tables(ctx_, *tables, having, a.group_keys, a.aggregates, schema,
                                                           *processors));
      grouped = std::make_unique<VecIterator>(schema, std::move(rows));
    } else {
      std::optional<QueryPipeline> child = std::move(by_key);
      if (!child) {
        QUIVEL_TRY_ASSIGN(child, build_input(*a.input, std::move(wanted), true));
      }
      QUIVEL_TRY_ASSIGN(RowIteratorPtr input, aggregate_input(*a.input, std::move(*child)));
      // Only rows already held are spread over the workers: any other
      // input hands its rows out one at a time on this thread, and holding
      // them all for the workers costs more than their folding saves.
      std::optional<std::vector<Row>> held;
      if (parallel) held = input->take_rest();
      if (held) {
        input = std::make_unique<VecIterator>(input->schema(), std::move(*held));
        QUIVEL_TRY_ASSIGN(auto rows, aggregate::execute_parallel_aggregate_rows_with_policy(
                                         std::move(input), having, a.group_keys, a.aggregates, schema, std::nullopt,
                                         *processors));
        grouped = std::make_unique<VecIterator>(schema, std::move(rows));
      } else {
        std::optional<std::span<const std::uint64_t>> sets;
        if (a.grouping_sets) sets = *a.grouping_sets;
        grouped = std::make_unique<aggregate::AggregateIterator>(
            std::move(input), aggregate::AggregateNode{a.group_keys, a.aggregates, having, sets}, schema,
            aggregate::AggregateOptions{});
      }
    }
    if (having_here) {
      QUIVEL_TRY_ASSIGN(auto rows, drain_rows(std::move(grouped)));
      std::vector<Row> kept;
      for (auto& row : rows) {
        const Row combined = combine_outer_for_eval(row, outer_);
        QUIVEL_TRY_ASSIGN(const SqlValue v, evaluate_expr_with_subqueries(ctx_, *a.having, combined.values));
        QUIVEL_TRY_ASSIGN(const bool keep, aggregate::predicate_holds(v));
        if (keep) kept.push_back(std::move(row));
      }
      grouped = std::make_unique<VecIterator>(schema, std::move(kept));
    }
    return QueryPipeline::borrowing(std::move(grouped), a.projection, std::move(schema));
  }

  // The arms below materialize: every output row is computed while the
  // pipeline is built, and served from memory.
  static QueryPipeline rows_over(Schema schema, std::vector<Row> rows) {
    Projection all = all_columns(schema);
    auto iterator = std::make_unique<VecIterator>(schema, std::move(rows));
    return QueryPipeline::owning(std::move(iterator), std::move(all), std::move(schema));
  }

  static Schema concat(Schema left, const Schema& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
  }

  // A FROM list and JOIN after JOIN nest on the left: the chain is joined
  // from its innermost left side outwards, so that its length costs no
  // stack.
  ExecutorResult<QueryPipeline> join(const lp::Join& j) {
    std::vector<const lp::Join*> chain{&j};
    while (const auto* inner = chain.back()->left->get_if<lp::Join>()) chain.push_back(inner);
    // Joins take their inputs' rows whole, without their projections.
    const WantedColumns read = joined_columns_read(chain);
    QUIVEL_TRY_ASSIGN(auto joined, build_input(*chain.back()->left, read, read.has_value()));
    bool streamed = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      QUIVEL_TRY_ASSIGN(joined,
                        join_onto(std::move(joined), **it, std::next(it) == chain.rend(), read, streamed));
    }
    return joined;
  }

  // The columns of a join chain's rows that are read, in the chain's
  // positions: under an aggregate, the aggregate's and the conditions'.
  // Unknown (every column) anywhere else.
  WantedColumns joined_columns_read(std::span<const lp::Join* const> chain) const {
    if (!grouped_ || !wanted_) return std::nullopt;
    WantedColumns read = wanted_;
    for (const lp::Join* j : chain) {
      if (j->condition) want(read, *j->condition);
    }
    return read;
  }

  // The streamed equality join of two row tables under an aggregate that
  // reads `wanted` of its rows, with the columns join() and join_onto()
  // would read of each, when the aggregate may fold its rows on several
  // threads; none otherwise.
  std::optional<JoinedTables> joined_tables(const LogicalPlan& plan, const WantedColumns& wanted,
                                            std::span<const AggregateExpr> aggregates) {
    const auto* j = plan.get_if<lp::Join>();
    if (j == nullptr || (j->join_type != lp::JoinType::Inner && j->join_type != lp::JoinType::Left) ||
        !exact_in_any_order(aggregates) || !wanted) {
      return std::nullopt;
    }
    const catalog::TableMetadata* left = whole_row_table(*j->left);
    const catalog::TableMetadata* right = whole_row_table(*j->right);
    if (left == nullptr || right == nullptr) return std::nullopt;
    const std::size_t left_width = left->columns.size();
    const auto keys = hash_join_keys(j->join_type, j->condition, left_width);
    if (!keys) return std::nullopt;
    JoinedTables tables{left, {}, right, {}, j->join_type, *keys, {}};
    WantedColumns above = std::exchange(wanted_, wanted);
    const bool was_grouped = std::exchange(grouped_, true);
    const lp::Join* const chain[] = {j};
    const WantedColumns read = joined_columns_read(chain);
    wanted_ = read;
    tables.left_columns = read_columns(*j->left->get_if<lp::Scan>(), *left);
    wanted_ = right_columns(read, left_width);
    tables.right_columns = read_columns(*j->right->get_if<lp::Scan>(), *right);
    wanted_ = std::move(above);
    grouped_ = was_grouped;
    tables.read.assign(left_width + right->columns.size(), false);
    for (std::size_t p : *wanted) {
      if (p < tables.read.size()) tables.read[p] = true;
    }
    return tables;
  }

  // Those of `read` that fall on a join's right input, in its own
  // positions: its columns follow the left input's `left_width`.
  static WantedColumns right_columns(const WantedColumns& read, std::size_t left_width) {
    if (!read) return std::nullopt;
    std::set<std::size_t> right;
    for (std::size_t p : *read) {
      if (p >= left_width) right.insert(p - left_width);
    }
    return right;
  }

  // Whether pulling a join input's rows cannot fail: a scan's, or rows
  // already held, which go back behind an iterator of their own. Only such
  // inputs are joined as they stream, since a failing pull would surface
  // elsewhere than where draining the input beforehand fails.
  static bool steady_rows(QueryPipeline& input, const LogicalPlan& plan) {
    if (plan.is<lp::Scan>()) return true;
    std::optional<std::vector<Row>> held = input.iterator->take_rest();
    if (!held) return false;
    input.iterator = std::make_unique<VecIterator>(input.iterator->schema(), std::move(*held));
    return true;
  }

  // Left columns, then right; duplicate names stay. The condition reads the
  // joined values only, never the outer values. Under an aggregate the
  // last join of a chain fills only the columns the aggregate reads: the
  // others would be copied for every pair only to be dropped. An equality
  // join of steady inputs streams its left rows through a table of the
  // right ones (`streamed` says so to the next join of the chain); any
  // other is joined over both inputs drained.
  ExecutorResult<QueryPipeline> join_onto(QueryPipeline left, const lp::Join& j, bool last,
                                          const WantedColumns& read_of_chain, bool& streamed) {
    QUIVEL_TRY_ASSIGN(auto right, build_input(*j.right, right_columns(read_of_chain, left.schema().size()),
                                              read_of_chain.has_value()));
    const std::size_t left_width = left.schema().size();
    const std::size_t right_width = right.schema().size();
    std::vector<bool> read;
    if (last && grouped_ && wanted_) {
      read.assign(left_width + right_width, false);
      for (std::size_t p : *wanted_) {
        if (p < read.size()) read[p] = true;
      }
    }
    const auto keys = hash_join_keys(j.join_type, j.condition, left_width);
    streamed = keys && (streamed || steady_rows(left, *j.left)) && steady_rows(right, *j.right);
    if (streamed) {
      RowIteratorPtr probe = std::move(left.iterator);
      Schema schema = concat(std::move(left).take_schema(), right.schema());
      auto rows = stream_hash_join(std::move(probe), std::move(right.iterator), j.join_type, *keys, left_width,
                                   right_width, std::move(read), schema);
      Projection all = all_columns(schema);
      return QueryPipeline::owning(std::move(rows), std::move(all), std::move(schema));
    }
    QUIVEL_TRY_ASSIGN(auto left_rows, drain_rows(std::move(left.iterator)));
    QUIVEL_TRY_ASSIGN(auto right_rows, drain_rows(std::move(right.iterator)));
    QUIVEL_TRY_ASSIGN(auto joined, execute_join_reading(std::move(left_rows), std::move(right_rows), j.join_type,
                                                        j.condition, left_width, right_width, read));
    return rows_over(concat(std::move(left).take_schema(), right.schema()), std::move(joined));
  }

  // A WHERE over a FROM list of plain items, run by CrossJoinFilter. The
  // items are built and read in the order the joins alone take them. None
  // when the filter or its input is not of that shape, or the filter's
  // outcome is the plain road's to decide.
  ExecutorResult<std::optional<QueryPipeline>> filtered_cross_join(const lp::Filter& f) {
    if (outer_ || cross_join_road() == CrossJoinRoad::kPlain) return std::nullopt;
    const auto items = cross_join_items(*f.input);
    if (!items) return std::nullopt;
    auto joined = CrossJoinFilter::over(f.predicate);
    if (!joined) return std::nullopt;
    // Each item is read for the columns read above and by the conjuncts;
    // under an aggregate, those read above are all that is read.
    WantedColumns wanted = wanted_;
    if (wanted) joined->want(*wanted, grouped_);
    QUIVEL_TRY_ASSIGN(auto first, build_input(*items->front(), wanted));
    RowIteratorPtr unread = std::move(first.iterator);
    Schema schema = std::move(first).take_schema();
    for (std::size_t k = 1; k < items->size(); ++k) {
      QUIVEL_TRY_ASSIGN(auto next, build_input(*(*items)[k], right_columns(wanted, schema.size())));
      if (unread) {
        QUIVEL_TRY_ASSIGN(const bool added, joined->add(ctx_, *unread, schema.size()));
        if (!added) return std::nullopt;
        unread.reset();
      }
      QUIVEL_TRY_ASSIGN(const bool added, joined->add(ctx_, *next.iterator, next.schema().size()));
      if (!added) return std::nullopt;
      schema = concat(std::move(schema), next.schema());
    }
    QUIVEL_TRY_ASSIGN(auto kept, joined->take(ctx_));
    if (!kept) return std::nullopt;
    return rows_over(std::move(schema), std::move(*kept));
  }

  // The right plan is not built here: it runs once per left row.
  ExecutorResult<QueryPipeline> lateral_join(const lp::LateralJoin& j) {
    QUIVEL_TRY_ASSIGN(auto left, build_input(*j.left, std::nullopt));
    QUIVEL_TRY_ASSIGN(auto left_rows, drain_rows(std::move(left.iterator)));
    if (right_side_repeats(j)) {
      Schema schema = concat(std::move(left).take_schema(), j.right_schema);
      QUIVEL_TRY_ASSIGN(auto joined, stream_repeated_right(ctx_, std::move(left_rows), j, schema, outer_, query_ctx_));
      Projection all = all_columns(schema);
      return QueryPipeline::owning(std::move(joined), std::move(all), std::move(schema));
    }
    QUIVEL_TRY_ASSIGN(auto joined, execute_lateral_join(ctx_, std::move(left_rows), *j.right, j.join_type,
                                                        j.condition, j.right_schema.size(), outer_, query_ctx_));
    return rows_over(concat(std::move(left).take_schema(), j.right_schema), std::move(joined));
  }

  // The arguments may read the outer values: a call in a lateral position
  // is built once per row of its left side.
  ExecutorResult<QueryPipeline> table_function(const lp::TableFunction& f) {
    QUIVEL_TRY_ASSIGN(auto rows, execute_table_function(ctx_, f.function, f.args, outer_));
    return rows_over(f.schema, std::move(rows));
  }

  // Named and typed by its left side; the right side runs only when the
  // left one succeeded. The planner folds a chain of operands to the left,
  // and the chain runs from its first operand on, so that its length costs
  // no stack.
  ExecutorResult<QueryPipeline> set_operation(const lp::SetOperation& o) {
    std::vector<const lp::SetOperation*> chain{&o};
    while (const auto* inner = chain.back()->left->get_if<lp::SetOperation>()) chain.push_back(inner);
    QUIVEL_TRY_ASSIGN(auto left, execute_query_result_with_context(ctx_, *chain.back()->left, outer_, query_ctx_));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const lp::SetOperation& link = **it;
      QUIVEL_TRY_ASSIGN(auto right, execute_query_result_with_context(ctx_, *link.right, outer_, query_ctx_));
      QUIVEL_TRY_ASSIGN(left.rows,
                        execute_set_operation(link.op, link.all, std::move(left.rows), std::move(right.rows)));
    }
    return materialize_query_result(std::move(left));
  }

  ExecutorResult<QueryPipeline> recursive_cte(const lp::RecursiveCte& c) {
    QUIVEL_TRY_ASSIGN(auto result, execute_recursive_cte_result(ctx_, query_ctx_, outer_, c));
    return materialize_query_result(std::move(result));
  }

  // The working table's rows of the moment, copied: the table stays in the
  // context for whoever reads it next.
  ExecutorResult<QueryPipeline> recursive_reference(const lp::RecursiveReference& r) {
    const RecursiveWorkingTable* table = query_ctx_.find(r.name);
    if (table == nullptr) return recursive_reference_error(r, "working table '{}' is not active");
    const bool same = std::equal(table->columns.begin(), table->columns.end(), r.schema.begin(), r.schema.end(),
                                 [](const catalog::ColumnMetadata& a, const catalog::ColumnMetadata& b) {
                                   return a.name == b.name && a.data_type == b.data_type;
                                 });
    if (!same) return recursive_reference_error(r, "working table '{}' schema changed during evaluation");
    std::vector<Row> rows;
    rows.reserve(table->rows.size());
    for (std::size_t i = 0; i < table->rows.size(); ++i) rows.push_back(Row{i, table->rows[i]});
    return rows_over(r.schema, std::move(rows));
  }

  static std::unexpected<ExecutorError> recursive_reference_error(const lp::RecursiveReference& r,
                                                                  fmt::format_string<const std::string&> reason) {
    return std::unexpected(
        ExecutorError::invalid_operation("recursive common table expression", fmt::format(reason, r.name)));
  }

  const ExecutionContext& ctx_;
  OuterValues outer_;
  QueryExecutionContext& query_ctx_;
  WantedColumns wanted_ = std::set<std::size_t>{};
  bool grouped_ = false;
};

}  // namespace

ExecutorResult<QueryPipeline> build_iterator_pipeline_with_outer(const ExecutionContext& ctx, const LogicalPlan& plan,
                                                                 OuterValues outer, QueryExecutionContext& query_ctx) {
  return Builder(ctx, outer, query_ctx).build(plan);
}

}  // namespace quivel_sql::query
