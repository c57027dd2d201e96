#pragma once

// The executable plan: the logical plan kind for kind, its tags kept, with
// the three scans folded into one node over a ScanSource. Both the eager
// executor and the streaming road start from it. Compiling copies every
// payload, so the logical plan is left as it was, and running a physical
// plan leaves it untouched, so it may run again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/box.h"
#include "core/variant_util.h"
#include "dataframe/dataframe.h"
#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/lazy/logical_plan.h"
#include "dataframe/lazy/plan_nodes.h"

namespace quivel_dataframe {

// What a scan reads; a file scan may carry the predicate and the column
// list the optimiser pushed into it.
class ScanSource {
 public:
  struct DataFrame { quivel_dataframe::DataFrame frame; };
  using Csv = FileScan<FileKind::Csv>;
  using Parquet = FileScan<FileKind::Parquet>;
  using Variant = std::variant<DataFrame, Csv, Parquet>;

  template <quivel_core::AlternativeOf<Variant> V>
  ScanSource(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  // Copies the path, predicate and projection; a frame's schema and arrays
  // are shared.
  ScanSource clone() const { return *this; }

  // 0 in-memory frame, 1 CSV, 2 Parquet: the tags of the logical scans.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

// The kinds above the scans (Concat ... Implode) come from PlanNodes.
class PhysicalPlan : public PlanNodes<PhysicalPlan> {
 public:

  struct Scan { ScanSource source; };

  using Variant = std::variant<Scan, Concat, Projection, Filter, Aggregate, Join, Sort, Slice, Unique, FillNull,
                               DropNulls, NullCount, Explode, Implode>;

  template <quivel_core::AlternativeOf<Variant> V>
  PhysicalPlan(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  // The logical tag (0 to 15): a scan's is its source's.
  std::uint8_t tag() const;

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

namespace plan {

// A structural translation: nothing is resolved or checked, so only a
// failing input could fail it.
Result<PhysicalPlan> compile(const LogicalPlan& plan);

}  // namespace plan

}  // namespace quivel_dataframe
