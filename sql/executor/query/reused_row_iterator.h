#pragma once

// A source that decodes each row into the one row it holds: a row it hands
// out is moved out, one a filter or a fold refuses stays and lends its
// buffers to the next, so that rows passed over cost no allocation.

#include <optional>
#include <utility>

#include "core/try.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/row_iterator.h"

namespace quivel_sql::query {

class ReusedRowIterator : public RowIterator {
 public:
  RowResult next_row() final {
    QUIVEL_TRY_ASSIGN(const bool found, read_into(row_));
    if (!found) return std::nullopt;
    return std::move(row_);
  }

  RowResult next_row_if(RowTest keep) final {
    for (;;) {
      QUIVEL_TRY_ASSIGN(const bool found, read_into(row_));
      if (!found) return std::nullopt;
      QUIVEL_TRY_ASSIGN(const bool kept, keep(row_));
      if (kept) return std::move(row_);
    }
  }

 protected:
  // The next row into `row`, whose buffers it may reuse; false at the end.
  virtual ExecutorResult<bool> read_into(Row& row) = 0;

 private:
  Row row_;
};

}  // namespace quivel_sql::query
