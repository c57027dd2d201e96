#include "sql/evaluator/plan_time.h"
#include "sql/executor/insert.h"

#include <absl/functional/function_ref.h>
#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <optional>
#include <span>

#include "core/parallel.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/knn/context.h"
#include "sql/executor/query/builder.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/subquery_results.h"
#include "sql/executor/row_writers.h"
#include "sql/executor/sequence.h"
#include "sql/planner/type_checker.h"
#include "sql/storage/index.h"
#include "sql/storage/table.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace te = typed_expr;

using catalog::TableMetadata;
using ValueRow = std::vector<SqlValue>;

ExecutorError count_mismatch(std::size_t columns, std::size_t values) {
  return ExecutorError::invalid_operation("INSERT", fmt::format("column/value count mismatch: {} vs {}", columns,
                                                                values));
}

// Where each listed column lies in the table's rows, looked up once for
// all of a statement's rows; none for a name the table lacks, refused
// where a row's value for it is placed.
using ColumnPositions = std::vector<std::optional<std::size_t>>;

ColumnPositions column_positions(const TableMetadata& table, const std::vector<std::string>& columns) {
  ColumnPositions positions;
  positions.reserve(columns.size());
  for (const auto& name : columns) positions.push_back(table.get_column_index(name));
  return positions;
}

// Places `values` (one per listed column, found at `positions`) into a row
// of the table's width; the later of two values for one column wins.
template <class Value>
ExecutorResult<ValueRow> place_values(const TableMetadata& table, const std::vector<std::string>& columns,
                                      const ColumnPositions& positions, std::size_t count, Value value_at) {
  if (count != columns.size()) return std::unexpected(count_mismatch(columns.size(), count));
  ValueRow row(table.columns.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = positions[i];
    if (!at) return std::unexpected(ExecutorError::ColumnNotFound{columns[i]});
    SqlValue& placed = row[*at];
    QUIVEL_TRY_ASSIGN(placed, value_at(i));
    // Most values already have their column's type: converted as they
    // come, each would be moved four times over, and a row of parameters
    // is all a per-row INSERT does.
    if (assignable_as_is(placed, table.columns[*at].data_type)) continue;
    QUIVEL_TRY_ASSIGN(placed, normalize_assignment_value(std::move(placed), table.columns[*at].data_type));
  }
  return row;
}

ExecutorResult<void> fill_defaults(const catalog::Catalog& catalog, const TableMetadata& table,
                                   const std::vector<std::string>& columns, ValueRow& row,
                                   const evaluator::EvalContext& ctx) {
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const auto& column = table.columns[c];
    if (!column.default_value || std::ranges::find(columns, column.name) != columns.end()) continue;
    QUIVEL_TRY_ASSIGN(row[c], evaluate_default(catalog, table, *column.default_value, column, ctx));
  }
  return {};
}

ExecutorResult<void> draw_identity_values(SqlTxn& txn, const TableMetadata& table, ValueRow& row);

// Whether the listed columns are the table's, each at its own place: a
// row of their values is then a row of the table as it stands.
bool in_table_order(const TableMetadata& table, const ColumnPositions& positions) {
  if (positions.size() != table.columns.size()) return false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] != i) return false;
  }
  return true;
}

// A query's row of values, one per listed column, placed into a row of the
// table's width; its values are taken. A row of every column in the
// table's order keeps its own list, each value converted where it lies.
ExecutorResult<ValueRow> place_query_row(const TableMetadata& table, const std::vector<std::string>& columns,
                                         const ColumnPositions& positions, ValueRow values) {
  if (values.size() == columns.size() && in_table_order(table, positions)) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Most values of a query already have their column's type; moved out
      // and back, each would be moved three times over.
      if (assignable_as_is(values[i], table.columns[i].data_type)) continue;
      QUIVEL_TRY_ASSIGN(values[i], normalize_assignment_value(std::move(values[i]), table.columns[i].data_type));
    }
    return values;
  }
  return place_values(table, columns, positions, values.size(),
                      [&](std::size_t i) -> ExecutorResult<SqlValue> { return std::move(values[i]); });
}

