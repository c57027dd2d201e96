/*
 * Turns the storage core's error values into text. Error and ReadAtError hold one of several
 * cases, and message() visits the one held and formats its fields; the stream operators print that
 * same text. IoError fixes its text when it is created, so rendering an I/O error later never
 * consults the system again. Errors of other subsystems are carried by shared pointer and add
 * their own message after a prefix.
 */
#include "core/error.h"

#include <fmt/format.h>

#include <ostream>

namespace quivel_core {

// errno values belong to the generic category, so the code compares equal to std::errc constants:
// ENOENT matches std::errc::no_such_file_or_directory.
IoError IoError::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

IoError IoError::from_code(std::error_code code) {
  // The text is taken before the code is stored beside it, and holds only the system's wording;
  // Error::message() adds the "io error: " prefix.
  std::string text = code.message();
  return IoError{code, std::move(text)};
}

// For failures with no errno of their own. The code is the general io_error, so only the text
// tells such errors apart.
IoError IoError::other(std::string text) {
  return IoError{std::make_error_code(std::errc::io_error), std::move(text)};
}

namespace {

// A null pointer renders as empty text, so a Columnar error without a nested one reads "columnar
// error: " instead of dereferencing null.
std::string nested_text(const std::shared_ptr<const NestedError>& e) { return e ? e->message() : std::string(); }

}  // namespace

// One lambda handles each case and there is no catch-all, so a new alternative in ErrorCases fails
// to compile until it gets a text here. std::visit needs one return type from all of them, which
// is why the lambdas returning a literal spell out std::string. Equality of errors compares this
// text and the index, so a field that is not printed, such as the code inside Io, does not affect
// it.
std::string Error::message() const {
  using E = Error;
  return std::visit(
      Overloaded{
          [](const E::KeyNotFound&) -> std::string { return "key not found"; },
          [](const E::TxnClosed&) -> std::string { return "transaction is closed"; },
          [](const E::TxnReadOnly&) -> std::string { return "transaction is read-only"; },
          [](const E::TxnConflict&) -> std::string { return "transaction conflict"; },
          [](const E::Io& e) { return fmt::format("io error: {}", e.error.text); },
          [](const E::InvalidFormat& e) { return fmt::format("invalid format: {}", e.reason); },
          [](const E::ChecksumMismatch&) -> std::string { return "checksum mismatch"; },
          [](const E::RecoveryIncomplete& e) {
            return fmt::format("recovery incomplete: recovered={}, stop_offset={}, reason={}", e.recovered,
                               e.stop_offset, e.reason);
          },
          [](const E::CorruptedSegment& e) { return fmt::format("corrupted segment {}: {}", e.segment, e.reason); },
          [](const E::DimensionMismatch& e) {
            // Both fields have the same type, so swapping them would still compile; expected comes
            // first, as in "dimension mismatch: expected 3, got 4".
            return fmt::format("dimension mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const E::UnsupportedMetric& e) { return fmt::format("unsupported metric: {}", e.metric); },
          [](const E::InvalidVector& e) { return fmt::format("invalid vector at index {}: {}", e.index, e.reason); },
          [](const E::InvalidFilter& e) { return fmt::format("invalid filter: {}", e.reason); },
          [](const E::MemoryLimitExceeded& e) {
            // The limit comes before the requested amount, here and in the response-size message
            // below.
            return fmt::format("memory limit exceeded: limit={}, requested={}", e.limit, e.requested);
          },
          [](const E::SearchScanBudgetExceeded& e) {
            return fmt::format("search scan budget exceeded: limit={}", e.limit);
          },
          [](const E::SearchResponseTooLarge& e) {
            return fmt::format("search response size exceeded: limit={}, requested={}", e.limit, e.requested);
          },
          [](const E::KeySearchCancelled&) -> std::string { return "key search cancelled"; },
          [](const E::SpillFailed& e) { return fmt::format("spill failed: {}", e.reason); },
          [](const E::CastFailed& e) {
            return fmt::format("cast failed: from={}, to={}, reason={}", e.from, e.to, e.reason);
          },
          [](const E::PathExists& e) { return fmt::format("path exists: {}", e.path.string()); },
          [](const E::DirectoryLocked& e) {
            // The adjacent literals join into one format string whose three placeholders are
            // filled in order by the directory, the owner and the lock file; rewording must keep
            // that order.
            return fmt::format(
                "data directory {} is already open by another process ({}); an Quivel database can only be "
                "opened by one process at a time \u2014 share it through quivel-server instead (lock file: {})",
                e.data_dir.string(), e.owner, e.lock_file.string());
          },
          [](const E::InvalidParameter& e) { return fmt::format("invalid parameter {}: {}", e.parameter, e.reason); },
          [](const E::IndexNotFound& e) { return fmt::format("index not found: {}", e.name); },
          [](const E::CorruptedIndex& e) { return fmt::format("corrupted index {}: {}", e.name, e.reason); },
          [](const E::UnsupportedIndexVersion& e) {
            // The version found comes first, then the supported one; both are 32-bit numbers, so
            // the compiler would not notice a swap.
            return fmt::format("unsupported index version: found {}, supported {}", e.found, e.supported);
          },
          [](const E::UnknownOption& e) { return fmt::format("unknown option: {}", e.option); },
          [](const E::InvalidColumnType& e) {
            return fmt::format("invalid column type for {}, expected {}", e.column, e.expected);
          },
          [](const E::IndexBusy& e) { return fmt::format("index busy during {}", e.operation); },
          [](const E::Columnar& e) { return fmt::format("columnar error: {}", nested_text(e.error)); },
          [](const E::ContainerFormat& e) { return fmt::format("container format error: {}", nested_text(e.error)); },
          [](const E::S3& e) { return fmt::format("S3 error: {}", e.reason); },
          [](const E::MissingCredentials& e) { return fmt::format("missing credentials: {}", e.reason); },
      },
      variant());
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

// Works as Error::message() does, with one lambda per case. The numbers are printed beside the
// bound they are measured against, for example "read point expired: requested=5, readable_from=9".
std::string ReadAtError::message() const {
  return std::visit(
      Overloaded{
          [](const Expired& e) {
            return fmt::format("read point expired: requested={}, readable_from={}", e.requested, e.readable_from);
          },
          [](const Unavailable& e) {
            return fmt::format("read point unavailable: requested={}, readable_through={}", e.requested,
                               e.readable_through);
          },
          [](const UnavailableAtEpoch& e) {
            return fmt::format("read point unavailable at epoch {}: {}", e.epoch, e.reason);
          },
      },
      variant());
}

// Returns views of string literals, so the result stays valid for the whole run of the program.
std::string_view message(RowKeyRangeError e) {
  switch (e) {
    case RowKeyRangeError::InvalidEncoding:
      return "invalid canonical primary row-key encoding";
    case RowKeyRangeError::EmptyRange:
      return "row-key range bounds are not a non-empty half-open interval";
    case RowKeyRangeError::DifferentTables:
      return "row-key range bounds refer to different tables";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer. With
  // no default in the switch, compilers can warn when an enumerator is added without a text.
  return "";
}

std::ostream& operator<<(std::ostream& os, const ReadAtError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, RowKeyRangeError e) { return os << message(e); }

}  // namespace quivel_core
