/*
 * Runs a streaming plan by pulling batches from its source and pushing each through the operators
 * until one yields rows. Opening first works out the schemas by walking the plan recursively, then
 * builds a Runner that holds either one scan or the concatenation state. After that, next_batch
 * loops over pull_input and apply_operators, and a concatenation input is itself a
 * StreamingPlanBatchSource with its own operators. The operators are mutable state, since slices
 * count down between batches, so batches must be pulled in order and a source can be run through
 * only once.
 */
#include "dataframe/stream/streaming_plan_source.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/saturating.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "dataframe/field_index.h"
#include "dataframe/physical/filter.h"
#include "dataframe/physical/project.h"
#include "dataframe/physical/type_checks.h"
#include "dataframe/schema_equality.h"
#include "dataframe/stream/array_memory_size.h"
#include "dataframe/stream/expression_bound.h"
#include "dataframe/stream/open_scan_source.h"

namespace quivel_dataframe {

using quivel_core::saturating_add;
using quivel_core::saturating_mul;

// Where batches come from. Single is the first alternative so that open can default-construct a
// Runner; its source is then null until open assigns the real alternative, before any method can
// use it.
struct StreamingPlanBatchSource::Runner {
  struct Single {
    std::unique_ptr<BatchSource> source;
  };
  struct Concat {
    std::vector<StreamingPhysicalPlan> inputs;
    std::shared_ptr<arrow::Schema> schema;
    StreamOptions options;
    ResourceBudget budget;
    // Index of the input that is open, or of the next one to open when `current` is null. It moves
    // on only once an input has reached its end.
    std::size_t next_input = 0;
    std::unique_ptr<StreamingPlanBatchSource> current;
  };
  std::variant<Single, Concat> v;

  Result<void> close() {
    if (auto* single = std::get_if<Single>(&v)) return single->source->close();
    auto& concat = std::get<Concat>(v);
    // Moving the child out first leaves `current` null even if closing fails, so the same child is
    // not closed twice. A null child, as before the first pull or between inputs, counts as
    // success.
    std::unique_ptr<StreamingPlanBatchSource> current = std::move(concat.current);
    if (!current) return {};
    auto closed = current->close();
    current.reset();
    return closed;
  }
};

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// Computed fields are declared nullable whatever the input says, and carry none of its field
// metadata.
Result<std::shared_ptr<arrow::Field>> new_field(const std::string& name, const Expr& expr, const arrow::Schema& input) {
  QUIVEL_TRY_ASSIGN(auto type, infer_expression_dtype(expr, input));
  return arrow::field(name, std::move(type), true);
}

// Fields for a select, in expression order. A bare column reuses the input field with its
// nullability and metadata, a wildcard expands in place, and an unaliased computation is named by
// its debug text. Repeated names are not merged: selecting a wildcard and then `a` from [a, b]
// gives [a, b, a].
Result<arrow::FieldVector> selected_fields(const std::vector<Expr>& exprs, const arrow::Schema& input) {
  arrow::FieldVector fields;
  for (const Expr& expr : exprs) {
    if (const auto* column = expr.get_if<Expr::Column>()) {
      QUIVEL_TRY_ASSIGN(auto position, field_index(input, column->name));
      fields.push_back(input.field(position));
    } else if (expr.is<Expr::Wildcard>()) {
      for (const auto& field : input.fields()) fields.push_back(field);
    } else {
      const auto* alias = expr.get_if<Expr::Alias>();
      QUIVEL_TRY_ASSIGN(auto field,
                        alias ? new_field(alias->name, *alias->expr, input) : new_field(expr.debug(), expr, input));
      fields.push_back(std::move(field));
    }
  }
  return fields;
}

// Starts from the input fields and replaces a field of the same name in place, or appends a new
// one. With input [a, b], the aliases `b` and `c` give [a, b, c], with b's type replaced. Types
// are inferred against `input`, not the growing list, so an expression does not see a column
// defined by an earlier one in the same operator.
Result<arrow::FieldVector> with_column_fields(const std::vector<Expr>& exprs, const arrow::Schema& input) {
  arrow::FieldVector fields = input.fields();
  for (const Expr& expr : exprs) {
    Result<std::shared_ptr<arrow::Field>> field = nullptr;
    if (const auto* column = expr.get_if<Expr::Column>()) {
      field = new_field(column->name, expr, input);
    } else if (const auto* alias = expr.get_if<Expr::Alias>()) {
      field = new_field(alias->name, *alias->expr, input);
    } else {
      return fail(DataFrameError::InvalidOperation{"with_columns requires alias for non-column expressions"});
    }
    if (!field) return fail(std::move(field).error());
    auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f->name() == (*field)->name(); });
    if (same != fields.end()) {
      *same = *std::move(field);
    } else {
      fields.push_back(*std::move(field));
    }
  }
  return fields;
}

