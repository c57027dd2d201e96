#pragma once

// The leaf operator of the eager executor: what a scan contributes. An
// in-memory frame gives its own batches; a CSV or Parquet file is read
// whole with the fixed reader settings, honouring the projection and the
// predicate the optimiser pushed into the scan.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/physical/plan.h"

namespace quivel_dataframe::operators {

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> scan_source(const ScanSource& source);

}  // namespace quivel_dataframe::operators
