#pragma once

// Errors of the storage file formats that carry sections and compressed
// data (the single-file container, the block compressors, columnar
// segments), and the three-part format version the container records.
// Inside the storage core a FormatError travels as Error::ContainerFormat.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/variant_error.h"

namespace quivel_core {

// The version a container file was written with; a file is readable when
// its version is not above the reader's. Compared major, minor, patch.
struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;

  // FileVersion { major: 0, minor: 1, patch: 0 }
  std::string debug_string() const;

  friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// What the writer writes and the newest the reader accepts.
inline constexpr FileVersion kCurrentFileVersion{0, 1, 0};

// The cases of FormatError, which its VariantError base holds.
struct FormatErrorCases {
  struct InvalidMagic { std::array<std::uint8_t, 4> found; };
  struct IncompatibleVersion { FileVersion file; FileVersion reader; };
  struct CorruptedSection { std::uint32_t section_id; std::uint32_t expected; std::uint32_t found; };
  struct IncompleteWrite {};
  struct KeyRangeOverlap { std::string start; std::string end; std::uint32_t section_id; };
  struct UnsupportedCompression { std::uint8_t algorithm; };
  struct CompressionFailed { std::uint8_t algorithm; };
  struct DecompressionFailed { std::uint8_t algorithm; };
  struct UnsupportedChecksum { std::uint8_t algorithm; };
  struct InvalidPointer { std::uint32_t section_id; std::uint64_t offset; std::uint64_t length; };
  struct ChecksumMismatch { std::uint64_t expected; std::uint64_t found; };
  struct InvalidKeyRange { std::string start; std::string end; };
  struct IngestValidationFailed { std::string message; };

  using Variant = std::variant<InvalidMagic, IncompatibleVersion, CorruptedSection, IncompleteWrite, KeyRangeOverlap,
                               UnsupportedCompression, CompressionFailed, DecompressionFailed, UnsupportedChecksum,
                               InvalidPointer, ChecksumMismatch, InvalidKeyRange, IngestValidationFailed>;
};

// A format failure. Its variant index (0 to 12) is its stored tag, so the
// order of the alternatives is part of the contract.
class FormatError : public VariantError<FormatErrorCases, std::uint32_t> {
 public:
  using VariantError::VariantError;

  // The text the error renders as.
  std::string message() const;
  // The variant name and its fields, the form other messages embed:
  // UnsupportedCompression { algorithm: 3 }
  std::string debug_string() const;

  friend bool operator==(const FormatError& a, const FormatError& b) {
    return a.index() == b.index() && a.debug_string() == b.debug_string();
  }
};

std::ostream& operator<<(std::ostream& os, const FormatError& e);

template <class T>
using FormatResult = std::expected<T, FormatError>;

// The store's error for a format error: Error::ContainerFormat, rendering
// "container format error: {message}".
Error container_format_error(FormatError e);

// The FormatError inside an Error::ContainerFormat built by
// container_format_error, or null for any other error.
const FormatError* as_format_error(const Error& e);

}  // namespace quivel_core
