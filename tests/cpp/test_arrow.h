#pragma once

// Small Arrow arrays and frames for the DataFrame tests.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataframe/dataframe.h"

namespace quivel_dataframe::testing {

inline std::shared_ptr<arrow::Array> int64s(const std::vector<std::optional<std::int64_t>>& values) {
  arrow::Int64Builder builder;
  for (const auto& v : values) {
    arrow::Status s = v ? builder.Append(*v) : builder.AppendNull();
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  return builder.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> utf8s(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder builder;
  for (const auto& v : values) {
    arrow::Status s = v ? builder.Append(*v) : builder.AppendNull();
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  return builder.Finish().ValueOrDie();
}

// A series of `n` int64 values 0, 1, ... in one chunk.
inline Series int_series(std::string name, std::int64_t n) {
  std::vector<std::optional<std::int64_t>> values;
  for (std::int64_t i = 0; i < n; ++i) values.emplace_back(i);
  return Series{std::move(name), {int64s(values)}};
}

// A one-batch frame of one int64 column `name`.
inline DataFrame int_frame(std::string name, std::int64_t n) {
  auto frame = DataFrame::create({int_series(std::move(name), n)});
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  return *std::move(frame);
}

}  // namespace quivel_dataframe::testing
