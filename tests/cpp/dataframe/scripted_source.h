#pragma once

// A batch source that plays a script: each pull takes the next step (a
// batch of some rows charged to the budget, end of data, or an error), and
// close answers as told. What the stream did to it is counted in a log the
// test keeps after the stream has taken the source over.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include <arrow/api.h>

#include "dataframe/error.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "test_arrow.h"

namespace quivel_dataframe::testing {

struct SourceLog {
  int pulls = 0;
  int closes = 0;
};

struct Rows { std::int64_t count; };
struct EndOfData {};
using SourceStep = std::variant<Rows, EndOfData, DataFrameError>;

inline std::shared_ptr<arrow::Schema> scripted_schema() { return arrow::schema({arrow::field("x", arrow::int64())}); }

class ScriptedSource final : public BatchSource {
 public:
  ScriptedSource(ResourceBudget budget, std::deque<SourceStep> steps, std::shared_ptr<SourceLog> log,
                 std::optional<DataFrameError> close_error = std::nullopt)
      : budget_(std::move(budget)), steps_(std::move(steps)), log_(std::move(log)), close_error_(std::move(close_error)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return scripted_schema(); }

  Result<std::optional<StreamBatch>> next_batch() override {
    EXPECT_EQ(log_->closes, 0) << "pulled after close";
    ++log_->pulls;
    if (steps_.empty()) return std::optional<StreamBatch>();
    SourceStep step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* error = std::get_if<DataFrameError>(&step)) return fail(std::move(*error));
    if (std::holds_alternative<EndOfData>(step)) return std::optional<StreamBatch>();
    std::int64_t rows = std::get<Rows>(step).count;
    auto reservation = budget_.reserve_inner(ResourceStage::Decode, static_cast<std::uint64_t>(rows) * 8, 1);
    if (!reservation) return fail(std::move(reservation.error()));
    auto batch = arrow::RecordBatch::Make(scripted_schema(), rows, {int64_range(0, rows)});
    return std::optional<StreamBatch>(StreamBatch{batch, *std::move(reservation)});
  }

  Result<void> close() override {
    ++log_->closes;
    if (close_error_) return fail(*close_error_);
    return {};
  }

 private:
  ResourceBudget budget_;
  std::deque<SourceStep> steps_;
  std::shared_ptr<SourceLog> log_;
  std::optional<DataFrameError> close_error_;
};

inline DataFrameError io_error(const char* text = "disk gone") {
  return DataFrameError::Io{std::nullopt, quivel_core::IoError::other(text)};
}

}  // namespace quivel_dataframe::testing
