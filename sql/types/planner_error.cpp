/*
 * Builds planner errors and renders them as a code, an optional position and a display text. An
 * error holds one alternative of the case variant; code() looks it up by the alternative's index,
 * while position() and message() visit the held value. The factories copy their text arguments
 * into the case they build, so the error does not depend on the caller's buffers. The code numbers
 * stand both in the table and in the message formats, so a change to one has to be made in the
 * other.
 */
#include "sql/types/planner_error.h"

#include <fmt/format.h>

#include <ostream>

#include "core/text_format.h"

namespace quivel_sql {

using quivel_core::Overloaded;

namespace {

// Indexed by the place of a case in PlannerErrorCases::Variant, so entries follow that order and
// not the numbering of the codes: InvalidPragma comes first with F002, TypeMismatch at index 8
// gives T001, and UnsupportedFeature at index 23 gives F001. A case added or moved in the variant
// needs the same change here, or the cases after it report a neighbour's code.
constexpr std::string_view kCodes[] = {
    "QUIVEL-F002", "QUIVEL-C001", "QUIVEL-C002", "QUIVEL-C003", "QUIVEL-C004", "QUIVEL-C005",
    "QUIVEL-C006", "QUIVEL-C007", "QUIVEL-T001", "QUIVEL-T002", "QUIVEL-T003", "QUIVEL-T004",
    "QUIVEL-T005", "QUIVEL-T006", "QUIVEL-T007", "QUIVEL-T008", "QUIVEL-T009", "QUIVEL-T010",
    "QUIVEL-T011", "QUIVEL-T012", "QUIVEL-T013", "QUIVEL-T014", "QUIVEL-T015", "QUIVEL-F001",
};

}  // namespace

// Quoting keeps a name that holds a comma or a bracket apart from the list's own punctuation. An
// empty list gives "[]".
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    quivel_core::append_debug_quoted(names[i], out);
  }
  return out + "]";
}

// The position is stored and comes back from position(), but message() leaves it out for this
// case.
PlannerError PlannerError::unsupported_feature(std::string_view feature, std::string_view expected_in,
                                               std::uint64_t line, std::uint64_t column) {
  return UnsupportedFeature{std::string(feature), std::string(expected_in), {line, column}};
}
PlannerError PlannerError::type_mismatch(std::string_view expected, std::string_view found, std::uint64_t line,
                                         std::uint64_t column) {
  return TypeMismatch{std::string(expected), std::string(found), {line, column}};
}
PlannerError PlannerError::column_not_found(std::string_view column_name, std::string_view table,
                                            std::uint64_t line, std::uint64_t column) {
  return ColumnNotFound{std::string(column_name), std::string(table), {line, column}};
}
// Carries no position, so position() gives nothing; a place worth reporting has to be part of the
// message itself.
PlannerError PlannerError::invalid_expression(std::string_view message) {
  return InvalidExpression{std::string(message)};
}
// name is the table expression and column_name the column it declares more than once. Both are
// string views, so swapping them still compiles and garbles the message.
PlannerError PlannerError::duplicate_cte_column(std::string_view name, std::string_view column_name,
                                                std::uint64_t line, std::uint64_t column) {
  return DuplicateCteColumn{std::string(name), std::string(column_name), {line, column}};
}

// The view points at a string literal, so it stays valid after the error object is gone.
std::string_view PlannerError::code() const { return kCodes[index()]; }

std::optional<SourcePosition> PlannerError::position() const {
  return std::visit(
      [](const auto& e) -> std::optional<SourcePosition> {
        // Chosen at compile time for each case, since naming e.pos in a case without that field
        // would not compile. A new case with a field called pos is picked up without a change
        // here.
        if constexpr (requires { e.pos; }) {
          return e.pos;
        } else {
          return std::nullopt;
        }
      },
      variant());
}

