/*
 * Translates the storage core's Error into a ColumnarError, renders it as text, and wraps it to
 * travel back inside an Error. The text is more than display: equality compares the kind and the
 * message, so a field left out of the message no longer tells two errors apart.
 */
#include "core/columnar/error.h"

#include <fmt/format.h>

#include <ostream>

namespace quivel_core::columnar {

// The plain overloads win over the generic lambda for their own types, so that lambda takes only
// the kinds not listed. A new core kind therefore compiles silently and becomes Encoding, keeping
// its text but not its fields.
ColumnarError ColumnarError::from(Error e) {
  return std::visit(
      Overloaded{
          [](const Error::KeyNotFound&) -> ColumnarError { return NotFound{}; },
          [](const Error::TxnConflict&) -> ColumnarError { return TransactionConflict{}; },
          [](const Error::Io& v) -> ColumnarError { return Io{v.error}; },
          [](const Error::InvalidFormat& v) -> ColumnarError { return InvalidFormat{v.reason}; },
          [](const Error::ChecksumMismatch&) -> ColumnarError { return ChecksumMismatch{}; },
          [](const Error::CorruptedSegment& v) -> ColumnarError {
            // The columnar kind has only a reason, so the segment is folded into it: segment 7
            // with reason "bad magic" becomes "segment 7: bad magic".
            return CorruptedSegment{fmt::format("segment {}: {}", v.segment, v.reason)};
          },
          [](const Error::MemoryLimitExceeded& v) -> ColumnarError {
            return MemoryLimitExceeded{v.limit, v.requested};
          },
          [&e](const auto&) -> ColumnarError { return Encoding{e.message()}; },
      },
      e.variant());
}

std::string ColumnarError::message() const {
  using E = ColumnarError;
  // There is no catch-all here, so a case added to the variant fails to compile until it gets a
  // text. The lambdas returning literals spell out std::string because std::visit needs one return
  // type from all of them.
  return std::visit(
      Overloaded{
          [](const E::ChecksumMismatch&) -> std::string { return "checksum mismatch"; },
          [](const E::UnsupportedFormatVersion& e) {
            return fmt::format("unsupported format version: found={}, expected={}", e.found, e.expected);
          },
          [](const E::RequiresV08ChunkedLayout&) -> std::string { return "requires V08 chunked layout"; },
          [](const E::UnsupportedCompression& e) { return fmt::format("unsupported compression: {}", e.name); },
          [](const E::MemoryLimitExceeded& e) {
            return fmt::format("memory limit exceeded: limit={}, requested={}", e.limit, e.requested);
          },
          [](const E::InvalidFormat& e) { return fmt::format("invalid format: {}", e.reason); },
          [](const E::NotFound&) -> std::string { return "not found"; },
          [](const E::TransactionConflict&) -> std::string { return "transaction conflict"; },
          [](const E::RowGroupTooLarge& e) { return fmt::format("row group too large: size={}, max={}", e.size, e.max); },
          [](const E::NotInMemoryMode&) -> std::string { return "not in in-memory mode"; },
          [](const E::TableNotFound& e) { return fmt::format("table not found: {}", e.name); },
          [](const E::CorruptedSegment& e) { return fmt::format("corrupted segment: {}", e.reason); },
          [](const E::Encoding& e) { return fmt::format("encoding error: {}", e.reason); },
          [](const E::Io& e) { return fmt::format("io error: {}", e.error.text); },
      },
      variant());
}

std::ostream& operator<<(std::ostream& os, const ColumnarError& e) { return os << e.message(); }

// Copies of the resulting Error share one immutable ColumnarError through the pointer.
Error columnar_error(ColumnarError e) {
  return Error::Columnar{std::make_shared<const ColumnarError>(std::move(e))};
}

}  // namespace quivel_core::columnar
