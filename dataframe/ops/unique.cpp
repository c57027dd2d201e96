#include "dataframe/ops/unique.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "core/hash_table.h"
#include "core/try.h"
#include "dataframe/field_index.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/ops/scratch.h"
#include "dataframe/ops/take_rows.h"

namespace quivel_dataframe {

namespace {

Result<std::vector<int>> key_columns(const arrow::Schema& schema,
                                     const std::optional<std::vector<std::string>>& subset) {
  std::vector<int> positions;
  if (!subset) {
    for (int i = 0; i < schema.num_fields(); ++i) positions.push_back(i);
    return positions;
  }
  if (subset->empty()) return fail(DataFrameError::InvalidOperation{"unique subset must be non-empty"});
  for (const std::string& name : *subset) {
    QUIVEL_TRY_ASSIGN(auto index, field_index(schema, name));
    positions.push_back(index);
  }
  return positions;
}

}  // namespace

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> unique_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::optional<std::vector<std::string>>& subset) {
  QUIVEL_TRY_ASSIGN(auto combined, join::concat_batches(batches));
  batches.clear();
  const arrow::RecordBatch& batch = *combined;
  if (batch.num_rows() == 0) return std::vector{std::move(combined)};
  QUIVEL_TRY_ASSIGN(auto positions, key_columns(*batch.schema(), subset));

  const join::KeyColumns keys(batch.columns(), positions, "unique");
  quivel_core::FlatHashSet<unique::RowKey, join::JoinKeyHash> seen;
  ScratchVector<std::size_t> kept;
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    QUIVEL_TRY_ASSIGN(auto key, join::build_join_key(keys, row));
    if (seen.insert(std::move(key)).second) kept.push_back(static_cast<std::size_t>(row));
  }
  seen.clear();

  QUIVEL_TRY_ASSIGN(auto indices, sort::build_indices(kept));
  QUIVEL_TRY_ASSIGN(auto unique, take_rows(batch, *indices));
  return std::vector{std::move(unique)};
}

}  // namespace quivel_dataframe
