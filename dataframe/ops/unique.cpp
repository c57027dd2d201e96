#include "dataframe/ops/unique.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/hash_table.h"
#include "core/parallel.h"
#include "core/try.h"
#include "dataframe/field_index.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/ops/concrete_array.h"
#include "dataframe/ops/hash_partitions.h"
#include "dataframe/ops/join_key.h"
#include "dataframe/ops/scratch.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/ops/take_rows.h"
#include "dataframe/ops/validity.h"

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

// Calls `f` with how the value at a row of `array` is read as its key:
// a float as its bit pattern, a text as its bytes.
template <class F>
decltype(auto) with_values(const arrow::Array& array, F&& f) {
  const auto of = [&]<class A>(std::type_identity<A>) {
    return f([&typed = static_cast<const A&>(array)](std::int64_t row) { return typed.Value(row); });
  };
  switch (array.type_id()) {
    case arrow::Type::BOOL: return of(std::type_identity<arrow::BooleanArray>{});
    case arrow::Type::INT8: return of(std::type_identity<arrow::Int8Array>{});
    case arrow::Type::INT16: return of(std::type_identity<arrow::Int16Array>{});
    case arrow::Type::INT32: return of(std::type_identity<arrow::Int32Array>{});
    case arrow::Type::INT64: return of(std::type_identity<arrow::Int64Array>{});
    case arrow::Type::UINT8: return of(std::type_identity<arrow::UInt8Array>{});
    case arrow::Type::UINT16: return of(std::type_identity<arrow::UInt16Array>{});
    case arrow::Type::UINT32: return of(std::type_identity<arrow::UInt32Array>{});
    case arrow::Type::UINT64: return of(std::type_identity<arrow::UInt64Array>{});
    case arrow::Type::FLOAT:
      return f([&typed = static_cast<const arrow::FloatArray&>(array)](std::int64_t row) {
        return std::bit_cast<std::uint32_t>(typed.Value(row));
      });
    case arrow::Type::DOUBLE:
      return f([&typed = static_cast<const arrow::DoubleArray&>(array)](std::int64_t row) {
        return std::bit_cast<std::uint64_t>(typed.Value(row));
      });
    case arrow::Type::STRING:
      // absl's own view, which absl hashes itself: a std::string_view it
      // hashes by the standard library's hash, at several times the cost.
      return f([&typed = static_cast<const arrow::StringArray&>(array)](std::int64_t row) {
        const std::string_view text = typed.GetView(row);
        return absl::string_view(text.data(), text.size());
      });
    default:
      // A column of any other type holds only nulls: KeyRows::check refused the rest.
      return f([](std::int64_t) { return false; });
  }
}

// The key columns of one batch, hashed column by column into one hash a
// row and compared row to row in place, so that the set of rows seen
// holds row numbers, not a key object per row. Keys match as
// join::build_join_key's keys do: nulls match nulls, floats by their bit
// pattern, integers and texts by value.
class KeyRows {
 public:
  // The refusal build_join_key meets first, row by row and then column by
  // column: a non-null value in a column of a type no key takes.
  static Result<void> check(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::span<const int> positions,
                            std::int64_t rows) {
    std::optional<std::int64_t> first;
    for (int position : positions) {
      const arrow::Array& array = *columns[static_cast<std::size_t>(position)];
      if (!concrete_array_name(array.type_id()).empty() && is_concrete_array(array)) continue;
      std::int64_t row = 0;
      while (row < rows && null_at(array, row)) ++row;
      if (row == rows || (first && row >= *first)) continue;
      first = row;
    }
    if (!first) return {};
    // The key of that row, built the one way, fails with that column's text.
    const join::KeyColumns keys(columns, positions, "unique");
    QUIVEL_TRY(join::build_join_key(keys, *first));
    return {};
  }

  // The hashes are made in parts of rows on the worker pool.
  KeyRows(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::span<const int> positions,
          std::int64_t rows)
      : hashes_(static_cast<std::size_t>(rows), absl::HashOf(positions.size())) {
    for (int position : positions) columns_.push_back(columns[static_cast<std::size_t>(position)].get());
    run_row_parts(row_part_count(rows), rows, [&](std::size_t, std::int64_t begin, std::int64_t end) {
      for (const arrow::Array* array : columns_) {
        with_values(*array, [&](auto value_at) {
          for (std::int64_t row = begin; row < end; ++row) {
            std::uint64_t& hash = hashes_[static_cast<std::size_t>(row)];
            hash = null_at(*array, row) ? absl::HashOf(hash, kNullMark) : absl::HashOf(hash, value_at(row));
          }
        });
      }
    });
  }

  std::uint64_t hash(std::int64_t row) const { return hashes_[static_cast<std::size_t>(row)]; }

