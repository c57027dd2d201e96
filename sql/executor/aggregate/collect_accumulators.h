#pragma once

// The accumulators that collect a group's values instead of folding them:
// the text concatenations GROUP_CONCAT and STRING_AGG, ARRAY_AGG, and the
// JSON array and object aggregates, each as JSON text or as a JSON value.
// Their partial states are values, so parallel aggregation can split the
// calls whose merge gives back exactly what one accumulator would hold.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/aggregate/accumulator.h"
#include "sql/storage/value.h"
#include "sql/storage/value_forms.h"

namespace quivel_sql::aggregate {

// GROUP_CONCAT and STRING_AGG: the same state and rules, told apart only
// by the name in their errors. Without ORDER BY the texts are joined in
// arrival order; with it every row must bring its sort keys, the texts are
// buffered with a copy of them and sorted stably when finalized, and no
// partial state exists.
class ConcatAccumulator final : public Accumulator {
 public:
  // `name`, "group_concat" or "string_agg", is a literal: it is kept as a view.
  ConcatAccumulator(std::string_view name, std::string separator, SortDirections directions, bool distinct);

  ExecutorResult<void> update(const SqlValue* value) override;
  ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  // The text of a Text value, none for NULL and absent inputs.
  ExecutorResult<const std::string*> accepted_text(const SqlValue* value);
  std::string joined() const;

  std::string_view name_;
  std::string separator_;
  SortDirections directions_;
  std::vector<std::string> parts_;
  std::vector<KeyedValue> entries_;
  std::optional<DistinctSet> distinct_;
};

// The update side shared by ARRAY_AGG and the JSON array aggregates: every
// input is kept in arrival order, an absent one as NULL, NULLs included;
// DISTINCT drops a value whose bytes were seen, NULL among them. ORDER BY
// has no effect.
class ValueListAccumulator : public Accumulator {
 public:
  ExecutorResult<void> update(const SqlValue* value) override;

 protected:
  explicit ValueListAccumulator(bool distinct);
  ValueListAccumulator(const ValueListAccumulator&) = default;

  std::vector<SqlValue> values_;
  std::optional<DistinctSet> distinct_;
};

// ARRAY_AGG: an Array of the values, empty without input.
class ArrayAccumulator final : public ValueListAccumulator {
 public:
  explicit ArrayAccumulator(bool distinct) : ValueListAccumulator(distinct) {}

  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return 0; }
};

// JSON_GROUP_ARRAY (text) and JSONB_AGG (a JSON value). Its state is the
// JSON text, which reads back nested documents as texts and numbers as
// doubles, so its merge is not the identity and calls are never split.
class JsonArrayAccumulator final : public ValueListAccumulator {
 public:
  JsonArrayAccumulator(bool distinct, bool json_value) : ValueListAccumulator(distinct), json_value_(json_value) {}

  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  ExecutorResult<std::string> json_text() const;

  bool json_value_;
};

// JSON_GROUP_OBJECT (text) and JSONB_OBJECT_AGG (a JSON value) over
// (label, value) rows, pairs written in arrival order, repeated labels
// included. Its state is the tagged JSON of the pairs, which gives every
// value back exactly.
class JsonObjectAccumulator final : public Accumulator {
 public:
  JsonObjectAccumulator(bool distinct, bool json_value);

  ExecutorResult<void> update(const SqlValue* value) override;
  ExecutorResult<void> update_values(std::span<const SqlValue> values) override;
  ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) override;
  ExecutorResult<void> update_ordered_values(std::span<const SqlValue> values,
                                             std::span<const SqlValue> sort_keys) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

  // The longest state text.
  static constexpr std::size_t kMaxStateBytes = 1'048'576;

 private:
  NamedValues entries_;
  std::optional<DistinctSet> distinct_;
  bool json_value_;
};

}  // namespace quivel_sql::aggregate
