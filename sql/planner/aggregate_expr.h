#pragma once

// Aggregate and window calls as the Aggregate and Window plan nodes keep
// them, moved out of the typed expressions of a query block. Like typed
// expressions they are plain owned trees, copy deeply and define no
// equality; other layers refer to the aggregate kinds by name and position
// (parallel aggregation excludes a fixed set of them), so both are fixed.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/ast/debug.h"
#include "sql/ast/fields.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {

// The aggregate kinds, one record each, in declaration order. Most carry
// nothing; the seven that carry a parameter render it as a record field.
namespace aggregate_expr {
// The type of sum over a value of `arg`: integers widen to BigInt, a
// decimal gains ten digits of precision (at most 38), the rest is Double.
ResolvedType sum_result_type(const ResolvedType& arg);
}  // namespace aggregate_expr

namespace aggregate_function {
struct Count {};
struct Sum {};
struct Total {};
struct Avg {};
struct Min {};
struct Max {};
// An absent separator leaves the default to the evaluator.
struct GroupConcat {
  std::optional<std::string> separator;
};
struct StringAgg {
  std::optional<std::string> separator;
};
struct ArrayAgg {};
struct JsonGroupArray {};
struct JsonGroupObject {};
struct JsonbAgg {};
struct JsonbObjectAgg {};
struct PercentileDisc {
  double fraction = 0.0;
};
struct PercentileCont {
  double fraction = 0.0;
};
struct QuantileCont {
  double fraction = 0.0;
};
// `sample` picks the sample form (var_samp) over the population form (var_pop).
struct Variance {
  bool sample = false;
};
struct Stddev {
  bool sample = false;
};
struct Covariance {
  bool sample = false;
};
struct Corr {};
struct Median {};
struct Mode {};
struct RegrCount {};
struct RegrAvgX {};
struct RegrAvgY {};
struct RegrSxx {};
struct RegrSyy {};
struct RegrSxy {};
struct RegrSlope {};
struct RegrIntercept {};
struct RegrR2 {};
struct AnyValue {};
struct First {};
struct Last {};
struct ArgMin {};
struct ArgMax {};
struct BitAnd {};
struct BitOr {};
struct BitXor {};
struct BoolAnd {};
struct BoolOr {};
}  // namespace aggregate_function

using AggregateFunction = std::variant<
    aggregate_function::Count, aggregate_function::Sum, aggregate_function::Total, aggregate_function::Avg,
    aggregate_function::Min, aggregate_function::Max, aggregate_function::GroupConcat,
    aggregate_function::StringAgg, aggregate_function::ArrayAgg, aggregate_function::JsonGroupArray,
    aggregate_function::JsonGroupObject, aggregate_function::JsonbAgg, aggregate_function::JsonbObjectAgg,
    aggregate_function::PercentileDisc, aggregate_function::PercentileCont, aggregate_function::QuantileCont,
    aggregate_function::Variance, aggregate_function::Stddev, aggregate_function::Covariance,
    aggregate_function::Corr, aggregate_function::Median, aggregate_function::Mode, aggregate_function::RegrCount,
    aggregate_function::RegrAvgX, aggregate_function::RegrAvgY, aggregate_function::RegrSxx,
    aggregate_function::RegrSyy, aggregate_function::RegrSxy, aggregate_function::RegrSlope,
    aggregate_function::RegrIntercept, aggregate_function::RegrR2, aggregate_function::AnyValue,
    aggregate_function::First, aggregate_function::Last, aggregate_function::ArgMin, aggregate_function::ArgMax,
    aggregate_function::BitAnd, aggregate_function::BitOr, aggregate_function::BitXor,
    aggregate_function::BoolAnd, aggregate_function::BoolOr>;

// One aggregate call. `arg` is absent for calls without one (COUNT(*));
// further arguments follow in `extra_args`, in call order. FILTER is rare
// and boxed, which keeps a block's list of aggregates small.
struct AggregateExpr {
  AggregateFunction function;
  std::optional<TypedExpr> arg;
  std::vector<TypedExpr> extra_args;
  bool distinct = false;
  ResolvedType result_type;
  ast::OptionalBox<TypedExpr> filter;
  std::vector<SortExpr> order_by;

  std::string debug_text() const;
};

namespace value_window_function {
struct FirstValue {
  TypedExpr value;
};
struct LastValue {
  TypedExpr value;
};
struct NthValue {
  TypedExpr value;
  TypedExpr nth;
};
}  // namespace value_window_function

