#include "dataframe/physical/aggregate.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/arrow/try.h"
#include "core/arrow/type_name.h"
#include "core/byte_arena.h"
#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/variant_util.h"
#include "dataframe/make_batch.h"
#include "dataframe/ops/hash_partitions.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/ops/scratch.h"
#include "dataframe/ops/validity.h"

namespace quivel_dataframe::operators {

namespace {

DataFrameError invalid(std::string message) { return DataFrameError::InvalidOperation{std::move(message)}; }

bool signed_type(arrow::Type::type id) {
  return id == arrow::Type::INT8 || id == arrow::Type::INT16 || id == arrow::Type::INT32 || id == arrow::Type::INT64;
}

bool unsigned_type(arrow::Type::type id) {
  return id == arrow::Type::UINT8 || id == arrow::Type::UINT16 || id == arrow::Type::UINT32 ||
         id == arrow::Type::UINT64;
}

bool integer_type(arrow::Type::type id) { return signed_type(id) || unsigned_type(id); }

// The types a numeric cell can be written as.
bool numeric_output(arrow::Type::type id) {
  return integer_type(id) || id == arrow::Type::FLOAT || id == arrow::Type::DOUBLE;
}

const char* state_fault(AggFunc func) {
  switch (func) {
    case AggFunc::Sum: return "invalid sum state";
    case AggFunc::Mean: return "invalid mean state";
    case AggFunc::Min: return "invalid min state";
    case AggFunc::Max: return "invalid max state";
    case AggFunc::Count: break;
  }
  return "invalid count state";
}

// One output cell: absent, an exact integer or a double.
struct Cell {
  enum class Kind { Null, Int, Float } kind = Kind::Null;
  __int128 i = 0;
  double d = 0;
  static Cell null() { return {}; }
  static Cell of_int(__int128 v) { return {Kind::Int, v, 0}; }
  static Cell of_float(double v) { return {Kind::Float, 0, v}; }
};

template <class T>
T saturate(__int128 v) {
  constexpr auto lo = static_cast<__int128>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<__int128>(std::numeric_limits<T>::max());
  return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
}

// Truncated toward zero, saturated at the type's bounds, NaN as 0.
template <class T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

template <class Builder, class T>
arrow::Status append_integer(arrow::ArrayBuilder& builder, const Cell& cell) {
  auto& typed = static_cast<Builder&>(builder);
  if (cell.kind == Cell::Kind::Null) return typed.AppendNull();
  return typed.Append(cell.kind == Cell::Kind::Int ? saturate<T>(cell.i) : saturate<T>(cell.d));
}

double as_double(const Cell& cell) { return cell.kind == Cell::Kind::Int ? static_cast<double>(cell.i) : cell.d; }

// Appends a cell to a builder of a numeric output type: integers
// saturated, Float32 rounded.
arrow::Status append_numeric(arrow::ArrayBuilder& builder, const arrow::DataType& type, const Cell& cell) {
  switch (type.id()) {
    case arrow::Type::INT8: return append_integer<arrow::Int8Builder, std::int8_t>(builder, cell);
    case arrow::Type::INT16: return append_integer<arrow::Int16Builder, std::int16_t>(builder, cell);
    case arrow::Type::INT32: return append_integer<arrow::Int32Builder, std::int32_t>(builder, cell);
    case arrow::Type::INT64: return append_integer<arrow::Int64Builder, std::int64_t>(builder, cell);
    case arrow::Type::UINT8: return append_integer<arrow::UInt8Builder, std::uint8_t>(builder, cell);
    case arrow::Type::UINT16: return append_integer<arrow::UInt16Builder, std::uint16_t>(builder, cell);
    case arrow::Type::UINT32: return append_integer<arrow::UInt32Builder, std::uint32_t>(builder, cell);
    case arrow::Type::UINT64: return append_integer<arrow::UInt64Builder, std::uint64_t>(builder, cell);
    case arrow::Type::FLOAT: {
      auto& typed = static_cast<arrow::FloatBuilder&>(builder);
      return cell.kind == Cell::Kind::Null ? typed.AppendNull() : typed.Append(static_cast<float>(as_double(cell)));
    }
    case arrow::Type::DOUBLE: {
      auto& typed = static_cast<arrow::DoubleBuilder&>(builder);
      return cell.kind == Cell::Kind::Null ? typed.AppendNull() : typed.Append(as_double(cell));
    }
    default:
      break;
  }
  quivel_core::internal_fault("a numeric cell for a type without a numeric form");
}

Cell output_cell(const AggState& s) {
  switch (s.func) {
    case AggFunc::Count: return Cell::of_int(s.count);
    case AggFunc::Mean:
      if (s.count == 0) return Cell::null();
      return Cell::of_float((s.exact ? static_cast<double>(s.exact_sum) : s.sum) / static_cast<double>(s.count));
    case AggFunc::Sum:
      if (s.count == 0) return Cell::null();
      return s.exact ? Cell::of_int(s.exact_sum) : Cell::of_float(s.sum);
    case AggFunc::Min:
    case AggFunc::Max:
      if (!s.has_value) return Cell::null();
      return s.exact ? Cell::of_int(s.exact_value) : Cell::of_float(s.value);
  }
  return Cell::null();
}

std::shared_ptr<arrow::DataType> output_type(const AggSpec& aggregation) {
  if (aggregation.func == AggFunc::Mean) return arrow::float64();
  if (aggregation.func == AggFunc::Count) return arrow::int64();
  return aggregation.input_type;
}

arrow::Status append_key(arrow::ArrayBuilder& builder, const arrow::DataType& type, const KeyValue& key) {
  const KeyValue::Variant& v = key.variant();
  if (const auto* b = std::get_if<KeyValue::Boolean>(&v); b != nullptr && type.id() == arrow::Type::BOOL) {
    return static_cast<arrow::BooleanBuilder&>(builder).Append(b->value);
  }
  if (const auto* s = std::get_if<KeyValue::Utf8>(&v); s != nullptr && type.id() == arrow::Type::STRING) {
    return static_cast<arrow::StringBuilder&>(builder).Append(s->value);
  }
  Cell cell;
  if (const auto* i = std::get_if<KeyValue::Int>(&v)) {
    if (signed_type(type.id())) cell = Cell::of_int(i->value);
  } else if (const auto* u = std::get_if<KeyValue::UInt>(&v)) {
    if (unsigned_type(type.id())) cell = Cell::of_int(static_cast<__int128>(u->value));
  } else if (const auto* f = std::get_if<KeyValue::Float>(&v)) {
    if (type.id() == arrow::Type::FLOAT || type.id() == arrow::Type::DOUBLE) {
      cell = Cell::of_float(std::bit_cast<double>(f->bits));
    }
  }
  if (!numeric_output(type.id())) return builder.AppendNull();
  return append_numeric(builder, type, cell);
}

bool key_output_supported(const arrow::DataType& type) {
  return type.id() == arrow::Type::BOOL || type.id() == arrow::Type::STRING || numeric_output(type.id());
}

// The column of `name` in `batch` (first match), null when there is none.
const arrow::Array* column_named(const arrow::RecordBatch& batch, const std::string& name) {
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (batch.schema()->field(i)->name() == name) return batch.column(i).get();
  }
  return nullptr;
}

// Whether the grouping may read its arrays directly: one Int64 or Utf8
// key, and column inputs that are Int64 or Float64 in every batch.
// Anything else, including a batch whose types differ from the first
// one's, takes the general road, which reports what is wrong.
bool direct_grouping(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                     const std::vector<ColumnSpec>& keys, const std::vector<AggSpec>& aggregations) {
  if (keys.size() != 1) return false;
  const arrow::Type::type key_type = keys[0].data_type->id();
  if (key_type != arrow::Type::INT64 && key_type != arrow::Type::STRING) return false;
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) continue;
    if (keys[0].index >= batch->num_columns() || batch->column(keys[0].index)->type_id() != key_type) {
      return false;
    }
    for (const AggSpec& aggregation : aggregations) {
      const auto* column = aggregation.input.get_if<Expr::Column>();
      if (column == nullptr) return false;
      const arrow::Array* input = column_named(*batch, column->name);
      if (input == nullptr || !input->type()->Equals(*aggregation.input_type)) return false;
      const auto id = input->type_id();
      if (id != arrow::Type::INT64 && id != arrow::Type::DOUBLE) return false;
    }
  }
  return true;
}

