/*
 * Walks the plan by recursion: `execute_plan` visits one node, and a node with a single input goes
 * through `then`, which runs that input and moves the finished batch list into the operator. Scans
 * end the recursion, concatenation runs a list of inputs and a join runs two. Batch lists are
 * passed by value, so an operator owns its input and can let go of it early. Slicing and dropping
 * nulls first merge their input into one batch, because they work on rows of the whole result.
 */
#include "dataframe/physical/executor.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/arrow/try.h"
#include "core/variant_util.h"
#include "dataframe/compute.h"
#include "dataframe/field_index.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/ops/join.h"
#include "dataframe/ops/null_count.h"
#include "dataframe/ops/nulls.h"
#include "dataframe/ops/sort.h"
#include "dataframe/ops/unique.h"
#include "dataframe/ops/validity.h"
#include "dataframe/physical/aggregate.h"
#include "dataframe/physical/explode.h"
#include "dataframe/physical/filter.h"
#include "dataframe/physical/project.h"
#include "dataframe/physical/scan_source.h"
#include "dataframe/schema_equality.h"

namespace quivel_dataframe {

namespace {

using P = PhysicalPlan;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using Batches = std::vector<BatchPtr>;

// Runs `input` and hands its batches to `op`.
template <class Op>
Result<Batches> then(const P::Box& input, Op op) {
  // When the input fails, the macro returns that failure and `op` is not called.
  QUIVEL_TRY_ASSIGN(auto batches, execute_plan(*input));
  return op(std::move(batches));
}

// Appends the inputs' batches in plan order without merging them. Each batch is compared with one
// reference schema, including later batches of the same input.
Result<Batches> run_concat(const P::Concat& node) {
  std::shared_ptr<arrow::Schema> reference = node.schema;
  Batches out;
  for (std::size_t k = 0; k < node.inputs.size(); ++k) {
    QUIVEL_TRY_ASSIGN(auto batches, execute_plan(node.inputs[k]));
    for (std::size_t j = 0; j < batches.size(); ++j) {
      BatchPtr& batch = batches[j];
      // A node without a schema takes that of the first batch it meets, which then binds the
      // batches after it.
      if (!reference) {
        reference = batch->schema();
      } else if (!schemas_equal(reference, batch->schema())) {
        // Both positions count from 0, so the second batch of the third input is reported as input
        // 2 batch 1.
        return fail(DataFrameError::SchemaMismatch{
            fmt::format("concat_schema_mismatch: input {} batch {} differs from validated schema", k, j)});
      }
      out.push_back(std::move(batch));
    }
  }
  return out;
}

Result<Batches> run_slice(Batches input, const P::Slice& node) {
  // The offset counts rows across all batches, so they are joined before any position is worked
  // out.
  QUIVEL_TRY_ASSIGN(auto merged, join::concat_batches(input));
  // Drops this function's references to the source batches, so that they need not stay in memory
  // beside the merged copy.
  input.clear();
  const BatchPtr& batch = merged;
  const auto rows = static_cast<std::uint64_t>(batch->num_rows());
  // An empty result is still one batch of zero rows, which carries the schema to the parent node.
  if (node.len == 0 || rows == 0) return Batches{batch->Slice(0, 0)};

  std::uint64_t start = node.offset;
  // Counting from the end, `offset` is the number of trailing rows to skip: with 10 rows, offset 2
  // and length 3, the start is 10 - 2 - 3 = 5 and rows 5 to 7 are kept. The values are unsigned,
  // so `offset` is compared with `rows` before it is subtracted; otherwise the difference could
  // wrap round to a huge number.
  if (node.from_end) {
    // A window longer than what lies before `offset` starts at row 0.
    const bool fits = node.offset <= rows && node.len <= rows - node.offset;
    start = fits ? rows - node.offset - node.len : 0;
  }
  // An offset at or past the end selects nothing. This test also keeps `rows - start` below from
  // wrapping.
  if (start >= rows) return Batches{batch->Slice(0, 0)};
  // Clamps against the rows left instead of adding start and length, so a huge length cannot
  // overflow. With 10 rows, start 8 and length 5, two rows remain. The slice shares the merged
  // batch's buffers.
  const std::uint64_t length = std::min(node.len, rows - start);
  return Batches{batch->Slice(static_cast<std::int64_t>(start), static_cast<std::int64_t>(length))};
}

Result<Batches> run_drop_nulls(Batches input, const P::DropNulls& node) {
  QUIVEL_TRY_ASSIGN(auto merged, join::concat_batches(input));
  input.clear();
  const BatchPtr& batch = merged;
  // A batch without rows is returned before the subset is read, so its names are not looked up in
  // that case.
  if (batch->num_rows() == 0) return Batches{batch};

  // Borrowed pointers; `merged` keeps the arrays alive until the function returns.
  std::vector<const arrow::Array*> checked;
  if (!node.subset) {
    for (const auto& column : batch->columns()) checked.push_back(column.get());
  } else {
    // No subset means every column, but a subset that names no column is an error.
    if (node.subset->empty()) return fail(DataFrameError::InvalidOperation{"drop_nulls subset must be non-empty"});
    for (const std::string& name : *node.subset) {
      QUIVEL_TRY_ASSIGN(auto position, field_index(*batch->schema(), name));
      checked.push_back(batch->column(position).get());
    }
  }
  // Only the columns that hold a null can clear a row.
  std::erase_if(checked, [](const arrow::Array* column) { return bitmap_null_count(*column) == 0; });
  // No checked column holds a null, so the merged batch is returned without building a mask.
  if (checked.empty()) return Batches{batch};

  arrow::BooleanBuilder mask;
  // UnsafeAppend does not check capacity, so room for one bit per row has to be reserved first.
  QUIVEL_ARROW_TRY(mask.Reserve(batch->num_rows()), DataFrameError::arrow);
  for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
    // A row is dropped at its first null. With columns [1, null, 3] and [null, 2, 3], the mask is
    // false, false, true and one row remains.
    bool keep = true;
    for (const arrow::Array* column : checked) {
      if (null_at(*column, row)) {
        keep = false;
        break;
      }
    }
    mask.UnsafeAppend(keep);
  }
  std::shared_ptr<arrow::Array> keep;
  QUIVEL_ARROW_TRY(mask.Finish(&keep), DataFrameError::arrow);
  QUIVEL_TRY_ASSIGN(auto kept, operators::keep_rows(batch, *keep));
  return Batches{std::move(kept)};
}

}  // namespace

