/*
 * Turns values of Arrow arrays into SQL values and appends them, column by column, to rows of a
 * batch. A conversion is chosen once from the pair of Arrow type and SQL target type, as function
 * pointers built from a small rule struct, and then applied to one value or to a run of rows.
 * Nested values recurse: the list, map and struct rules convert their children through the same
 * lookup. Bad data and unsupported pairs come back as errors, while broken caller promises, such
 * as a wrong array class or a row out of range, go to internal_fault. Nulls are handled before a
 * rule runs, so the rules see non-null values.
 */
#include "sql/executor/bulk/arrow_value.h"

#include <arrow/array.h>
#include <arrow/chunked_array.h>
#include <arrow/type.h>
#include <arrow/util/decimal.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrow/type_name.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/typed_json.h"

namespace quivel_sql::bulk {

namespace {

using RT = ResolvedType;

ExecutorError bulk_load(std::string text) { return ExecutorError::BulkLoad{std::move(text)}; }

ExecutorError type_mismatch(const arrow::DataType& type, const ResolvedType& target) {
  return bulk_load(fmt::format("parquet field type {} does not match expected {}", quivel_core::arrow_type_name(type),
                               target.debug_text()));
}

// The conversions below cast the array to the class of `type`; an array of
// another type would be read as garbage.
void check_array_type(const arrow::Array& array, const arrow::DataType& type) {
  // Compares the type ids alone. Parameters such as a decimal's scale are later read from `type`,
  // so the caller must pass the type that really describes the array's values.
  if (array.type_id() != type.id()) {
    quivel_core::internal_fault(fmt::format("arrow array of type {} read as {}",
                                            quivel_core::arrow_type_name(*array.type()),
                                            quivel_core::arrow_type_name(type)));
  }
}

// One pair of Arrow type and SQL type that loads: the conversion of one
// non-null value, and of a column's leading rows with the value conversion
// inlined into the loop.
using ValueFn = ExecutorResult<SqlValue> (*)(const arrow::Array&, const arrow::DataType&, const ResolvedType&,
                                             std::int64_t);
using ColumnFn = std::optional<ColumnFailure> (*)(const arrow::Array&, const arrow::DataType&, const ResolvedType&,
                                                  RowBatch&, std::int64_t, std::size_t);

// Both pointers are instantiated from the same rule, so a value converts alike whether it is
// loaded singly or as part of a column.
struct Conversion {
  // Must not be called for a null row: the rule reads the slot without looking at the validity
  // bits. Elements::at makes that test first.
  ValueFn value;
  // Tests for nulls itself, unlike `value`, and appends a null cell for them.
  ColumnFn column;
  // Copied from the rule's kFallible; loads_without_failure reports it to callers.
  bool fallible;
};

// Each rule is a struct with the array class it reads, whether it can fail,
// and `make` for one non-null value: an alternative of SqlValue, or an
// ExecutorResult<SqlValue> when it can fail.

// A stored number as the SQL variant `Sql`, converted to its field type
// (widened, or to the nearest float).
template <class A, class Sql, class Field>
struct NumberRule {
  using Array = A;
  static constexpr bool kFallible = false;
  // The cast can lose digits without being an error: an INT32 of 16777217 loaded as a 32-bit float
  // becomes 16777216, the nearest value it can hold. Integer targets are at least as wide as the
  // source, so they keep the number exactly.
  static Sql make(const A& a, const arrow::DataType&, const ResolvedType&, std::int64_t row) {
    return Sql{static_cast<Field>(a.Value(row))};
  }
};

struct BooleanRule {
  using Array = arrow::BooleanArray;
  static constexpr bool kFallible = false;
  static SqlValue::Boolean make(const Array& a, const arrow::DataType&, const ResolvedType&, std::int64_t row) {
    return SqlValue::Boolean{a.Value(row)};
  }
};

// Templated on the array class because binary and large binary arrays differ in the width of their
// offsets. The bytes are copied out, since the view points into the array's buffers and the SQL
// value may outlive them.
template <class A>
struct BlobRule {
  using Array = A;
  static constexpr bool kFallible = false;
  static SqlValue::Blob make(const A& a, const arrow::DataType&, const ResolvedType&, std::int64_t row) {
    return SqlValue::Blob{std::string(a.GetView(row))};
  }
};

struct TextRule {
  using Array = arrow::StringArray;
  static constexpr bool kFallible = false;
  static SqlValue::Text make(const Array& a, const arrow::DataType&, const ResolvedType&, std::int64_t row) {
    return SqlValue::Text{std::string(a.GetView(row))};
  }
};

// The text is parsed while loading, so malformed JSON fails the load at its row instead of
// surfacing when the value is read.
struct JsonRule {
  using Array = arrow::StringArray;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const Array& a, const arrow::DataType&, const ResolvedType&,
                                       std::int64_t row) {
    auto parsed = JsonValue::parse(a.GetView(row));
    if (!parsed) return std::unexpected(bulk_load("invalid JSON: " + parsed.error().to_string()));
    return SqlValue(std::move(*parsed));
  }
};

// Reads an array, map or struct written as JSON text. The text does not carry the SQL types, so
// the target is passed along to the parser, whose error is returned as it is, without the bulk
// load wrapping JsonRule adds.
struct TypedJsonRule {
  using Array = arrow::StringArray;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const Array& a, const arrow::DataType&, const ResolvedType& target,
                                       std::int64_t row) {
    return evaluator::nested::parse_typed_json(a.GetView(row), target);
  }
};