// The output batch of `count` groups, every field nullable:
// append_key_of(builder, type, k, g) appends group g's key k,
// state_of(a, g) is group g's state of aggregation a. The columns are
// built side by side on the worker pool (the two callbacks must allow
// that); the failure is the first column's in order, keys first.
template <class AppendKey, class StateOf>
Result<std::shared_ptr<arrow::RecordBatch>> grouped_batch(std::size_t count, const std::vector<ColumnSpec>& keys,
                                                          const std::vector<AggSpec>& aggs, AppendKey&& append_key_of,
                                                          StateOf&& state_of) {
  using ArrayPtr = std::shared_ptr<arrow::Array>;
  const auto build = [&](const std::shared_ptr<arrow::DataType>& type, auto&& append_all) -> Result<ArrayPtr> {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    QUIVEL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder), DataFrameError::arrow);
    QUIVEL_ARROW_TRY(builder->Reserve(static_cast<std::int64_t>(count)), DataFrameError::arrow);
    QUIVEL_ARROW_TRY(append_all(*builder), DataFrameError::arrow);
    ArrayPtr array;
    QUIVEL_ARROW_TRY(builder->Finish(&array), DataFrameError::arrow);
    return array;
  };
  const auto key_column = [&](std::size_t k) -> Result<ArrayPtr> {
    const arrow::DataType& type = *keys[k].data_type;
    if (!key_output_supported(type)) {
      return fail(DataFrameError::TypeMismatch{"group-by key output supported type",
                                               quivel_core::arrow_type_name(type), std::nullopt});
    }
    return build(keys[k].data_type, [&](arrow::ArrayBuilder& builder) {
      for (std::size_t g = 0; g < count; ++g) ARROW_RETURN_NOT_OK(append_key_of(builder, type, k, g));
      return arrow::Status::OK();
    });
  };
  const auto aggregation_column = [&](std::size_t a) -> Result<ArrayPtr> {
    const std::shared_ptr<arrow::DataType> type = output_type(aggs[a]);
    if (!numeric_output(type->id())) {
      return fail(DataFrameError::TypeMismatch{
          fmt::format("aggregation output supported type (input dtype {})",
                      quivel_core::arrow_type_name(*aggs[a].input_type)),
          quivel_core::arrow_type_name(*type), std::nullopt});
    }
    return build(type, [&](arrow::ArrayBuilder& builder) {
      for (std::size_t g = 0; g < count; ++g) {
        ARROW_RETURN_NOT_OK(append_numeric(builder, *type, output_cell(state_of(a, g))));
      }
      return arrow::Status::OK();
    });
  };

  const std::size_t width = keys.size() + aggs.size();
  std::vector<std::optional<Result<ArrayPtr>>> built(width);
  const auto column = [&](std::size_t c) {
    built[c] = c < keys.size() ? key_column(c) : aggregation_column(c - keys.size());
  };
  // A handful of groups is built faster than it is handed over.
  if (count < static_cast<std::size_t>(kRowPartRows)) {
    for (std::size_t c = 0; c < width; ++c) column(c);
  } else {
    quivel_core::run_parts(width, column);
  }
  arrow::FieldVector fields;
  std::vector<ArrayPtr> columns;
  for (std::size_t c = 0; c < width; ++c) {
    Result<ArrayPtr>& result = *built[c];
    if (!result) return fail(std::move(result).error());
    const bool key = c < keys.size();
    fields.push_back(arrow::field(key ? keys[c].name : aggs[c - keys.size()].output_name,
                                  key ? keys[c].data_type : output_type(aggs[c - keys.size()]), true));
    columns.push_back(*std::move(result));
  }
  return make_batch(arrow::schema(std::move(fields)), std::move(columns), static_cast<std::int64_t>(count));
}

