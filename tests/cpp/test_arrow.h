#pragma once

// Small Arrow arrays and frames for the DataFrame tests.

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataframe/dataframe.h"

namespace quivel_dataframe::testing {

// An array of `values` made by Builder; an absent value is a null.
template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(const std::vector<std::optional<T>>& values) {
  Builder builder;
  for (const auto& v : values) {
    arrow::Status s = v ? builder.Append(*v) : builder.AppendNull();
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  return builder.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> int64s(const std::vector<std::optional<std::int64_t>>& values) {
  return array_of<arrow::Int64Builder>(values);
}

inline std::shared_ptr<arrow::Array> utf8s(const std::vector<std::optional<std::string>>& values) {
  return array_of<arrow::StringBuilder>(values);
}

template <class T>
using Values = std::vector<std::optional<T>>;

inline std::shared_ptr<arrow::Array> int8s(const Values<std::int8_t>& v) { return array_of<arrow::Int8Builder>(v); }
inline std::shared_ptr<arrow::Array> int32s(const Values<std::int32_t>& v) { return array_of<arrow::Int32Builder>(v); }
inline std::shared_ptr<arrow::Array> uint8s(const Values<std::uint8_t>& v) { return array_of<arrow::UInt8Builder>(v); }
inline std::shared_ptr<arrow::Array> uint32s(const Values<std::uint32_t>& v) {
  return array_of<arrow::UInt32Builder>(v);
}
inline std::shared_ptr<arrow::Array> uint64s(const Values<std::uint64_t>& v) {
  return array_of<arrow::UInt64Builder>(v);
}
inline std::shared_ptr<arrow::Array> float32s(const Values<float>& v) { return array_of<arrow::FloatBuilder>(v); }
inline std::shared_ptr<arrow::Array> float64s(const Values<double>& v) { return array_of<arrow::DoubleBuilder>(v); }
inline std::shared_ptr<arrow::Array> booleans(const Values<bool>& v) { return array_of<arrow::BooleanBuilder>(v); }
inline std::shared_ptr<arrow::Array> date32s(const Values<std::int32_t>& v) {
  return array_of<arrow::Date32Builder>(v);
}

using NamedColumn = std::pair<std::string, std::shared_ptr<arrow::Array>>;

// A batch of nullable fields without metadata, one per column in order; its
// row count is the first column's length (0 without columns).
inline std::shared_ptr<arrow::RecordBatch> batch_of(std::vector<NamedColumn> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type(), true));
    arrays.push_back(array);
  }
  const std::int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// The `n` int64 values from, from + 1, ...
inline std::shared_ptr<arrow::Array> int64_range(std::int64_t from, std::int64_t n) {
  std::vector<std::optional<std::int64_t>> values;
  for (std::int64_t i = 0; i < n; ++i) values.emplace_back(from + i);
  return int64s(values);
}

// A series of `n` int64 values 0, 1, ... in one chunk.
inline Series int_series(std::string name, std::int64_t n) { return Series{std::move(name), {int64_range(0, n)}}; }

// A batch of `rows` rows and no columns, which no operator can rebuild.
inline std::shared_ptr<arrow::RecordBatch> rows_without_columns(std::int64_t rows) {
  return arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), rows, arrow::ArrayVector{});
}

// What a table case of an operator that returns exactly one batch checks
// first: with `error` given, that the call failed with that text (and null
// is returned); otherwise that it succeeded with one batch, returned.
inline std::shared_ptr<arrow::RecordBatch> single_batch(
    const Result<std::vector<std::shared_ptr<arrow::RecordBatch>>>& out, const std::string* error) {
  if (error != nullptr) {
    EXPECT_FALSE(out.has_value());
    if (!out) {
      EXPECT_EQ(out.error().message(), *error);
    }
    return nullptr;
  }
  EXPECT_TRUE(out.has_value()) << (out ? std::string() : out.error().message());
  if (!out || out->size() != 1) {
    ADD_FAILURE() << "not exactly one batch";
    return nullptr;
  }
  return out->front();
}

// The same pseudo-random sequence on every run, for inputs too large to
// write out.
class TestRandom {
 public:
  explicit TestRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }

 private:
  std::uint64_t state_;
};

// A one-batch frame of one int64 column `name`.
inline DataFrame int_frame(std::string name, std::int64_t n) {
  auto frame = DataFrame::create({int_series(std::move(name), n)});
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  return *std::move(frame);
}

}  // namespace quivel_dataframe::testing
