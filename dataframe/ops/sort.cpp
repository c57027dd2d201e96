#include "dataframe/ops/sort.h"

#include <absl/container/flat_hash_set.h>
#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/arrow/type_name.h"
#include "core/float_order.h"
#include "core/try.h"
#include "dataframe/field_index.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/ops/concrete_array.h"
#include "dataframe/ops/scratch.h"
#include "dataframe/ops/take_rows.h"
#include "dataframe/ops/validity.h"

namespace quivel_dataframe {

namespace sort {

namespace {

// Rows are ordered as a multikey radix sort would order them. Every key
// value becomes a 64-bit order code, so that rows compare as integers:
// codes rank as the values do, and a descending column inverts its codes,
// which reverses unequal values and keeps equal ones equal. A string's code
// is eight of its bytes at a time. The rows are sorted by the first
// column's codes; each run of rows whose codes tie is then sorted by the
// next eight bytes of the same string, or by the next column, and so on
// down, nulls of a column placed after its values. Every step keeps tied
// rows in row order, which makes the whole sort stable.

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

template <class Value>
std::uint64_t order_code(Value value) {
  if constexpr (std::is_same_v<Value, float> || std::is_same_v<Value, double>) {
    return quivel_core::total_order_key(static_cast<double>(value));
  } else if constexpr (std::is_same_v<Value, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_signed_v<Value>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ kSignBit;
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Bytes [depth, depth + 8) of a string, big-endian, padded with zeros.
std::uint64_t bytes_code(std::string_view value, std::size_t depth) {
  unsigned char bytes[8] = {};
  if (value.size() > depth) std::memcpy(bytes, value.data() + depth, std::min<std::size_t>(value.size() - depth, 8));
  std::uint64_t code = 0;
  for (unsigned char b : bytes) code = (code << 8) | b;
  return code;
}

// One resolved sort column, its array of the concrete class of its type.
struct SortColumn {
  std::string name;
  const arrow::Array* array;
  bool descending;
};

template <class ArrayType, class Emit>
void emit_typed(const arrow::Array& column, Emit& emit) {
  const auto& array = static_cast<const ArrayType&>(column);
  for (std::int64_t r = 0; r < array.length(); ++r) {
    if constexpr (std::is_same_v<ArrayType, arrow::StringArray>) {
      emit(r, bytes_code(array.GetView(r), 0));
    } else {
      emit(r, order_code(array.Value(r)));
    }
  }
}

// emit(row, code) for every row, nulls included (their code means nothing),
// codes inverted for a descending column.
template <class Emit>
void for_each_code(const SortColumn& column, Emit&& emit) {
  const std::uint64_t flip = column.descending ? ~std::uint64_t{0} : 0;
  auto flipped = [&](std::int64_t row, std::uint64_t code) { emit(row, code ^ flip); };
  const arrow::Array& a = *column.array;
  switch (a.type_id()) {
    case arrow::Type::BOOL: return emit_typed<arrow::BooleanArray>(a, flipped);
    case arrow::Type::INT8: return emit_typed<arrow::Int8Array>(a, flipped);
    case arrow::Type::INT16: return emit_typed<arrow::Int16Array>(a, flipped);
    case arrow::Type::INT32: return emit_typed<arrow::Int32Array>(a, flipped);
    case arrow::Type::INT64: return emit_typed<arrow::Int64Array>(a, flipped);
    case arrow::Type::UINT8: return emit_typed<arrow::UInt8Array>(a, flipped);
    case arrow::Type::UINT16: return emit_typed<arrow::UInt16Array>(a, flipped);
    case arrow::Type::UINT32: return emit_typed<arrow::UInt32Array>(a, flipped);
    case arrow::Type::UINT64: return emit_typed<arrow::UInt64Array>(a, flipped);
    case arrow::Type::FLOAT: return emit_typed<arrow::FloatArray>(a, flipped);
    case arrow::Type::DOUBLE: return emit_typed<arrow::DoubleArray>(a, flipped);
    default: return emit_typed<arrow::StringArray>(a, flipped);  // Utf8, the last of the twelve
  }
}

// A sort column as the ordering reads it: the codes of its first eight
// bytes (every value, for a column that is no string) by row, made in one
// pass in row order, and for a string the array for the bytes after.
struct ColumnKeys {
  const arrow::Array* array;
  const arrow::StringArray* strings;  // Utf8 only
  bool descending;
  ScratchVector<std::uint64_t> codes;
};

// One row to place: its code in the column being ordered, and its position.
struct RowKey {
  std::uint64_t code;
  std::size_t row;
};

bool by_code(const RowKey& a, const RowKey& b) { return a.code != b.code ? a.code < b.code : a.row < b.row; }

// Sorts keys in row order by code, keeping tied keys in row order: a radix
// sort, least significant digit of 11 bits first, for many keys (the
// digits in which every key agrees are skipped), a comparison sort with the
// row as the last key for few.
constexpr int kDigitBits = 11;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;

void sort_by_code(std::span<RowKey> keys, ScratchVector<RowKey>& scratch) {
  if (keys.size() < 2) return;
  if (keys.size() <= 1024) {
    std::sort(keys.begin(), keys.end(), by_code);
    return;
  }
  const auto digit = [](std::uint64_t code, int d) {
    return static_cast<std::size_t>((code >> (kDigitBits * d)) & kDigitMask);
  };
  ScratchVector<std::size_t> counts(std::size_t{kDigits} << kDigitBits, 0);
  for (const RowKey& key : keys) {
    for (int d = 0; d < kDigits; ++d) ++counts[(static_cast<std::size_t>(d) << kDigitBits) + digit(key.code, d)];
  }
  scratch.resize(std::max(scratch.size(), keys.size()));
  RowKey* from = keys.data();
  RowKey* to = scratch.data();
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* count = counts.data() + (static_cast<std::size_t>(d) << kDigitBits);
    if (count[digit(from[0].code, d)] == keys.size()) continue;
    std::size_t start = 0;
    for (std::size_t b = 0; b <= kDigitMask; ++b) start += std::exchange(count[b], start);
    for (std::size_t i = 0; i < keys.size(); ++i) to[count[digit(from[i].code, d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + keys.size(), keys.data());
}

// Moves the keys that satisfy `first` to the front, both parts keeping
// their order; returns where the second part starts.
template <class Pred>
std::size_t stable_split(std::span<RowKey> keys, ScratchVector<RowKey>& scratch, Pred first) {
  scratch.clear();
  std::size_t kept = 0;
  for (const RowKey& key : keys) {
    if (first(key)) {
      keys[kept++] = key;
    } else {
      scratch.push_back(key);
    }
  }
  std::copy(scratch.begin(), scratch.end(), keys.begin() + static_cast<std::ptrdiff_t>(kept));
  return kept;
}

class Ordering {
 public:
  explicit Ordering(std::vector<ColumnKeys> columns) : columns_(std::move(columns)) {}

  // Orders `keys`, which are in row order. The runs still to order wait on
  // a stack rather than in nested calls, so a long common prefix of
  // strings cannot exhaust the call stack.
  void order(std::span<RowKey> keys) {
    pending_.push_back({0, keys.size(), 0, 0});
    while (!pending_.empty()) {
      const Run run = pending_.back();
      pending_.pop_back();
      order_run(keys.subspan(run.begin, run.end - run.begin), run);
    }
  }

 private:
  // Keys [begin, end), in row order, that tie on every column before
  // `column` and on the first `depth` bytes of `column` when it is a string.
  struct Run {
    std::size_t begin;
    std::size_t end;
    std::size_t column;
    std::size_t depth;
  };

  static bool is_null(const ColumnKeys& c, std::size_t row) {
    return null_at(*c.array, static_cast<std::int64_t>(row));
  }
  static std::string_view view(const ColumnKeys& c, std::size_t row) {
    return c.strings->GetView(static_cast<std::int64_t>(row));
  }

  void later(const Run& run, std::size_t begin, std::size_t end, std::size_t column, std::size_t depth) {
    if (end - begin > 1 && column < columns_.size()) {
      pending_.push_back({run.begin + begin, run.begin + end, column, depth});
    }
  }

  void order_run(std::span<RowKey> keys, const Run& run) {
    if (keys.size() < 2 || run.column == columns_.size()) return;
    const ColumnKeys& c = columns_[run.column];
    const std::size_t valued = stable_split(keys, split_, [&](const RowKey& k) { return !is_null(c, k.row); });
    later(run, valued, keys.size(), run.column + 1, 0);  // the nulls tie on this column
    const std::span<RowKey> values = keys.first(valued);
    const std::uint64_t flip = c.descending ? ~std::uint64_t{0} : 0;
    for (RowKey& k : values) {
      k.code = run.depth == 0 ? c.codes[k.row] : bytes_code(view(c, k.row), run.depth) ^ flip;
    }
    sort_by_code(values, radix_);
    for (std::size_t i = 0; i < values.size();) {
      std::size_t j = i + 1;
      while (j < values.size() && values[j].code == values[i].code) ++j;
      if (j - i > 1) order_tie(values.subspan(i, j - i), run, i);
      i = j;
    }
  }

  // Keys from `at` on in the run whose codes tie: for a column that is no
  // string, equal values; for a string, its bytes go on unless it ended
  // within these eight. An ended string is a prefix of every longer one
  // here, so the ended ones come first (last when descending), shorter
  // before longer, and those of one length are equal strings.
  void order_tie(std::span<RowKey> tie, const Run& run, std::size_t at) {
    const ColumnKeys& c = columns_[run.column];
    if (c.strings == nullptr) return later(run, at, at + tie.size(), run.column + 1, 0);
    const std::size_t end = run.depth + 8;
    const auto ended = [&](const RowKey& k) { return view(c, k.row).size() <= end; };
    const std::size_t first_part = stable_split(tie, split_, [&](const RowKey& k) { return ended(k) != c.descending; });
    const std::size_t shorter_at = c.descending ? first_part : 0;
    const std::span<RowKey> shorter = c.descending ? tie.subspan(first_part) : tie.first(first_part);
    if (c.descending) {
      later(run, at, at + first_part, run.column, end);
    } else {
      later(run, at + first_part, at + tie.size(), run.column, end);
    }
    for (RowKey& k : shorter) {
      const auto size = static_cast<std::uint64_t>(view(c, k.row).size());
      k.code = c.descending ? ~size : size;
    }
    std::sort(shorter.begin(), shorter.end(), by_code);
    for (std::size_t i = 0; i < shorter.size();) {
      std::size_t j = i + 1;
      while (j < shorter.size() && shorter[j].code == shorter[i].code) ++j;
      later(run, at + shorter_at + i, at + shorter_at + j, run.column + 1, 0);
      i = j;
    }
  }

  std::vector<ColumnKeys> columns_;
  std::vector<Run> pending_;
  ScratchVector<RowKey> split_;  // the second part of a split, for a moment
  ScratchVector<RowKey> radix_;  // the radix sort's other buffer
};

Result<std::vector<SortColumn>> resolve_columns(const arrow::RecordBatch& batch, const SortOptions& options) {
  std::vector<SortColumn> columns;
  for (std::size_t i = 0; i < options.columns.size(); ++i) {
    const std::string& name = options.columns[i];
    QUIVEL_TRY_ASSIGN(auto index, field_index(*batch.schema(), name));
    const arrow::Array& array = *batch.column(index);
    const std::string_view concrete = concrete_array_name(array.type_id());
    if (concrete.empty()) {
      return fail(DataFrameError::InvalidOperation{
          fmt::format("unsupported sort type {}", quivel_core::arrow_type_name(*array.type()))});
    }
    if (!is_concrete_array(array)) return fail(DataFrameError::InvalidOperation{fmt::format("bad {}", concrete)});
    columns.push_back({name, &array, options.descending[i]});
  }
  absl::flat_hash_set<std::string_view> seen;
  for (const SortColumn& column : columns) {
    if (!seen.insert(column.name).second) return fail(DataFrameError::InvalidOperation{"duplicate sort column"});
  }
  return columns;
}

// The rows of the batch in sorted order.
ScratchVector<std::size_t> sorted_rows(const std::vector<SortColumn>& sort_columns, std::size_t rows) {
  std::vector<ColumnKeys> columns;
  columns.reserve(sort_columns.size());
  for (const SortColumn& column : sort_columns) {
    const auto* strings = column.array->type_id() == arrow::Type::STRING
                              ? static_cast<const arrow::StringArray*>(column.array)
                              : nullptr;
    ColumnKeys keys{column.array, strings, column.descending, ScratchVector<std::uint64_t>(rows)};
    for_each_code(column,
                  [&](std::int64_t row, std::uint64_t code) { keys.codes[static_cast<std::size_t>(row)] = code; });
    columns.push_back(std::move(keys));
  }
  ScratchVector<RowKey> keys(rows);
  for (std::size_t row = 0; row < rows; ++row) keys[row] = {0, row};
  Ordering(std::move(columns)).order(keys);

  ScratchVector<std::size_t> order;
  order.reserve(rows);
  for (const RowKey& key : keys) order.push_back(key.row);
  return order;
}

}  // namespace

}  // namespace sort

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> sort_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const SortOptions& options) {
  QUIVEL_TRY_ASSIGN(auto combined, join::concat_batches(batches));
  batches.clear();
  const arrow::RecordBatch& batch = *combined;
  if (batch.num_rows() == 0) return std::vector{std::move(combined)};
  if (options.columns.empty()) return fail(DataFrameError::InvalidOperation{"sort requires columns"});
  if (options.descending.size() != options.columns.size()) {
    return fail(DataFrameError::InvalidOperation{"descending length must match sort columns"});
  }
  QUIVEL_TRY_ASSIGN(auto columns, sort::resolve_columns(batch, options));

  QUIVEL_TRY_ASSIGN(auto indices,
                    sort::build_indices(sort::sorted_rows(columns, static_cast<std::size_t>(batch.num_rows()))));
  QUIVEL_TRY_ASSIGN(auto sorted, take_rows(batch, *indices));
  return std::vector{std::move(sorted)};
}

}  // namespace quivel_dataframe