// Runs one projection or filter over a batch within a reservation of its
// bound, then charges the output exactly what it holds.
Result<std::optional<StreamBatch>> run_bounded(StreamBatch input, const StreamingOperator::Variant& op,
                                               const ResourceBudget& budget) {
  // `op` must be a projection or a filter, because anything that is not a projection is
  // dereferenced as a filter below. Slices go to run_slice instead.
  const arrow::RecordBatch& batch = *input.batch;
  const std::uint64_t input_size = batch_memory_size(batch);
  const auto* projection = std::get_if<StreamingOperator::Projection>(&op);
  const auto* filter = std::get_if<StreamingOperator::Filter>(&op);
  std::uint64_t bytes = 0;
  if (projection) {
    // A projection is bounded by the input size plus the bound of each expression: 1000 input
    // bytes with expressions bounded at 300 and 50 reserve 1350.
    bytes = input_size;
    for (const Expr& expr : projection->exprs) {
      QUIVEL_TRY_ASSIGN(auto bound, expression_upper_bound(expr, batch));
      bytes = saturating_add(bytes, bound);
    }
  } else {
    QUIVEL_TRY_ASSIGN(auto bound, expression_upper_bound(filter->predicate, batch));
    // A filter is bounded by twice the input plus its predicate: 1000 input bytes and a predicate
    // bound of 200 reserve 2200. Saturating arithmetic keeps a huge bound from wrapping round to a
    // small reservation.
    bytes = saturating_add(saturating_mul(input_size, std::uint64_t{2}), bound);
  }
  QUIVEL_TRY_ASSIGN(auto reservation, budget.reserve_inner(ResourceStage::Operator, bytes, 0));

  QUIVEL_TRY_ASSIGN(auto result, projection
                                     ? operators::project_batches({input.batch}, projection->exprs, projection->kind)
                                     : operators::filter_batches({input.batch}, filter->predicate));
  if (result.empty()) {
    return fail(DataFrameError::InvalidOperation{projection ? "projection produced no batch" : "filter produced no batch"});
  }
  BatchPtr output = std::move(result.back());
  // The input stays charged while the operator runs, since both exist at once. It is let go before
  // the output is checked, so the usage reported on failure no longer includes it.
  input.reservation.release();
  input.batch.reset();

  const std::uint64_t size = batch_memory_size(*output);
  // The estimate was too low. The error reports current usage plus the excess: with 5000 bytes
  // reserved in total, an output of 1500 against a reservation of 1350 reports 5150.
  if (size > reservation.bytes()) {
    const ResourceUsage usage = budget.usage();
    return fail(DataFrameError::ResourceLimit{ResourceStage::Operator,
                                              saturating_add(usage.reserved_bytes, size - reservation.bytes()),
                                              budget.byte_limit(), usage.in_flight_batches, budget.batch_limit()});
  }
  reservation.shrink_to(size);
  QUIVEL_TRY(reservation.promote_to_batch());
  if (output->num_rows() == 0) return std::optional<StreamBatch>();
  return std::optional<StreamBatch>(StreamBatch{std::move(output), std::move(reservation)});
}

