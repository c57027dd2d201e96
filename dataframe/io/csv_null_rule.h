#pragma once

// Which CSV fields read as null. Without listed values exactly the empty
// field is null; otherwise a field is null when it equals one of the
// values as a whole, which is the anchored pattern of the escaped values.
// The eager and the streaming readers build it the same way, once per
// read.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataframe/error.h"

namespace re2 {
class RE2;
}

namespace quivel_dataframe::csv {

class CsvNullRule {
 public:
  // InvalidConfig for "null_values" ("invalid regex: {}") when the pattern
  // does not compile.
  static Result<CsvNullRule> create(const std::vector<std::string>& null_values);

  bool is_null(std::string_view field) const;

  // The field texts the decoder is to read as null: the values, or the
  // empty text.
  const std::vector<std::string>& decoder_values() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::shared_ptr<const re2::RE2> pattern_;  // absent: the empty field only
};

}  // namespace quivel_dataframe::csv