// Whether a plain INSERT may take its rows in batches: every index is a
// B-tree one (a full-text or a vector index takes a statement's rows in
// one batch), and no foreign key of the table references the table itself,
// whose check would find the earlier rows through indexes a failed batch
// left unfinished.
bool streams(std::span<const catalog::IndexMetadata* const> indexes, const TableMetadata& table) {
  for (const catalog::IndexMetadata* index : indexes) {
    if (index->method == ast::IndexMethod::Hnsw || index->method == ast::IndexMethod::Fts) return false;
  }
  for (const auto& constraint : table.constraints) {
    const auto* fk = std::get_if<ast::table_constraint::ForeignKey>(&constraint);
    if (fk != nullptr && fk->referenced_table == table.name) return false;
  }
  return true;
}

constexpr std::size_t kStreamBatchRows = 2048;
// What the rows of a batch pulled for several threads may hold (by their
// values' estimated bytes) once it has kStreamBatchRows of them.
constexpr std::uint64_t kPulledBytes = std::uint64_t{16} << 20;

// The steps a plain INSERT takes over all of its rows, one after the
// other: each row built, then each checked, then all stored, then the
// entries of each index in turn.
enum class InsertStep : std::uint8_t { Build, Check, Store, Index };

// The failure a statement reports: the first one its steps would meet
// over all rows, an earlier step or index first, then the earlier row.
struct FirstFailure {
  InsertStep step = InsertStep::Build;
  std::size_t index = 0;  // with Index: its place among the table's indexes
  ExecutorError error;
};

// Stores a batch of complete rows; see stream_rows. It hands back the rows
// it stored and does not keep for RETURNING, for the caller to free where
// it chooses.
using WriteBatch = absl::FunctionRef<std::vector<TableRow>(std::vector<ValueRow>&)>;