// With offset 5, length 10 and batches of 4 rows, the first batch is skipped whole and leaves
// offset 1. The second gives 3 rows, the third 4 and the fourth 3, which brings length to 0; later
// batches give nothing. An empty batch also gives nothing and changes neither count.
std::optional<StreamBatch> run_slice(StreamBatch input, StreamingOperator::Slice& slice) {
  if (slice.length == 0) return std::nullopt;
  const auto rows = static_cast<std::uint64_t>(input.batch->num_rows());
  const std::uint64_t skip = std::min(rows, slice.offset);
  const std::uint64_t take = std::min(rows - skip, slice.length);
  slice.offset -= skip;
  slice.length -= take;
  if (skip == rows) return std::nullopt;
  input.batch = input.batch->Slice(static_cast<std::int64_t>(skip), static_cast<std::int64_t>(take));
  input.reservation.shrink_to(batch_memory_size(*input.batch));
  return input;
}

}  // namespace

// Each operator is checked against the schema left by the one before it, so a filter after a
// select sees only the selected columns. A filter must infer to exactly Boolean and passes the
// schema on unchanged, as does a slice.
Result<std::shared_ptr<arrow::Schema>> infer_streaming_output_schema(std::shared_ptr<arrow::Schema> schema,
                                                                     const std::vector<StreamingOperator>& operators) {
  for (const StreamingOperator& op : operators) {
    if (const auto* filter = op.get_if<StreamingOperator::Filter>()) {
      QUIVEL_TRY_ASSIGN(auto type, infer_expression_dtype(filter->predicate, *schema));
      if (type->id() != arrow::Type::BOOL) return type_mismatch("Boolean", *type);
    } else if (const auto* projection = op.get_if<StreamingOperator::Projection>()) {
      QUIVEL_TRY_ASSIGN(auto fields, projection->kind == ProjectionKind::Select
                                         ? selected_fields(projection->exprs, *schema)
                                         : with_column_fields(projection->exprs, *schema));
      schema = arrow::schema(std::move(fields));
    }
  }
  return schema;
}

Result<PreflightSchema> preflight_streaming_schema(const StreamingPhysicalPlan& plan, const StreamOptions& options,
                                                   const ResourceBudget& budget) {
  PreflightSchema out;
  std::shared_ptr<arrow::Schema> input;
  if (const auto* scan = plan.source.get_if<StreamingSource::Scan>()) {
    QUIVEL_TRY_ASSIGN(auto opened, open_scan_source(scan->source.clone(), options, budget));
    input = opened->schema();
    QUIVEL_TRY(opened->close());
  } else {
    const auto& concat = *plan.source.get_if<StreamingSource::Concat>();
    // Only a concatenation with neither inputs nor a declared schema is refused here. With a
    // declared schema and no inputs, the schema is known and the stream simply ends at once.
    if (concat.inputs.empty() && !concat.schema) {
      return fail(DataFrameError::InvalidOperation{"concat requires at least two inputs"});
    }
    input = concat.schema;
    for (std::size_t i = 0; i < concat.inputs.size(); ++i) {
      QUIVEL_TRY_ASSIGN(auto child, preflight_streaming_schema(concat.inputs[i], options, budget));
      // Without a declared schema the first input sets it and later inputs must equal it. With
      // one, input 0 is compared too.
      if (!input) {
        input = child.schema;
      } else if (!schemas_equal(child.schema, input)) {
        return fail(DataFrameError::SchemaMismatch{
            fmt::format("concat_schema_mismatch: input {} differs from the validated concat schema", i)});
      }
    }
    out.concat_schema = input;
  }
  QUIVEL_TRY_ASSIGN(auto schema, infer_streaming_output_schema(std::move(input), plan.operators));
  out.schema = std::move(schema);
  return out;
}

StreamingPlanBatchSource::StreamingPlanBatchSource(std::vector<RuntimeStreamingOperator> operators,
                                                   std::unique_ptr<Runner> runner,
                                                   std::shared_ptr<arrow::Schema> schema, ResourceBudget budget)
    : operators_(std::move(operators)),
      runner_(std::move(runner)),
      schema_(std::move(schema)),
      budget_(std::move(budget)) {}

// Defined here because destroying the unique_ptr needs Runner to be a complete type, which it is
// only in this file.
StreamingPlanBatchSource::~StreamingPlanBatchSource() = default;

