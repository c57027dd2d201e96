#pragma once

// A streaming plan run as a batch source: batches come from one scan, or
// from a concatenation's inputs one after another (one input open at a
// time), and pass through the plan's projections, filters and slice in
// order. Every operator reserves an upper bound of what it may allocate
// before it runs and is then charged exactly what its output holds, so the
// budget follows real use between operators. The output schema is settled
// before any batch is read, by opening every scan once to learn its schema.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_options.h"
#include "dataframe/stream/streaming_plan.h"

namespace quivel_dataframe {

// A running operator: a slice's offset and length count down as batches
// pass.
using RuntimeStreamingOperator = StreamingOperator::Variant;

struct PreflightSchema {
  std::shared_ptr<arrow::Schema> schema;
  // The schema a concatenation's inputs share; null for a scan.
  std::shared_ptr<arrow::Schema> concat_schema;
};

// The plan's output schema; each scan is opened and closed to read its own.
Result<PreflightSchema> preflight_streaming_schema(const StreamingPhysicalPlan& plan, const StreamOptions& options,
                                                   const ResourceBudget& budget);

Result<std::shared_ptr<arrow::Schema>> infer_streaming_output_schema(std::shared_ptr<arrow::Schema> schema,
                                                                     const std::vector<StreamingOperator>& operators);

class StreamingPlanBatchSource final : public BatchSource {
 public:
  static Result<std::unique_ptr<StreamingPlanBatchSource>> open(StreamingPhysicalPlan plan,
                                                               const StreamOptions& options, ResourceBudget budget);
  ~StreamingPlanBatchSource() override;

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  Result<std::optional<StreamBatch>> next_batch() override;
  Result<void> close() override;

  struct Runner;

 private:
  StreamingPlanBatchSource(std::vector<RuntimeStreamingOperator> operators, std::unique_ptr<Runner> runner,
                           std::shared_ptr<arrow::Schema> schema, ResourceBudget budget);

  Result<std::optional<StreamBatch>> pull_input();
  // The operators over one batch; nothing when one of them leaves no rows.
  Result<std::optional<StreamBatch>> apply_operators(StreamBatch batch);

  std::vector<RuntimeStreamingOperator> operators_;
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<arrow::Schema> schema_;
  ResourceBudget budget_;
  bool closed_ = false;
};

}  // namespace quivel_dataframe
