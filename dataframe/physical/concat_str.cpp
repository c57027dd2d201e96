/*
 * Joins string columns row by row into one new array. All input types are checked up front, then
 * one reused row buffer collects each row's parts and is appended to the builder.
 */
#include "dataframe/physical/concat_str.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <string>

#include "core/arrow/try.h"
#include "dataframe/physical/kernel_arrays.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::Array>> concat_str(const std::vector<std::shared_ptr<arrow::Array>>& inputs,
                                                 std::string_view separator, const ConcatStrNullBehavior& behavior) {
  // Borrowed pointers: `inputs` keeps the arrays alive for the whole call.
  std::vector<const arrow::StringArray*> texts;
  texts.reserve(inputs.size());
  for (const auto& input : inputs) {
    if (input->type_id() != arrow::Type::STRING) {
      return type_mismatch("Utf8", *input->type());
    }
    texts.push_back(static_cast<const arrow::StringArray*>(input.get()));
  }
  const auto* replace = std::get_if<ConcatStrNullBehavior::Replace>(&behavior.variant());
  const bool propagate = std::holds_alternative<ConcatStrNullBehavior::Propagate>(behavior.variant());
  // The first input sets the row count, and no inputs at all give an empty array.
  const std::int64_t rows = texts.empty() ? 0 : texts.front()->length();

  arrow::StringBuilder builder;
  arrow::Status status = builder.Reserve(kBuilderInitialRoom);
  if (status.ok()) status = builder.ReserveData(kBuilderInitialRoom);
  std::string row;
  for (std::int64_t i = 0; i < rows && status.ok(); ++i) {
    row.clear();
    // Counts parts instead of testing whether `row` is empty, because an empty string is still a
    // part: "" and "b" joined by "-" give "-b". It also tells a row of empty strings, which is "",
    // from a row with no parts, which is null.
    std::size_t parts = 0;
    bool null_row = false;
    for (const arrow::StringArray* text : texts) {
      std::string_view part;
      if (text->IsNull(i)) {
        if (propagate) {
          null_row = true;
          break;
        }
        if (replace == nullptr) continue;
        part = replace->replacement;
      } else {
        part = text->GetView(i);
      }
      if (parts > 0) row += separator;
      row += part;
      ++parts;
    }
    status = null_row || parts == 0 ? builder.AppendNull() : builder.Append(row);
  }
  // A failed reserve or append ends the loop through its condition and is reported here.
  QUIVEL_ARROW_TRY(status, DataFrameError::arrow);
  return finish_array(builder);
}

}  // namespace quivel_dataframe
