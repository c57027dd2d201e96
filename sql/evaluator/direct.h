#pragma once

// The direct road of the evaluator: filters and assignments over plain
// columns and constants (`id % 10 = 3`, `a BETWEEN 300 AND 309`, `b + 1`, `CAST(a AS DOUBLE)`,
// `substr(s, 1 + i % 31, 10)`) computed on unboxed integers, doubles,
// truths and borrowed texts, with no value built, copied or freed per node. It takes only what it can decide
// exactly as the tree walk would: any other node, any value of another kind
// and any failure at all (overflow, division by zero, a type mismatch, an
// unordered comparison) leaves the whole expression to the walk, which then
// gives its own value or its own first error. It evaluates the operands in
// the walk's order and stops where the walk would, so it never reaches a
// part the walk would not.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/evaluator/context.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::direct {

// Whether the direct road may decide this call (substr over a text and
// integers); every other call is the walk's alone.
bool takes_call(const typed_expr::FunctionCall& call);

// The value of `expr` when the direct road decides it; none to leave it to
// the tree walk.
std::optional<SqlValue> evaluate(const TypedExpr& expr, const EvalContext& ctx);

// An expression the direct road decides whatever its row holds (plain
// columns, literals and the operators above, with no kept constant), made
// once into steps that run over a row in its stored bytes: a statement
// that filters every row of a table decodes none it leaves, and builds no
// value per node. It decides exactly what direct::evaluate decides over the
// decoded row, with no kept constants; any other row (a value of another
// kind, a failure, bytes decoding refuses) is left to the caller's decode
// and tree walk, which give its value or its error.
class StoredRowProgram {
 public:
  // None for an expression that is not wholly such.
  static std::optional<StoredRowProgram> compile(const TypedExpr& expr);

  StoredRowProgram(StoredRowProgram&&) noexcept;
  StoredRowProgram& operator=(StoredRowProgram&&) noexcept;
  ~StoredRowProgram();

  // The row positions it reads, ascending.
  std::span<const std::uint32_t> columns() const { return columns_; }

  // Whether the expression is Boolean TRUE over the stored row, as a
  // filter keeps rows; none where the row is left to the caller.
  std::optional<bool> is_true(std::string_view row) const;
  // Its value over the stored row; none where the row is left to the
  // caller.
  std::optional<SqlValue> value(std::string_view row) const;
  // Its value over a row of values, as direct::evaluate gives it with no
  // kept constants: a projection runs one program a column over each of
  // its rows instead of walking the column's tree for every row. None
  // where the row is left to the caller.
  std::optional<SqlValue> value_of(std::span<const SqlValue> row) const;
  // Whether it is Boolean TRUE over a row of values; none where the row is
  // left to the caller.
  std::optional<bool> is_true_of(std::span<const SqlValue> row) const;

  struct Step;

 private:
  StoredRowProgram();

  std::vector<Step> steps_;
  std::vector<std::uint32_t> columns_;
};

}  // namespace quivel_sql::evaluator::direct
