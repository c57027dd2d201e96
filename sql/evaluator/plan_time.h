#pragma once

// The evaluation a planner is handed: constant expressions evaluated by
// this evaluator, at the instant of the statement being planned.

#include "sql/planner/plan_time.h"

namespace quivel_sql::evaluator {

// One shared instance; it keeps no state.
const PlanTimeEvaluation& plan_time_evaluation();

}  // namespace quivel_sql::evaluator
