#pragma once

// The reader settings of the two file kinds. Every scan starts from these
// defaults and sets only the column list and the predicate the optimiser
// pushed into it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataframe/expr.h"

namespace quivel_dataframe {

struct CsvReadOptions {
  bool has_header = true;
  char delimiter = ',';
  // Absent turns quoting off.
  std::optional<char> quote_char = '"';
  // Field texts that read as null, each matched against the whole field;
  // empty: exactly the empty field is null.
  std::vector<std::string> null_values;
  // The most data records sampled to infer the column types.
  std::uint64_t infer_schema_length = 100;
  // The columns to return, in this order; absent: every column.
  std::optional<std::vector<std::string>> projection;
  // Rows to keep; it may read columns outside the projection.
  std::optional<Expr> predicate;
};

struct ParquetReadOptions {
  // The columns to return; absent: every column.
  std::optional<std::vector<std::string>> columns;
  // The row groups to read, in this order; absent: all, in file order.
  std::optional<std::vector<std::uint64_t>> row_groups;
  std::optional<Expr> predicate;
  // The most rows in one record batch.
  std::uint64_t batch_size = 65'536;
};

}  // namespace quivel_dataframe
