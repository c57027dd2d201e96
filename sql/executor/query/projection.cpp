#include "sql/executor/query/projection.h"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/evaluator/constant_values.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/direct.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/aggregate/parallel.h"

namespace quivel_sql::query {

namespace {

using quivel_core::Overloaded;

// The one column name every argument of a coalesce call references.
std::optional<std::string> merged_column_name(const TypedExpr& expr) {
  const auto* call = std::get_if<typed_expr::FunctionCall>(&expr.kind);
  if (call == nullptr || call->name != "coalesce" || call->args.empty()) return std::nullopt;
  const std::string* name = nullptr;
  for (const auto& arg : call->args) {
    const auto* ref = std::get_if<typed_expr::ColumnRef>(&arg.kind);
    if (ref == nullptr || (name != nullptr && ref->column != *name)) return std::nullopt;
    name = &ref->column;
  }
  return *name;
}

// Where each name of an All projection finds its input column.
ExecutorResult<std::vector<std::size_t>> positions_by_name(const projection::All& all, const Schema& input) {
  std::vector<std::size_t> positions;
  positions.reserve(all.columns.size());
  for (const auto& name : all.columns) {
    std::size_t at = 0;
    while (at < input.size() && input[at].name != name) ++at;
    if (at == input.size()) return std::unexpected(ExecutorError::ColumnNotFound{name});
    positions.push_back(at);
  }
  return positions;
}

bool by_position(const projection::All& all, const Schema& input) { return all.columns.size() == input.size(); }

ExecutorResult<std::vector<SqlValue>> pick(std::span<const SqlValue> row, const projection::All& all,
                                           std::span<const std::size_t> positions) {
  std::vector<SqlValue> out;
  out.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] >= row.size()) {
      return std::unexpected(ExecutorError::invalid_operation(
          "project", fmt::format("row is missing projected column '{}'", all.columns[i])));
    }
    out.push_back(row[positions[i]]);
  }
  return out;
}

using Programs = std::vector<std::optional<evaluator::direct::StoredRowProgram>>;

// A program for each column the direct road decides whatever the row, once
// the rows are enough to repay making them.
constexpr std::size_t kProgrammedRows = 16;

Programs column_programs(const projection::Columns& cols) {
  Programs programs;
  programs.reserve(cols.columns.size());
  for (const auto& c : cols.columns) {
    const bool plain = std::holds_alternative<typed_expr::ColumnRef>(c.expr.kind) ||
                       std::holds_alternative<typed_expr::Literal>(c.expr.kind);
    programs.push_back(plain ? std::nullopt : evaluator::direct::StoredRowProgram::compile(c.expr));
  }
  return programs;
}

// `programs`, when given, hold one entry a column: a column with a program
// takes its value from it unless the program leaves the row to the tree.
ExecutorResult<std::vector<SqlValue>> evaluate_columns(std::span<const SqlValue> row, const projection::Columns& cols,
                                                       std::int64_t statement_timestamp,
                                                       evaluator::ConstantValues* constants = nullptr,
                                                       const Programs* programs = nullptr) {
  std::vector<SqlValue> out;
  out.reserve(cols.columns.size());
  const evaluator::EvalContext ctx{row, statement_timestamp, constants};
  for (std::size_t i = 0; i < cols.columns.size(); ++i) {
    const TypedExpr& expr = cols.columns[i].expr;
    // A plain column, the commonest projected expression, is the row's
    // value, as the evaluator gives it, without a trip through it.
    const auto* ref = std::get_if<typed_expr::ColumnRef>(&expr.kind);
    if (ref != nullptr && ref->column_index < row.size()) {
      out.push_back(row[ref->column_index]);
      continue;
    }
    if (programs != nullptr && (*programs)[i]) {
      if (auto v = (*programs)[i]->value_of(row)) {
        out.push_back(*std::move(v));
        continue;
      }
    }
    QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(expr, ctx));
    out.push_back(std::move(v));
  }
  return out;
}

// A result of at most this many rows keeps each row's own list of values
// for the columns it projects, whatever the row's width; a longer one only
// for rows at most twice as wide as the projection. A few wide lists cost
// less than an allocation and a copy per row, a million of them would not.
constexpr std::size_t kShortResult = 64;
// Picked columns held in place while a row's list is rearranged.
constexpr std::size_t kPickedInPlace = 8;

