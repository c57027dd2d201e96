/*
 * Holds many byte strings in one buffer, located by offsets or by a common width, and decodes
 * Binary chunks into that form. Plain chunks go straight to their own packed decoder; the others
 * are decoded to separate strings first and then joined.
 */
#include "core/columnar/packed_binary.h"

#include <utility>

#include "core/columnar/plain.h"
#include "core/internal_fault.h"
#include "core/try.h"

namespace quivel_core::columnar {

// Offsets hold one entry more than there are values: "ab", "" and "c" are 0, 2, 2, 3 over "abc".
// The count is read from the parameter before the move, which relies on count_ being declared
// ahead of offsets_. Only the two ends are checked, not the order between them.
PackedBinary::PackedBinary(std::vector<std::uint32_t> offsets, std::string bytes)
    : count_(offsets.empty() ? 0 : offsets.size() - 1), offsets_(std::move(offsets)), bytes_(std::move(bytes)) {
  if (offsets_.empty() || offsets_.front() != 0 || offsets_.back() != bytes_.size()) {
    internal_fault("packed values whose offsets do not span their bytes");
  }
}

PackedBinary PackedBinary::of_width(std::size_t count, std::uint32_t width, std::string bytes) {
  if (bytes.size() != count * std::size_t{width}) internal_fault("packed values of one width that do not fill their bytes");
  PackedBinary out;
  out.count_ = count;
  out.width_ = width;
  out.bytes_ = std::move(bytes);
  return out;
}

std::unexpected<ColumnarError> PackedBinary::too_large(std::size_t bytes) {
  return std::unexpected<ColumnarError>(ColumnarError::MemoryLimitExceeded{kMostBytes, bytes});
}

ColumnarResult<PackedBinaryChunk> decode_packed_binary(EncodingV2 encoding, std::string_view chunk) {
  if (encoding == EncodingV2::Plain || encoding == EncodingV2::Reserved) return decode_plain_packed(chunk);
  QUIVEL_TRY_ASSIGN(DecodedChunk decoded, decode_chunk(encoding, chunk, LogicalType::binary()));
  const auto* binary = decoded.column.get_if<Column::Binary>();
  if (binary == nullptr) return invalid_format("packed decoding requires Binary");
  std::size_t total = 0;
  for (const std::string& v : binary->values) total += v.size();
  // Checked before the loop below narrows offsets to 32 bits.
  if (total > PackedBinary::kMostBytes) return PackedBinary::too_large(total);
  // The braces make one element of value 0, so an empty column still satisfies the constructor.
  std::vector<std::uint32_t> offsets{0};
  offsets.reserve(binary->values.size() + 1);
  std::string bytes;
  bytes.reserve(total);
  for (const std::string& v : binary->values) {
    bytes.append(v);
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  return PackedBinaryChunk{PackedBinary(std::move(offsets), std::move(bytes)), std::move(decoded.nulls)};
}

}  // namespace quivel_core::columnar
