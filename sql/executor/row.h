#pragma once

// The query pipeline's row: the values of one row in the column order of
// the operator that produced it, and its row id. Scans keep the stored row
// ids; operators that build new rows number them by position from 0. It is
// the shape of a row read from table storage, which enters the pipeline as
// it is.

#include "sql/storage/table.h"

namespace quivel_sql {

using Row = TableRow;

}  // namespace quivel_sql
