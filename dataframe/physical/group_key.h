#pragma once

// One row's group key: a value per key column, compared and hashed by kind
// and payload. Floats are keyed by their bit pattern, so 0.0 and -0.0 are
// two groups while equal NaNs are one; a null is keyed with its column's
// type, so all nulls of a column fall into one group.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/physical/aggregate_inputs.h"

namespace quivel_dataframe::operators {

class KeyValue {
 public:
  struct Null {
    std::shared_ptr<arrow::DataType> type;
  };
  struct Boolean {
    bool value;
  };
  struct Int {
    __int128 value;
  };
  struct UInt {
    unsigned __int128 value;
  };
  struct Float {
    std::uint64_t bits;
  };
  struct Utf8 {
    std::string value;
  };
  using Variant = std::variant<Null, Boolean, Int, UInt, Float, Utf8>;

  explicit KeyValue(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }

  friend bool operator==(const KeyValue& a, const KeyValue& b);
  std::size_t hash() const;

 private:
  Variant v_;
};

using GroupKey = std::vector<KeyValue>;

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const;
};

// The key value of `key_column`'s column at `row`; a non-null value of a type
// that cannot key a group fails with "group-by key type supported".
Result<KeyValue> key_value_at(const ColumnSpec& key_column, const arrow::RecordBatch& batch, std::int64_t row);

}  // namespace quivel_dataframe::operators
