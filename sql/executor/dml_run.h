#pragma once

// What DELETE and UPDATE hold from their first batch to their result: the
// table they change and what their batches carry from one to the next.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql {

struct DmlRun {
  // The catalog's entry, copied as the statement starts.
  catalog::TableMetadata table;
  // Whether a foreign key references the table. No statement changes the
  // catalog while this one runs, so it is read once.
  bool referenced = false;
  BatchCursor cursor;
  // The batch being read, whose rows lend their buffers to the next.
  std::vector<TableRow> candidates;
  // The rows removed or changed so far, kept with RETURNING only.
  std::vector<TableRow> returned;
  std::uint64_t count = 0;

  // The run over `table_name`; TableNotFound where the catalog has none.
  static ExecutorResult<DmlRun> start(const catalog::Catalog& catalog, std::string_view table_name);

  // The statement's result once every batch is done.
  ExecutorResult<ExecutionResult> result(const std::optional<Projection>& returning) const;
};

}  // namespace quivel_sql
