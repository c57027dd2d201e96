#pragma once

// The one error of the DataFrame engine. Frame construction, file reading,
// planning, evaluation, the row operations and streaming all return
// Result<T>, whose error is a DataFrameError. Its message is what Python
// shows and what the embedded database embeds when it wraps a DataFrame
// failure, so every variant's text is fixed; the variant order is fixed too.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/variant_error.h"
#include "dataframe/resource_stage.h"
#include "dataframe/stream_failure_class.h"

namespace arrow {
class Status;
}

namespace quivel_dataframe {

// The cases of DataFrameError, which its VariantError base holds.
struct DataFrameErrorCases {
  // `source` carries an operating-system error number when it was built
  // from one (IoError::from_errno / from_code); its text then ends in
  // " (os error N)".
  struct Io {
    std::optional<std::filesystem::path> path;
    quivel_core::IoError source;
  };
  struct SchemaMismatch { std::string message; };
  struct TypeMismatch {
    std::string expected;
    std::string got;
    std::optional<std::string> column;
  };
  struct ColumnNotFound { std::string name; };
  struct InvalidOperation { std::string message; };
  struct InvalidConfig {
    std::string option;
    std::string message;
  };
  // The Arrow and Parquet libraries' own status, kept as it came (never OK).
  struct Arrow { std::shared_ptr<const arrow::Status> status; };
  struct Parquet { std::shared_ptr<const arrow::Status> status; };
  struct ResourceLimit {
    ResourceStage stage;
    std::uint64_t requested;
    std::uint64_t limit;
    std::size_t in_flight;
    std::size_t max;
  };
  struct StreamClosed {};
  struct StreamCancelled {};
  // `code` is one of the stable failure codes, a static text.
  struct StreamFailed {
    std::string_view code;
    StreamFailureClass failure_class;
  };
  struct StreamingUnsupported {
    std::string operation;
    std::string reason;
  };
  struct RequiresMaterialization {
    std::string operation;
    std::string reason;
  };

  using Variant = std::variant<Io, SchemaMismatch, TypeMismatch, ColumnNotFound, InvalidOperation, InvalidConfig,
                               Arrow, Parquet, ResourceLimit, StreamClosed, StreamCancelled, StreamFailed,
                               StreamingUnsupported, RequiresMaterialization>;
};

// index() runs from 0 to 13.
class DataFrameError : public quivel_core::VariantError<DataFrameErrorCases, std::uint32_t> {
 public:
  using VariantError::VariantError;

  // `Io` for a failure on the file at `path`.
  static DataFrameError io_with_path(quivel_core::IoError source, const std::filesystem::path& path);
  // `Arrow` and `Parquet` around a failed status of those libraries; an OK
  // status here is an internal fault.
  static DataFrameError arrow(const arrow::Status& status);
  static DataFrameError parquet(const arrow::Status& status);

  // The library status of `Arrow` and `Parquet`, null for the other variants.
  const arrow::Status* library_status() const;

  // The message text; the only rendering of an error.
  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const DataFrameError& e);

template <class T>
using Result = std::expected<T, DataFrameError>;

// Builds the failed result of any Result<T>.
inline std::unexpected<DataFrameError> fail(DataFrameError e) { return std::unexpected<DataFrameError>(std::move(e)); }

}  // namespace quivel_dataframe
