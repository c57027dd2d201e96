#pragma once

// Arrow's CSV decoder set up the way this engine reads CSV: the column
// types fixed by the engine's own inference, its null rule, and the
// spellings of booleans it accepts. The eager reader decodes a whole file
// through it and the streaming source one bounded frame at a time, so both
// read the same text to the same values.

#include <cstdint>
#include <memory>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/io/csv_inference.h"
#include "dataframe/io/csv_null_rule.h"
#include "dataframe/io/options.h"

namespace arrow::csv {
class StreamingReader;
}

namespace quivel_dataframe::csv {

// InvalidConfig for a NUL delimiter or quote.
Result<void> check_csv_options(const CsvReadOptions& options);

// A decoder over `body`, which holds data records only (no header), one
// batch per `block_size` bytes at most.
Result<std::shared_ptr<arrow::csv::StreamingReader>> open_csv_decoder(std::shared_ptr<arrow::Buffer> body,
                                                                     const CsvReadOptions& options,
                                                                     const InferredCsvSchema& inferred,
                                                                     const CsvNullRule& nulls,
                                                                     std::int32_t block_size);

// A decoded batch under the inferred schema: Arrow cannot decode text to
// the Null type or keep the zone out of zoned timestamps, so such columns
// are decoded otherwise and retyped here.
Result<std::shared_ptr<arrow::RecordBatch>> as_inferred_batch(const std::shared_ptr<arrow::RecordBatch>& decoded,
                                                              const std::shared_ptr<arrow::Schema>& schema);

}  // namespace quivel_dataframe::csv
