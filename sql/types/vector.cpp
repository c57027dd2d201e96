/*
 * Words the errors of vector operations and reads a metric name into a VectorMetric, reporting an
 * unknown name as an InvalidMetric that message() can print.
 */
#include "sql/types/vector.h"

#include <fmt/format.h>

#include <ostream>

#include "core/unicode.h"

namespace quivel_sql::vector_ops {

std::string VectorError::message() const {
  return std::visit(
      quivel_core::Overloaded{
          [](const ArgumentCountMismatch& e) {
            return fmt::format("argument count mismatch: expected 3, got {}", e.count);
          },
          [](const TypeMismatch&) { return std::string("type mismatch: first argument must be VECTOR column"); },
          [](const InvalidVectorLiteral& e) { return fmt::format("invalid vector literal: {}", e.reason); },
          [](const InvalidMetric& e) { return fmt::format("invalid metric '{}': {}", e.metric, e.reason); },
          [](const DimensionMismatch& e) {
            return fmt::format("dimension mismatch: column has {} dimensions, query has {}", e.column, e.query);
          },
          [](const ZeroNormVector&) { return std::string("zero-norm vector cannot be used for cosine similarity"); },
      },
      variant());
}

std::ostream& operator<<(std::ostream& os, const VectorError& e) { return os << e.message(); }

std::expected<VectorMetric, VectorError> parse_metric(std::string_view text) {
  // Trimming and lowercasing come first, so " L2 " matches l2 and a text of white space alone ends
  // up empty.
  const std::string name = quivel_core::unicode::to_lower(quivel_core::unicode::trim_white_space(text));
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "l2") return VectorMetric::L2;
  if (name == "inner") return VectorMetric::Inner;
  // A blank text gets its own reason, as quoting the name would show just ''.
  std::string reason = name.empty() ? std::string("empty metric string")
                                    : fmt::format("expected 'cosine', 'l2', or 'inner', got '{}'", name);
  // The error keeps the text as given while the reason quotes the normalized name: " Dot " prints
  // as invalid metric ' Dot ': expected 'cosine', 'l2', or 'inner', got 'dot'.
  return std::unexpected(VectorError::InvalidMetric{std::string(text), std::move(reason)});
}

}  // namespace quivel_sql::vector_ops
