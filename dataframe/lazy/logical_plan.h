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
#include "dataframe/lazy/plan_nodes.h"

namespace quivel_dataframe {

// The kinds above the scans (Concat ... Implode) come from PlanNodes.
class LogicalPlan : public PlanNodes<LogicalPlan> {
 public:

  struct DataFrameScan { DataFrame frame; };
  // A new scan has neither a predicate nor a projection; the optimiser
  // pushes them in.
  using CsvScan = FileScan<FileKind::Csv>;
  using ParquetScan = FileScan<FileKind::Parquet>;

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
