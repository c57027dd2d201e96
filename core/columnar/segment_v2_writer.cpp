#include "core/columnar/segment_v2_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/crc32.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/segment_v2_encoding_choice.h"
#include "core/columnar/segment_v2_footer.h"
#include "core/columnar/segment_v2_slice.h"
#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

using segment_v2::RecordBatch;

constexpr std::uint64_t kBlockLimit = std::numeric_limits<std::uint32_t>::max();
// Groups of fewer rows store their columns on the calling thread: handing
// them out would cost more than it saves.
constexpr std::size_t kParallelGroupRows = 16'384;

// Rows of one batch bound for one row group: a bitmap per column, absent
// where every value is present.
struct PendingGroup {
  std::vector<Column> columns;
  std::vector<std::optional<Bitmap>> nulls;
  std::size_t rows = 0;
};

// One column of a row group as the segment stores it.
struct StoredChunk {
  EncodingV2 encoding = EncodingV2::Plain;
  std::string bytes;
  std::uint64_t encoded_length = 0;
  std::optional<std::uint32_t> checksum;
  std::uint64_t null_count = 0;
};

// The clear bits of the bitmap's count; the bits of its last byte past the
// count mean nothing.
std::uint64_t null_count(const Bitmap& nulls) {
  const std::vector<std::uint8_t>& bytes = nulls.bytes();
  std::uint64_t set = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    unsigned byte = bytes[k];
    if (k + 1 == bytes.size() && nulls.len() % 8 != 0) byte &= (1u << (nulls.len() % 8)) - 1;
    set += static_cast<std::uint64_t>(std::popcount(byte));
  }
  return nulls.len() - set;
}

PendingGroup slice_group(const std::vector<Column>& columns, const std::vector<std::optional<Bitmap>>& nulls,
                  std::size_t start, std::size_t count) {
  PendingGroup pending;
  pending.rows = count;
  pending.columns.reserve(columns.size());
  pending.nulls.reserve(nulls.size());
  for (const Column& column : columns) pending.columns.push_back(slice_column(column, start, count));
  for (const std::optional<Bitmap>& bitmap : nulls) {
    pending.nulls.push_back(bitmap ? std::optional<Bitmap>(slice_bitmap(*bitmap, start, count)) : std::nullopt);
  }
  return pending;
}

// Appends the batch's row groups, still to be encoded. Its columns must
// match its schema in number and all be of its row count.
void cut_batch(RecordBatch& batch, std::uint64_t row_group_size, std::deque<PendingGroup>& groups) {
  const std::size_t rows = batch.num_rows();
  if (rows == 0) return;
  if (batch.columns.size() != batch.schema.size()) {
    internal_fault(fmt::format("a batch of {} columns under a schema of {}", batch.columns.size(), batch.schema.size()));
  }
  for (const Column& column : batch.columns) {
    if (column.size() != rows) internal_fault(fmt::format("a batch column of {} rows beside {}", column.size(), rows));
  }
  batch.null_bitmaps.resize(batch.columns.size());
  if (rows <= row_group_size) {
    groups.push_back(PendingGroup{std::move(batch.columns), std::move(batch.null_bitmaps), rows});
    return;
  }
  const auto size = static_cast<std::size_t>(row_group_size);
  for (std::size_t start = 0; start < rows; start += size) {
    groups.push_back(slice_group(batch.columns, batch.null_bitmaps, start, std::min(size, rows - start)));
  }
}

// The chunk of one column of a row group: encoded as its values suit, then
// compressed by the writer's setting (whose compressor may have failed to
// exist: LZ4 is refused at the first chunk).
ColumnarResult<StoredChunk> store_chunk(const ColumnSchema& schema, const Column& column, const Bitmap* nulls,
                                        CompressionV2 compression,
                                        const FormatResult<std::unique_ptr<Compressor>>& compressor,
                                        bool with_checksum) {
  StoredChunk chunk;
  chunk.encoding = choose_encoding(schema.logical_type, chunk_statistics(column, nulls));
  auto encoded = encode_chunk(chunk.encoding, column, nulls);
  if (!encoded) return invalid_format(encoded.error().message());
  chunk.encoded_length = encoded->size();
  chunk.null_count = nulls ? null_count(*nulls) : 0;
  if (compression.kind == CompressionV2::Kind::None) {
    chunk.bytes = std::move(*encoded);
  } else {
    if (!compressor) return invalid_format(compressor.error().message());
    auto compressed = (*compressor)->compress(*encoded);
    if (!compressed) return invalid_format(compressed.error().message());
    chunk.bytes = std::move(*compressed);
  }
  if (with_checksum) chunk.checksum = crc32(chunk.bytes);
  return chunk;
}

// The segment as it grows: the bytes written so far, the footer and the
// metadata of the row groups accepted.
class SegmentAssembly {
 public:
  SegmentAssembly(const Schema& schema, CompressionV2 compression)
      : schema_(schema), compression_(compression) {
    ColumnDescriptor initial;
    initial.compression = compression;
    footer_.columns.assign(schema.size(), initial);
  }

  BinaryWriter& out() { return out_; }

