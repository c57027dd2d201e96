#pragma once

// The one error of the storage core. Every fallible operation of the
// key-value store, its backends and their file formats returns
// Result<T>, whose error is an Error. Other layers convert it by its
// variant index, so the order of the alternatives is part of the contract.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include "core/variant_error.h"

namespace quivel_core {

// An error of another subsystem carried inside Error (the columnar
// storage's error, the container format error); it renders with its own text.
class NestedError {
 public:
  virtual ~NestedError() = default;
  virtual std::string message() const = 0;
};

// An operating-system I/O failure: its code, and the text it renders as.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_errno(int err);
  static IoError from_code(std::error_code code);
  static IoError other(std::string text);
};

// The cases of Error, which its VariantError base holds.
struct ErrorCases {
  struct KeyNotFound {};
  struct TxnClosed {};
  struct TxnReadOnly {};
  struct TxnConflict {};
  struct Io { IoError error; };
  struct InvalidFormat { std::string reason; };
  struct ChecksumMismatch {};
  struct RecoveryIncomplete { std::size_t recovered; std::uint64_t stop_offset; std::string reason; };
  struct CorruptedSegment { std::uint64_t segment; std::string reason; };
  struct DimensionMismatch { std::size_t expected; std::size_t got; };
  struct UnsupportedMetric { std::string metric; };
  struct InvalidVector { std::size_t index; std::string reason; };
  struct InvalidFilter { std::string reason; };
  struct MemoryLimitExceeded { std::size_t limit; std::size_t requested; };
  struct SearchScanBudgetExceeded { std::size_t limit; };
  struct SearchResponseTooLarge { std::size_t limit; std::size_t requested; };
  struct KeySearchCancelled {};
  struct SpillFailed { std::string reason; };
  struct CastFailed { std::string from; std::string to; std::string reason; };
  struct PathExists { std::filesystem::path path; };
  struct DirectoryLocked { std::filesystem::path data_dir; std::string owner; std::filesystem::path lock_file; };
  struct InvalidParameter { std::string parameter; std::string reason; };
  struct IndexNotFound { std::string name; };
  struct CorruptedIndex { std::string name; std::string reason; };
  struct UnsupportedIndexVersion { std::uint32_t found; std::uint32_t supported; };
  struct UnknownOption { std::string option; };
  struct InvalidColumnType { std::string column; std::string expected; };
  struct IndexBusy { std::string operation; };
  struct Columnar { std::shared_ptr<const NestedError> error; };
  struct ContainerFormat { std::shared_ptr<const NestedError> error; };
  struct S3 { std::string reason; };
  struct MissingCredentials { std::string reason; };

  using Variant = std::variant<
      KeyNotFound, TxnClosed, TxnReadOnly, TxnConflict, Io, InvalidFormat, ChecksumMismatch,
      RecoveryIncomplete, CorruptedSegment, DimensionMismatch, UnsupportedMetric, InvalidVector,
      InvalidFilter, MemoryLimitExceeded, SearchScanBudgetExceeded, SearchResponseTooLarge,
      KeySearchCancelled, SpillFailed, CastFailed, PathExists, DirectoryLocked, InvalidParameter,
      IndexNotFound, CorruptedIndex, UnsupportedIndexVersion, UnknownOption, InvalidColumnType,
      IndexBusy, Columnar, ContainerFormat, S3, MissingCredentials>;
};

// index() runs from 0 to 31.
class Error : public VariantError<ErrorCases, std::uint32_t> {
 public:
  using VariantError::VariantError;

  // The message text; the only rendering of an error.
  std::string message() const;

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message() && a.index() == b.index(); }
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// Builds the failed result of any Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The cases of ReadAtError, which its VariantError base holds.
struct ReadAtErrorCases {
  struct Expired { std::uint64_t requested; std::uint64_t readable_from; };
  struct Unavailable { std::uint64_t requested; std::uint64_t readable_through; };
  struct UnavailableAtEpoch { std::uint64_t epoch; std::string reason; };
  using Variant = std::variant<Expired, Unavailable, UnavailableAtEpoch>;
};

// A read at a past read point that the store cannot serve.
class ReadAtError : public VariantError<ReadAtErrorCases, std::uint32_t> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

// Checks of canonical row keys and of ranges of them.
enum class RowKeyRangeError : std::uint8_t {
  InvalidEncoding = 0,
  EmptyRange = 1,
  DifferentTables = 2,
};

std::string_view message(RowKeyRangeError e);
std::ostream& operator<<(std::ostream& os, const ReadAtError& e);
std::ostream& operator<<(std::ostream& os, RowKeyRangeError e);

}  // namespace quivel_core
