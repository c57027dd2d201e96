#pragma once

// An aggregation folded a row group at a time over the group's decoded
// columns, as they come out of the segment: keys and arguments are read
// from the column arrays and computed a whole group at once, and each
// call keeps its groups' states in arrays of plain numbers, so that no
// SQL value is built per row. It gives the partial-state rows a Partial
// aggregation over the same rows in the same order gives (the same
// groups, made in the same order, with the same states), so the merge
// makes of them what it makes of the row fold's.
//
// It takes only what it can fold exactly so: keys that are plain INTEGER,
// BIGINT or TEXT columns; COUNT, SUM, AVG, MIN and MAX without DISTINCT,
// FILTER or ORDER BY, over INTEGER, BIGINT and DOUBLE columns and numeric
// literals joined by +, -, * and a floating /. Anything else is not
// compiled. A row group it cannot fold exactly so (an overflow, a division
// by zero, a NaN under MIN or MAX, a key text that is not UTF-8, a column
// stored in another form than its type's, more groups than an aggregation
// may make) gives way: the caller then folds the rows on the row road,
// which decides.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/columnar/packed_binary.h"
#include "core/columnar/segment_v2_record_batch.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query::columnar_fold {

class BatchFold {
 public:
  // None where some key or call is not one it folds exactly.
  static std::optional<BatchFold> compile(std::span<const TypedExpr> group_keys,
                                          std::span<const AggregateExpr> aggregates,
                                          const std::vector<catalog::ColumnMetadata>& columns);

  BatchFold(BatchFold&&) noexcept;
  BatchFold& operator=(BatchFold&&) noexcept;
  ~BatchFold();

  // The table columns it reads, ascending.
  const std::vector<std::size_t>& columns() const { return columns_; }
  // Those of them that are text keys, ascending: a caller may read them
  // packed (see Chunk::add).
  const std::vector<std::size_t>& text_keys() const { return text_keys_; }
  // Whether it only counts rows, with no keys (count(*) alone): a chunk
  // then needs only how many rows it has.
  bool counts_rows_only() const;

  struct Plan;
  class Chunk;

  // A fold of one chunk of rows; `groups` counts the groups every chunk of
  // one aggregation makes, against the group limit.
  std::unique_ptr<Chunk> start(std::atomic<std::uint64_t>& groups) const;

 private:
  BatchFold();

  std::unique_ptr<const Plan> plan_;
  std::vector<std::size_t> columns_;
  std::vector<std::size_t> text_keys_;
};

// A text column of the rows folded, read packed rather than into the
// batch: a key's texts then take no string a row.
struct PackedText {
  std::size_t position;  // its table column
  const quivel_core::columnar::PackedBinaryChunk* chunk;
};

class BatchFold::Chunk {
 public:
  Chunk(const Plan& plan, std::atomic<std::uint64_t>& groups);
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk();

  // Folds rows `rows` (ascending) of a decoded group, whose j-th column
  // holds table column `positions[j]`, and whose text keys may be in
  // `texts` instead; false where the group gives way. A group of no
  // columns serves a fold that reads none.
  bool add(const quivel_core::columnar::segment_v2::RecordBatch& batch, std::span<const std::size_t> positions,
           std::span<const std::uint32_t> rows, std::span<const PackedText> texts = {});
  // Folds `n` rows into a fold that only counts rows.
  void add_rows(std::size_t n);

  // The partial-state rows of the groups made, in the order they were
  // made: the keys, then every call's state.
  std::vector<Row> partial_rows() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quivel_sql::query::columnar_fold