  void accept(std::size_t rows, std::vector<StoredChunk>& chunks) {
    const std::uint64_t data_offset = out_.data().size();
    const bool first_group = footer_.row_groups.empty();
    RowGroupTableEntry entry{rows_accepted_, rows, data_offset, 0, {}, std::nullopt};
    RowGroupMeta meta{rows_accepted_, rows, 0, {}, std::nullopt};
    entry.chunks.reserve(chunks.size());
    meta.chunks.reserve(chunks.size());
    std::uint64_t relative = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      StoredChunk& chunk = chunks[i];
      const auto column_index = static_cast<std::uint16_t>(i);
      const std::uint64_t length = chunk.bytes.size();
      const std::uint64_t offset = data_offset + relative;
      const bool dictionary = chunk.encoding == EncodingV2::Dictionary;
      entry.chunks.push_back(
          ColumnChunkOffset{column_index, relative, length, chunk.encoded_length, chunk.checksum, chunk.encoding});
      meta.chunks.push_back(ColumnChunkMeta{column_index, chunk.encoding, compression_, offset, length,
                                            chunk.encoded_length, chunk.null_count,
                                            dictionary ? std::optional<std::uint64_t>(offset) : std::nullopt});
      ColumnDescriptor& d = footer_.columns[i];
      const ColumnSchema& column = schema_[i];
      d.column_index = column_index;
      d.logical_type = column.logical_type;
      d.nullable = column.nullable;
      d.fixed_len = column.fixed_len;
      d.compression = compression_;
      d.encoding = chunk.encoding;
      if (dictionary) d.dictionary_offset = offset;
      if (first_group) d.data_offset = offset;
      d.total_length += length;
      out_.raw(chunk.bytes);
      uncompressed_size_ += chunk.encoded_length;
      relative += length;
    }
    entry.data_length = relative;
    meta.data_length = relative;
    footer_.row_groups.push_back(std::move(entry));
    row_groups_.push_back(std::move(meta));
    rows_accepted_ += rows;
  }

  // The footer and the trailer: its length and CRC-32.
  ColumnarResult<void> close() {
    const std::size_t start = out_.data().size();
    footer_.write_to(out_);
    const std::uint64_t length = out_.data().size() - start;
    if (length > kBlockLimit) return invalid_format("footer exceeds 4294967295 bytes");
    const std::uint32_t crc = crc32(std::string_view(out_.data()).substr(start));
    out_.u32(static_cast<std::uint32_t>(length));
    out_.u32(crc);
    return {};
  }

  std::uint64_t uncompressed_size() const { return uncompressed_size_; }
  std::uint64_t rows_accepted() const { return rows_accepted_; }
  std::vector<RowGroupMeta> take_row_groups() { return std::move(row_groups_); }

 private:
  const Schema& schema_;
  CompressionV2 compression_;
  BinaryWriter out_;
  SegmentFooter footer_;
  std::vector<RowGroupMeta> row_groups_;
  std::uint64_t rows_accepted_ = 0;
  std::uint64_t uncompressed_size_ = 0;
};

}  // namespace

// The segment being written and what it is written with.
struct SegmentWriterV2::Assembly {
  Assembly(Schema first_schema, CompressionV2 compression)
      : schema(std::move(first_schema)), segment(schema, compression), compressor(create_compressor(compression)) {}

  Schema schema;
  SegmentAssembly segment;
  // Made once; LZ4's absence is met at the first chunk.
  FormatResult<std::unique_ptr<Compressor>> compressor;
};

SegmentWriterV2::SegmentWriterV2(CompressionV2 compression, std::uint64_t row_group_size,
                                 std::uint64_t max_row_group_bytes, ChecksumScope checksum_scope)
    : compression_(compression),
      row_group_size_(row_group_size),
      max_row_group_bytes_(max_row_group_bytes),
      checksum_scope_(checksum_scope) {
  if (row_group_size_ == 0) internal_fault("a segment writer with row groups of 0 rows");
}

SegmentWriterV2::~SegmentWriterV2() = default;
SegmentWriterV2::SegmentWriterV2(SegmentWriterV2&&) noexcept = default;
SegmentWriterV2& SegmentWriterV2::operator=(SegmentWriterV2&&) noexcept = default;

// One row group as the segment stores it.
struct SegmentWriterV2::EncodedGroup {
  std::size_t rows = 0;
  std::vector<StoredChunk> chunks;
};

void SegmentWriterV2::write_batch(RecordBatch batch) {
  std::vector<RecordBatch> one;
  one.push_back(std::move(batch));
  write_batches(std::move(one));
}

