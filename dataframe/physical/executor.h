#pragma once

// The eager executor: runs a physical plan bottom-up, every node
// materialising its whole output as a list of record batches before its
// parent runs. Each node hands its input's batches to its operator;
// concatenation, slicing and dropping nulls are done here. The first
// failure ends the run and is returned unchanged.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/physical/plan.h"

namespace quivel_dataframe {

// The plan is left untouched and may run again. A join runs its left input
// first and never runs the right one after the left failed.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> execute_plan(const PhysicalPlan& plan);

}  // namespace quivel_dataframe