// Whether every projected column is a plain column reference, none twice,
// so that a row's values can be moved into their places.
bool distinct_plain_columns(const projection::Columns& cols) {
  if (cols.columns.size() > kPickedInPlace) return false;
  for (std::size_t i = 0; i < cols.columns.size(); ++i) {
    const auto* ref = std::get_if<typed_expr::ColumnRef>(&cols.columns[i].expr.kind);
    if (ref == nullptr) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (std::get<typed_expr::ColumnRef>(cols.columns[j].expr.kind).column_index == ref->column_index) return false;
    }
  }
  return true;
}

// The projected columns of `values` moved to the front of its own list,
// which is cut to them, when the row has every one and is not too wide to
// keep (see kShortResult); false, leaving `values` as it was, otherwise.
bool project_in_place(std::vector<SqlValue>& values, const projection::Columns& cols, bool short_result) {
  const std::size_t width = cols.columns.size();
  if (!short_result && values.size() > 2 * width) return false;
  for (const auto& c : cols.columns) {
    if (std::get<typed_expr::ColumnRef>(c.expr.kind).column_index >= values.size()) return false;
  }
  absl::InlinedVector<SqlValue, kPickedInPlace> picked;
  for (const auto& c : cols.columns) {
    picked.push_back(std::move(values[std::get<typed_expr::ColumnRef>(c.expr.kind).column_index]));
  }
  values.resize(width);
  std::move(picked.begin(), picked.end(), values.begin());
  return true;
}

// Whether column i is the input's column i for every i: a row exactly as
// wide as the list is then its own projection, as a grouping's rows are.
bool leading_columns_in_order(const projection::Columns& cols) {
  for (std::size_t i = 0; i < cols.columns.size(); ++i) {
    const auto* ref = std::get_if<typed_expr::ColumnRef>(&cols.columns[i].expr.kind);
    if (ref == nullptr || ref->column_index != i) return false;
  }
  return true;
}

// The Columns projection of each of `rows`, appended to `out` in order,
// up to the first row that fails, whose error it gives. A row's own list
// becomes its result where its values are the projection's (see
// kShortResult for `short_result`); another's is freed as it is projected
// when `release` says so. `programs` is empty or column_programs' of
// `cols`.
ExecutorResult<void> project_columns(std::span<Row> rows, const projection::Columns& cols, std::int64_t now,
                                     bool short_result, const Programs& programs, bool release,
                                     std::vector<std::vector<SqlValue>>& out) {
  const bool in_place = distinct_plain_columns(cols);
  const bool in_order = leading_columns_in_order(cols);
  evaluator::ConstantValues constants;
  for (const auto& c : cols.columns) constants.add(c.expr);
  for (auto& row : rows) {
    if (in_order && row.values.size() == cols.columns.size()) {
      out.push_back(std::move(row.values));
      continue;
    }
    if (in_place && project_in_place(row.values, cols, short_result)) {
      out.push_back(std::move(row.values));
      continue;
    }
    QUIVEL_TRY_ASSIGN(auto values,
                      evaluate_columns(row.values, cols, now, &constants, programs.empty() ? nullptr : &programs));
    out.push_back(std::move(values));
    if (release) row.values = {};
  }
  return {};
}

// Whether every column is a plain one or has a program: such a column
// reads its row alone (no clock, no subquery, nothing volatile) and is a
// tree of a few levels, so that any thread may project it.
bool programmed_throughout(const projection::Columns& cols, const Programs& programs) {
  for (std::size_t i = 0; i < cols.columns.size(); ++i) {
    const TypedExpr& expr = cols.columns[i].expr;
    const bool plain = std::holds_alternative<typed_expr::ColumnRef>(expr.kind) ||
                       std::holds_alternative<typed_expr::Literal>(expr.kind);
    if (!plain && !programs[i]) return false;
  }
  return true;
}

}  // namespace

ColumnInfo column_info_from_projection(const ProjectedColumn& column, std::size_t position) {
  std::string name;
  if (column.alias) {
    name = *column.alias;
  } else if (const auto* ref = std::get_if<typed_expr::ColumnRef>(&column.expr.kind)) {
    name = ref->column;
  } else if (auto merged = merged_column_name(column.expr)) {
    name = std::move(*merged);
  } else {
    name = fmt::format("col_{}", position);
  }
  return ColumnInfo{std::move(name), column.expr.resolved_type};
}

