#pragma once

// Opening file scans for the streaming tests and draining what they give.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "budget_fixture.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/open_scan_source.h"
#include "eval_arrays.h"
#include "scan_files.h"

namespace quivel_dataframe::testing {

using Names = std::vector<std::string>;

inline StreamOptions stream_options(std::uint64_t limit = 64u << 20, std::size_t batch_rows = 8'192,
                                    std::size_t in_flight = 4) {
  return StreamOptions{in_flight, batch_rows, limit};
}

// Every batch until the end, each dropped with its charge once counted; or
// the first error.
inline Result<std::vector<BatchPtr>> drain(BatchSource& source) {
  std::vector<BatchPtr> out;
  while (true) {
    auto next = source.next_batch();
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) return out;
    out.push_back((*next)->batch);
  }
}

// The batches of a source read to its end and then closed, or nothing
// after reporting the failure.
inline std::optional<std::vector<BatchPtr>> drain_and_close(BatchSource& source) {
  auto batches = drain(source);
  EXPECT_TRUE(batches.has_value()) << batches.error().message();
  EXPECT_TRUE(source.close().has_value());
  if (!batches) return std::nullopt;
  return *std::move(batches);
}

// The ResourceLimit that `result` failed with, once its stage is checked;
// null (the failure reported) when it did not fail that way.
template <class T>
const DataFrameError::ResourceLimit* limit_failure(const Result<T>& result, ResourceStage stage) {
  EXPECT_FALSE(result.has_value());
  if (result) return nullptr;
  const auto* limit = result.error().template get_if<DataFrameError::ResourceLimit>();
  EXPECT_NE(limit, nullptr) << result.error().message();
  if (limit) {
    EXPECT_EQ(limit->stage, stage);
  }
  return limit;
}

// Each test opens its sources on a fresh budget from `fresh_budget`, which
// must be back at nothing when the test ends.
class StreamScanFixture : public BudgetFixture {
 protected:
  const ResourceBudget& fresh_budget(const StreamOptions& options) {
    budget_ = budget(options.resource_limit_bytes, options.max_in_flight_batches);
    return *budget_;
  }

  ScratchFiles files_;
  std::optional<ResourceBudget> budget_;
};

inline std::string field_names(const arrow::Schema& schema) {
  std::string out;
  for (const auto& field : schema.fields()) out += (out.empty() ? "" : ",") + field->name();
  return out;
}

}  // namespace quivel_dataframe::testing