Result<std::unique_ptr<StreamingPlanBatchSource>> StreamingPlanBatchSource::open(StreamingPhysicalPlan plan,
                                                                                const StreamOptions& options,
                                                                                ResourceBudget budget) {
  QUIVEL_TRY_ASSIGN(auto preflight, preflight_streaming_schema(plan, options, budget));
  auto runner = std::make_unique<Runner>();
  if (const auto* scan = plan.source.get_if<StreamingSource::Scan>()) {
    QUIVEL_TRY_ASSIGN(auto opened, open_scan_source(scan->source.clone(), options, budget));
    runner->v = Runner::Single{std::move(opened)};
  } else {
    const auto& concat = *plan.source.get_if<StreamingSource::Concat>();
    // Options and budget are stored by value because inputs are opened during later pulls, when
    // the caller's options may be gone. The budget must be copied here before it is moved into the
    // new source below.
    runner->v = Runner::Concat{concat.inputs, preflight.concat_schema, options, budget, 0, nullptr};
  }
  std::vector<RuntimeStreamingOperator> operators;
  operators.reserve(plan.operators.size());
  // Copies the operators, so slice countdowns change this source and not the plan.
  for (const StreamingOperator& op : plan.operators) operators.push_back(op.variant());
  return std::unique_ptr<StreamingPlanBatchSource>(new StreamingPlanBatchSource(
      std::move(operators), std::move(runner), std::move(preflight.schema), std::move(budget)));
}

Result<std::optional<StreamBatch>> StreamingPlanBatchSource::pull_input() {
  if (auto* single = std::get_if<Runner::Single>(&runner_->v)) return single->source->next_batch();
  auto& concat = std::get<Runner::Concat>(runner_->v);
  while (true) {
    if (!concat.current) {
      if (concat.next_input == concat.inputs.size()) return std::optional<StreamBatch>();
      // The child's open does its own preflight. A scan directly under a concatenation is
      // therefore opened for the outer preflight, again for the child's, and then to be read.
      QUIVEL_TRY_ASSIGN(auto opened, open(concat.inputs[concat.next_input].clone(), concat.options, concat.budget));
      concat.current = std::move(opened);
    }
    auto next = concat.current->next_batch();
    // On failure `current` stays set, so a later close still reaches the child.
    if (!next) return next;
    if (!next->has_value()) {
      auto closed = concat.current->close();
      // The child is dropped and the index advanced before the close result is checked, so a
      // failed close is reported once and a further pull would go on to the next input.
      concat.current.reset();
      ++concat.next_input;
      if (!closed) return fail(std::move(closed).error());
      continue;
    }
    // Checks the batches themselves against the preflight result, because this source's operators
    // were typed for that schema.
    if (!schemas_equal((*next)->batch->schema(), concat.schema)) {
      return fail(DataFrameError::SchemaMismatch{
          "concat_schema_mismatch: child emitted a schema different from the validated concat schema"});
    }
    return next;
  }
}

Result<std::optional<StreamBatch>> StreamingPlanBatchSource::apply_operators(StreamBatch batch) {
  std::optional<StreamBatch> current(std::move(batch));
  // Taken by reference so that a slice's remaining offset and length last into the next batch.
  for (RuntimeStreamingOperator& op : operators_) {
    if (auto* slice = std::get_if<StreamingOperator::Slice>(&op)) {
      current = run_slice(*std::move(current), *slice);
    } else {
      auto out = run_bounded(*std::move(current), op, budget_);
      if (!out) return out;
      current = *std::move(out);
    }
    // Later operators don't see an emptied batch, so a slice after a filter counts only the rows
    // the filter kept.
    if (!current) return current;
  }
  return current;
}

// Batches emptied by the operators are skipped by pulling again, so an empty optional means the
// end of the stream and not just a batch without rows. Errors from either step are returned at
// once.
Result<std::optional<StreamBatch>> StreamingPlanBatchSource::next_batch() {
  while (true) {
    auto input = pull_input();
    if (!input || !input->has_value()) return input;
    auto output = apply_operators(**std::move(input));
    if (!output || output->has_value()) return output;
  }
}

Result<void> StreamingPlanBatchSource::close() {
  if (closed_) return {};
  // Set before closing, so a close that fails is not tried again and later calls return success.
  closed_ = true;
  return runner_->close();
}

}  // namespace quivel_dataframe