// A plain INSERT of the complete rows `produce` hands to the WriteBatch it
// is given, a batch at a time and in order, taken in batches so that
// neither the input nor the rows to write are held whole: each batch is
// built, checked, stored and indexed before the next is handed over. It
// fails with the failure the steps over all rows would meet first; a
// failure of produce's is the statement's, being before any of the steps
// here. Once a batch fails, later batches take only the steps that could
// fail before it: after a failed check only the builds, after a failed
// store the builds and checks, after a failed index entry everything up to
// the indexes before that one, which hold every earlier row. What a failed
// statement wrote is rolled back by its caller.
// `indexes` are the table's, in the catalog's order.
ExecutorResult<ExecutionResult> stream_rows(SqlTxn& txn, const catalog::Catalog& catalog, const TableMetadata& table,
                                            std::span<const catalog::IndexMetadata* const> indexes,
                                            absl::FunctionRef<ExecutorResult<void>(WriteBatch)> produce,
                                            const std::optional<Projection>& returning) {
  std::optional<FirstFailure> failed;
  auto fail_at = [&](InsertStep step, std::size_t index, ExecutorError error) {
    failed.emplace(FirstFailure{step, index, std::move(error)});
  };
  // Whether a failure at `step` or before it is known: later rows need not take that step.
  auto settled = [&](InsertStep step) { return failed && failed->step <= step; };
  std::vector<TableRow> returned;
  StatementRunBuffers buffers;
  std::uint64_t count = 0;
  const auto write = [&](std::vector<ValueRow>& batch) -> std::vector<TableRow> {
    for (std::size_t i = 0; i < batch.size() && !settled(InsertStep::Check); ++i) {
      auto checked = draw_identity_values(txn, table, batch[i]);
      if (checked) checked = validate_row(txn, catalog, table, batch[i]);
      if (!checked) fail_at(InsertStep::Check, 0, std::move(checked).error());
    }
    if (settled(InsertStep::Store)) return {};
    auto stored = write_new_rows(txn, table, std::move(batch), buffers.get());
    if (!stored) {
      fail_at(InsertStep::Store, 0, std::move(stored).error());
      return {};
    }
    for (std::size_t k = 0; k < indexes.size() && !(failed && failed->index <= k); ++k) {
      if (auto added = add_btree_entries(txn, *indexes[k], *stored, buffers.get()); !added) {
        fail_at(InsertStep::Index, k, std::move(added).error());
      }
    }
    count += stored->size();
    if (returning && !failed) {
      returned.insert(returned.end(), std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
      return {};
    }
    return std::move(*stored);
  };
  QUIVEL_TRY(produce(WriteBatch(write)));
  if (failed) return std::unexpected(std::move(failed->error));
  return dml_result(returning, table, returned, count);
}

// The producer of the batches `next_batch` fills one at a time, each
// written before the next is filled; it says false once all are handed over.
template <class NextBatch>
auto batch_by_batch(NextBatch& next_batch) {
  return [&next_batch](WriteBatch write) -> ExecutorResult<void> {
    std::vector<ValueRow> batch;
    for (;;) {
      batch.clear();
      QUIVEL_TRY_ASSIGN(const bool more, next_batch(batch));
      if (!more) return {};
      write(batch);
    }
  };
}

ExecutorResult<InsertTarget> resolve_target(const catalog::Catalog& catalog, std::string_view table_name,
                                            const std::vector<std::string>& columns) {
  const TableMetadata* table = catalog.get_table(table_name);
  if (!table) return std::unexpected(ExecutorError::TableNotFound{std::string(table_name)});
  QUIVEL_TRY(validate_columns(table->columns, columns));
  return InsertTarget{table, column_positions(*table, columns), catalog.get_indexes_for_table(table->name)};
}

// Resolves and checks everything both entries share, then hands the
// complete rows to the core.
template <class MakeRow>
ExecutorResult<ExecutionResult> prepare_and_insert(SqlTxn& txn, const catalog::Catalog& catalog,
                                                   std::string_view table_name,
                                                   const std::vector<std::string>& columns, std::size_t row_count,
                                                   MakeRow make_row, const std::optional<OnConflictPlan>& on_conflict,
                                                   const std::optional<Projection>& returning, KeptTarget kept) {
  InsertTarget resolved;
  const InsertTarget* target = kept.target;
  if (target == nullptr || target->table == nullptr || target->generation != kept.generation) {
    QUIVEL_TRY_ASSIGN(resolved, resolve_target(catalog, table_name, columns));
    if (kept.target != nullptr) {
      *kept.target = std::move(resolved);
      kept.target->generation = kept.generation;
    } else {
      target = &resolved;
    }
  }
  // Borrowed, not copied: the statement holds the catalog lock and changes
  // no table description while it inserts.
  const TableMetadata& table = *target->table;
  const ColumnPositions& positions = target->positions;
  const std::vector<const catalog::IndexMetadata*>& indexes = target->indexes;
  const evaluator::EvalContext ctx{{}, evaluator::context::current_statement_timestamp()};
  if (!on_conflict && streams(indexes, table)) {
    std::size_t next = 0;
    // Every earlier row was built: a build's failure is the statement's.
    auto next_batch = [&](std::vector<ValueRow>& batch) -> ExecutorResult<bool> {
      if (next == row_count) return false;
      for (const std::size_t end = std::min(row_count, next + kStreamBatchRows); next < end; ++next) {
        QUIVEL_TRY_ASSIGN(ValueRow row, make_row(table, positions, next, ctx));
        QUIVEL_TRY(fill_defaults(catalog, table, columns, row, ctx));
        batch.push_back(std::move(row));
      }
      return true;
    };
    return stream_rows(txn, catalog, table, indexes, batch_by_batch(next_batch), returning);
  }
  std::vector<ValueRow> rows;
  rows.reserve(row_count);
  for (std::size_t r = 0; r < row_count; ++r) {
    QUIVEL_TRY_ASSIGN(ValueRow row, make_row(table, positions, r, ctx));
    QUIVEL_TRY(fill_defaults(catalog, table, columns, row, ctx));
    rows.push_back(std::move(row));
  }
  return insert_rows(txn, catalog, table, std::move(rows), on_conflict, returning);
}

// Where the new row's ON CONFLICT target lies; none when there is nothing
// to test.
std::optional<std::vector<std::size_t>> target_positions(const TableMetadata& table,
                                                         const std::vector<std::string>& target) {
  if (target.empty()) return std::nullopt;
  std::vector<std::size_t> positions;
  for (const auto& name : target) {
    auto at = table.get_column_index(name);
    if (!at) return std::nullopt;
    positions.push_back(*at);
  }
  return positions;
}

// The first stored row that holds the new row's non-NULL target key.
ExecutorResult<std::optional<TableRow>> find_conflict(SqlTxn& txn, const catalog::Catalog& catalog,
                                                      const TableMetadata& table,
                                                      const std::vector<std::size_t>& positions,
                                                      const ValueRow& row) {
  ValueRow key;
  for (std::size_t p : positions) {
    if (row[p].is_null()) return std::nullopt;
    key.push_back(row[p]);
  }
  QUIVEL_TRY_ASSIGN(auto through_index, find_by_unique_index(txn, catalog, table, positions, key));
  if (through_index) return std::move(*through_index);
  QUIVEL_TRY_ASSIGN(std::vector<TableRow> matches, matching_rows(txn, table, positions, key));
  if (matches.empty()) return std::nullopt;
  return std::move(matches.front());
}

// DO UPDATE of `stored` with the proposed `row`; false when the condition
// dropped it.
ExecutorResult<std::optional<ValueRow>> upsert(SqlTxn& txn, const catalog::Catalog& catalog,
                                               const TableMetadata& table,
                                               const on_conflict_action_plan::DoUpdate& update,
                                               const TableRow& stored, const ValueRow& row) {
  if (update.selection) {
    QUIVEL_TRY_ASSIGN(bool keep, evaluates_true(*update.selection, stored.values));
    if (!keep) return std::nullopt;
  }
  // Column i of the proposed row sits at n + i, where "excluded" points.
  const ValueRow context_row = joined_row(stored.values, row);
  const evaluator::EvalContext ctx{context_row, evaluator::context::current_statement_timestamp()};
  ValueRow updated = stored.values;
  for (const auto& assignment : update.assignments) {
    const std::size_t at = assignment.column_index;
    if (at >= table.columns.size()) return std::unexpected(ExecutorError::ColumnNotFound{assignment.column});
    QUIVEL_TRY_ASSIGN(SqlValue v, evaluator::evaluate(assignment.value, ctx));
    QUIVEL_TRY_ASSIGN(updated[at], normalize_assignment_value(std::move(v), table.columns[at].data_type));
  }
  QUIVEL_TRY(validate_row(txn, catalog, table, updated));
  ActionVisits visits;
  QUIVEL_TRY(apply_parent_update(txn, catalog, table, stored, updated, 0, visits));
  QUIVEL_TRY(apply_changes(txn, catalog, table, {RowChange{stored.row_id, stored.values, updated}}));
  return updated;
}

bool all_read_only_their_row(const std::vector<TypedExpr>& list) {
  return std::ranges::all_of(list, [](const TypedExpr& e) { return reads_only_its_row(e); });
}

bool projection_reads_only_its_row(const Projection& projection) {
  const auto* columns = std::get_if<projection::Columns>(&projection);
  return columns == nullptr || std::ranges::all_of(columns->columns, [](const ProjectedColumn& c) {
           return reads_only_its_row(c.expr);
         });
}

// Whether a query reads nothing an INSERT into `target` writes, so that
// it may run on while the rows are written and still give the rows it
// gives run whole first: it reads other row tables, whose rows and index
// entries the insert leaves alone, and rows it makes itself, through the
// node kinds listed here, and its expressions read only their rows. Any
// other query runs whole first.
bool reads_nothing_written(const catalog::Catalog& catalog, const TableMetadata& target, const LogicalPlan& plan) {
  auto input = [&](const PlanBox& child) { return reads_nothing_written(catalog, target, *child); };
  return std::visit(
      quivel_core::Overloaded{
          [&](const lp::Scan& s) {
            if (!projection_reads_only_its_row(s.projection)) return false;
            if (s.literal_row) return true;
            const TableMetadata* read = catalog.get_table(s.table);
            return read != nullptr && read != &target && read->table_id != target.table_id &&
                   (read->table_type == catalog::TableType::Managed ||
                    read->table_type == catalog::TableType::Temporary) &&
                   read->storage_options.storage_type == catalog::StorageType::Row;
          },
          [&](const lp::Values& v) {
            return std::ranges::all_of(v.rows, [](const lp::Row& row) { return all_read_only_their_row(row); });
          },
          [&](const lp::Filter& f) { return reads_only_its_row(f.predicate) && input(f.input); },
          [&](const lp::Project& p) { return projection_reads_only_its_row(p.projection) && input(p.input); },
          [&]<class JoinNode>(const JoinNode& j)
            requires std::same_as<JoinNode, lp::Join> || std::same_as<JoinNode, lp::LateralJoin>
          { return (!j.condition || reads_only_its_row(*j.condition)) && input(j.left) && input(j.right); },
          // A full-text search reads an index, which may be the target's.
          [&](const lp::TableFunction& f) {
            return f.function != TableFunctionKind::FtsSearch && all_read_only_their_row(f.args);
          },
          [&](const lp::Limit& l) {
            const auto plain_key = [](const SortExpr& k) { return reads_only_its_row(k.expr); };
            return (!l.ties || std::ranges::all_of(*l.ties, plain_key)) && input(l.input);
          },
          [](const auto&) { return false; },
      },
      plan.variant());
}

// The query's outermost projections, outermost first, when they may run a
// batch at a time over the rows below them instead of over all of them at
// once: each reads only its row (no subquery, nothing volatile), so when
// its rows are computed changes none of them. A derived table in the FROM
// of the query is such a projection under the outermost one; run whole,
// it would hold all of its rows at once. Empty when the outermost node is
// no such projection, or one of those under it is not.
std::vector<const lp::Project*> batched_projections(const LogicalPlan& query) {
  std::vector<const lp::Project*> run;
  const auto own_row = [](const ProjectedColumn& c) { return reads_only_its_row(c.expr); };
  for (const auto* p = query.get_if<lp::Project>(); p != nullptr; p = p->input->get_if<lp::Project>()) {
    if (const auto* cols = std::get_if<projection::Columns>(&p->projection)) {
      if (!std::ranges::all_of(cols->columns, own_row)) return {};
    }
    run.push_back(p);
  }
  return run;
}

// INSERT ... SELECT with the query's rows taken a batch at a time as they
// are written. Failures rank as with the query's whole result in hand: a
// pull, then projecting a row, then each projection that runs in batches
// from the innermost out, then a row's build, each over all rows. Once one of them
// fails nothing more is written, and the query is still read to its end
// for a failure that ranks before it.
ExecutorResult<ExecutionResult> stream_query_rows(SqlTxn& txn, const catalog::Catalog& catalog,
                                                  const TableMetadata& table, const lp::InsertSelect& insert,
                                                  MemoryPolicy memory) {
  const auto statement = evaluator::context::begin_statement();
  query::SubqueryResults subqueries;
  const query::ExecutionContext source{txn, catalog, std::move(memory), &subqueries};
  query::QueryExecutionContext query_ctx;
  const std::vector<const lp::Project*> batched = batched_projections(*insert.source);
  // A batch that threads project is as many batches as there are threads,
  // unless its rows are wide: past kPulledBytes it ends at the rows one
  // thread would take.
  std::vector<std::size_t> level_workers;
  std::size_t workers = 1;
  for (const lp::Project* level : batched) {
    level_workers.push_back(query::projection_workers(level->projection));
    workers = std::max(workers, level_workers.back());
  }
  const std::size_t pull_rows = workers > 1 ? workers * query::kProjectedRowsPerPart : kStreamBatchRows;
  QUIVEL_TRY_ASSIGN(query::QueryPipeline pipeline,
                    query::build_iterator_pipeline_with_outer(
                        source, batched.empty() ? *insert.source : *batched.back()->input, std::nullopt, query_ctx));
  query::RowIteratorPtr rows = std::move(pipeline.iterator);
  const evaluator::EvalContext ctx{{}, evaluator::context::current_statement_timestamp()};
  const ColumnPositions positions = column_positions(table, insert.columns);
  // Where a failure arises, in the order failures rank: the query's own
  // projection, each batched one from the innermost out (level 0 is the
  // outermost), a row's build.
  using Step = std::size_t;
  constexpr Step kProjectStep = 0;
  const auto level_step = [&](std::size_t level) -> Step { return batched.size() - level; };
  const Step build_step = batched.size() + 1;
  std::optional<ExecutorError> failed;  // the one that ranks first so far
  Step failed_at = batched.size() + 2;
  const auto fail = [&](Step step, ExecutorError error) {
    if (step >= failed_at) return;
    failed = std::move(error);
    failed_at = step;
  };
  // The values of `pulled` by the query's own projection, none once a
  // projection has failed.
  const auto project_pulled = [&](std::vector<Row> pulled) -> std::optional<QueryResult> {
    if (failed_at <= kProjectStep) return std::nullopt;
    auto values = query::execute_project_with_subqueries(source, std::move(pulled), pipeline.projection(),
                                                         pipeline.schema(), std::nullopt);
    if (!values) {
      fail(kProjectStep, std::move(values).error());
      return std::nullopt;
    }
    return std::move(*values);
  };
  // A batch as a batched projection's input would be, run whole.
  struct Reprojected {
    query::QueryPipeline input;
    std::vector<Row> rows;
  };
  struct Failure {
    Step step;
    ExecutorError error;
  };
  using Through = std::expected<QueryResult, Failure>;
  // A batch's values through the batched projections from the innermost
  // out, each input left in `inputs` for the caller to free; none once a
  // failure at `known` ranks before the next projection's. Reads nothing
  // the writes touch, so it runs beside them.
  const auto reproject = [&](QueryResult values, Step known, std::vector<Reprojected>& inputs) -> std::optional<Through> {
    for (std::size_t level = batched.size(); level-- > 0;) {
      const Step step = level_step(level);
      if (known <= step) return std::nullopt;
      Reprojected& input = inputs.emplace_back(Reprojected{query::materialize_query_result(std::move(values)), {}});
      auto drained = query::drain_rows(std::move(input.input.iterator));
      if (!drained) return std::unexpected(Failure{step, std::move(drained).error()});
      input.rows = std::move(*drained);
      auto again = query::execute_project_in_parts(std::move(input.rows), batched[level]->projection,
                                                   input.input.schema(), level_workers[level]);
      if (!again) return std::unexpected(Failure{step, std::move(again).error()});
      values = std::move(*again);
    }
    return values;
  };
  const auto reprojected = [&](std::optional<Through> again) -> std::optional<std::vector<ValueRow>> {
    if (!again) return std::nullopt;
    if (!*again) {
      fail(again->error().step, std::move(again->error().error));
      return std::nullopt;
    }
    return std::move((*again)->rows);
  };
  // The values of `pulled`, or none once a projection has failed.
  const auto project = [&](std::vector<Row> pulled) -> std::optional<std::vector<ValueRow>> {
    std::optional<QueryResult> values = project_pulled(std::move(pulled));
    if (!values) return std::nullopt;
    if (batched.empty()) return std::move(values->rows);
    std::vector<Reprojected> inputs;
    return reprojected(reproject(std::move(*values), failed_at, inputs));
  };
  // The query's next rows, none once it has no more.
  const auto pull = [&]() -> ExecutorResult<std::vector<Row>> {
    std::vector<Row> pulled;
    if (rows) pulled.reserve(pull_rows);
    std::uint64_t pulled_bytes = 0;
    while (rows && pulled.size() < pull_rows && (pulled.size() < kStreamBatchRows || pulled_bytes < kPulledBytes)) {
      QUIVEL_TRY_ASSIGN(std::optional<Row> row, rows->next_row());
      if (!row) {
        rows.reset();
        break;
      }
      if (workers > 1) {
        for (const SqlValue& value : row->values) pulled_bytes += value.estimated_bytes();
      }
      pulled.push_back(std::move(*row));
    }
    return pulled;
  };
  // The table's rows of `values` appended to `batch`, up to the first that fails.
  const auto build = [&](std::vector<ValueRow>& values, std::vector<ValueRow>& batch) {
    for (ValueRow& v : values) {
      auto row = place_query_row(table, insert.columns, positions, std::move(v));
      if (row) {
        if (auto filled = fill_defaults(catalog, table, insert.columns, *row, ctx); !filled) {
          row = std::unexpected(std::move(filled).error());
        }
      }
      if (!row) {
        fail(build_step, std::move(row).error());
        break;
      }
      batch.push_back(std::move(*row));
    }
  };
  bool projected = false;
  // Once every row is read. A query without rows still names its columns,
  // which can fail.
  const auto end = [&]() -> ExecutorResult<void> {
    if (!projected) (void)project({});
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  };
  auto next_batch = [&](std::vector<ValueRow>& batch) -> ExecutorResult<bool> {
    for (;;) {
      QUIVEL_TRY_ASSIGN(std::vector<Row> pulled, pull());
      if (pulled.empty()) {
        QUIVEL_TRY(end());
        return false;
      }
      projected = true;
      std::optional<std::vector<ValueRow>> values = project(std::move(pulled));
      if (!values || failed_at <= build_step) continue;
      build(*values, batch);
      if (!failed) return true;
    }
  };
  // A projection on threads projects each batch while the batch before it
  // is written: it reads each row alone and nothing the writes touch. The
  // query is read, and each batch built, on this thread as before, so the
  // failures rank as they would one batch after another. The batch waiting
  // for its write is written once the next pull succeeds; a failed pull
  // fails the statement, whatever that write would have met.
  const std::int64_t now = ctx.statement_timestamp;
  const auto overlapped = [&](WriteBatch write) -> ExecutorResult<void> {
    std::vector<ValueRow> built;  // a batch waiting for its write
    std::vector<TableRow> written;
    bool waiting = false;
    for (;;) {
      QUIVEL_TRY_ASSIGN(std::vector<Row> pulled, pull());
      if (pulled.empty()) {
        if (waiting) write(built);
        return end();
      }
      projected = true;
      std::optional<QueryResult> values = project_pulled(std::move(pulled));
      std::vector<Reprojected> inputs;
      std::optional<Through> again;
      const Step known = failed_at;
      const auto project_input = [&] {
        if (values) again = reproject(std::move(*values), known, inputs);
      };
      if (waiting && values) {
        quivel_core::run_beside(
            [&] {
              const auto entered = evaluator::context::begin_statement_at(now);
              project_input();
            },
            [&] { written = write(built); });
      } else {
        if (waiting) written = write(built);
        project_input();
      }
      // The projections' inputs and the rows just written are freed here,
      // with nothing beside: freed while the other side allocates, each
      // would queue on the lock of the heap it came from with every
      // allocation there.
      inputs.clear();
      written.clear();
      waiting = false;
      built.clear();
      std::optional<std::vector<ValueRow>> ready = reprojected(std::move(again));
      if (!ready || failed_at <= build_step) continue;
      build(*ready, built);
      waiting = !failed;
    }
  };
  const auto indexes = catalog.get_indexes_for_table(table.name);
  if (!batched.empty() && workers > 1) return stream_rows(txn, catalog, table, indexes, overlapped, insert.returning);
  return stream_rows(txn, catalog, table, indexes, batch_by_batch(next_batch), insert.returning);
}

ExecutorResult<void> draw_identity_values(SqlTxn& txn, const TableMetadata& table, ValueRow& row) {
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const auto& column = table.columns[c];
    if (!row[c].is_null() || !column.generated_sequence) continue;
    QUIVEL_TRY_ASSIGN(std::int64_t next, sequence::next_value(txn.kv(), txn.can_write(), *column.generated_sequence));
    QUIVEL_TRY_ASSIGN(row[c], normalize_assignment_value(SqlValue::bigint(next), column.data_type));
  }
  return {};
}

}  // namespace