struct IntervalRule {
  using Array = arrow::MonthDayNanoIntervalArray;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const Array& a, const arrow::DataType&, const ResolvedType&,
                                       std::int64_t row) {
    const auto value = a.GetValue(row);
    // Refuses to drop a remainder: 2000 nanoseconds become 2 microseconds, while 1500 leave 500
    // and fail. A negative count works the same way, as -1500 leaves -500, which is not zero
    // either.
    if (value.nanoseconds % 1000 != 0) {
      return std::unexpected(bulk_load("interval nanoseconds cannot be represented as microseconds"));
    }
    return SqlValue(IntervalValue{value.months, value.days, value.nanoseconds / 1000});
  }
};

struct DecimalRule {
  using Array = arrow::Decimal128Array;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const Array& a, const arrow::DataType& type, const ResolvedType& target,
                                       std::int64_t row) {
    const arrow::Decimal128 stored(a.GetValue(row));
    // Joins the two halves as unsigned numbers, so that the sign of the high half cannot spread or
    // disturb the shift. For -1 both halves are all ones, the joined 128 bits are all ones, and
    // the later cast to Int128 gives -1 again.
    const auto bits = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(stored.high_bits())) << 64) |
                      stored.low_bits();
    // The mapping admits only scales of 0 or more, and Arrow's at most 38.
    const auto scale = static_cast<std::uint8_t>(static_cast<const arrow::Decimal128Type&>(type).scale());
    // Dereferenced without a test because find_conversion picks this rule for decimal targets
    // alone; the nested rules rely on the same promise for their targets.
    const auto& want = *target.get_if<RT::Decimal>();
    // Brings the number to the column's scale: 1.50 stored as 150 with scale 2 becomes 1500 for a
    // target scale of 3.
    const auto rescaled = DecimalValue{static_cast<Int128>(bits), scale}.rescale(want.scale);
    if (!rescaled) return std::unexpected(bulk_load("decimal rescale overflow"));
    // Checked after the rescale, because that changes the digit count: 150 has three digits, but
    // the 1500 it becomes at scale 3 needs four and does not fit a precision of 3.
    if (!rescaled->fits_precision(want.precision)) return std::unexpected(bulk_load("decimal precision overflow"));
    return SqlValue(*rescaled);
  }
};

// Declared ahead because the lookup and the nested rules need each other: Elements calls it, and
// it names the rules that use Elements.
std::optional<Conversion> find_conversion(const arrow::DataType& type, const ResolvedType& target);

// The elements of a child array (list elements, map keys or values) for
// one target type, with the conversion chosen once.
class Elements {
 public:
  // The lookup in the initializer reads the types alone, so it may run before the array's class
  // has been checked; no cast of the array happens until `at`.
  Elements(const arrow::Array& array, const arrow::DataType& type, const ResolvedType& target)
      : array_(array), type_(type), target_(target), conversion_(find_conversion(type, target)) {
    check_array_type(array, type);
  }