ExecutorResult<std::vector<ColumnInfo>> projected_columns(const Projection& projection, const Schema& input_columns) {
  std::vector<ColumnInfo> out;
  if (const auto* cols = std::get_if<projection::Columns>(&projection)) {
    out.reserve(cols->columns.size());
    for (std::size_t i = 0; i < cols->columns.size(); ++i) out.push_back(column_info_from_projection(cols->columns[i], i));
    return out;
  }
  const auto& all = std::get<projection::All>(projection);
  out.reserve(all.columns.size());
  if (by_position(all, input_columns)) {
    for (std::size_t i = 0; i < all.columns.size(); ++i) out.push_back({all.columns[i], input_columns[i].data_type});
    return out;
  }
  QUIVEL_TRY_ASSIGN(const auto positions, positions_by_name(all, input_columns));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    out.push_back({all.columns[i], input_columns[positions[i]].data_type});
  }
  return out;
}

ExecutorResult<std::vector<SqlValue>> project_row_values(std::span<const SqlValue> row, const Projection& projection,
                                                         const Schema& input_columns) {
  return std::visit(
      Overloaded{
          [&](const projection::Columns& cols) {
            return evaluate_columns(row, cols, evaluator::context::current_statement_timestamp());
          },
          [&](const projection::All& all) -> ExecutorResult<std::vector<SqlValue>> {
            if (by_position(all, input_columns)) return std::vector<SqlValue>(row.begin(), row.end());
            QUIVEL_TRY_ASSIGN(const auto positions, positions_by_name(all, input_columns));
            return pick(row, all, positions);
          },
      },
      projection);
}

ExecutorResult<QueryResult> execute_project(std::vector<Row> rows, const Projection& projection,
                                            const Schema& input_columns) {
  QueryResult result;
  QUIVEL_TRY_ASSIGN(result.columns, projected_columns(projection, input_columns));
  result.rows.reserve(rows.size());
  if (const auto* cols = std::get_if<projection::Columns>(&projection)) {
    const Programs programs = rows.size() >= kProgrammedRows ? column_programs(*cols) : Programs();
    QUIVEL_TRY(project_columns(rows, *cols, evaluator::context::current_statement_timestamp(),
                               rows.size() <= kShortResult, programs, true, result.rows));
    return result;
  }
  const auto& all = std::get<projection::All>(projection);
  if (by_position(all, input_columns)) {
    for (auto& row : rows) result.rows.push_back(std::move(row.values));
    return result;
  }
  QUIVEL_TRY_ASSIGN(const auto positions, positions_by_name(all, input_columns));
  for (auto& row : rows) {
    QUIVEL_TRY_ASSIGN(auto values, pick(row.values, all, positions));
    result.rows.push_back(std::move(values));
    row.values = {};
  }
  return result;
}

std::size_t projection_workers(const Projection& projection) {
  const auto* cols = std::get_if<projection::Columns>(&projection);
  if (cols == nullptr || !programmed_throughout(*cols, column_programs(*cols))) return 1;
  const std::optional<std::size_t> processors = aggregate::usable_processors();
  return processors ? std::clamp<std::size_t>(*processors, 1, kMaxProjectionWorkers) : 1;
}

ExecutorResult<QueryResult> execute_project_in_parts(std::vector<Row>&& rows, const Projection& projection,
                                                     const Schema& input_columns, std::size_t workers) {
  const auto* cols = std::get_if<projection::Columns>(&projection);
  const std::size_t parts = std::min(workers, rows.size() / kProjectedRowsPerPart);
  if (cols == nullptr || parts < 2) return execute_project(std::move(rows), projection, input_columns);
  const Programs programs = column_programs(*cols);
  if (!programmed_throughout(*cols, programs)) return execute_project(std::move(rows), projection, input_columns);
  QueryResult result;
  QUIVEL_TRY_ASSIGN(result.columns, projected_columns(projection, input_columns));
  const std::int64_t now = evaluator::context::current_statement_timestamp();
  std::vector<std::vector<std::vector<SqlValue>>> projected(parts);
  std::vector<ExecutorResult<void>> done(parts);
  // The input rows are left to the caller: workers freeing them at once
  // would queue on one allocator lock, and so would a thread beside the
  // one that made them, while that one allocates.
  aggregate::run_chunks_on_threads(parts, rows.size(), [&](std::size_t k, std::size_t first, std::size_t count) {
    projected[k].reserve(count);
    done[k] = project_columns(std::span(rows).subspan(first, count), *cols, now, false, programs, false, projected[k]);
  });
  // A part ends at its first failing row, and every row before the part
  // was projected: the lowest part's failure is the first row's to fail.
  for (ExecutorResult<void>& part : done) {
    if (!part) return std::unexpected(std::move(part).error());
  }
  result.rows.reserve(rows.size());
  for (auto& part : projected) {
    std::move(part.begin(), part.end(), std::back_inserter(result.rows));
  }
  return result;
}

}  // namespace quivel_sql::query