using ValueWindowFunction = std::variant<value_window_function::FirstValue, value_window_function::LastValue,
                                         value_window_function::NthValue>;

// LAG and LEAD: `offset` and `default_value` are absent when the call gives
// none, and the evaluator picks its defaults.
struct OffsetWindowFunction {
  TypedExpr value;
  std::optional<TypedExpr> offset;
  std::optional<TypedExpr> default_value;
};

namespace window_function {
struct RowNumber {};
struct Rank {};
struct DenseRank {};
struct PercentRank {};
struct CumeDist {};
struct Ntile {
  TypedExpr buckets;
};
// A full copy of its own: no call shares an aggregate with another.
struct Aggregate {
  AggregateExpr aggregate;
};
struct Value {
  ValueWindowFunction function;
};
struct Lag {
  OffsetWindowFunction function;
};
struct Lead {
  OffsetWindowFunction function;
};
}  // namespace window_function

using WindowFunction =
    std::variant<window_function::RowNumber, window_function::Rank, window_function::DenseRank,
                 window_function::PercentRank, window_function::CumeDist, window_function::Ntile,
                 window_function::Aggregate, window_function::Value, window_function::Lag, window_function::Lead>;

// One window call. The frame is the syntax tree's, unchanged.
struct WindowExpr {
  WindowFunction function;
  std::vector<TypedExpr> partition_by;
  std::vector<SortExpr> order_by;
  std::optional<ast::WindowFrame> frame;
  ResolvedType result_type;

  std::string debug_text() const;
};

// ---- debug rendering of the kinds that wrap one value: Name(value) ----

namespace value_window_function {
void debug(ast::DebugWriter& w, const FirstValue& v);
void debug(ast::DebugWriter& w, const LastValue& v);
}  // namespace value_window_function

namespace window_function {
void debug(ast::DebugWriter& w, const Ntile& v);
void debug(ast::DebugWriter& w, const Aggregate& v);
void debug(ast::DebugWriter& w, const Value& v);
void debug(ast::DebugWriter& w, const Lag& v);
void debug(ast::DebugWriter& w, const Lead& v);
}  // namespace window_function

}  // namespace quivel_sql