std::string PlannerError::message() const {
  using E = PlannerError;
  // The handlers have to cover each case and share one return type, so a case added to the variant
  // without a handler here fails to compile. InvalidPragma alone is written without the error[...]
  // prefix, so its code comes from code() and not from the text.
  return std::visit(
      Overloaded{
          [](const E::InvalidPragma& e) { return fmt::format("invalid PRAGMA '{}': {}", e.name, e.reason); },
          [](const E::TableNotFound& e) {
            return fmt::format("error[QUIVEL-C001]: table '{}' not found at line {}, column {}", e.table,
                               e.pos.line, e.pos.column);
          },
          [](const E::TableAlreadyExists& e) {
            return fmt::format("error[QUIVEL-C002]: table '{}' already exists", e.table);
          },
          [](const E::ColumnNotFound& e) {
            return fmt::format("error[QUIVEL-C003]: column '{}' not found in table '{}' at line {}, column {}",
                               e.column_name, e.table, e.pos.line, e.pos.column);
          },
          [](const E::AmbiguousColumn& e) {
            return fmt::format("error[QUIVEL-C004]: ambiguous column '{}' found in tables: {} at line {}, column {}",
                               e.column_name, quoted_name_list(e.tables), e.pos.line, e.pos.column);
          },
          [](const E::IndexAlreadyExists& e) {
            return fmt::format("error[QUIVEL-C005]: index '{}' already exists", e.index);
          },
          [](const E::IndexNotFound& e) { return fmt::format("error[QUIVEL-C006]: index '{}' not found", e.index); },
          [](const E::TableFunctionNotFound& e) {
            return fmt::format("error[QUIVEL-C007]: table function '{}' does not exist at line {}, column {}", e.name,
                               e.pos.line, e.pos.column);
          },
          [](const E::TypeMismatch& e) {
            return fmt::format("error[QUIVEL-T001]: type mismatch at line {}, column {}: expected {}, found {}",
                               e.pos.line, e.pos.column, e.expected, e.found);
          },
          [](const E::InvalidOperator& e) {
            return fmt::format("error[QUIVEL-T002]: invalid operator '{}' for type '{}' at line {}, column {}", e.op,
                               e.type_name, e.pos.line, e.pos.column);
          },
          [](const E::NullConstraintViolation& e) {
            return fmt::format("error[QUIVEL-T003]: null constraint violation for column '{}' at line {}, column {}",
                               e.column_name, e.pos.line, e.pos.column);
          },
          [](const E::VectorDimensionMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T004]: vector dimension mismatch at line {}, column {}: expected {}, found {}",
                e.pos.line, e.pos.column, e.expected, e.found);
          },
          [](const E::InvalidMetric& e) {
            // The options listed here repeat the names parse_metric accepts, so a new metric has
            // to be added in both places.
            return fmt::format(
                "error[QUIVEL-T005]: invalid metric '{}' at line {}, column {}. Valid options: cosine, l2, inner",
                e.metric, e.pos.line, e.pos.column);
          },
          [](const E::ColumnValueCountMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T006]: column count ({}) does not match value count ({}) at line {}, column {}",
                e.columns, e.values, e.pos.line, e.pos.column);
          },
          [](const E::InvalidExpression& e) {
            return fmt::format("error[QUIVEL-T007]: invalid expression: {}", e.message);
          },
          [](const E::SetOperationColumnCountMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T008]: set operation column count mismatch: left {}, right {} at line {}, column {}",
                e.left, e.right, e.pos.line, e.pos.column);
          },
          [](const E::CteColumnCountMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T009]: common table expression '{}' declares {} column names but its query returns {} "
                "columns at line {}, column {}",
                e.name, e.declared, e.actual, e.pos.line, e.pos.column);
          },
          [](const E::DuplicateCteColumn& e) {
            return fmt::format(
                "error[QUIVEL-T010]: common table expression '{}' declares column '{}' more than once at line {}, "
                "column {}",
                e.name, e.column_name, e.pos.line, e.pos.column);
          },
          [](const E::ValuesRowWidthMismatch& e) {
            // expected is the width of row 1, which the other rows are measured against: row 3
            // with found 2 and expected 4 reads "VALUES row 3 has 2 columns but row 1 has 4".
            return fmt::format(
                "error[QUIVEL-T011]: VALUES row {} has {} columns but row 1 has {} at line {}, column {}", e.row,
                e.found, e.expected, e.pos.line, e.pos.column);
          },
          [](const E::AliasColumnCountMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T012]: relation alias '{}' declares {} column names but the relation has {} columns at "
                "line {}, column {}",
                e.alias, e.declared, e.actual, e.pos.line, e.pos.column);
          },
          [](const E::RowFieldCountMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T013]: row value has {} fields but its comparison operand has {} at line {}, column {}",
                e.left, e.right, e.pos.line, e.pos.column);
          },
          [](const E::DistinctOnOrderByMismatch& e) {
            return fmt::format(
                "error[QUIVEL-T014]: SELECT DISTINCT ON expressions must match initial ORDER BY expressions at line "
                "{}, column {}",
                e.pos.line, e.pos.column);
          },
          [](const E::LateralJoinType& e) {
            return fmt::format("error[QUIVEL-T015]: {} JOIN cannot have a LATERAL right side at line {}, column {}",
                               e.join_type, e.pos.line, e.pos.column);
          },
          [](const E::UnsupportedFeature& e) {
            return fmt::format("error[QUIVEL-F001]: feature '{}' is not supported in this version. Expected in {}",
                               e.feature, e.expected_in);
          },
      },
      variant());
}

std::ostream& operator<<(std::ostream& os, const PlannerError& e) { return os << e.message(); }

}  // namespace quivel_sql
