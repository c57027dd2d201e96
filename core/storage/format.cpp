/*
 * Renders container format errors as text and carries them through the general Error type and
 * back. Each error has two renderings, a sentence for users and a structural form for debugging,
 * both chosen by visiting the variant inside FormatError. To travel as an Error, a FormatError is
 * wrapped in a class private to this file, so container_format_error and as_format_error are the
 * matching ways in and out.
 */
#include "core/storage/format.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string_view>

#include "core/text_format.h"

namespace quivel_core {

namespace {

// Bytes as a list of decimal numbers: [65, 66].
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    // The step through unsigned char matters where char is signed: byte 0xFF would otherwise be
    // sign-extended and print as 4294967295 instead of 255.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += ']';
  return out;
}

std::string byte_list(const std::array<std::uint8_t, 4>& bytes) {
  // fmt prints std::uint8_t as a number, not as a character, so the magic QVRF would appear as
  // [81, 86, 82, 70], the same style as the overload above.
  return fmt::format("[{}, {}, {}, {}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Carries a FormatError inside Error::ContainerFormat so callers can still
// inspect which format check failed.
class FormatNestedError final : public NestedError {
 public:
  // Takes the error by value and moves it in; afterwards it can only be read, so several Error
  // values may share one instance.
  explicit FormatNestedError(FormatError e) : error_(std::move(e)) {}
  std::string message() const override { return error_.message(); }
  const FormatError& error() const { return error_; }

 private:
  FormatError error_;
};

}  // namespace

std::string FileVersion::debug_string() const {
  // Doubled braces are fmt's escape for a literal one. Version 1.2.3 gives "FileVersion { major:
  // 1, minor: 2, patch: 3 }".
  return fmt::format("FileVersion {{ major: {}, minor: {}, patch: {} }}", major, minor, patch);
}

std::string FormatError::message() const {
  using F = FormatError;
  // No lambda here is a catch-all, so a new error kind does not compile until it gets its own
  // text, both here and in debug_string.
  return std::visit(
      Overloaded{
          [](const F::InvalidMagic& e) {
            return fmt::format("Invalid magic number: expected QVRF, found {}", byte_list(e.found));
          },
          [](const F::IncompatibleVersion& e) {
            return fmt::format("Incompatible version: file version {} is newer than reader version {}. Please upgrade "
                               "Quivel DB.",
                               e.file.debug_string(), e.reader.debug_string());
          },
          [](const F::CorruptedSection& e) {
            // Checksums appear in hexadecimal with a prefix, 255 as 0xff, whereas debug_string
            // prints the same fields in decimal. Keep that in mind when comparing the two outputs.
            return fmt::format("Section {} is corrupted: expected checksum {:#x}, found {:#x}. The section may be "
                               "damaged.",
                               e.section_id, e.expected, e.found);
          },
          [](const F::IncompleteWrite&) -> std::string {
            // std::visit requires the same return type from every handler. A bare literal would be
            // deduced as a const char pointer, hence the explicit std::string on this lambda and
            // on its counterpart in debug_string.
            return "File appears to be incomplete (missing or invalid footer). This may indicate a crash during "
                   "write.";
          },
          [](const F::KeyRangeOverlap& e) {
            // The bracket and parenthesis mark a half-open range: the start key belongs to it, the
            // end key does not. Keys are listed byte by byte because they need not be printable
            // text.
            return fmt::format("Key range [{}, {}) overlaps with existing section {}", byte_list(e.start),
                               byte_list(e.end), e.section_id);
          },
          [](const F::UnsupportedCompression& e) {
            return fmt::format("Compression algorithm {} is not supported in this build", e.algorithm);
          },
          [](const F::CompressionFailed& e) { return fmt::format("Compression failed for algorithm {}", e.algorithm); },
          [](const F::DecompressionFailed& e) {
            return fmt::format("Decompression failed for algorithm {}", e.algorithm);
          },
          [](const F::UnsupportedChecksum& e) {
            return fmt::format("Checksum algorithm {} is not supported in this build", e.algorithm);
          },
          [](const F::InvalidPointer& e) {
            return fmt::format("Invalid pointer: section_id={}, offset={}, length={}", e.section_id, e.offset,
                               e.length);
          },
          [](const F::ChecksumMismatch& e) {
            return fmt::format("Checksum mismatch: expected {:#x}, found {:#x}", e.expected, e.found);
          },
          [](const F::InvalidKeyRange& e) {
            return fmt::format("Invalid key range: start={}, end={}", byte_list(e.start), byte_list(e.end));
          },
          [](const F::IngestValidationFailed& e) { return fmt::format("Invalid external section: {}", e.message); },
      },
      variant());
}

std::string FormatError::debug_string() const {
  using F = FormatError;
  // Prints the kind's name followed by its fields in braces; a kind without fields is just its
  // name. Checksum algorithm 1, for example, gives "UnsupportedChecksum { algorithm: 1 }".
  return std::visit(
      Overloaded{
          [](const F::InvalidMagic& e) { return fmt::format("InvalidMagic {{ found: {} }}", byte_list(e.found)); },
          [](const F::IncompatibleVersion& e) {
            return fmt::format("IncompatibleVersion {{ file: {}, reader: {} }}", e.file.debug_string(),
                               e.reader.debug_string());
          },
          [](const F::CorruptedSection& e) {
            return fmt::format("CorruptedSection {{ section_id: {}, expected: {}, found: {} }}", e.section_id,
                               e.expected, e.found);
          },
          [](const F::IncompleteWrite&) -> std::string { return "IncompleteWrite"; },
          [](const F::KeyRangeOverlap& e) {
            return fmt::format("KeyRangeOverlap {{ start: {}, end: {}, section_id: {} }}", byte_list(e.start),
                               byte_list(e.end), e.section_id);
          },
          [](const F::UnsupportedCompression& e) {
            return fmt::format("UnsupportedCompression {{ algorithm: {} }}", e.algorithm);
          },
          [](const F::CompressionFailed& e) {
            return fmt::format("CompressionFailed {{ algorithm: {} }}", e.algorithm);
          },
          [](const F::DecompressionFailed& e) {
            return fmt::format("DecompressionFailed {{ algorithm: {} }}", e.algorithm);
          },
          [](const F::UnsupportedChecksum& e) {
            return fmt::format("UnsupportedChecksum {{ algorithm: {} }}", e.algorithm);
          },
          [](const F::InvalidPointer& e) {
            return fmt::format("InvalidPointer {{ section_id: {}, offset: {}, length: {} }}", e.section_id, e.offset,
                               e.length);
          },
          [](const F::ChecksumMismatch& e) {
            return fmt::format("ChecksumMismatch {{ expected: {}, found: {} }}", e.expected, e.found);
          },
          [](const F::InvalidKeyRange& e) {
            return fmt::format("InvalidKeyRange {{ start: {}, end: {} }}", byte_list(e.start), byte_list(e.end));
          },
          [](const F::IngestValidationFailed& e) {
            // The message is free text, so it goes through debug_quote to stay distinguishable
            // from the surrounding field syntax.
            return fmt::format("IngestValidationFailed {{ message: {} }}", debug_quote(e.message));
          },
      },
      variant());
}

// Streams give the user-facing sentence; the structural form has to be requested through
// debug_string.
std::ostream& operator<<(std::ostream& os, const FormatError& e) { return os << e.message(); }

Error container_format_error(FormatError e) {
  // The concrete wrapper type is what as_format_error looks for. An Error::ContainerFormat built
  // around another NestedError still shows its message, but yields no FormatError.
  return Error::ContainerFormat{std::make_shared<const FormatNestedError>(std::move(e))};
}

// Null has two causes: the error is of another kind, or it is a ContainerFormat whose nested
// object is not the wrapper from this file. The pointer refers to the object held by `e`, so it
// must not be used once the last Error sharing that object is gone.
const FormatError* as_format_error(const Error& e) {
  const auto* wrapped = e.get_if<Error::ContainerFormat>();
  if (wrapped == nullptr) return nullptr;
  const auto* nested = dynamic_cast<const FormatNestedError*>(wrapped->error.get());
  return nested != nullptr ? &nested->error() : nullptr;
}

}  // namespace quivel_core
