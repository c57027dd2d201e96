#pragma once

// The lazy plan's optimiser: predicate pushdown, then projection pushdown
// with every column required at the root, over a copy of the plan, so a
// stored plan is optimised afresh on every run and never changes.

#include "dataframe/lazy/logical_plan.h"

namespace quivel_dataframe {

class Optimizer {
 public:
  static LogicalPlan optimize(const LogicalPlan& plan);
};

}  // namespace quivel_dataframe