// The lambdas may capture the node by reference because `then` calls them before it returns.
Result<Batches> execute_plan(const PhysicalPlan& plan) {
  return std::visit(
      quivel_core::Overloaded{
          [](const P::Scan& n) { return operators::scan_source(n.source); },
          [](const P::Concat& n) { return run_concat(n); },
          [](const P::Projection& n) {
            return then(n.input, [&](Batches b) { return operators::project_batches(std::move(b), n.exprs, n.kind); });
          },
          [](const P::Filter& n) {
            return then(n.input, [&](Batches b) { return operators::filter_batches(std::move(b), n.predicate); });
          },
          [](const P::Aggregate& n) {
            return then(n.input,
                        [&](Batches b) { return operators::aggregate_batches(std::move(b), n.group_by, n.aggs); });
          },
          [](const P::Join& n) -> Result<Batches> {
            // Both results are held in memory together until the join has run.
            QUIVEL_TRY_ASSIGN(auto left, execute_plan(*n.left));
            QUIVEL_TRY_ASSIGN(auto right, execute_plan(*n.right));
            return join_batches(std::move(left), std::move(right), n.keys, n.how);
          },
          [](const P::Sort& n) {
            return then(n.input, [&](Batches b) { return sort_batches(std::move(b), n.options); });
          },
          [](const P::Slice& n) { return then(n.input, [&](Batches b) { return run_slice(std::move(b), n); }); },
          [](const P::Unique& n) {
            return then(n.input, [&](Batches b) { return unique_batches(std::move(b), n.subset); });
          },
          [](const P::FillNull& n) {
            return then(n.input, [&](Batches b) { return fill_null_batches(std::move(b), n.strategy); });
          },
          [](const P::DropNulls& n) {
            return then(n.input, [&](Batches b) { return run_drop_nulls(std::move(b), n); });
          },
          [](const P::NullCount& n) {
            return then(n.input, [](Batches b) { return null_count_batches(std::move(b)); });
          },
          [](const P::Explode& n) {
            return then(n.input, [&](Batches b) { return operators::explode_batches(std::move(b), n.column); });
          },
          [](const P::Implode& n) {
            return then(n.input, [](Batches b) { return operators::implode_batches(std::move(b)); });
          },
      },
      plan.variant());
}

}  // namespace quivel_dataframe
