/*
 * Moves each frame into a scan plan, joins the scans lazily and collects the result.
 */
#include "dataframe/concat.h"

#include "core/try.h"
#include "dataframe/lazy/lazy_frame.h"

namespace quivel_dataframe {

Result<DataFrame> concat(std::vector<DataFrame> frames) {
  std::vector<LazyFrame> inputs;
  inputs.reserve(frames.size());
  for (DataFrame& frame : frames) inputs.emplace_back(LogicalPlan::DataFrameScan{std::move(frame)});
  // Every element was moved from above, so no frame data goes.
  frames.clear();
  QUIVEL_TRY_ASSIGN(auto combined, LazyFrame::concat(std::move(inputs)));
  return std::move(combined).collect();
}

}  // namespace quivel_dataframe
