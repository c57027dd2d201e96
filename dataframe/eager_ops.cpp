// The eager frame operations, which run through the lazy engine so that a
// frame operation and the same lazy plan compute the same thing.

#include "dataframe/dataframe.h"
#include "dataframe/lazy/lazy_frame.h"

namespace quivel_dataframe {

namespace {

LogicalPlan::Box scan_of(const DataFrame& frame) { return LogicalPlan(LogicalPlan::DataFrameScan{frame.clone()}); }

Result<DataFrame> collect(LogicalPlan plan) { return LazyFrame(std::move(plan)).collect(); }

}  // namespace

Result<DataFrame> DataFrame::filter(Expr predicate) const {
  return collect(LogicalPlan::Filter{scan_of(*this), std::move(predicate)});
}

Result<DataFrame> DataFrame::select(std::vector<Expr> exprs) const {
  return collect(LogicalPlan::Projection{scan_of(*this), std::move(exprs), ProjectionKind::Select});
}

Result<DataFrame> DataFrame::with_columns(std::vector<Expr> exprs) const {
  return collect(LogicalPlan::Projection{scan_of(*this), std::move(exprs), ProjectionKind::WithColumns});
}

}  // namespace quivel_dataframe