// One aggregation's states over every group of the direct grouping, a
// typed array a field it uses rather than an AggState a group: a grouping
// of millions of groups keeps a few bytes a group, and no allocation.
class StateColumn {
 public:
  explicit StateColumn(const AggState& first) : func_(first.func), exact_(first.exact) {}

  void add_group() {
    switch (func_) {
      case AggFunc::Count: count_.push_back(0); break;
      case AggFunc::Sum:
      case AggFunc::Mean:
        count_.push_back(0);
        if (exact_) {
          exact_sum_.push_back(0);
        } else {
          sum_.push_back(0);
        }
        break;
      case AggFunc::Min:
      case AggFunc::Max:
        has_value_.push_back(0);
        if (exact_) {
          exact_value_.push_back(0);
        } else {
          value_.push_back(0);
        }
        break;
    }
  }

  // What AggState::update makes of the rows' non-null values, row by row.
  template <class T>
  void update(const std::vector<std::uint32_t>& group_of, const arrow::Array& input) {
    const T* values = input.data()->GetValues<T>(1);
    for (std::size_t row = 0; row < group_of.size(); ++row) {
      if (null_at(input, static_cast<std::int64_t>(row))) continue;
      add(group_of[row], values[row]);
    }
  }

  // What AggState::update makes of one non-null value of group g.
  template <class T>
  void add(std::uint32_t g, T v) {
    switch (func_) {
      case AggFunc::Count: ++count_[g]; break;
      case AggFunc::Sum:
      case AggFunc::Mean:
        if constexpr (std::is_integral_v<T>) {
          exact_sum_[g] += v;
        } else {
          sum_[g] += v;
        }
        ++count_[g];
        break;
      case AggFunc::Min:
      case AggFunc::Max:
        if constexpr (std::is_integral_v<T>) {
          keep_extreme(exact_value_, g, v);
        } else {
          keep_extreme(value_, g, v);
        }
        break;
    }
  }

  // Group g's minimum or maximum so far, or v. NaN is never less nor
  // greater: a first NaN stays, a later one is passed over.
  template <class Stored, class T>
  void keep_extreme(std::vector<Stored>& kept, std::uint32_t g, T v) {
    if (!has_value_[g] || (func_ == AggFunc::Min ? v < kept[g] : v > kept[g])) {
      kept[g] = v;
      has_value_[g] = 1;
    }
  }

