#pragma once

// The node payloads that the logical and the physical plan share. Above
// their scans both plans have the same kinds with the same fields, each
// node owning its inputs, so the payloads are written once over the plan
// type that holds them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/box.h"
#include "dataframe/expr.h"
#include "dataframe/ops/fill_null.h"
#include "dataframe/ops/join_keys.h"
#include "dataframe/ops/join_kind.h"
#include "dataframe/ops/sort_options.h"

namespace quivel_dataframe {

// A projection's output: exactly its expressions (Select), or every input
// column with the named ones replaced in place or appended (WithColumns).
enum class ProjectionKind : std::uint8_t { Select = 0, WithColumns = 1 };

// A file scan: the file, and the predicate and columns the optimiser
// pushed into it (absent: none, and every column). The kind only tells a
// CSV scan from a Parquet scan; the physical plan's scan sources are the
// same types.
enum class FileKind : std::uint8_t { Csv, Parquet };

template <FileKind Kind>
struct FileScan {
  std::string path;
  std::optional<Expr> predicate;
  std::optional<std::vector<std::string>> projection;
};

template <class Plan>
struct PlanNodes {
  using Box = quivel_core::Box<Plan>;
  using Names = std::vector<std::string>;

  // `schema` is present only when every input's schema was known and equal
  // when the node was built.
  struct Concat {
    std::vector<Plan> inputs;
    std::shared_ptr<arrow::Schema> schema;
  };
  struct Projection {
    Box input;
    std::vector<Expr> exprs;
    ProjectionKind kind;
  };
  struct Filter {
    Box input;
    Expr predicate;
  };
  struct Aggregate {
    Box input;
    std::vector<Expr> group_by;
    std::vector<Expr> aggs;
  };
  struct Join {
    Box left;
    Box right;
    JoinKeys keys;
    JoinKind how;
  };
  struct Sort {
    Box input;
    SortOptions options;
  };
  struct Slice {
    Box input;
    std::uint64_t offset;
    std::uint64_t len;
    bool from_end;
  };
  // An absent subset means every column.
  struct Unique {
    Box input;
    std::optional<Names> subset;
  };
  struct FillNull {
    Box input;
    quivel_dataframe::FillNull strategy;
  };
  // An absent subset means every column.
  struct DropNulls {
    Box input;
    std::optional<Names> subset;
  };
  struct NullCount { Box input; };
  struct Explode {
    Box input;
    std::string column;
  };
  struct Implode { Box input; };
};

}  // namespace quivel_dataframe
