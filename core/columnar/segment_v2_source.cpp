/*
 * Serves byte ranges of a segment from three kinds of storage: an owned string, a part of a shared
 * buffer, and a stretch of a packed value. All apply the same bounds rule; read_range reports a
 * breach as an error, view_range by returning none.
 */
#include "core/columnar/segment_v2_source.h"

#include <fmt/format.h>

#include <span>

namespace quivel_core::columnar {

std::string InMemorySegmentSource::debug_string() const {
  // As unsigned bytes, so that each prints as a number from 0 to 255.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(data_.data()), data_.size());
  return fmt::format("InMemorySegmentSource {{ data: [{}] }}", fmt::join(bytes, ", "));
}

ColumnarResult<std::string> InMemorySegmentSource::read_range(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t size = data_.size();
  // Written so that no sum can overflow. Of 100 bytes, offset 90 with length 20 fails, as only 10
  // are left; offset 100 with length 0 gives an empty string.
  if (offset > size || length > size - offset) return invalid_format("range out of bounds");
  return data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::optional<std::string_view> InMemorySegmentSource::view_range(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t size = data_.size();
  if (offset > size || length > size - offset) return std::nullopt;
  // The view is made before the cut: substr on the string itself would return a temporary, and the
  // view would dangle.
  return std::string_view(data_).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::string SharedSegmentSource::debug_string() const {
  return fmt::format("SharedSegmentSource {{ len: {} }}", data_.size());
}

ColumnarResult<std::string> SharedSegmentSource::read_range(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t size = data_.size();
  if (offset > size || length > size - offset) return invalid_format("range out of bounds");
  return std::string(data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
}

std::optional<std::string_view> SharedSegmentSource::view_range(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t size = data_.size();
  if (offset > size || length > size - offset) return std::nullopt;
  // Points into the buffer that owner_ keeps alive.
  return data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::string PackedSegmentSource::debug_string() const {
  return fmt::format("PackedSegmentSource {{ len: {} }}", length_);
}

ColumnarResult<std::string> PackedSegmentSource::read_range(std::uint64_t offset, std::uint64_t length) const {
  // Checked against the segment's own length, not the value's, so a read cannot stray into the
  // bytes around the segment.
  if (offset > length_ || length > length_ - offset) return invalid_format("range out of bounds");
  // Offsets are relative to the segment: if it starts at 1000 in the value, its byte 24 is read at
  // 1024.
  return value_->read(static_cast<std::size_t>(offset_ + offset), static_cast<std::size_t>(length));
}

std::optional<std::string_view> PackedSegmentSource::view_range(std::uint64_t offset, std::uint64_t length) const {
  if (offset > length_ || length > length_ - offset) return std::nullopt;
  return value_->view(static_cast<std::size_t>(offset_ + offset), static_cast<std::size_t>(length));
}

}  // namespace quivel_core::columnar