  // Group g's state, as AggState::update would have left it.
  AggState state(std::size_t g) const {
    AggState out;
    out.func = func_;
    out.exact = exact_;
    if (!count_.empty()) out.count = count_[g];
    if (!exact_sum_.empty()) out.exact_sum = exact_sum_[g];
    if (!sum_.empty()) out.sum = sum_[g];
    if (!has_value_.empty()) out.has_value = has_value_[g] != 0;
    if (!exact_value_.empty()) out.exact_value = exact_value_[g];
    if (!value_.empty()) out.value = value_[g];
    return out;
  }

 private:
  AggFunc func_;
  bool exact_;
  std::vector<std::int64_t> count_;
  std::vector<__int128> exact_sum_;
  std::vector<double> sum_;
  std::vector<std::uint8_t> has_value_;
  std::vector<std::int64_t> exact_value_;
  std::vector<double> value_;
};

// The keys of the direct grouping's groups, in group order: Int64 values,
// or Utf8 bytes copied once a group into an arena.
template <class ArrayType>
class GroupKeys {
 public:
  static constexpr bool kText = std::is_same_v<ArrayType, arrow::StringArray>;
  using Value = std::conditional_t<kText, std::string_view, std::int64_t>;

  static Value at(const arrow::Array& keys, std::int64_t row) {
    return static_cast<const ArrayType&>(keys).GetView(row);
  }
  // The copy the group keeps, which the table of groups then points at.
  Value keep(Value value) {
    if constexpr (kText) value = bytes_.copy(value);
    values_.push_back(value);
    return value;
  }
  void keep_null() { values_.emplace_back(); }
  std::size_t size() const { return values_.size(); }
  arrow::Status append(arrow::ArrayBuilder& builder, const arrow::DataType& type, std::size_t g) const {
    return append_value(builder, type, values_[g]);
  }
  // Appends a key to the builder of its output column.
  static arrow::Status append_value(arrow::ArrayBuilder& builder, const arrow::DataType& type, Value value) {
    if constexpr (kText) {
      return static_cast<arrow::StringBuilder&>(builder).Append(value);
    } else {
      return append_key(builder, type, KeyValue(KeyValue::Int{value}));
    }
  }

 private:
  quivel_core::ByteArena bytes_;
  std::vector<Value> values_;
};

// absl's hash of a key. This absl release has a string_view type of its
// own, and hashes a std::string_view by the standard library's hash, at
// several times the cost of its own.
struct KeyHash {
  std::size_t operator()(std::string_view text) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(text.data(), text.size()));
  }
  std::size_t operator()(std::int64_t value) const { return absl::Hash<std::int64_t>{}(value); }
};

// How many rows ahead the grouping asks for a key's slots.
constexpr std::int64_t kProbeAhead = 16;

// The grouping of direct_grouping: the same groups, in the same order,
// with the same states as the general road, a batch at a time, the
// groups' keys in one array and their states in typed ones.
template <class GroupKeys>
Result<std::shared_ptr<arrow::RecordBatch>> group_by_one_key(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const std::vector<ColumnSpec>& keys,
    const std::vector<AggSpec>& aggregations) {
  const ColumnSpec& key = keys.front();
  GroupKeys group_keys;
  absl::flat_hash_map<typename GroupKeys::Value, std::uint32_t, KeyHash> positions;
  std::optional<std::size_t> null_group;
  std::vector<StateColumn> states;
  std::vector<std::uint32_t> group_of;
  // The group whose key was kept last, its states made.
  const auto new_group = [&]() -> Result<std::uint32_t> {
    const std::size_t group = group_keys.size() - 1;
    if (group >= std::numeric_limits<std::uint32_t>::max()) return fail(invalid("too many groups"));
    if (group == 0) {
      for (const AggSpec& aggregation : aggregations) {
        QUIVEL_TRY_ASSIGN(auto state, AggState::create(aggregation));
        states.emplace_back(state);
      }
    }
    for (StateColumn& column : states) column.add_group();
    return static_cast<std::uint32_t>(group);
  };
  for (const auto& batch : batches) {
    const std::int64_t rows = batch->num_rows();
    if (rows == 0) continue;
    const arrow::Array& key_array = *batch->column(key.index);
    group_of.resize(static_cast<std::size_t>(rows));
    for (std::int64_t row = 0; row < rows; ++row) {
      // A table of millions of groups misses the cache at nearly every
      // probe; asking for a later row's slots now lets those misses
      // overlap with this row's work. The second hash pays for texts
      // only: by whole numbers it measured slower.
      if constexpr (GroupKeys::kText) {
        if (const std::int64_t later = row + kProbeAhead; later < rows && !null_at(key_array, later)) {
          positions.prefetch(GroupKeys::at(key_array, later));
        }
      }
      if (null_at(key_array, row)) {
        if (!null_group) {
          group_keys.keep_null();
          QUIVEL_TRY_ASSIGN(auto made, new_group());
          null_group = made;
        }
        group_of[static_cast<std::size_t>(row)] = static_cast<std::uint32_t>(*null_group);
        continue;
      }
      const typename GroupKeys::Value value = GroupKeys::at(key_array, row);
      // One probe a row: a new key takes its group's copy and an index
      // that new_group then checks.
      bool created = false;
      // Grown aside first, so that running out of memory leaves the table whole.
      quivel_core::make_room_for_insert(positions);
      const auto found = positions.lazy_emplace(value, [&](const auto& make) {
        created = true;
        const auto kept = group_keys.keep(value);
        make(kept, static_cast<std::uint32_t>(group_keys.size() - 1));
      });
      if (created) QUIVEL_TRY(new_group());
      group_of[static_cast<std::size_t>(row)] = found->second;
    }
    for (std::size_t a = 0; a < aggregations.size(); ++a) {
      const arrow::Array& input = *column_named(*batch, aggregations[a].input.get_if<Expr::Column>()->name);
      if (input.type_id() == arrow::Type::INT64) {
        states[a].update<std::int64_t>(group_of, input);
      } else {
        states[a].update<double>(group_of, input);
      }
    }
  }
  positions = {};
  return grouped_batch(
      group_keys.size(), keys, aggregations,
      [&](arrow::ArrayBuilder& builder, const arrow::DataType& type, std::size_t, std::size_t g) {
        if (null_group == g) return builder.AppendNull();
        return group_keys.append(builder, type, g);
      },
      [&](std::size_t a, std::size_t g) { return states[a].state(g); });
}