ExecutorResult<SqlValue> evaluate_default(const catalog::Catalog& catalog, const TableMetadata& table,
                                          const ast::Expr& default_expr, const catalog::ColumnMetadata& column,
                                          const evaluator::EvalContext& ctx) {
  auto typed = TypeChecker(catalog, evaluator::plan_time_evaluation()).infer_type(default_expr, table);
  if (!typed) return std::unexpected(ExecutorError::planner(std::move(typed).error()));
  QUIVEL_TRY_ASSIGN(SqlValue v, evaluator::evaluate(*typed, ctx));
  return normalize_assignment_value(std::move(v), column.data_type);
}

ExecutorResult<ExecutionResult> execute_insert_with_plan(SqlTxn& txn, const catalog::Catalog& catalog,
                                                         std::string_view table_name,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<logical_plan::Row>& rows,
                                                         const std::optional<OnConflictPlan>& on_conflict,
                                                         const std::optional<Projection>& returning, KeptTarget kept) {
  auto make_row = [&](const TableMetadata& table, const ColumnPositions& positions, std::size_t r,
                      const evaluator::EvalContext& ctx) -> ExecutorResult<ValueRow> {
    const logical_plan::Row& exprs = rows[r];
    return place_values(table, columns, positions, exprs.size(),
                        [&](std::size_t i) { return evaluator::evaluate(exprs[i], ctx); });
  };
  return prepare_and_insert(txn, catalog, table_name, columns, rows.size(), make_row, on_conflict, returning, kept);
}

