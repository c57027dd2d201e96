#pragma once

// Two-operand operators over values already in hand: arithmetic on
// integers, floats and decimals, date, time and interval arithmetic,
// concatenation, bitwise operators and shifts, three-valued AND and OR, and
// the six comparisons. The evaluator calls it after evaluating both
// operands; CASE, IN, BETWEEN and the row predicates compare through it.
// Pure functions, safe on any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/ast/expr.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::binary_op {

// A three-valued truth: nullopt is NULL (unknown).
using Truth = std::optional<bool>;

SqlValue truth_value(Truth t);
// The three-valued AND: FALSE wins over NULL.
Truth truth_and(Truth a, Truth b);

// `result_type` matters to decimal arithmetic only, which rounds and
// checks its result to the DECIMAL(p, s) given; without a DECIMAL result
// type, decimal operands have no arithmetic.
ExecutorResult<SqlValue> eval_binary_values_with_type(ast::BinaryOp op, SqlValue left, SqlValue right,
                                                      const ResolvedType* result_type);
// The same over operands the caller keeps, for every operator but ||,
// which takes its operands' strings.
ExecutorResult<SqlValue> eval_binary_values_read(ast::BinaryOp op, const SqlValue& left, const SqlValue& right,
                                                 const ResolvedType* result_type);

// `op` is one of Eq, Neq, Lt, Gt, LtEq, GtEq. NULL on either side gives
// NULL; operands without an order between them (different kinds, a NaN,
// vectors and nested values, two different JSON documents under an ordering
// operator) are a "Comparable" mismatch.
ExecutorResult<Truth> compare(const SqlValue& left, const SqlValue& right, ast::BinaryOp op);

// The exact numeric order of two values of the kinds Integer, BigInt, Float
// and Double: integers compare as integers, an integer and a float by their
// exact values, a NaN is unordered. None when either value is of another
// kind.
std::optional<std::partial_ordering> numeric_order(const SqlValue& left, const SqlValue& right);
// Its order of an integer against a double.
std::partial_ordering integer_double_order(std::int64_t i, double d);

// Integer, BigInt, Float and Double directly, a Decimal through its decimal
// text; none for every other kind, NULL included.
std::optional<double> numeric_as_f64(const SqlValue& value);

// Calendar months first (the day clamped to the month's end), then the days
// and microseconds as one duration. Outside the calendar or the 64-bit
// microsecond range: IntegerOverflow.
ExecutorResult<SqlValue> add_timestamp_interval(std::int64_t timestamp, std::int32_t months, std::int32_t days,
                                                std::int64_t micros);

// "{expected}, got {left type} vs {right type}".
ExecutorError type_mismatch(std::string_view expected, const SqlValue& left, const SqlValue& right);

}  // namespace quivel_sql::evaluator::binary_op
