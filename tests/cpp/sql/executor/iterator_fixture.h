#pragma once

// Row iterators in tests: rows of values in, rows (or the first error's
// text) out, over hand-built keys and predicates that read columns by
// position.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/executor/query/row_iterator.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query::testing {

using V = SqlValue;
using RT = ResolvedType;

// c0, c1, ...: appended rather than concatenated to a literal, which GCC 12
// misreads as an overlapping copy.
inline std::string column_name(std::uint64_t index) {
  std::string name = "c";
  name += std::to_string(index);
  return name;
}

inline TypedExpr column(std::uint64_t index, RT type = RT::Integer{}) {
  return TypedExpr{typed_expr::ColumnRef{"t", column_name(index), index}, std::move(type), {}};
}

inline SortExpr key(std::uint64_t index, bool ascending = true, bool nulls_first = false) {
  return SortExpr{column(index), ascending, nulls_first};
}

// 1 / 0 over Integers: evaluating it fails with division by zero.
inline TypedExpr failing() {
  auto one = TypedExpr{typed_expr::Literal{ast::literal::Number{"1"}}, RT::Integer{}, {}};
  auto zero = TypedExpr{typed_expr::Literal{ast::literal::Number{"0"}}, RT::Integer{}, {}};
  return TypedExpr::binary_op(std::move(one), ast::BinaryOp::Div, std::move(zero), RT::Integer{}, {});
}

inline Schema schema_of(std::size_t width) {
  Schema s;
  for (std::size_t i = 0; i < width; ++i) s.push_back(catalog::ColumnMetadata::create(column_name(i), RT::Integer{}));
  return s;
}

// Rows numbered from 1, as a table scan would give them.
inline RowIteratorPtr rows_of(std::vector<std::vector<V>> values) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < values.size(); ++i) rows.push_back(Row{i + 1, std::move(values[i])});
  const std::size_t width = rows.empty() ? 0 : rows.front().values.size();
  return std::make_unique<VecIterator>(schema_of(width), std::move(rows));
}

// A single-column input.
inline RowIteratorPtr column_of(std::vector<V> values) {
  std::vector<std::vector<V>> rows;
  for (auto& v : values) rows.push_back({std::move(v)});
  return rows_of(std::move(rows));
}

// Counts the rows pulled through it.
class CountingIterator final : public RowIterator {
 public:
  CountingIterator(RowIteratorPtr input, std::size_t& pulled) : input_(std::move(input)), pulled_(&pulled) {}
  RowResult next_row() override {
    auto r = input_->next_row();
    if (r && *r) ++*pulled_;
    return r;
  }
  const Schema& schema() const override { return input_->schema(); }

 private:
  RowIteratorPtr input_;
  std::size_t* pulled_;
};

struct Drained {
  std::vector<Row> rows;
  std::string error;  // empty when the iterator reached its end
};

inline Drained drain(RowIterator& it) {
  Drained out;
  for (;;) {
    auto r = it.next_row();
    if (!r) {
      out.error = r.error().message();
      return out;
    }
    if (!*r) return out;
    out.rows.push_back(std::move(**r));
  }
}

// The values of one column of the rows, as debug texts.
inline std::vector<std::string> column_texts(const std::vector<Row>& rows, std::size_t column = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.values.at(column).debug_text());
  return out;
}

inline std::vector<std::uint64_t> row_ids(const std::vector<Row>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.row_id);
  return out;
}

}  // namespace quivel_sql::query::testing