// The rows of all batches as one sequence, and the way back from a row of
// it to its batch for a reader that moves forward.
class RowSequence {
 public:
  explicit RowSequence(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
    starts_.push_back(0);
    for (const auto& batch : batches) starts_.push_back(starts_.back() + batch->num_rows());
  }
  std::int64_t rows() const { return starts_.back(); }

  class Cursor {
   public:
    explicit Cursor(const RowSequence& sequence) : starts_(sequence.starts_) {}
    // Row r's batch and its row there; r never falls from one call to the next.
    std::pair<std::size_t, std::int64_t> at(std::int64_t r) {
      while (r >= starts_[batch_ + 1]) ++batch_;
      return {batch_, r - starts_[batch_]};
    }

   private:
    const std::vector<std::int64_t>& starts_;
    std::size_t batch_ = 0;
  };

 private:
  std::vector<std::int64_t> starts_;
};

template <class ArrayType>
bool many_groups(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, int key_index) {
  quivel_core::FlatHashSet<typename GroupKeys<ArrayType>::Value, KeyHash> seen;
  std::int64_t sampled = 0;
  for (const auto& batch : batches) {
    if (sampled >= kSampleRows) break;
    if (batch->num_rows() == 0) continue;
    const auto& keys = static_cast<const ArrayType&>(*batch->column(key_index));
    for (std::int64_t row = 0; row < keys.length() && sampled < kSampleRows; ++row, ++sampled) {
      if (!null_at(keys, row)) seen.insert(keys.GetView(row));
      if (seen.size() >= kManyKeys) return true;
    }
  }
  return false;
}

// A partition's table holds group numbers, hashed and compared by the
// groups' keys; a row is looked up by its key and the key's hash.
template <class Value>
struct GroupProbe {
  Value value;
  std::size_t hash;
};

template <class Value>
struct GroupHash {
  using is_transparent = void;
  const std::vector<Value>* values;
  std::size_t operator()(std::uint32_t g) const { return KeyHash{}((*values)[g]); }
  std::size_t operator()(const GroupProbe<Value>& probe) const { return probe.hash; }
};

template <class Value>
struct GroupEqual {
  using is_transparent = void;
  const std::vector<Value>* values;
  bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
  bool operator()(std::uint32_t g, const GroupProbe<Value>& probe) const { return (*values)[g] == probe.value; }
  bool operator()(const GroupProbe<Value>& probe, std::uint32_t g) const { return (*values)[g] == probe.value; }
};

// One column the aggregations read, in every batch, and its values in
// partition order (a Float64's bits, an Int64 as it is).
struct PartitionedInput {
  std::string name;
  bool integers = false;
  bool nullable = false;
  std::vector<const arrow::Array*> arrays;
  UnsetArray<std::uint64_t> values;
  UnsetArray<std::uint8_t> valid;
};

