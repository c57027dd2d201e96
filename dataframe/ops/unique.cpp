#include "dataframe/ops/unique.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/hash_table.h"
#include "core/try.h"
#include "dataframe/field_index.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/ops/concrete_array.h"
#include "dataframe/ops/join_key.h"
#include "dataframe/ops/scratch.h"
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

  KeyRows(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::span<const int> positions,
          std::int64_t rows)
      : hashes_(static_cast<std::size_t>(rows), absl::HashOf(positions.size())) {
    for (int position : positions) {
      const arrow::Array& array = *columns[static_cast<std::size_t>(position)];
      columns_.push_back(&array);
      with_values(array, [&](auto value_at) {
        for (std::int64_t row = 0; row < rows; ++row) {
          std::uint64_t& hash = hashes_[static_cast<std::size_t>(row)];
          hash = null_at(array, row) ? absl::HashOf(hash, kNullMark) : absl::HashOf(hash, value_at(row));
        }
      });
    }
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

}  // namespace

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> unique_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::optional<std::vector<std::string>>& subset) {
  QUIVEL_TRY_ASSIGN(auto combined, join::concat_batches(batches));
  batches.clear();
  const arrow::RecordBatch& batch = *combined;
  if (batch.num_rows() == 0) return std::vector{std::move(combined)};
  QUIVEL_TRY_ASSIGN(auto positions, key_columns(*batch.schema(), subset));

  QUIVEL_TRY(KeyRows::check(batch.columns(), positions, batch.num_rows()));
  ScratchVector<std::size_t> kept;
  {
    const KeyRows keys(batch.columns(), positions, batch.num_rows());
    quivel_core::FlatHashSet<std::int64_t, RowHash, RowEqual> seen(0, RowHash{&keys}, RowEqual{&keys});
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      if (seen.insert(row).second) kept.push_back(static_cast<std::size_t>(row));
    }
  }

  QUIVEL_TRY_ASSIGN(auto indices, sort::build_indices(kept));
  QUIVEL_TRY_ASSIGN(auto unique, take_rows(batch, *indices));
  return std::vector{std::move(unique)};
}

}  // namespace quivel_dataframe
