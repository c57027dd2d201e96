#pragma once

// Where a segment reader fetches a segment's bytes from: any random-access
// source of a known size. The reader asks only for the ranges it needs
// (trailer, footer, header, schema, then single chunks), so a source need
// not hold the whole segment in memory; the stored segment records do.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/columnar/error.h"

namespace quivel_core::columnar {

class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  virtual std::string debug_string() const = 0;
  // A copy of `length` bytes from `offset`; a range past the end, or one
  // whose end overflows, is InvalidFormat "range out of bounds".
  virtual ColumnarResult<std::string> read_range(std::uint64_t offset, std::uint64_t length) const = 0;
  virtual std::uint64_t total_size() const = 0;
};

// A segment held whole in one byte string: a stored segment record's data.
class InMemorySegmentSource final : public SegmentSource {
 public:
  explicit InMemorySegmentSource(std::string data) : data_(std::move(data)) {}

  // InMemorySegmentSource { data: [81, 86, ...] }
  std::string debug_string() const override;
  ColumnarResult<std::string> read_range(std::uint64_t offset, std::uint64_t length) const override;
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
  std::uint64_t total_size() const override { return data_.size(); }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view data_;
};

}  // namespace quivel_core::columnar
