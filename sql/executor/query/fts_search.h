#pragma once

// FTS_SEARCH(table, column, query [, configuration]): the rows of a table
// whose TEXT column matches a full-text query, each with its document,
// rank and headline, in row-id order. A full-text index of the column
// under the same configuration narrows the rows that are read to those
// holding the query's terms; without one every row is read and
// tokenized, with the same answer.

#include <cstddef>
#include <span>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/executor/row.h"
#include "sql/storage/bridge.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::query {

inline constexpr std::size_t kMaxFtsSearchRows = 100'000;

// Over the evaluated arguments. Each row's id is the table row's, its
// values [BIGINT row id, TEXT document, DOUBLE rank, TEXT headline].
ExecutorResult<std::vector<Row>> fts_search_rows(SqlTxn& txn, const catalog::Catalog& catalog,
                                                 std::span<const SqlValue> args);

}  // namespace quivel_sql::query
