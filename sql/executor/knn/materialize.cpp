#include "sql/executor/knn/materialize.h"

#include <utility>

namespace quivel_sql::knn {

std::vector<Row> materialize_rows_by_id(std::vector<HeapEntry> entries) {
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (auto& entry : entries) rows.push_back(Row{entry.row_id, std::move(entry.values)});
  return rows;
}

}  // namespace quivel_sql::knn
