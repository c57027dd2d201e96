#pragma once

// Where a streaming plan's rows come from: a CSV or Parquet scan opened as
// a batch source with the reader defaults and the scan's column list. An
// in-memory frame never streams this way, and a scan still holding a
// predicate is refused before its file is touched, as the predicate
// belongs in a filter above it. A failed open leaves the budget as it was.

#include <memory>

#include "dataframe/error.h"
#include "dataframe/physical/plan.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_options.h"

namespace quivel_dataframe {

Result<std::unique_ptr<BatchSource>> open_scan_source(ScanSource source, const StreamOptions& options,
                                                      const ResourceBudget& budget);

}  // namespace quivel_dataframe
