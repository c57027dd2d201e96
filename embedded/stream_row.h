#pragma once

// The row rules of streaming SQL, in one place for every stream that reads
// a preflighted plan from a cursor (the engine's SqlRowStream and the
// binding's result streams): one cursor entry is decoded against the
// plan's table, filtered, counted against OFFSET, projected and counted
// against LIMIT. The plan's OFFSET and LIMIT fields are the stream's
// counters and change as rows pass.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/kv/kv.h"
#include "embedded/error.h"
#include "embedded/owned_sql.h"
#include "sql/storage/value.h"

namespace quivel_embedded {

// The output row of `entry`, or none when the filter (anything but Boolean
// true) or OFFSET skips it. `scratch` is the decoding buffer, kept between
// calls so that skipped rows cost no allocation; `statement_timestamp` is
// the instant the stream's statement reads. A row produced takes the
// buffer of `spare` (a row handed back, when there is one) instead of
// allocating one.
Result<std::optional<std::vector<quivel_sql::SqlValue>>> produce_stream_row(
    OwnedSqlStreamPlan& plan, const quivel_core::KVPair& entry, std::vector<quivel_sql::SqlValue>& scratch,
    std::int64_t statement_timestamp, std::vector<quivel_sql::SqlValue>* spare = nullptr);

}  // namespace quivel_embedded