  // Null is tested before the missing conversion, so a child of an unsupported type still loads
  // where its elements are null. The index is not checked here: callers derive it from the array's
  // own offsets or from a row already checked.
  ExecutorResult<SqlValue> at(std::int64_t i) const {
    if (array_.IsNull(i)) return SqlValue();
    if (!conversion_) return std::unexpected(type_mismatch(type_, target_));
    return conversion_->value(array_, type_, target_, i);
  }

 private:
  // The array and both types are borrowed, so they must outlive this object. The rules build it
  // for a single row and keep the child arrays alive meanwhile.
  const arrow::Array& array_;
  const arrow::DataType& type_;
  const ResolvedType& target_;
  std::optional<Conversion> conversion_;
};

template <class A>
struct ListRule {
  using Array = A;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const A& a, const arrow::DataType& type, const ResolvedType& target,
                                       std::int64_t row) {
    const auto& list_type = static_cast<const typename A::TypeClass&>(type);
    // The child array holds the elements of all rows back to back, and `begin` and `end` below
    // pick out this row's share.
    const Elements elements(*a.values(), *list_type.value_type(), *target.get_if<RT::Array>()->element);
    // With offsets 0, 3, 3, 5, row 2 begins at 3 with length 2 and takes elements 3 and 4. Row 1
    // has length 0 and yields an empty array, which is distinct from a null one.
    const std::int64_t begin = a.value_offset(row);
    const std::int64_t end = begin + a.value_length(row);
    std::vector<SqlValue> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (std::int64_t i = begin; i < end; ++i) {
      QUIVEL_TRY_ASSIGN(SqlValue value, elements.at(i));
      out.push_back(std::move(value));
    }
    return SqlValue::array(std::move(out));
  }
};

// Fields are paired by position and must also agree by name, so the same fields in another order
// are refused.
struct StructRule {
  using Array = arrow::StructArray;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const Array& a, const arrow::DataType& type, const ResolvedType& target,
                                       std::int64_t row) {
    const auto& struct_type = static_cast<const arrow::StructType&>(type);
    const auto& fields = target.get_if<RT::Struct>()->fields;
    // The earlier type check compared ids, which are equal for structs of different shape. Without
    // this test a field index taken from the type could run past the array's children.
    if (a.num_fields() != struct_type.num_fields()) {
      quivel_core::internal_fault("arrow struct array with another field count than its type");
    }
    std::vector<StructField> out;
    out.reserve(fields.size());
    for (std::size_t j = 0; j < fields.size(); ++j) {
      const auto& [name, field_type] = fields[j];
      const auto& found = struct_type.field(static_cast<int>(j));
      // For a target of (b, a) and a stored struct of (a, b), the first step expects b, finds a
      // and fails. The names are compared while converting a row, so a column of null structs
      // loads in spite of a mismatch.
      if (found->name() != name) {
        return std::unexpected(bulk_load(fmt::format("struct field mismatch: expected {}, found {}", name,
                                                     found->name())));
      }
      // Held in a local pointer because Elements keeps a reference to the array. The child
      // returned here is already adjusted to the struct array's offset, so the same `row` indexes
      // it.
      const auto child = a.field(static_cast<int>(j));
      QUIVEL_TRY_ASSIGN(SqlValue value, Elements(*child, *found->type(), field_type).at(row));
      out.push_back(StructField{name, std::move(value)});
    }
    return SqlValue::structure(std::move(out));
  }
};

