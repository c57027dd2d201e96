#pragma once

// A physical plan in the form that runs batch at a time: one source and the
// row-local operators applied, in order, to each of its batches. Only
// plans whose every node can work on one batch alone take this form; the
// translation is in streaming_compile.h. Copying a plan copies it deeply,
// sharing only Arrow schemas.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/variant_util.h"
#include "dataframe/expr.h"
#include "dataframe/lazy/plan_nodes.h"
#include "dataframe/physical/plan.h"
#include "dataframe/stream/streaming_guarantee.h"

namespace quivel_dataframe {

class StreamingOperator {
 public:
  struct Projection {
    std::vector<Expr> exprs;
    ProjectionKind kind;
  };
  struct Filter { Expr predicate; };
  // Taken from the start of the stream.
  struct Slice {
    std::uint64_t offset;
    std::uint64_t length;
  };
  using Variant = std::variant<Projection, Filter, Slice>;

  template <quivel_core::AlternativeOf<Variant> V>
  StreamingOperator(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

struct StreamingPhysicalPlan;

class StreamingSource {
 public:
  // A CSV or Parquet scan, never with a predicate: a scan's predicate runs
  // as the plan's first Filter operator.
  struct Scan { ScanSource source; };
  // Each input is a whole plan with operators of its own; `schema` is the
  // one the concatenation declared, if it did.
  struct Concat {
    std::vector<StreamingPhysicalPlan> inputs;
    std::shared_ptr<arrow::Schema> schema;
  };
  using Variant = std::variant<Scan, Concat>;

  template <quivel_core::AlternativeOf<Variant> V>
  StreamingSource(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

 private:
  Variant v_;
};

struct StreamingPhysicalPlan {
  StreamingSource source;
  // From the operator nearest the source outward.
  std::vector<StreamingOperator> operators;
  // The sources' guarantees, in source order.
  std::vector<StreamingGuarantee> guarantees;

  StreamingPhysicalPlan clone() const { return *this; }
};

}  // namespace quivel_dataframe