// Where many rows hold many groups (dataframe/ops/hash_partitions.h) the
// direct grouping partitions them. The rows' keys and inputs are first
// copied into partition order, so that a partition reads its rows in one
// run; the groups are numbered by their first rows, so that the groups,
// their order and their states are those of one table.
template <class ArrayType>
Result<std::shared_ptr<arrow::RecordBatch>> group_by_partitions(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const std::vector<ColumnSpec>& keys,
    const std::vector<AggSpec>& aggregations) {
  using Value = typename GroupKeys<ArrayType>::Value;
  const RowSequence sequence(batches);
  const std::int64_t n = sequence.rows();
  const auto rows = static_cast<std::size_t>(n);
  std::vector<const ArrayType*> key_arrays;
  // A batch without rows may lack the columns: none of its rows is read.
  for (const auto& batch : batches) {
    key_arrays.push_back(batch->num_rows() == 0 ? nullptr
                                                : static_cast<const ArrayType*>(batch->column(keys[0].index).get()));
  }
  // The columns the aggregations read, each once.
  std::vector<PartitionedInput> inputs;
  std::vector<std::size_t> input_of;
  for (const AggSpec& aggregation : aggregations) {
    const std::string& name = aggregation.input.get_if<Expr::Column>()->name;
    auto found = std::find_if(inputs.begin(), inputs.end(), [&](const auto& input) { return input.name == name; });
    if (found == inputs.end()) {
      PartitionedInput input;
      input.name = name;
      input.integers = aggregation.input_type->id() == arrow::Type::INT64;
      for (const auto& batch : batches) {
        const arrow::Array* array = batch->num_rows() == 0 ? nullptr : column_named(*batch, name);
        input.nullable = input.nullable || (array != nullptr && bitmap_null_count(*array) > 0);
        input.arrays.push_back(array);
      }
      QUIVEL_TRY_ASSIGN(input.values, UnsetArray<std::uint64_t>::make(rows));
      if (input.nullable) {
        QUIVEL_TRY_ASSIGN(input.valid, UnsetArray<std::uint8_t>::make(rows));
      }
      inputs.push_back(std::move(input));
      found = inputs.end() - 1;
    }
    input_of.push_back(static_cast<std::size_t>(found - inputs.begin()));
  }

  // The partition of every row: the top bits of its key's hash, and the
  // last slot for the null key's rows. Each row's key and inputs go to its
  // place in slot order.
  const std::size_t partitions = hash_partition_count(n);
  const std::size_t null_partition = partitions;
  const std::size_t slots = partitions + 1;
  QUIVEL_TRY_ASSIGN(auto row_at, UnsetArray<std::uint32_t>::make(rows));
  QUIVEL_TRY_ASSIGN(auto key_at, UnsetArray<Value>::make(rows));
  QUIVEL_TRY_ASSIGN(
      auto laid_out,
      slot_rows(
          n, slots,
          [&](std::int64_t begin, std::int64_t end, const UnsetArray<std::uint16_t>& slot_of) {
            RowSequence::Cursor cursor(sequence);
            for (std::int64_t r = begin; r < end; ++r) {
              const auto [b, row] = cursor.at(r);
              const ArrayType& here = *key_arrays[b];
              slot_of[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(
                  null_at(here, row) ? null_partition : hash_partition(KeyHash{}(here.GetView(row)), partitions));
            }
          },
          [&](std::int64_t begin, std::int64_t end, auto&& place_of) {
            RowSequence::Cursor cursor(sequence);
            for (std::int64_t r = begin; r < end; ++r) {
              const std::size_t at = place_of(r);
              const auto [b, row] = cursor.at(r);
              row_at[at] = static_cast<std::uint32_t>(r);
              key_at[at] = null_at(*key_arrays[b], row) ? Value{} : key_arrays[b]->GetView(row);
              for (PartitionedInput& input : inputs) {
                const arrow::Array& array = *input.arrays[b];
                // The value's eight bytes, whether an Int64's or a Float64's.
                std::memcpy(&input.values[at], array.data()->buffers[1]->data() + (array.offset() + row) * 8, 8);
                if (input.nullable) input.valid[at] = null_at(array, row) ? 0 : 1;
              }
            }
          }));
  const std::vector<std::int64_t>& partition_start = laid_out.start;
  const UnsetArray<std::uint16_t>& partition_of = laid_out.slot_of;

  std::vector<AggState> first_states;
  for (const AggSpec& aggregation : aggregations) {
    QUIVEL_TRY_ASSIGN(auto state, AggState::create(aggregation));
    first_states.push_back(state);
  }
  // The first row of every group, set by the partition that makes it.
  ScratchVector<std::uint64_t> first_rows((rows + 63) / 64, 0);
  struct Partition {
    std::vector<Value> values;  // the groups' keys, views into the batches
    std::vector<StateColumn> states;
  };
  std::vector<Partition> groups(slots);
  QUIVEL_TRY_ASSIGN(auto local_of, UnsetArray<std::uint32_t>::make(rows));
  quivel_core::run_parts(slots, [&](std::size_t p) {
    Partition& partition = groups[p];
    for (const AggState& state : first_states) partition.states.emplace_back(state);
    const auto begin = static_cast<std::size_t>(partition_start[p]);
    const auto end = static_cast<std::size_t>(partition_start[p + 1]);
    if (begin == end) return;
    const auto new_group = [&](std::uint32_t r) {
      std::atomic_ref<std::uint64_t>(first_rows[r / 64]).fetch_or(std::uint64_t{1} << (r % 64),
                                                                  std::memory_order_relaxed);
      for (StateColumn& column : partition.states) column.add_group();
    };
    if (p == null_partition) {
      partition.values.emplace_back();
      new_group(row_at[begin]);
      std::fill(&local_of[begin], &local_of[end], 0u);
    } else {
      absl::flat_hash_set<std::uint32_t, GroupHash<Value>, GroupEqual<Value>> table(
          0, GroupHash<Value>{&partition.values}, GroupEqual<Value>{&partition.values});
      for (std::size_t i = begin; i < end; ++i) {
        const Value value = key_at[i];
        bool created = false;
        // Grown aside first, so that running out of memory leaves the table whole.
        quivel_core::make_room_for_insert(table);
        const auto found = table.lazy_emplace(GroupProbe<Value>{value, KeyHash{}(value)}, [&](const auto& make) {
          created = true;
          partition.values.push_back(value);
          make(static_cast<std::uint32_t>(partition.values.size() - 1));
        });
        if (created) new_group(row_at[i]);
        local_of[i] = *found;
      }
    }
    for (std::size_t a = 0; a < aggregations.size(); ++a) {
      const PartitionedInput& input = inputs[input_of[a]];
      StateColumn& state = partition.states[a];
      for (std::size_t i = begin; i < end; ++i) {
        if (input.nullable && input.valid[i] == 0) continue;
        if (input.integers) {
          state.add(local_of[i], static_cast<std::int64_t>(input.values[i]));
        } else {
          state.add(local_of[i], std::bit_cast<double>(input.values[i]));
        }
      }
    }
  });

  // The groups in the order of their first rows: the k-th first row met of
  // a partition is its group k.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> order;
  std::vector<std::uint32_t> met(slots, 0);
  for (std::size_t w = 0; w < first_rows.size(); ++w) {
    for (std::uint64_t word = first_rows[w]; word != 0; word &= word - 1) {
      const std::uint16_t p = partition_of[w * 64 + static_cast<std::size_t>(std::countr_zero(word))];
      order.emplace_back(p, met[p]++);
    }
  }
  return grouped_batch(
      order.size(), keys, aggregations,
      [&](arrow::ArrayBuilder& builder, const arrow::DataType& type, std::size_t, std::size_t g) -> arrow::Status {
        const auto [p, local] = order[g];
        if (p == null_partition) return builder.AppendNull();
        return GroupKeys<ArrayType>::append_value(builder, type, groups[p].values[local]);
      },
      [&](std::size_t a, std::size_t g) {
        const auto [p, local] = order[g];
        return groups[p].states[a].state(local);
      });
}

}  // namespace