// Keys and items are two parallel child arrays sharing one range of offsets. Entries are passed on
// in stored order, and duplicate keys are not looked for here.
struct MapRule {
  using Array = arrow::MapArray;
  static constexpr bool kFallible = true;
  static ExecutorResult<SqlValue> make(const Array& a, const arrow::DataType& type, const ResolvedType& target,
                                       std::int64_t row) {
    const auto& map_type = static_cast<const arrow::MapType&>(type);
    const auto& want = *target.get_if<RT::Map>();
    const Elements keys(*a.keys(), *map_type.key_type(), *want.key);
    const Elements items(*a.items(), *map_type.item_type(), *want.value);
    const std::int64_t begin = a.value_offset(row);
    const std::int64_t end = begin + a.value_length(row);
    std::vector<MapEntry> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (std::int64_t i = begin; i < end; ++i) {
      QUIVEL_TRY_ASSIGN(SqlValue key, keys.at(i));
      QUIVEL_TRY_ASSIGN(SqlValue value, items.at(i));
      out.push_back(MapEntry{std::move(key), std::move(value)});
    }
    return SqlValue::map(std::move(out));
  }
};

// The downcast is unchecked and relies on check_array_type having run for this array. Rules that
// cannot fail return a bare alternative, which is wrapped here to fit the common signature.
template <class Rule>
ExecutorResult<SqlValue> convert_value(const arrow::Array& array, const arrow::DataType& type,
                                       const ResolvedType& target, std::int64_t row) {
  const auto& typed = static_cast<const typename Rule::Array&>(array);
  if constexpr (Rule::kFallible) {
    return Rule::make(typed, type, target, row);
  } else {
    return SqlValue(Rule::make(typed, type, target, row));
  }
}

// Appends one cell to each of `end` rows, starting at rows[into]. A failure stops at once and
// leaves the batch uneven: if row 2 fails, rows 0 and 1 already have their new cell and the later
// ones do not.
template <class Rule>
std::optional<ColumnFailure> convert_column(const arrow::Array& array, const arrow::DataType& type,
                                            const ResolvedType& target, RowBatch& rows, std::int64_t end,
                                            std::size_t into) {
  const auto& typed = static_cast<const typename Rule::Array&>(array);
  // Asked once, so a column without nulls skips the validity test in the loop.
  const bool has_nulls = array.null_count() != 0;
  for (std::int64_t r = 0; r < end; ++r) {
    std::vector<SqlValue>& row = rows[into + static_cast<std::size_t>(r)];
    if (has_nulls && array.IsNull(r)) {
      row.emplace_back();
      continue;
    }
    if constexpr (Rule::kFallible) {
      auto value = Rule::make(typed, type, target, r);
      // The reported row counts from the start of the array; `into` is not added.
      if (!value) return ColumnFailure{r, std::move(value).error()};
      row.push_back(std::move(*value));
    } else {
      row.emplace_back(Rule::make(typed, type, target, r));
    }
  }
  return std::nullopt;
}

template <class Rule>
Conversion rule() {
  return Conversion{&convert_value<Rule>, &convert_column<Rule>, Rule::kFallible};
}

