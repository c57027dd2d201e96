#pragma once

// What a WHERE predicate says about one column's bounds, in a form the
// row-group statistics of a columnar table can answer without reading the
// group's data. It only ever proves that a group holds no matching row:
// the predicate itself still decides every row that is read, so anything
// it cannot express is simply not pushed down.

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "sql/columnar/statistics.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::columnar_scan {

// Columns are table column positions.
struct PushdownFilter {
  struct Eq {
    std::size_t column = 0;
    SqlValue value;
  };
  // Both bounds are inclusive, whatever the comparison said: a strict bound
  // prunes a little less, never a matching row.
  struct Range {
    std::size_t column = 0;
    std::optional<SqlValue> lower;
    std::optional<SqlValue> upper;
  };
  struct IsNull {
    std::size_t column = 0;
    bool is_null = true;  // false: IS NOT NULL
  };
  struct And {
    std::vector<PushdownFilter> members;
  };
  struct Or {
    std::vector<PushdownFilter> members;
  };

  std::variant<Eq, Range, IsNull, And, Or> kind;
};

// The pushdown of a predicate, none when it does not translate: a column
// compared with a constant (a literal, evaluated once; a whole number
// compared with a BIGINT or DOUBLE column as a value of that type),
// BETWEEN two constants, IS [NOT] NULL, and AND and OR of two
// translatable halves. A conjunction with one untranslatable half is not
// kept half.
std::optional<PushdownFilter> expr_to_pushdown(const TypedExpr& predicate);

// True when the statistics prove that no row of the group matches. Values
// compare under SqlValue::partial_cmp, and an unordered comparison (values
// of different variants among them) never skips; neither does a column the
// statistics do not cover.
bool evaluate_pushdown(const PushdownFilter& filter, const RowGroupStatistics& statistics);

}  // namespace quivel_sql::columnar_scan
