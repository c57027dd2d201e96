#pragma once

// A lazy DataFrame query: one logical plan and nothing else. Builders take
// the frame over and return a new one whose root is the new node; nothing
// is read or computed until the frame is collected.

#include <vector>

#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/lazy/logical_plan.h"
#include "dataframe/stream/dataframe_stream.h"
#include "dataframe/stream/stream_options.h"

namespace quivel_dataframe {

class LazyFrame {
 public:
  explicit LazyFrame(LogicalPlan plan) : plan_(std::move(plan)) {}

  // A Filter node with `predicate` over the current root; nothing is
  // checked here.
  LazyFrame filter(Expr predicate) &&;

  // A strict vertical concatenation of at least two inputs: their schemas,
  // as far as they are known, must be equal (metadata included); no column
  // is reordered, cast or filled. The inputs are consumed either way.
  static Result<LazyFrame> concat(std::vector<LazyFrame> inputs);

  // Optimises a copy of the plan, compiles and executes it, and gathers the
  // root's batches into a frame. The frame is consumed either way.
  Result<DataFrame> collect() &&;

  // Optimises and compiles a copy of the plan, refuses what cannot run a
  // batch at a time, and opens a stream over it within the options' limits;
  // no data is read before the plan is accepted. The frame is consumed
  // either way.
  Result<DataFrameStream> collect_streaming(const StreamOptions& options) &&;

  const LogicalPlan& plan() const { return plan_; }
  LogicalPlan into_plan() && { return std::move(plan_); }

 private:
  LogicalPlan plan_;
};

}  // namespace quivel_dataframe