ExecutorResult<ExecutionResult> execute_insert_rows_with_plan(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::vector<std::string>& columns,
                                                              std::vector<std::vector<SqlValue>> rows,
                                                              const std::optional<OnConflictPlan>& on_conflict,
                                                              const std::optional<Projection>& returning) {
  auto make_row = [&](const TableMetadata& table, const ColumnPositions& positions, std::size_t r,
                      const evaluator::EvalContext&) -> ExecutorResult<ValueRow> {
    // Taken out whole, so that the input's rows are given back as the
    // statement goes.
    return place_query_row(table, columns, positions, std::move(rows[r]));
  };
  return prepare_and_insert(txn, catalog, table_name, columns, rows.size(), make_row, on_conflict, returning,
                            KeptTarget{});
}

ExecutorResult<ExecutionResult> execute_insert_select(SqlTxn& txn, const catalog::Catalog& catalog,
                                                      const logical_plan::InsertSelect& insert, MemoryPolicy memory) {
  // What the insert refuses before its first row, it refuses once the
  // query has run whole: such a statement takes that road.
  const TableMetadata* table = catalog.get_table(insert.table);
  if (table != nullptr && !insert.conflict && streams(catalog.get_indexes_for_table(table->name), *table) &&
      validate_columns(table->columns, insert.columns) && !knn::extract_knn_context(*insert.source) &&
      reads_nothing_written(catalog, *table, *insert.source)) {
    return stream_query_rows(txn, catalog, *table, insert, std::move(memory));
  }
  QUIVEL_TRY_ASSIGN(QueryResult source,
                    query::execute_query_with_policy(txn, catalog, *insert.source, std::move(memory)));
  return execute_insert_rows_with_plan(txn, catalog, insert.table, insert.columns, std::move(source.rows),
                                       insert.conflict, insert.returning);
}