// Decides from the types alone and returns nothing for a pair that does not load. Numbers may
// widen but not narrow: INT32 loads as BigInt, INT64 does not load as Integer. For lists and maps
// the element types are not compared here, so a mismatch inside them shows up at the first
// non-null element, in Elements::at.
std::optional<Conversion> find_conversion(const arrow::DataType& type, const ResolvedType& target) {
  using T = arrow::Type;
  using V = SqlValue;
  switch (type.id()) {
    case T::BOOL:
      if (target.is<RT::Boolean>()) return rule<BooleanRule>();
      break;
    case T::INT32:
      if (target.is<RT::Integer>()) return rule<NumberRule<arrow::Int32Array, V::Integer, std::int32_t>>();
      if (target.is<RT::BigInt>()) return rule<NumberRule<arrow::Int32Array, V::BigInt, std::int64_t>>();
      if (target.is<RT::Float>()) return rule<NumberRule<arrow::Int32Array, V::Float, float>>();
      if (target.is<RT::Double>()) return rule<NumberRule<arrow::Int32Array, V::Double, double>>();
      break;
    case T::INT64:
      if (target.is<RT::BigInt>()) return rule<NumberRule<arrow::Int64Array, V::BigInt, std::int64_t>>();
      if (target.is<RT::Double>()) return rule<NumberRule<arrow::Int64Array, V::Double, double>>();
      break;
    case T::FLOAT:
      if (target.is<RT::Float>()) return rule<NumberRule<arrow::FloatArray, V::Float, float>>();
      if (target.is<RT::Double>()) return rule<NumberRule<arrow::FloatArray, V::Double, double>>();
      break;
    case T::DOUBLE:
      if (target.is<RT::Double>()) return rule<NumberRule<arrow::DoubleArray, V::Double, double>>();
      break;
    // NumberRule copies the raw count without scaling it, so the unit has to match; a nanosecond
    // column finds no conversion.
    case T::TIMESTAMP:
      // The stored instant is kept; the time zone only labels it.
      if (static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO &&
          target.is<RT::Timestamp>()) {
        return rule<NumberRule<arrow::TimestampArray, V::Timestamp, std::int64_t>>();
      }
      break;
    case T::DATE32:
      if (target.is<RT::Date>()) return rule<NumberRule<arrow::Date32Array, V::Date, std::int32_t>>();
      break;
    case T::TIME64:
      if (static_cast<const arrow::Time64Type&>(type).unit() == arrow::TimeUnit::MICRO && target.is<RT::Time>()) {
        return rule<NumberRule<arrow::Time64Array, V::Time, std::int64_t>>();
      }
      break;
    case T::INTERVAL_MONTH_DAY_NANO:
      if (target.is<RT::Interval>()) return rule<IntervalRule>();
      break;
    case T::BINARY:
      if (target.is<RT::Blob>()) return rule<BlobRule<arrow::BinaryArray>>();
      break;
    case T::LARGE_BINARY:
      if (target.is<RT::Blob>()) return rule<BlobRule<arrow::LargeBinaryArray>>();
      break;
    case T::STRING:
      if (target.is<RT::Text>()) return rule<TextRule>();
      if (target.is<RT::Json>()) return rule<JsonRule>();
      if (target.is_any_of<RT::Array, RT::Map, RT::Struct>()) return rule<TypedJsonRule>();
      break;
    case T::DECIMAL128:
      // DecimalRule narrows the scale to an unsigned byte, where -2 would turn into 254.
      if (static_cast<const arrow::Decimal128Type&>(type).scale() >= 0 && target.is<RT::Decimal>()) {
        return rule<DecimalRule>();
      }
      break;
    case T::LIST:
      if (target.is<RT::Array>()) return rule<ListRule<arrow::ListArray>>();
      break;
    case T::LARGE_LIST:
      if (target.is<RT::Array>()) return rule<ListRule<arrow::LargeListArray>>();
      break;
    case T::STRUCT:
      // StructRule walks the target's fields and indexes the Arrow fields with the same position,
      // so the counts must be equal before it is chosen.
      if (const auto* fields = target.get_if<RT::Struct>();
          fields && fields->fields.size() == static_cast<std::size_t>(type.num_fields())) {
        return rule<StructRule>();
      }
      break;
    case T::MAP:
      if (target.is<RT::Map>()) return rule<MapRule>();
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Gives the SQL type for a column that has no declared target. Each type it returns has a
// conversion from the same Arrow type in find_conversion. The reverse does not hold: strings map
// to Text although they also load as Json, and lists, maps and structs are refused here although
// they load into a matching target.
ExecutorResult<ResolvedType> sql_type_of_arrow(const arrow::DataType& type) {
  using T = arrow::Type;
  switch (type.id()) {
    case T::BOOL: return RT(RT::Boolean{});
    case T::INT32: return RT(RT::Integer{});
    case T::INT64: return RT(RT::BigInt{});
    case T::FLOAT: return RT(RT::Float{});
    case T::DOUBLE: return RT(RT::Double{});
    case T::BINARY:
    case T::LARGE_BINARY: return RT(RT::Blob{});
    case T::STRING: return RT(RT::Text{});
    case T::DATE32: return RT(RT::Date{});
    case T::TIMESTAMP:
      if (static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO) {
        return RT(RT::Timestamp{});
      }
      break;
    case T::TIME64:
      if (static_cast<const arrow::Time64Type&>(type).unit() == arrow::TimeUnit::MICRO) return RT(RT::Time{});
      break;
    case T::INTERVAL_MONTH_DAY_NANO: return RT(RT::Interval{});
    case T::DECIMAL128: {
      const auto& decimal = static_cast<const arrow::Decimal128Type&>(type);
      if (decimal.scale() >= 0) {
        return RT(RT::Decimal{static_cast<std::uint8_t>(decimal.precision()),
                              static_cast<std::uint8_t>(decimal.scale())});
      }
      break;
    }
    default:
      break;
  }
  return std::unexpected(bulk_load(fmt::format("unsupported parquet/arrow type: {}", quivel_core::arrow_type_name(type))));
}

ExecutorResult<SqlValue> arrow_value_to_sql(const arrow::Array& array, const arrow::DataType& type,
                                            const ResolvedType& target, std::int64_t row) {
  // Checked here because the array accessors used further down do no bounds check of their own.
  if (row < 0 || row >= array.length()) {
    quivel_core::internal_fault(fmt::format("arrow row {} of an array of {} rows", row, array.length()));
  }
  return Elements(array, type, target).at(row);
}

// Answers for the type pair without seeing data. INT32 into Double is true and a string into Json
// is false; a list is false even when its elements could not fail, because ListRule as a whole is
// marked fallible.
bool loads_without_failure(const arrow::DataType& type, const ResolvedType& target) {
  const auto conversion = find_conversion(type, target);
  return conversion && !conversion->fallible;
}

std::optional<ColumnFailure> append_column(const arrow::Array& array, const arrow::DataType& type,
                                           const ResolvedType& target, RowBatch& rows, std::int64_t end,
                                           std::size_t into) {
  check_array_type(array, type);
  // The order of the tests matters: `into` is compared with the size before the subtraction, which
  // is unsigned and would wrap to a huge number for 10 rows and an `into` of 12. The sign of `end`
  // is likewise settled before its cast.
  if (end < 0 || end > array.length() || into > rows.size() || static_cast<std::size_t>(end) > rows.size() - into) {
    quivel_core::internal_fault(fmt::format("{} rows taken from an arrow array of {} rows into {} rows from {}", end,
                                            array.length(), rows.size(), into));
  }
  if (const auto conversion = find_conversion(type, target)) {
    return conversion->column(array, type, target, rows, end, into);
  }
  // No value of the column loads: its first non-null row is the failure.
  for (std::int64_t r = 0; r < end; ++r) {
    if (!array.IsNull(r)) return ColumnFailure{r, type_mismatch(type, target)};
    // A run of nulls therefore loads whatever the column's type, just as single nulls do in
    // Elements::at.
    rows[into + static_cast<std::size_t>(r)].emplace_back();
  }
  return std::nullopt;
}

// Puts window rows `first` to `first + count` into the batch from its row 0 on. It has no way to
// return an error, so the caller must have made sure that the columns' values load, for instance
// with loads_without_failure.
void append_window_rows(const ColumnWindow& window, const std::vector<catalog::ColumnMetadata>& columns,
                        std::int64_t first, std::int64_t count, RowBatch& rows) {
  if (window.columns.size() != columns.size() || first < 0 || count < 0 || first + count > window.rows) {
    quivel_core::internal_fault("rows taken past a column window");
  }
  // Cells are pushed to the back of each row, so finishing one column before the next keeps them
  // in column order.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    std::int64_t at = 0;  // where the chunk starts in the window
    for (const auto& chunk : window.columns[j]->chunks()) {
      // Clips the wanted range to this chunk, in window positions. For chunks of 4 and 6 rows,
      // `first` 3 and `count` 5, the first chunk gives 3 to 4, one row for batch row 0, and the
      // second gives 4 to 8, four rows from batch row 1 on.
      const std::int64_t from = std::max(first, at);
      const std::int64_t to = std::min(first + count, at + chunk->length());
      if (from < to) {
        // append_column reads from row 0 of its array, so the chunk is sliced to start at the
        // first wanted row. Slicing shares the buffers and copies no values.
        const std::shared_ptr<arrow::Array> values = chunk->Slice(from - at, to - from);
        if (append_column(*values, *values->type(), columns[j].data_type, rows, to - from,
                          static_cast<std::size_t>(from - first))) {
          quivel_core::internal_fault("a column whose values all load failed to load");
        }
      }
      at += chunk->length();
      if (at >= first + count) break;
    }
  }
}

}  // namespace quivel_sql::bulk
