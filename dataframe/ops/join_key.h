#pragma once

// The key of one row for a hash join, and for unique's set of seen rows: a
// value per key column, equal only within one case. A null is keyed with
// its column's type, so nulls match nulls; floats are keyed by their bit
// pattern, so a NaN matches only the same NaN and 0.0 differs from -0.0.
// This is not the aggregation's group key: that one widens Float32 to
// Float64, and the two refuse other types with different errors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe::join {

class KeyValue {
 public:
  struct Null {
    std::shared_ptr<arrow::DataType> type;
    friend bool operator==(const Null& a, const Null& b);
  };
  struct Bool {
    bool value;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Int {
    __int128 value;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct UInt {
    unsigned __int128 value;
    friend bool operator==(const UInt&, const UInt&) = default;
  };
  struct Float32 {
    std::uint32_t bits;
    friend bool operator==(const Float32&, const Float32&) = default;
  };
  struct Float64 {
    std::uint64_t bits;
    friend bool operator==(const Float64&, const Float64&) = default;
  };
  struct Str {
    std::string value;
    friend bool operator==(const Str&, const Str&) = default;
  };
  using Variant = std::variant<Null, Bool, Int, UInt, Float32, Float64, Str>;

  explicit KeyValue(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }

  // The same case and equal content.
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
  std::size_t hash() const;

 private:
  Variant v_;
};

using JoinKey = std::vector<KeyValue>;

struct JoinKeyHash {
  std::size_t operator()(const JoinKey& key) const;
};

// The key columns of one side: `positions` into `columns`, each viewed as
// its concrete array once. A column's type is judged only where a non-null
// value is met, so a column of a type that cannot key rows still keys its
// nulls. `use` names the operation in the refusal
// "unsupported {use} key type {}".
class KeyColumns {
 public:
  KeyColumns(const std::vector<std::shared_ptr<arrow::Array>>& columns, std::span<const int> positions,
             std::string_view use);

  std::size_t size() const { return columns_.size(); }

 private:
  friend Result<JoinKey> build_join_key(const KeyColumns& columns, std::int64_t row);

  struct Column {
    const arrow::Array* array;
    bool is_concrete;  // the array is of the class its type announces
  };
  std::vector<Column> columns_;
  std::string_view use_;
};

// The key of `row`. A non-null value of a type outside Boolean, the
// integers, Float32, Float64 and Utf8 fails with "unsupported {use} key
// type {}"; the Null type has no bitmap, so its values count as non-null.
Result<JoinKey> build_join_key(const KeyColumns& columns, std::int64_t row);

}  // namespace quivel_dataframe::join
