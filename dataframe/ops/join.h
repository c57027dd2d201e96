#pragma once

// The eager equi-join: each side is combined into one batch, the right
// rows are hashed by their key once, and the left rows probe in order. The
// output is one batch: left rows in their order, each followed by its
// matches in right-row order, an unmatched left row (Left, Full) at its own
// place, and the unmatched right rows (Right, Full) last. Null keys match
// null keys; float keys match by bit pattern.
//
// Output columns: every left field (nullable for Right and Full), then,
// except for Semi and Anti, every right field (nullable for Left and Full)
// but the right keys under JoinKeys::On. A right name already taken gets
// "_right" once; a right key, or a suffixed name, that is still taken
// fails. No field or schema metadata is kept.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/ops/join_keys.h"
#include "dataframe/ops/join_kind.h"

namespace quivel_dataframe {

// Exactly one batch, also without rows. Checks in this order: the key
// lists, each key pair (left name, right name, equal types), the output
// names, then the right keys' values, then the left keys' values.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> join_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> left, std::vector<std::shared_ptr<arrow::RecordBatch>> right,
    const JoinKeys& keys, JoinKind kind);

}  // namespace quivel_dataframe