  bool equal(std::int64_t a, std::int64_t b) const {
    for (const arrow::Array* array : columns_) {
      const bool a_null = null_at(*array, a);
      if (a_null != null_at(*array, b)) return false;
      if (a_null) continue;
      if (!with_values(*array, [&](auto value_at) { return value_at(a) == value_at(b); })) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kNullMark = 0x6e756c6c;
  std::vector<const arrow::Array*> columns_;
  std::vector<std::uint64_t> hashes_;
};

struct RowHash {
  const KeyRows* keys;
  std::size_t operator()(std::int64_t row) const { return keys->hash(row); }
};

struct RowEqual {
  const KeyRows* keys;
  bool operator()(std::int64_t a, std::int64_t b) const { return a == b || keys->equal(a, b); }
};

// The positions of the first row of every key, in row order: each
// partition of the rows by their hashes finds its first rows in one table
// of its own, on the worker pool.
Result<std::shared_ptr<arrow::Array>> first_rows_by_partitions(const KeyRows& keys, std::int64_t rows) {
  const std::size_t partitions = hash_partition_count(rows);
  QUIVEL_TRY_ASSIGN(auto row_at, UnsetArray<std::uint32_t>::make(static_cast<std::size_t>(rows)));
  QUIVEL_TRY_ASSIGN(
      auto laid_out,
      slot_rows(
          rows, partitions,
          [&](std::int64_t begin, std::int64_t end, const UnsetArray<std::uint16_t>& slot_of) {
            for (std::int64_t r = begin; r < end; ++r) {
              slot_of[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(hash_partition(keys.hash(r), partitions));
            }
          },
          [&](std::int64_t begin, std::int64_t end, auto&& place_of) {
            for (std::int64_t r = begin; r < end; ++r) row_at[place_of(r)] = static_cast<std::uint32_t>(r);
          }));
  // A bit a row, set where a key first occurs; partitions set theirs side
  // by side.
  const std::int64_t words = (rows + 63) / 64;
  QUIVEL_TRY_ASSIGN(auto bits, allocate_buffer(words * 8));
  auto* first = reinterpret_cast<std::uint64_t*>(bits->mutable_data());
  std::fill(first, first + words, 0);
  quivel_core::run_parts(partitions, [&](std::size_t p) {
    quivel_core::FlatHashSet<std::int64_t, RowHash, RowEqual> seen(0, RowHash{&keys}, RowEqual{&keys});
    for (auto i = laid_out.start[p]; i < laid_out.start[p + 1]; ++i) {
      const std::uint32_t r = row_at[static_cast<std::size_t>(i)];
      if (seen.insert(r).second) {
        std::atomic_ref<std::uint64_t>(first[r / 64]).fetch_or(std::uint64_t{1} << (r % 64), std::memory_order_relaxed);
      }
    }
  });
  return kept_positions(arrow::BooleanArray(rows, std::move(bits)));
}

}  // namespace

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> unique_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::optional<std::vector<std::string>>& subset) {
  QUIVEL_TRY_ASSIGN(auto combined, join::concat_batches(batches));
  batches.clear();
  const arrow::RecordBatch& batch = *combined;
  if (batch.num_rows() == 0) return std::vector{std::move(combined)};
  QUIVEL_TRY_ASSIGN(auto positions, key_columns(*batch.schema(), subset));

  QUIVEL_TRY(KeyRows::check(batch.columns(), positions, batch.num_rows()));
  const std::int64_t rows = batch.num_rows();
  const KeyRows keys(batch.columns(), positions, rows);
  ScratchVector<std::size_t> kept;
  // One table over the rows, unless the first rows show many keys in many
  // rows: then the rows are partitioned.
  const bool may_partition = rows >= kPartitionedRows && rows <= std::int64_t{UINT32_MAX};
  bool partition = false;
  {
    quivel_core::FlatHashSet<std::int64_t, RowHash, RowEqual> seen(0, RowHash{&keys}, RowEqual{&keys});
    for (std::int64_t row = 0; row < rows; ++row) {
      if (row == kSampleRows && may_partition && seen.size() >= kManyKeys) {
        partition = true;
        break;
      }
      if (seen.insert(row).second) kept.push_back(static_cast<std::size_t>(row));
    }
  }
  std::shared_ptr<arrow::Array> indices;
  if (partition) {
    kept = {};
    QUIVEL_TRY_ASSIGN(indices, first_rows_by_partitions(keys, rows));
  } else {
    QUIVEL_TRY_ASSIGN(indices, sort::build_indices(kept));
  }
  QUIVEL_TRY_ASSIGN(auto unique, take_rows(batch, *indices));
  return std::vector{std::move(unique)};
}

}  // namespace quivel_dataframe