Result<AggState> AggState::create(const AggSpec& aggregation) {
  if (aggregation.func == AggFunc::Sum || aggregation.func == AggFunc::Min || aggregation.func == AggFunc::Max) {
    QUIVEL_TRY(numeric_kind(*aggregation.input_type));
  }
  AggState state;
  state.func = aggregation.func;
  state.exact = integer_type(aggregation.input_type->id());
  return state;
}

Result<void> AggState::update(const Scalar& input, const AggSpec& aggregation) {
  if (input.get_if<Scalar::Null>() != nullptr) return {};
  if (func == AggFunc::Count) {
    ++count;
    return {};
  }
  const auto* integer = input.get_if<Scalar::Int64>();
  if (exact && integer != nullptr) {
    if (func == AggFunc::Sum || func == AggFunc::Mean) {
      exact_sum += integer->value;
      ++count;
    } else if (!has_value || (func == AggFunc::Min ? integer->value < exact_value : integer->value > exact_value)) {
      exact_value = integer->value;
      has_value = true;
    }
    return {};
  }
  QUIVEL_TRY_ASSIGN(auto converted, scalar_as_f64(input, *aggregation.input_type));
  // An integer state fed a float: the batches' types disagree with the first one's.
  if (exact) return fail(invalid(state_fault(func)));
  const double v = converted;
  if (func == AggFunc::Sum || func == AggFunc::Mean) {
    sum += v;
    ++count;
  } else if (!has_value || (func == AggFunc::Min ? v < value : v > value)) {
    // NaN is never less nor greater: a first NaN stays, a later one is passed over.
    value = v;
    has_value = true;
  }
  return {};
}