void SegmentWriterV2::write_batches(std::vector<RecordBatch> batches) {
  if (batches.empty()) return;
  batches_ += batches.size();
  if (!assembly_) {
    assembly_ = std::make_unique<Assembly>(batches.front().schema, compression_);
    const std::size_t schema_bytes = schema_size(assembly_->schema);
    if (schema_bytes > kBlockLimit) {
      failure_ = invalid_format("schema exceeds 4294967295 bytes").error();
    } else {
      // The header's row count is known at the end, when these bytes are
      // written over.
      write_header(assembly_->segment.out(), header(0));
      assembly_->segment.out().u32(static_cast<std::uint32_t>(schema_bytes));
      write_schema(assembly_->segment.out(), assembly_->schema);
    }
  }
  // The batches before the first of another width are encoded, unless a
  // batch before them failed already: each on a worker, apart from the
  // segment, and taken into it in order up to the first that fails.
  std::size_t encoded = 0;
  while (encoded < batches.size() && batches[encoded].schema.size() == assembly_->schema.size()) ++encoded;
  const bool stopped = mismatch_ || failure_;
  if (encoded < batches.size()) mismatch_ = true;
  if (stopped) return;
  std::vector<std::optional<ColumnarResult<std::vector<EncodedGroup>>>> groups(encoded);
  const auto encode_one = [&](std::size_t i) { groups[i] = encode(batches[i]); };
  if (encoded > 1) {
    run_parts(encoded, encode_one);
  } else if (encoded == 1) {
    encode_one(0);
  }
  for (auto& batch_groups : groups) {
    if (!*batch_groups) {
      failure_ = std::move(*batch_groups).error();
      return;
    }
    for (EncodedGroup& group : **batch_groups) assembly_->segment.accept(group.rows, group.chunks);
  }
}

ColumnarResult<std::vector<SegmentWriterV2::EncodedGroup>> SegmentWriterV2::encode(RecordBatch& batch) const {
  const Assembly& a = *assembly_;
  std::deque<PendingGroup> queue;
  cut_batch(batch, row_group_size_, queue);
  batch = RecordBatch();
  const bool with_checksums = checksum_scope_ == ChecksumScope::Chunk;
  std::vector<EncodedGroup> out;
  while (!queue.empty()) {
    PendingGroup pending = std::move(queue.front());
    queue.pop_front();
    // A large group's columns are stored on the workers; the first column
    // to fail, in column order, fails it.
    const std::size_t width = pending.columns.size();
    std::vector<std::optional<ColumnarResult<StoredChunk>>> made(width);
    const auto store = [&](std::size_t i) {
      const Bitmap* nulls = pending.nulls[i] ? &*pending.nulls[i] : nullptr;
      made[i] = store_chunk(a.schema[i], pending.columns[i], nulls, compression_, a.compressor, with_checksums);
    };
    if (pending.rows >= kParallelGroupRows && width > 1) {
      run_parts(width, store);
    } else {
      for (std::size_t i = 0; i < width; ++i) store(i);
    }
    EncodedGroup group{pending.rows, {}};
    group.chunks.reserve(width);
    std::uint64_t stored = 0;
    for (auto& chunk : made) {
      if (!*chunk) return std::unexpected(std::move(*chunk).error());
      stored += (*chunk)->bytes.size();
      group.chunks.push_back(std::move(**chunk));
    }
    if (max_row_group_bytes_ != 0 && stored > max_row_group_bytes_) {
      if (pending.rows < 2) {
        return std::unexpected<ColumnarError>(ColumnarError::RowGroupTooLarge{stored, max_row_group_bytes_});
      }
      // Halves go back to the front, the first half first, each encoded
      // anew from its own values.
      const std::size_t half = pending.rows / 2;
      queue.push_front(slice_group(pending.columns, pending.nulls, half, pending.rows - half));
      queue.push_front(slice_group(pending.columns, pending.nulls, 0, half));
      continue;
    }
    out.push_back(std::move(group));
  }
  return out;
}

SegmentHeader SegmentWriterV2::header(std::uint64_t row_count) const {
  SegmentHeader out;
  out.column_count = static_cast<std::uint16_t>(assembly_ ? assembly_->schema.size() : 0);
  out.row_count = row_count;
  out.row_group_size = static_cast<std::uint32_t>(row_group_size_);
  out.checksum_scope = checksum_scope_;
  out.compression = compression_;
  return out;
}

ColumnarResult<ColumnSegmentV2> SegmentWriterV2::finish() && {
  if (batches_ == 0) return invalid_format("no batches");
  if (mismatch_) return invalid_format("schema mismatch");
  if (failure_) return std::unexpected(std::move(*failure_));
  // The header is written over the one put first, its row count known now.
  ColumnSegmentV2 result;
  result.header = header(assembly_->segment.rows_accepted());
  const std::unique_ptr<Assembly> assembly = std::move(assembly_);
  Assembly& a = *assembly;
  QUIVEL_TRY(a.segment.close());

  result.meta.row_count = a.segment.rows_accepted();
  result.meta.uncompressed_size = a.segment.uncompressed_size();
  result.meta.row_groups = a.segment.take_row_groups();
  result.data = a.segment.out().take();
  BinaryWriter head;
  write_header(head, result.header);
  if (head.data().size() != kSegmentHeaderSize) internal_fault("a segment header of another length");
  std::memcpy(result.data.data(), head.data().data(), head.data().size());
  result.meta.schema = std::move(a.schema);
  result.meta.segment_size = result.data.size();
  return result;
}

}  // namespace quivel_core::columnar
