#pragma once

// Where a segment reader fetches a segment's bytes from: any random-access
// source of a known size. The reader asks only for the ranges it needs
// (trailer, footer, header, schema, then single chunks), so a source need
// not hold the whole segment in memory; the stored segment records do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/columnar/error.h"
#include "core/kv/packed_value.h"

namespace quivel_core::columnar {

class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  virtual std::string debug_string() const = 0;
  // A copy of `length` bytes from `offset`; a range past the end, or one
  // whose end overflows, is InvalidFormat "range out of bounds".
  virtual ColumnarResult<std::string> read_range(std::uint64_t offset, std::uint64_t length) const = 0;
  // The same bytes in place, valid while the source lives, where it holds
  // them in one piece as they are; none otherwise (and for a range out of
  // bounds, which read_range then reports).
  virtual std::optional<std::string_view> view_range(std::uint64_t /*offset*/, std::uint64_t /*length*/) const {
    return std::nullopt;
  }
  virtual std::uint64_t total_size() const = 0;
};

// A segment held whole in one byte string: a stored segment record's data.
class InMemorySegmentSource final : public SegmentSource {
 public:
  explicit InMemorySegmentSource(std::string data) : data_(std::move(data)) {}

  // InMemorySegmentSource { data: [81, 86, ...] }
  std::string debug_string() const override;
  ColumnarResult<std::string> read_range(std::uint64_t offset, std::uint64_t length) const override;
  std::optional<std::string_view> view_range(std::uint64_t offset, std::uint64_t length) const override;
  std::uint64_t total_size() const override { return data_.size(); }

  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// A segment that is part of a larger buffer, such as the stored record
// it was read with, which the source keeps alive: a reader over it needs
// no copy of the segment.
class SharedSegmentSource final : public SegmentSource {
 public:
  // `data` lies within `*owner`.
  SharedSegmentSource(std::shared_ptr<const std::string> owner, std::string_view data)
      : owner_(std::move(owner)), data_(data) {}

  // SharedSegmentSource { len: 123 }
  std::string debug_string() const override;
  ColumnarResult<std::string> read_range(std::uint64_t offset, std::uint64_t length) const override;
  std::optional<std::string_view> view_range(std::uint64_t offset, std::uint64_t length) const override;
  std::uint64_t total_size() const override { return data_.size(); }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view data_;
};

// A segment that is a stretch of a packed value, the in-memory store's
// form of a long stored record: each range read unpacks only the frames
// it lies in, so that a reader of a few row groups unpacks about those.
class PackedSegmentSource final : public SegmentSource {
 public:
  // The segment is `length` bytes from `offset` of the reader's value.
  PackedSegmentSource(std::shared_ptr<const PackedValue::StretchReader> value, std::uint64_t offset,
                      std::uint64_t length)
      : value_(std::move(value)), offset_(offset), length_(length) {}

  // PackedSegmentSource { len: 123 }
  std::string debug_string() const override;
  ColumnarResult<std::string> read_range(std::uint64_t offset, std::uint64_t length) const override;
  // In place where the range lies in the bytes the value keeps unpacked.
  std::optional<std::string_view> view_range(std::uint64_t offset, std::uint64_t length) const override;
  std::uint64_t total_size() const override { return length_; }

 private:
  std::shared_ptr<const PackedValue::StretchReader> value_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

}  // namespace quivel_core::columnar
