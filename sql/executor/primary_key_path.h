#pragma once

// Reading rows of a table through its primary-key index instead of
// scanning it: the rows whose key equals a constant (a WHERE of exactly
// key = constant) and the rows in key order from a lower bound (an ordered
// LIMIT). A table or predicate that does not qualify gives no shortcut,
// never an error, and the caller takes its ordinary path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/bridge.h"
#include "sql/storage/table.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// The value of a constant: a literal under any number of CAST and TRY_CAST
// nodes, evaluated whole over an empty row; none for anything else.
ExecutorResult<std::optional<SqlValue>> literal_value(const TypedExpr& expr);

// The value brought to the type of column `position`: NULL and a value of
// that type as they are, anything else through CAST; none when the cast
// fails, or when it changes a number's value (2.5 is no INTEGER key), since
// a key found for the changed value is not the one the predicate names.
std::optional<SqlValue> normalize_primary_key_value(const std::vector<catalog::ColumnMetadata>& columns,
                                                    std::size_t position, SqlValue value);

// The key of `predicate` when it is key = constant (either side) over a
// single-column primary key.
ExecutorResult<std::optional<SqlValue>> primary_key_equality_value(const catalog::TableMetadata& table,
                                                                   const TypedExpr& predicate);

// A lower bound on the key: its value, whether it is inclusive, and
// whether the predicate holds for every entry from it without being asked,
// on the terms of a KeyLookup's exactness.
struct KeyBound {
  SqlValue value;
  bool inclusive = false;
  bool exact = false;
};

// The bound of `predicate` when it is key > constant, key >= constant or
// their mirrored forms. A NULL constant gives none.
ExecutorResult<std::optional<KeyBound>> primary_key_lower_bound(const catalog::TableMetadata& table,
                                                                const TypedExpr& predicate);

// The rows whose key equals the constant of `predicate`, in index order;
// none when there is no shortcut.
ExecutorResult<std::optional<std::vector<TableRow>>> lookup_primary_key_equality(SqlTxn& txn,
                                                                                const catalog::Catalog& catalog,
                                                                                const catalog::TableMetadata& table,
                                                                                const TypedExpr& predicate);

// The rows of an equality lookup, and whether the predicate holds for each
// of them without being asked: a whole-number key compared with a
// whole-number constant, whose index bytes are equal and ordered exactly
// as the values are. A text key compares under its collation, a floating key has
// -0 and NaN, and a constant of another type may make the comparison fail,
// so those rows still go through the predicate.
struct KeyLookup {
  std::vector<TableRow> rows;
  bool exact = false;
};

// lookup_primary_key_equality with its exactness.
ExecutorResult<std::optional<KeyLookup>> lookup_primary_key_rows(SqlTxn& txn, const catalog::Catalog& catalog,
                                                                 const catalog::TableMetadata& table,
                                                                 const TypedExpr& predicate);

// The rows of at most `limit` index entries from `bound` on, in key order;
// an entry whose row is gone is passed over. None when the table has no
// usable primary-key index.
ExecutorResult<std::optional<std::vector<TableRow>>> scan_primary_key_from(SqlTxn& txn,
                                                                          const catalog::Catalog& catalog,
                                                                          const catalog::TableMetadata& table,
                                                                          const SqlValue& bound, bool inclusive,
                                                                          std::size_t limit);

}  // namespace quivel_sql
