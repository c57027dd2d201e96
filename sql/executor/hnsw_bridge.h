#pragma once

// HNSW vector indexes of SQL tables. Such an index is an HNSW graph of its
// own, stored under the index's name (hnsw_records.h), whose keys are the
// row ids of the table as 8 bytes big-endian and whose metadata is empty.
// The metric and dimension come from the indexed VECTOR column; the
// definition's options give the graph's m and ef_construction and the
// searches' ef_search.
//
// CREATE INDEX builds and saves the whole graph in the statement's KV
// transaction. The row statements stage their changes on the
// transaction's working copy of the graph (SqlTxn::hnsw_entry_mut), which
// the statement's end writes into the KV transaction or puts back, so the
// graph commits and rolls back with the rows it points to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vector/hnsw_config.h"
#include "sql/catalog/metadata.h"
#include "sql/storage/bridge.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"

namespace quivel_sql {

class HnswBridge {
 public:
  // Builds the graph over every stored row of `table` and saves it. No
  // record is written before every row has been turned into a vector.
  static ExecutorResult<void> create_index(SqlTxn& txn, const catalog::TableMetadata& table,
                                           const catalog::IndexMetadata& index);
  // Stages the vectors of rows just stored, all of them checked before the
  // first is staged.
  static ExecutorResult<void> on_insert_batch(SqlTxn& txn, const catalog::TableMetadata& table,
                                              const catalog::IndexMetadata& index, std::span<const TableRow> rows);
  // Removes every stored record of the graph; with `if_exists` a graph the
  // store does not hold counts as removed.
  static ExecutorResult<void> drop_index(SqlTxn& txn, std::string_view name, bool if_exists);
  // The definition's first ef_search (key without ASCII case), none when
  // it gives none.
  static ExecutorResult<std::optional<std::size_t>> search_ef(
      const std::vector<catalog::IndexMetadata::Option>& options);
};

namespace hnsw_bridge {

inline constexpr std::string_view kOperation = "HNSW index";

// The graph's settings from the definition's options and the column's
// type: m 16 and ef_construction 200 unless given (the last of each
// wins); every ef_search is checked. Ranges are HnswConfig::validate's.
ExecutorResult<quivel_core::HnswConfig> build_config(const std::vector<catalog::IndexMetadata::Option>& options,
                                                     const catalog::ColumnMetadata& column);
// A decimal count above zero, with an optional leading "+".
ExecutorResult<std::size_t> parse_ef_search(std::string_view text);

struct VectorColumn {
  const catalog::ColumnMetadata* column = nullptr;
  std::size_t position = 0;
};
// The one VECTOR column the index covers.
ExecutorResult<VectorColumn> vector_column(const std::vector<catalog::ColumnMetadata>& columns,
                                           const catalog::IndexMetadata& index);
// The row's value as the index takes it: a vector of the column's
// dimension, copied. NULL is refused with the row's id.
ExecutorResult<std::vector<float>> required_vector(std::uint64_t row_id, std::string_view table_name,
                                                   const catalog::ColumnMetadata& column, const SqlValue& value);
// required_vector of the value at `position`; a row without one (shorter
// than the table) holds NULL there.
ExecutorResult<std::vector<float>> required_vector_at(std::uint64_t row_id, std::string_view table_name,
                                                      const VectorColumn& column, std::span<const SqlValue> values);

// The graph key of a row: its id as 8 bytes big-endian.
std::string row_key(std::uint64_t row_id);

// "transaction is read-only" unless the transaction may write.
ExecutorResult<void> ensure_writable(const SqlTxn& txn);

// Loads the stored graph of that name and removes every record of it, as
// DROP TABLE and TRUNCATE do for each HNSW index of the table.
ExecutorResult<void> drop_stored(SqlTxn& txn, std::string_view name);

// Whether the store holds a graph of that name, whether or not the
// catalog knows an index of it.
ExecutorResult<bool> stored(SqlTxn& txn, std::string_view name);

}  // namespace hnsw_bridge

}  // namespace quivel_sql
