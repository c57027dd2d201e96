#pragma once

// PlannerError: the one error of expression typing and statement planning.
// Planning stops at the first failing check; the error names what failed
// and, for most cases, where in the SQL text.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "core/variant_error.h"

namespace quivel_sql {

// A source position; line 0 with column 0 means none is known.
struct SourcePosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// The cases of PlannerError, which its VariantError base holds.
struct PlannerErrorCases {
  struct InvalidPragma { std::string name; std::string reason; };
  struct TableNotFound { std::string table; SourcePosition pos; };
  struct TableAlreadyExists { std::string table; };
  struct ColumnNotFound { std::string column_name; std::string table; SourcePosition pos; };
  struct AmbiguousColumn { std::string column_name; std::vector<std::string> tables; SourcePosition pos; };
  struct IndexAlreadyExists { std::string index; };
  struct IndexNotFound { std::string index; };
  struct TableFunctionNotFound { std::string name; SourcePosition pos; };
  struct TypeMismatch { std::string expected; std::string found; SourcePosition pos; };
  struct InvalidOperator { std::string op; std::string type_name; SourcePosition pos; };
  struct NullConstraintViolation { std::string column_name; SourcePosition pos; };
  struct VectorDimensionMismatch { std::uint32_t expected; std::uint32_t found; SourcePosition pos; };
  struct InvalidMetric { std::string metric; SourcePosition pos; };
  struct ColumnValueCountMismatch { std::size_t columns; std::size_t values; SourcePosition pos; };
  struct InvalidExpression { std::string message; };
  struct SetOperationColumnCountMismatch { std::size_t left; std::size_t right; SourcePosition pos; };
  struct CteColumnCountMismatch { std::string name; std::size_t declared; std::size_t actual; SourcePosition pos; };
  struct DuplicateCteColumn { std::string name; std::string column_name; SourcePosition pos; };
  struct ValuesRowWidthMismatch { std::size_t row; std::size_t expected; std::size_t found; SourcePosition pos; };
  struct AliasColumnCountMismatch { std::string alias; std::size_t declared; std::size_t actual; SourcePosition pos; };
  struct RowFieldCountMismatch { std::size_t left; std::size_t right; SourcePosition pos; };
  struct DistinctOnOrderByMismatch { SourcePosition pos; };
  struct LateralJoinType { std::string join_type; SourcePosition pos; };
  struct UnsupportedFeature { std::string feature; std::string expected_in; SourcePosition pos; };

  using Variant =
      std::variant<InvalidPragma, TableNotFound, TableAlreadyExists, ColumnNotFound, AmbiguousColumn,
                   IndexAlreadyExists, IndexNotFound, TableFunctionNotFound, TypeMismatch, InvalidOperator,
                   NullConstraintViolation, VectorDimensionMismatch, InvalidMetric, ColumnValueCountMismatch,
                   InvalidExpression, SetOperationColumnCountMismatch, CteColumnCountMismatch, DuplicateCteColumn,
                   ValuesRowWidthMismatch, AliasColumnCountMismatch, RowFieldCountMismatch,
                   DistinctOnOrderByMismatch, LateralJoinType, UnsupportedFeature>;
};

class PlannerError : public quivel_core::VariantError<PlannerErrorCases> {
 public:
  using VariantError::VariantError;

  static PlannerError unsupported_feature(std::string_view feature, std::string_view expected_in,
                                          std::uint64_t line, std::uint64_t column);
  static PlannerError type_mismatch(std::string_view expected, std::string_view found, std::uint64_t line,
                                    std::uint64_t column);
  static PlannerError column_not_found(std::string_view column_name, std::string_view table, std::uint64_t line,
                                       std::uint64_t column);
  static PlannerError invalid_expression(std::string_view message);
  static PlannerError duplicate_cte_column(std::string_view name, std::string_view column_name,
                                           std::uint64_t line, std::uint64_t column);

  // "QUIVEL-C001" and so on; InvalidPragma has none of its own ("QUIVEL-F002" once unified).
  std::string_view code() const;
  // The position of the cases that have one.
  std::optional<SourcePosition> position() const;
  // The display text, with the code prefix and, where the case shows one, the position.
  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const PlannerError& e);

template <class T>
using PlannerResult = std::expected<T, PlannerError>;

// An InvalidExpression, as the typing and planning code fail with one.
inline std::unexpected<PlannerError> invalid(std::string_view message) {
  return std::unexpected(PlannerError::invalid_expression(message));
}

// ["a", "b"]: the names double-quoted and escaped, as messages list tables.
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace quivel_sql