Result<std::shared_ptr<arrow::RecordBatch>> build_grouped_batch(std::vector<GroupAccum> groups,
                                                                const std::vector<ColumnSpec>& keys,
                                                                const std::vector<AggSpec>& aggs) {
  return grouped_batch(
      groups.size(), keys, aggs,
      [&](arrow::ArrayBuilder& builder, const arrow::DataType& type, std::size_t k, std::size_t g) {
        const KeyValue& key = groups[g].key[k];
        return std::holds_alternative<KeyValue::Null>(key.variant()) ? builder.AppendNull()
                                                                     : append_key(builder, type, key);
      },
      [&](std::size_t a, std::size_t g) -> const AggState& { return groups[g].states[a]; });
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> aggregate_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::vector<Expr>& group_by,
    const std::vector<Expr>& aggs) {
  if (group_by.empty()) return fail(invalid("group_by expressions must be non-empty"));
  if (batches.empty()) return std::vector<std::shared_ptr<arrow::RecordBatch>>{};

  const arrow::Schema& schema = *batches.front()->schema();
  std::vector<ColumnSpec> keys;
  for (const Expr& e : group_by) {
    QUIVEL_TRY_ASSIGN(auto key_column, resolve_column_expr(e, schema));
    keys.push_back(std::move(key_column));
  }
  std::vector<AggSpec> aggregations;
  for (const Expr& e : aggs) {
    QUIVEL_TRY_ASSIGN(auto aggregation, resolve_agg_expr(e, schema));
    aggregations.push_back(std::move(aggregation));
  }

  if (direct_grouping(batches, keys, aggregations)) {
    const bool integers = keys[0].data_type->id() == arrow::Type::INT64;
    std::int64_t rows = 0;
    for (const auto& batch : batches) rows += batch->num_rows();
    // The partitions number their rows in 32 bits.
    const bool partitioned = rows >= kPartitionedRows && rows < std::int64_t{UINT32_MAX} &&
                             (integers ? many_groups<arrow::Int64Array>(batches, keys[0].index)
                                       : many_groups<arrow::StringArray>(batches, keys[0].index));
    QUIVEL_TRY_ASSIGN(auto batch,
                      partitioned ? (integers ? group_by_partitions<arrow::Int64Array>(batches, keys, aggregations)
                                              : group_by_partitions<arrow::StringArray>(batches, keys, aggregations))
                                  : (integers ? group_by_one_key<GroupKeys<arrow::Int64Array>>(batches, keys, aggregations)
                                              : group_by_one_key<GroupKeys<arrow::StringArray>>(batches, keys, aggregations)));
    return std::vector<std::shared_ptr<arrow::RecordBatch>>{std::move(batch)};
  }
  std::vector<GroupAccum> groups;
  absl::flat_hash_map<GroupKey, std::size_t, GroupKeyHash> positions;
  std::vector<const arrow::Array*> inputs(aggregations.size());
  for (const auto& batch : batches) {
    // Each aggregate's input column is found by name in each batch.
    for (std::size_t a = 0; a < aggregations.size(); ++a) {
      inputs[a] = nullptr;
      if (const auto* column = aggregations[a].input.get_if<Expr::Column>()) {
        int found = -1;
        for (int i = 0; i < batch->num_columns() && found < 0; ++i) {
          if (batch->schema()->field(i)->name() == column->name) found = i;
        }
        if (found < 0) {
          if (batch->num_rows() == 0) continue;
          return fail(DataFrameError::ColumnNotFound{column->name});
        }
        inputs[a] = batch->column(found).get();
      }
    }
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      GroupKey key;
      key.reserve(keys.size());
      for (const ColumnSpec& key_column : keys) {
        QUIVEL_TRY_ASSIGN(auto value, key_value_at(key_column, *batch, row));
        key.push_back(std::move(value));
      }
      auto found = positions.find(key);
      std::size_t position = 0;
      if (found != positions.end()) {
        position = found->second;
      } else {
        GroupAccum group{key, {}};
        group.states.reserve(aggregations.size());
        for (const AggSpec& aggregation : aggregations) {
          QUIVEL_TRY_ASSIGN(auto state, AggState::create(aggregation));
          group.states.push_back(state);
        }
        position = groups.size();
        groups.push_back(std::move(group));
        positions.emplace(std::move(key), position);
      }
      for (std::size_t a = 0; a < aggregations.size(); ++a) {
        QUIVEL_TRY_ASSIGN(const Scalar input, inputs[a] != nullptr
                                                  ? scalar_at(*inputs[a], row)
                                                  : Result<Scalar>(aggregations[a].input.get_if<Expr::Literal>()->value));
        QUIVEL_TRY(groups[position].states[a].update(input, aggregations[a]));
      }
    }
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  QUIVEL_TRY_ASSIGN(auto batch, build_grouped_batch(std::move(groups), keys, aggregations));
  out.push_back(std::move(batch));
  return out;
}

}  // namespace quivel_dataframe::operators
