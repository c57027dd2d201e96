#pragma once

// The vector SQL functions' shared pieces: the metric a distance is
// measured in and the error of the vector functions.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "core/variant_error.h"
#include "sql/ast/data_type.h"

namespace quivel_sql::vector_ops {

// One metric for columns, indexes and the distance functions.
using VectorMetric = ast::VectorMetric;

// The cases of VectorError, which its VariantError base holds.
struct VectorErrorCases {
  struct ArgumentCountMismatch { std::size_t count; };
  struct TypeMismatch {};
  struct InvalidVectorLiteral { std::string reason; };
  struct InvalidMetric { std::string metric; std::string reason; };
  struct DimensionMismatch { std::size_t column; std::size_t query; };
  struct ZeroNormVector {};

  using Variant = std::variant<ArgumentCountMismatch, TypeMismatch, InvalidVectorLiteral, InvalidMetric,
                               DimensionMismatch, ZeroNormVector>;
};

// The error of the vector functions; evaluation carries it inside
// EvaluationError::Vector.
class VectorError : public quivel_core::VariantError<VectorErrorCases> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const VectorError& e);

// "cosine", "l2" or "inner", after trimming white space and lower-casing;
// the error carries the text as written.
std::expected<VectorMetric, VectorError> parse_metric(std::string_view text);

}  // namespace quivel_sql::vector_ops
