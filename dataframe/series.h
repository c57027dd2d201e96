#pragma once

// One named column handed into or out of a DataFrame, as the ordered list
// of Arrow array chunks it came in. The arrays are shared, never copied.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

namespace quivel_dataframe {

struct Series {
  std::string name;
  // May be empty: a series of length 0 (of the Null type in a frame).
  std::vector<std::shared_ptr<arrow::Array>> chunks;

  // The sum of the chunk lengths.
  std::int64_t length() const;
};

}  // namespace quivel_dataframe
