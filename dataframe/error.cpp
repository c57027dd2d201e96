/*
 * Builds DataFrameError values and turns them into text. The factories attach a path to an I/O
 * error or keep a shared copy of a library status; message() later visits the held variant and
 * formats its fields. A path may hold arbitrary bytes, so it passes through a lossy UTF-8 decoder
 * on the way, while the other texts are inserted as they are. The stream operator goes through
 * message(), so both give the same text.
 */
#include "dataframe/error.h"

#include <arrow/status.h>
#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "core/internal_fault.h"

namespace quivel_dataframe {

namespace {

// The length of the longest prefix of `s` (at most 4 bytes) that starts a
// well-formed UTF-8 sequence, and whether it is that whole sequence. A
// prefix that can be completed no further is one "maximal subpart", the
// unit that one replacement character stands for.
struct Unit {
  std::size_t size;
  bool valid;
};

// Reads byte 0 without a check, so `s` must not be empty; the loop in utf8_lossy ensures that. The
// returned size is at least 1, which is what makes that loop end.
Unit utf8_unit(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  // These bounds apply to the second byte only; later bytes take the full 0x80 to 0xBF range. The
  // raised lower bounds reject overlong forms: for E0 80 80, `lo` is 0xA0, so the 80 fails at i =
  // 1 and the result is {1, false}.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5 to FF can't start a sequence, so each counts as a bad unit
    // of its own.
    return {1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The input ends inside a sequence. E2 82 at the end needs two more bytes and has one, so i
    // reaches 2 and both bytes become a single replacement character.
    if (i >= s.size()) return {i, false};
    unsigned char b = byte(i);
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    // The byte that doesn't fit is left out of the size and is looked at again as the start of the
    // next unit. E2 41 gives {1, false}, and the 41 then survives as "A".
    if (b < min || b > max) return {i, false};
  }
  return {i, true};
}

// `bytes` with every ill-formed part replaced by U+FFFD, so that a path
// that is no valid UTF-8 still renders as text.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Unit unit = utf8_unit(bytes);
    if (unit.valid) {
      out.append(bytes.substr(0, unit.size));
    } else {
      // The UTF-8 bytes of U+FFFD. One bad byte can become three, so `out` may outgrow its
      // reservation.
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(unit.size);
  }
  return out;
}

// The I/O error's text; one built from an error number names it.
std::string io_text(const quivel_core::IoError& e) {
  const std::error_category& category = e.code.category();
  // The number is added only while the text is still the category's own message for that code; an
  // error with custom wording is returned unchanged.
  bool from_os = e.code.value() != 0 && (category == std::generic_category() || category == std::system_category()) &&
                 e.text == e.code.message();
  if (from_os) return fmt::format("{} (os error {})", e.text, e.code.value());
  return e.text;
}

std::string status_text(const std::shared_ptr<const arrow::Status>& status) {
  return status ? status->ToString() : std::string();
}

// Copies the status, so the error doesn't depend on the caller's object, and copies of the error
// share that one status.
std::shared_ptr<const arrow::Status> keep_status(const arrow::Status& status) {
  if (status.ok()) quivel_core::internal_fault("an OK Arrow status taken as an error");
  return std::make_shared<const arrow::Status>(status);
}

}  // namespace

DataFrameError DataFrameError::io_with_path(quivel_core::IoError source, const std::filesystem::path& path) {
  return Io{path, std::move(source)};
}

DataFrameError DataFrameError::arrow(const arrow::Status& status) { return Arrow{keep_status(status)}; }

DataFrameError DataFrameError::parquet(const arrow::Status& status) { return Parquet{keep_status(status)}; }

// The pointer is borrowed: it is valid only while some error still holds the status.
const arrow::Status* DataFrameError::library_status() const {
  if (const auto* e = get_if<Arrow>()) return e->status.get();
  if (const auto* e = get_if<Parquet>()) return e->status.get();
  return nullptr;
}

std::string DataFrameError::message() const {
  using E = DataFrameError;
  // There is no catch-all handler, so a new variant needs its own text here before this compiles.
  // Each handler must return the same type, which is why those giving a bare literal spell out
  // std::string.
  return std::visit(
      quivel_core::Overloaded{
          [](const E::Io& e) {
            // With a path the text starts "I/O error for path '...': "; without one `where` is
            // empty and it starts "I/O error: ".
            std::string where = e.path ? fmt::format(" for path '{}'", utf8_lossy(e.path->native())) : std::string();
            return fmt::format("I/O error{}: {}", where, io_text(e.source));
          },
          [](const E::SchemaMismatch& e) { return fmt::format("schema mismatch: {}", e.message); },
          [](const E::TypeMismatch& e) {
            std::string where = e.column ? fmt::format(" for column '{}'", *e.column) : std::string();
            return fmt::format("type mismatch{}: expected {}, got {}", where, e.expected, e.got);
          },
          [](const E::ColumnNotFound& e) { return fmt::format("column not found: {}", e.name); },
          [](const E::InvalidOperation& e) { return fmt::format("invalid operation: {}", e.message); },
          [](const E::InvalidConfig& e) {
            return fmt::format("invalid configuration option '{}': {}", e.option, e.message);
          },
          [](const E::Arrow& e) { return fmt::format("arrow error: {}", status_text(e.status)); },
          [](const E::Parquet& e) { return fmt::format("parquet error: {}", status_text(e.status)); },
          [](const E::ResourceLimit& e) {
            // One line, whichever of the two limits was exceeded.
            return fmt::format(
                "resource limit exceeded in {}: requested total {} bytes exceeds {} bytes (in-flight batches {}/{})",
                stage_text(e.stage), e.requested, e.limit, e.in_flight, e.max);
          },
          [](const E::StreamClosed&) -> std::string { return "stream is closed"; },
          [](const E::StreamCancelled&) -> std::string { return "stream is cancelled"; },
          [](const E::StreamFailed& e) {
            return fmt::format("stream failed: {} ({})", e.code, class_name(e.failure_class));
          },
          [](const E::StreamingUnsupported& e) {
            return fmt::format("streaming unsupported for {}: {}", e.operation, e.reason);
          },
          [](const E::RequiresMaterialization& e) {
            return fmt::format("streaming requires materialization for {}: {}", e.operation, e.reason);
          },
      },
      variant());
}

std::ostream& operator<<(std::ostream& os, const DataFrameError& e) { return os << e.message(); }

}  // namespace quivel_dataframe