namespace quivel_sql::ast {

#define QUIVEL_CALL_RECORD(Type, Name, ...)                  \
  template <> struct RecordInfo<Type> {                      \
    using T = Type;                                          \
    static constexpr std::string_view name = Name;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  }

#define QUIVEL_AGGREGATE_KIND(Kind, ...) \
  QUIVEL_CALL_RECORD(quivel_sql::aggregate_function::Kind, #Kind __VA_OPT__(, ) __VA_ARGS__)

QUIVEL_AGGREGATE_KIND(Count);
QUIVEL_AGGREGATE_KIND(Sum);
QUIVEL_AGGREGATE_KIND(Total);
QUIVEL_AGGREGATE_KIND(Avg);
QUIVEL_AGGREGATE_KIND(Min);
QUIVEL_AGGREGATE_KIND(Max);
QUIVEL_AGGREGATE_KIND(GroupConcat, optional("separator", &T::separator));
QUIVEL_AGGREGATE_KIND(StringAgg, optional("separator", &T::separator));
QUIVEL_AGGREGATE_KIND(ArrayAgg);
QUIVEL_AGGREGATE_KIND(JsonGroupArray);
QUIVEL_AGGREGATE_KIND(JsonGroupObject);
QUIVEL_AGGREGATE_KIND(JsonbAgg);
QUIVEL_AGGREGATE_KIND(JsonbObjectAgg);
QUIVEL_AGGREGATE_KIND(PercentileDisc, required("fraction", &T::fraction));
QUIVEL_AGGREGATE_KIND(PercentileCont, required("fraction", &T::fraction));
QUIVEL_AGGREGATE_KIND(QuantileCont, required("fraction", &T::fraction));
QUIVEL_AGGREGATE_KIND(Variance, required("sample", &T::sample));
QUIVEL_AGGREGATE_KIND(Stddev, required("sample", &T::sample));
QUIVEL_AGGREGATE_KIND(Covariance, required("sample", &T::sample));
QUIVEL_AGGREGATE_KIND(Corr);
QUIVEL_AGGREGATE_KIND(Median);
QUIVEL_AGGREGATE_KIND(Mode);
QUIVEL_AGGREGATE_KIND(RegrCount);
QUIVEL_AGGREGATE_KIND(RegrAvgX);
QUIVEL_AGGREGATE_KIND(RegrAvgY);
QUIVEL_AGGREGATE_KIND(RegrSxx);
QUIVEL_AGGREGATE_KIND(RegrSyy);
QUIVEL_AGGREGATE_KIND(RegrSxy);
QUIVEL_AGGREGATE_KIND(RegrSlope);
QUIVEL_AGGREGATE_KIND(RegrIntercept);
QUIVEL_AGGREGATE_KIND(RegrR2);
QUIVEL_AGGREGATE_KIND(AnyValue);
QUIVEL_AGGREGATE_KIND(First);
QUIVEL_AGGREGATE_KIND(Last);
QUIVEL_AGGREGATE_KIND(ArgMin);
QUIVEL_AGGREGATE_KIND(ArgMax);
QUIVEL_AGGREGATE_KIND(BitAnd);
QUIVEL_AGGREGATE_KIND(BitOr);
QUIVEL_AGGREGATE_KIND(BitXor);
QUIVEL_AGGREGATE_KIND(BoolAnd);
QUIVEL_AGGREGATE_KIND(BoolOr);

#undef QUIVEL_AGGREGATE_KIND

QUIVEL_CALL_RECORD(quivel_sql::AggregateExpr, "AggregateExpr", required("function", &T::function),
                   optional("arg", &T::arg), required("extra_args", &T::extra_args),
                   required("distinct", &T::distinct), required("result_type", &T::result_type),
                   optional("filter", &T::filter), required("order_by", &T::order_by));
QUIVEL_CALL_RECORD(quivel_sql::value_window_function::NthValue, "NthValue", required("value", &T::value),
                   required("nth", &T::nth));
QUIVEL_CALL_RECORD(quivel_sql::OffsetWindowFunction, "OffsetWindowFunction", required("value", &T::value),
                   optional("offset", &T::offset), optional("default", &T::default_value));
QUIVEL_CALL_RECORD(quivel_sql::window_function::RowNumber, "RowNumber");
QUIVEL_CALL_RECORD(quivel_sql::window_function::Rank, "Rank");
QUIVEL_CALL_RECORD(quivel_sql::window_function::DenseRank, "DenseRank");
QUIVEL_CALL_RECORD(quivel_sql::window_function::PercentRank, "PercentRank");
QUIVEL_CALL_RECORD(quivel_sql::window_function::CumeDist, "CumeDist");
QUIVEL_CALL_RECORD(quivel_sql::WindowExpr, "WindowExpr", required("function", &T::function),
                   required("partition_by", &T::partition_by), required("order_by", &T::order_by),
                   optional("frame", &T::frame), required("result_type", &T::result_type));

#undef QUIVEL_CALL_RECORD

template <> struct VariantInfo<quivel_sql::AggregateFunction> {
  static constexpr std::string_view name = "AggregateFunction";
  static constexpr std::array<std::string_view, 41> names = {
      "Count",          "Sum",           "Total",          "Avg",          "Min",
      "Max",            "GroupConcat",   "StringAgg",      "ArrayAgg",     "JsonGroupArray",
      "JsonGroupObject", "JsonbAgg",     "JsonbObjectAgg", "PercentileDisc", "PercentileCont",
      "QuantileCont",   "Variance",      "Stddev",         "Covariance",   "Corr",
      "Median",         "Mode",          "RegrCount",      "RegrAvgX",     "RegrAvgY",
      "RegrSxx",        "RegrSyy",       "RegrSxy",        "RegrSlope",    "RegrIntercept",
      "RegrR2",         "AnyValue",      "First",          "Last",         "ArgMin",
      "ArgMax",         "BitAnd",        "BitOr",          "BitXor",       "BoolAnd",
      "BoolOr"};
};
template <> struct VariantInfo<quivel_sql::WindowFunction> {
  static constexpr std::string_view name = "WindowFunction";
  static constexpr std::array<std::string_view, 10> names = {"RowNumber", "Rank", "DenseRank", "PercentRank",
                                                             "CumeDist",  "Ntile", "Aggregate", "Value",
                                                             "Lag",       "Lead"};
};
template <> struct VariantInfo<quivel_sql::ValueWindowFunction> {
  static constexpr std::string_view name = "ValueWindowFunction";
  static constexpr std::array<std::string_view, 3> names = {"FirstValue", "LastValue", "NthValue"};
};

}  // namespace quivel_sql::ast
