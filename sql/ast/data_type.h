#pragma once

// The declared column type of the syntax tree, also the target of a cast.
// Every type name the parser reports keeps its own variant (`Int` beside
// `Integer`, `Bool` beside `Boolean`, serial beside integer types); they are
// only unified when the type is resolved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/fields.h"

namespace quivel_sql::ast {

// The distance metric of a vector column or index.
enum class VectorMetric : std::uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

// "Cosine", "L2" or "Inner": also the text of vector column types.
std::string_view vector_metric_name(VectorMetric m);

template <> struct EnumInfo<VectorMetric> {
  static constexpr std::array<std::string_view, 3> names = {"Cosine", "L2", "Inner"};
};

struct DataType;
struct StructField;
using DataTypeBox = quivel_core::Box<DataType>;

// The variants of DataType, in declaration order.
namespace data_type {
struct Integer { QUIVEL_AST_EQ(Integer) };
struct Int { QUIVEL_AST_EQ(Int) };
struct BigInt { QUIVEL_AST_EQ(BigInt) };
struct SmallSerial { QUIVEL_AST_EQ(SmallSerial) };
struct Serial { QUIVEL_AST_EQ(Serial) };
struct BigSerial { QUIVEL_AST_EQ(BigSerial) };
struct Float { QUIVEL_AST_EQ(Float) };
struct Double { QUIVEL_AST_EQ(Double) };
struct Text { QUIVEL_AST_EQ(Text) };
struct Blob { QUIVEL_AST_EQ(Blob) };
struct Boolean { QUIVEL_AST_EQ(Boolean) };
struct Bool { QUIVEL_AST_EQ(Bool) };
struct Timestamp { QUIVEL_AST_EQ(Timestamp) };
struct Date { QUIVEL_AST_EQ(Date) };
struct Time { QUIVEL_AST_EQ(Time) };
struct Interval { QUIVEL_AST_EQ(Interval) };
struct Decimal {
  // DECIMAL written without arguments arrives as (38, 0).
  std::uint8_t precision = 38;
  std::uint8_t scale = 0;
  QUIVEL_AST_EQ(Decimal)
};
struct Json { QUIVEL_AST_EQ(Json) };
struct Array {
  DataTypeBox element;
  QUIVEL_AST_EQ(Array)
};
struct Map {
  DataTypeBox key;
  DataTypeBox value;
  QUIVEL_AST_EQ(Map)
};
struct Struct {
  std::vector<StructField> fields;
  QUIVEL_AST_EQ(Struct)
};
struct Vector {
  std::uint32_t dimension = 0;
  // Absent stays absent here; the resolved type takes Cosine.
  std::optional<VectorMetric> metric;
  QUIVEL_AST_EQ(Vector)
};
}  // namespace data_type

using DataTypeVariant =
    std::variant<data_type::Integer, data_type::Int, data_type::BigInt, data_type::SmallSerial, data_type::Serial,
                 data_type::BigSerial, data_type::Float, data_type::Double, data_type::Text, data_type::Blob,
                 data_type::Boolean, data_type::Bool, data_type::Timestamp, data_type::Date, data_type::Time,
                 data_type::Interval, data_type::Decimal, data_type::Json, data_type::Array, data_type::Map,
                 data_type::Struct, data_type::Vector>;

// A std::variant itself (std::visit, std::get_if and std::holds_alternative
// apply); a named class only so that the nested types can box it before it
// is complete.
// Copied, compared and released within a bounded native stack at any
// depth, like an expression (deep_box.h).
struct DataType : DataTypeVariant {
  using DataTypeVariant::DataTypeVariant;
  using DataTypeVariant::operator=;
  DataType() = default;
  DataType(const DataType& other);
  DataType(DataType&& other) noexcept = default;
  DataType& operator=(const DataType& other);
  DataType& operator=(DataType&& other) noexcept;
  ~DataType();
  const DataTypeVariant& variant() const { return *this; }
  DataTypeVariant& variant() { return *this; }
  friend bool operator==(const DataType& a, const DataType& b);
};

struct StructField {
  std::string name;
  DataType data_type;
  QUIVEL_AST_EQ(StructField)
};

template <> struct VariantInfo<DataType> {
  static constexpr std::string_view name = "DataType";
  static constexpr std::array<std::string_view, 22> names = {
      "Integer", "Int",  "BigInt", "SmallSerial", "Serial",    "BigSerial", "Float", "Double",
      "Text",    "Blob", "Boolean", "Bool",       "Timestamp", "Date",      "Time",  "Interval",
      "Decimal", "Json", "Array",  "Map",         "Struct",    "Vector"};
};

// The variant name of the active alternative: "Int", "Decimal", "Array"...
std::string_view data_type_name(const DataType& t);

template <> struct RecordInfo<StructField> {
  static constexpr std::string_view name = "StructField";
  static constexpr auto fields =
      std::tuple{required("name", &StructField::name), required("data_type", &StructField::data_type)};
};

#define QUIVEL_DATA_TYPE_RECORD(Type, ...)                  \
  template <> struct RecordInfo<data_type::Type> {          \
    using T = data_type::Type;                              \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

QUIVEL_DATA_TYPE_RECORD(Integer);
QUIVEL_DATA_TYPE_RECORD(Int);
QUIVEL_DATA_TYPE_RECORD(BigInt);
QUIVEL_DATA_TYPE_RECORD(SmallSerial);
QUIVEL_DATA_TYPE_RECORD(Serial);
QUIVEL_DATA_TYPE_RECORD(BigSerial);
QUIVEL_DATA_TYPE_RECORD(Float);
QUIVEL_DATA_TYPE_RECORD(Double);
QUIVEL_DATA_TYPE_RECORD(Text);
QUIVEL_DATA_TYPE_RECORD(Blob);
QUIVEL_DATA_TYPE_RECORD(Boolean);
QUIVEL_DATA_TYPE_RECORD(Bool);
QUIVEL_DATA_TYPE_RECORD(Timestamp);
QUIVEL_DATA_TYPE_RECORD(Date);
QUIVEL_DATA_TYPE_RECORD(Time);
QUIVEL_DATA_TYPE_RECORD(Interval);
QUIVEL_DATA_TYPE_RECORD(Decimal, required("precision", &T::precision), required("scale", &T::scale));
QUIVEL_DATA_TYPE_RECORD(Json);
QUIVEL_DATA_TYPE_RECORD(Array, required("element", &T::element));
QUIVEL_DATA_TYPE_RECORD(Map, required("key", &T::key), required("value", &T::value));
QUIVEL_DATA_TYPE_RECORD(Struct, required("fields", &T::fields));
QUIVEL_DATA_TYPE_RECORD(Vector, required("dimension", &T::dimension), optional("metric", &T::metric));

#undef QUIVEL_DATA_TYPE_RECORD

void debug(DebugWriter& w, const DataType& t);

}  // namespace quivel_sql::ast

// Code generic over tagged unions asks these of DataType as of any variant.
template <>
struct std::variant_size<quivel_sql::ast::DataType> : std::variant_size<quivel_sql::ast::DataTypeVariant> {};
template <std::size_t I>
struct std::variant_alternative<I, quivel_sql::ast::DataType>
    : std::variant_alternative<I, quivel_sql::ast::DataTypeVariant> {};
