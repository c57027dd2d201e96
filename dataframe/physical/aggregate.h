#pragma once

// The eager grouped aggregation: one hash pass over every row of every
// batch, one output batch whose rows are the groups in order of first
// appearance (keys first, then one column per aggregate).
//
// Integer inputs are aggregated exactly: Min and Max keep the integer
// itself and Sum adds in 128 bits, so no result is rounded through a
// double (Min of two large Int64 values is one of them, and a sum beyond
// 2^53 is exact); Mean divides the exact sum by the count in double. Float
// inputs are aggregated in double. Outputs take the input's type,
// saturating at its bounds.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/physical/aggregate_inputs.h"
#include "dataframe/physical/group_key.h"

namespace quivel_dataframe::operators {

// The running state of one aggregate in one group.
struct AggState {
  AggFunc func = AggFunc::Count;
  bool exact = false;      // an integer input: the integer fields are used
  std::int64_t count = 0;  // non-null inputs seen
  double sum = 0;
  __int128 exact_sum = 0;
  bool has_value = false;  // Min and Max
  double value = 0;
  std::int64_t exact_value = 0;

  // Sum, Min and Max need a numeric input type ("numeric type").
  static Result<AggState> create(const AggSpec& aggregation);
  // A null input changes nothing.
  Result<void> update(const Scalar& input, const AggSpec& aggregation);
};

struct GroupAccum {
  GroupKey key;
  std::vector<AggState> states;
};

// The output batch of `groups`, every field nullable.
Result<std::shared_ptr<arrow::RecordBatch>> build_grouped_batch(std::vector<GroupAccum> groups,
                                                                const std::vector<ColumnSpec>& keys,
                                                                const std::vector<AggSpec>& aggs);

// "group_by expressions must be non-empty" comes first, even for an empty
// input; an empty input then gives an empty list.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> aggregate_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::vector<Expr>& group_by,
    const std::vector<Expr>& aggs);

}  // namespace quivel_dataframe::operators
