#pragma once

// Small CSV and Parquet files written by the tests themselves, in a fresh
// directory removed at the end of the test, and the run of a plan with and
// without the optimiser for comparing their rows.

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dataframe/lazy/lazy_frame.h"
#include "dataframe/lazy/optimizer.h"
#include "dataframe/ops/concat_batches.h"
#include "dataframe/physical/executor.h"
#include "dataframe/physical/plan.h"

namespace quivel_dataframe::testing {

class ScratchFiles {
 public:
  ScratchFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quivel-df-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    dir_ = pattern;
  }
  ~ScratchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string text(const std::string& name, const std::string& content) const {
    std::ofstream out(path(name), std::ios::binary);
    out << content;
    return path(name);
  }

  // One row group per `row_group_rows` rows, written with Arrow's writer.
  std::string parquet(const std::string& name, const std::shared_ptr<arrow::RecordBatch>& batch,
                      std::int64_t row_group_rows = 1 << 20) const {
    auto table = arrow::Table::FromRecordBatches({batch}).ValueOrDie();
    auto out = arrow::io::FileOutputStream::Open(path(name)).ValueOrDie();
    auto status = parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, row_group_rows);
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(out->Close().ok());
    return path(name);
  }

 private:
  std::filesystem::path dir_;
};

// All rows of `batches` as one batch.
inline std::shared_ptr<arrow::RecordBatch> combined(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto one = join::concat_batches(batches);
  EXPECT_TRUE(one.has_value()) << one.error().message();
  return one ? *one : nullptr;
}

inline Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> run_plan(const LogicalPlan& plan) {
  auto physical = plan::compile(plan);
  if (!physical) return std::unexpected(physical.error());
  return execute_plan(*physical);
}

// That `plan` gives the same rows, or the same error, with and without the
// optimiser; returns the optimised run's rows as one batch (null on error).
inline std::shared_ptr<arrow::RecordBatch> expect_same_rows(const LogicalPlan& plan) {
  auto plain = run_plan(plan);
  auto optimised = run_plan(Optimizer::optimize(plan));
  EXPECT_EQ(plain.has_value(), optimised.has_value())
      << (plain ? std::string() : plain.error().message()) << " / "
      << (optimised ? std::string() : optimised.error().message());
  if (!plain || !optimised) {
    if (!plain && !optimised) {
      EXPECT_EQ(plain.error().message(), optimised.error().message());
    }
    return nullptr;
  }
  auto a = combined(*plain);
  auto b = combined(*optimised);
  if (!a || !b) return nullptr;
  EXPECT_TRUE(a->Equals(*b)) << "without the optimiser:\n" << a->ToString() << "with it:\n" << b->ToString();
  return b;
}

}  // namespace quivel_dataframe::testing
