#pragma once

// The logical plan of a lazy DataFrame query: a tree of 16 node kinds whose
// one-byte tags the physical plan and the streaming analysis share. Every
// node owns its inputs, so copying a plan copies the tree; only in-memory
// frames (their schema and arrays) and a Concat's stored schema are shared,
// being immutable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/box.h"
#include "core/variant_util.h"
#include "dataframe/dataframe.h"
#include "dataframe/expr.h"
#include "dataframe/ops/fill_null.h"
#include "dataframe/ops/join_keys.h"
#include "dataframe/ops/join_kind.h"
#include "dataframe/ops/sort_options.h"

namespace quivel_dataframe {

// A projection's output: exactly its expressions (Select), or every input
// column with the named ones replaced in place or appended (WithColumns).
enum class ProjectionKind : std::uint8_t { Select = 0, WithColumns = 1 };

class LogicalPlan {
 public:
  using Box = quivel_core::Box<LogicalPlan>;
  using Names = std::vector<std::string>;

  struct DataFrameScan { DataFrame frame; };
  // A new scan has neither a predicate nor a projection; the optimiser
  // pushes them in.
  struct CsvScan {
    std::string path;
    std::optional<Expr> predicate;
    std::optional<Names> projection;
  };
  struct ParquetScan {
    std::string path;
    std::optional<Expr> predicate;
    std::optional<Names> projection;
  };
  // `schema` is present only when every input's schema was known and equal
  // when the node was built.
  struct Concat {
    std::vector<LogicalPlan> inputs;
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

  using Variant = std::variant<DataFrameScan, CsvScan, ParquetScan, Concat, Projection, Filter, Aggregate, Join, Sort,
                               Slice, Unique, FillNull, DropNulls, NullCount, Explode, Implode>;

  template <quivel_core::AlternativeOf<Variant> V>
  LogicalPlan(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  // A deep copy: inputs, expressions, names, paths and settings are copied;
  // in-memory frames are copied shallowly and a Concat's schema is shared.
  LogicalPlan clone() const { return *this; }

  // The kind's tag (0 to 15) and its label ("dataframe_scan" ... "implode").
  std::uint8_t tag() const { return static_cast<std::uint8_t>(v_.index()); }
  std::string_view label() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <class V>
  V* get_if() { return std::get_if<V>(&v_); }

  // The schema the plan is certain to produce before anything runs: an
  // in-memory scan's, a Concat's stored one, or that of the input of the
  // row-keeping kinds (Filter, Sort, Slice, Unique, FillNull, DropNulls);
  // null when unknown.
  std::shared_ptr<arrow::Schema> known_schema() const;

 private:
  Variant v_;
};

// The label of tag `tag` (0 to 15).
std::string_view plan_label(std::uint8_t tag);

}  // namespace quivel_dataframe