ExecutorResult<ExecutionResult> insert_rows(SqlTxn& txn, const catalog::Catalog& catalog, const TableMetadata& table,
                                            std::vector<ValueRow> rows,
                                            const std::optional<OnConflictPlan>& on_conflict,
                                            const std::optional<Projection>& returning) {
  std::optional<std::vector<std::size_t>> target;
  if (on_conflict) {
    QUIVEL_TRY_ASSIGN(std::vector<std::string> target_columns,
                      conflict_target_columns(table, catalog, *on_conflict));
    QUIVEL_TRY(reject_duplicate_conflict_keys(table, target_columns, *on_conflict, rows));
    target = target_positions(table, target_columns);
  }
  std::vector<ValueRow> pending;
  pending.reserve(rows.size());
  std::vector<TableRow> updated;
  for (ValueRow& row : rows) {
    QUIVEL_TRY(draw_identity_values(txn, table, row));
    std::optional<TableRow> conflict;
    if (target) {
      QUIVEL_TRY_ASSIGN(conflict, find_conflict(txn, catalog, table, *target, row));
    }
    if (!conflict) {
      QUIVEL_TRY(validate_row(txn, catalog, table, row, pending));
      pending.push_back(std::move(row));
      continue;
    }
    const auto* update = std::get_if<on_conflict_action_plan::DoUpdate>(&on_conflict->action);
    if (!update) continue;
    QUIVEL_TRY_ASSIGN(std::optional<ValueRow> changed, upsert(txn, catalog, table, *update, *conflict, row));
    if (changed) updated.push_back(TableRow{conflict->row_id, std::move(*changed)});
  }
  QUIVEL_TRY_ASSIGN(std::vector<TableRow> inserted, write_new_rows(txn, table, std::move(pending)));
  QUIVEL_TRY(add_index_entries(txn, catalog, table, inserted));
  const std::uint64_t count = inserted.size() + updated.size();
  if (!returning) return ExecutionResult(ExecutionResult::RowsAffected{count});
  // The changed rows come first.
  updated.insert(updated.end(), std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
  return dml_result(returning, table, updated, count);
}

}  // namespace quivel_sql
