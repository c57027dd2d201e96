#include "core/columnar/byte_stream_split.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// Values are split into streams a tile at a time so that the bytes read
// and the streams written stay in cache.
constexpr std::size_t kTile = 256;

constexpr std::uint8_t kFramed = 0x80;
constexpr std::uint8_t kSignBitmap = 0x80;
constexpr std::uint8_t kCodecStored = 0;
constexpr std::uint8_t kCodecLz4 = 1;
constexpr std::uint8_t kCodecZstd = 2;
constexpr std::size_t kStreamHeader = 9;  // codec, raw length, stored length
constexpr std::size_t kChunkHeader = 6;   // count, layout byte, bitmap flag

// The w-byte little-endian patterns of a column, with the sign bitmap of
// the float kinds (their sign bits then cleared).
struct Patterns {
  std::vector<std::uint8_t> bytes;  // count * w
  unsigned width = 0;
  std::optional<Bitmap> signs;
};

template <class T>
Patterns patterns_of(const std::vector<T>& values, bool is_float) {
  Patterns p;
  p.width = sizeof(T);
  p.bytes.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(p.bytes.data(), values.data(), p.bytes.size());
  if (is_float) {
    std::vector<std::uint8_t> signs(bitmap_bytes(values.size()), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint8_t& top = p.bytes[i * sizeof(T) + sizeof(T) - 1];
      if (top & 0x80) signs[i >> 3] = static_cast<std::uint8_t>(signs[i >> 3] | (1u << (i & 7)));
      top &= 0x7F;
    }
    p.signs = Bitmap(std::move(signs), chunk_count(values.size()));
  }
  return p;
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One zstd stream, decompressed into room for at most `capacity` bytes:
// none when it does not decompress or would need more room. The room
// taken is no more than the frames can produce, so a corrupt raw length
// allocates nothing of its own.
std::optional<std::string> decompress_stream(std::string_view stored, std::size_t capacity) {
  const unsigned long long bound = ZSTD_decompressBound(stored.data(), stored.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  std::string out(static_cast<std::size_t>(std::min<unsigned long long>(bound, capacity)), '\0');
  const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

// The streams of the framed layout, each checked and decompressed; `owned`
// holds what decompression produced.
ColumnarResult<std::vector<std::string_view>> read_framed_streams(ChunkCursor& at, std::uint32_t count,
                                                                  unsigned width, std::vector<std::string>& owned) {
  std::vector<std::string_view> streams(width);
  owned.resize(width);
  for (unsigned k = 0; k < width; ++k) {
    if (!at.has(kStreamHeader)) return invalid_format("ByteStreamSplit stream header truncated");
    const std::uint8_t codec = at.u8();
    const std::uint32_t raw_len = at.u32();
    const std::uint32_t stored_len = at.u32();
    if (raw_len != count) return invalid_format("ByteStreamSplit stream length mismatch");
    if (!at.has(stored_len)) return invalid_format("ByteStreamSplit stream payload truncated");
    const std::string_view stored = at.take(stored_len);
    if (codec == kCodecZstd) {
      std::optional<std::string> raw = decompress_stream(stored, raw_len);
      if (!raw) return invalid_format("ByteStreamSplit stream decompress failed");
      owned[k] = std::move(*raw);
      streams[k] = owned[k];
    } else if (codec == kCodecLz4) {
      return invalid_format("ByteStreamSplit compressed stream requires compression-lz4");
    } else {
      streams[k] = stored;
    }
    if (streams[k].size() != count) return invalid_format("ByteStreamSplit stream length invalid");
  }
  return streams;
}

// Values `start` to `end` from the streams, one value at a time: memory
// byte j of each value is byte i of bytes[j].
template <unsigned w>
void interleave_each(const std::uint8_t* const* bytes, std::size_t start, std::size_t end, std::uint8_t* out) {
  for (std::size_t i = start; i < end; ++i) {
    for (unsigned j = 0; j < w; ++j) out[i * w + j] = bytes[j][i];
  }
}

#if defined(__SSE2__)
// Sixteen values from sixteen bytes of each stream, transposed in
// registers: each unpack doubles the run of one value's bytes, so every
// byte is read and written once.
template <unsigned w>
void interleave_sixteen(const std::uint8_t* const* bytes, std::size_t i, std::uint8_t* out) {
  __m128i r[w];
  for (unsigned j = 0; j < w; ++j) r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes[j] + i));
  // pairs[2p] and pairs[2p + 1]: bytes 2p and 2p + 1 of values 0-7, 8-15.
  __m128i pairs[w];
  for (unsigned p = 0; p < w / 2; ++p) {
    pairs[2 * p] = _mm_unpacklo_epi8(r[2 * p], r[2 * p + 1]);
    pairs[2 * p + 1] = _mm_unpackhi_epi8(r[2 * p], r[2 * p + 1]);
  }
  // quads[4q + v]: bytes 4q to 4q + 3 of values 4v to 4v + 3.
  __m128i quads[w];
  for (unsigned q = 0; q < w / 4; ++q) {
    const __m128i* low = pairs + 4 * q;  // bytes 4q, 4q + 1
    const __m128i* high = low + 2;       // bytes 4q + 2, 4q + 3
    quads[4 * q + 0] = _mm_unpacklo_epi16(low[0], high[0]);
    quads[4 * q + 1] = _mm_unpackhi_epi16(low[0], high[0]);
    quads[4 * q + 2] = _mm_unpacklo_epi16(low[1], high[1]);
    quads[4 * q + 3] = _mm_unpackhi_epi16(low[1], high[1]);
  }
  auto* dst = reinterpret_cast<__m128i*>(out + i * w);
  if constexpr (w == 4) {
    for (unsigned v = 0; v < 4; ++v) _mm_storeu_si128(dst + v, quads[v]);
  } else {
    for (unsigned v = 0; v < 4; ++v) {
      _mm_storeu_si128(dst + 2 * v, _mm_unpacklo_epi32(quads[v], quads[4 + v]));
      _mm_storeu_si128(dst + 2 * v + 1, _mm_unpackhi_epi32(quads[v], quads[4 + v]));
    }
  }
}
#endif

// Value i from byte i of every stream: stream k holds byte w - 1 - k of
// each value in the framed layout, byte k in the legacy one. A float's
// sign comes from its bitmap, looked at a byte of eight rows at a time,
// since most columns have few negative values or none.
template <class T>
std::vector<T> assemble(const std::vector<std::string_view>& streams, std::uint32_t count, bool framed,
                        const Bitmap* signs) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  constexpr unsigned w = sizeof(T);
  static_assert(std::endian::native == std::endian::little, "values are assembled in memory order");
  // bytes[j] holds every value's memory byte j, least significant first.
  const std::uint8_t* bytes[w];
  for (unsigned j = 0; j < w; ++j) {
    bytes[j] = reinterpret_cast<const std::uint8_t*>(streams[framed ? w - 1 - j : j].data());
  }
  std::vector<T> values(count);
  auto* out = reinterpret_cast<std::uint8_t*>(values.data());
  std::size_t start = 0;
#if defined(__SSE2__)
  for (; start + 16 <= count; start += 16) interleave_sixteen<w>(bytes, start, out);
#endif
  interleave_each<w>(bytes, start, count, out);
  if (signs) {
    constexpr Bits kSign = Bits{1} << (8 * w - 1);
    const std::size_t n = std::min<std::size_t>(count, signs->len());
    const std::vector<std::uint8_t>& flags = signs->bytes();
    for (std::size_t b = 0; b < bitmap_bytes(n); ++b) {
      for (unsigned set = flags[b]; set != 0; set &= set - 1) {
        const std::size_t i = b * 8 + static_cast<unsigned>(std::countr_zero(set));
        if (i < n) values[i] = std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(values[i]) | kSign));
      }
    }
  }
  return values;
}

bool is_float(LogicalType::Kind kind) { return kind == LogicalType::Kind::Float32 || kind == LogicalType::Kind::Float64; }

}  // namespace

ColumnarResult<std::string> encode_byte_stream_split(const Column& column, const Bitmap* nulls) {
  Patterns p;
  if (const auto* c = column.get_if<Column::Int64>()) {
    p = patterns_of(c->values, false);
  } else if (const auto* f = column.get_if<Column::Float32>()) {
    p = patterns_of(f->values, true);
  } else if (const auto* d = column.get_if<Column::Float64>()) {
    p = patterns_of(d->values, true);
  } else {
    return invalid_format("ByteStreamSplit requires Float32, Float64, or Int64");
  }
  const std::uint32_t count = chunk_count(column.size());
  const unsigned w = p.width;
  BinaryWriter out(16 + (p.signs ? p.signs->serialized_size() : 0) + (nulls ? nulls->serialized_size() : 0) +
                   w * (kStreamHeader + std::size_t{count}));
  out.u32(count);
  out.u8(static_cast<std::uint8_t>(kFramed + w));
  write_bitmap_field(out, nulls);
  out.u8(static_cast<std::uint8_t>((p.signs ? kSignBitmap : 0) + w));
  if (p.signs) p.signs->write_to(out);
  std::string chunk = out.take();
  const std::size_t first_stream = chunk.size();
  const std::size_t stride = kStreamHeader + count;
  chunk.resize(first_stream + w * stride);
  auto* base = reinterpret_cast<std::uint8_t*>(chunk.data()) + first_stream;
  for (unsigned k = 0; k < w; ++k) {
    std::uint8_t* header = base + k * stride;
    header[0] = kCodecStored;
    std::memcpy(header + 1, &count, 4);
    std::memcpy(header + 5, &count, 4);
  }
  for (std::size_t start = 0; start < count; start += kTile) {
    const std::size_t end = std::min<std::size_t>(count, start + kTile);
    for (unsigned k = 0; k < w; ++k) {
      std::uint8_t* stream = base + k * stride + kStreamHeader;
      const unsigned b = w - 1 - k;
      for (std::size_t i = start; i < end; ++i) stream[i] = p.bytes[i * w + b];
    }
  }
  return chunk;
}

ColumnarResult<DecodedChunk> decode_byte_stream_split(std::string_view chunk, const LogicalType& type) {
  if (chunk.size() < kChunkHeader) return invalid_format("ByteStreamSplit header too short");
  ChunkCursor at(chunk);
  const std::uint32_t count = at.u32();
  const std::uint8_t layout = at.u8();
  const unsigned w = layout & 0x7F;
  const bool framed = (layout & kFramed) != 0;
  if (w == 0) return invalid_format("ByteStreamSplit bytes_per_value cannot be zero");
  std::optional<Bitmap> nulls;
  if (at.u8() != 0) {
    QUIVEL_TRY_ASSIGN(Bitmap bitmap, Bitmap::from_bytes(at.rest()));
    at.take(bitmap.serialized_size());
    nulls = std::move(bitmap);
  }
  if (count == 0) {
    switch (type.kind) {
      case LogicalType::Kind::Int64:
      case LogicalType::Kind::Float32:
      case LogicalType::Kind::Float64:
        return DecodedChunk{Column::empty(type), std::move(nulls)};
      default:
        return invalid_format("ByteStreamSplit logical type mismatch");
    }
  }
  std::vector<std::string> owned;
  std::vector<std::string_view> streams;
  std::optional<Bitmap> signs;
  if (framed) {
    if (!at.has(1)) return invalid_format("ByteStreamSplit stream header truncated");
    const std::uint8_t stream_header = at.u8();
    if ((stream_header & 0x7F) != w) return invalid_format("ByteStreamSplit stream count mismatch");
    if (stream_header & kSignBitmap) {
      QUIVEL_TRY_ASSIGN(Bitmap bitmap, Bitmap::from_bytes(at.rest()));
      at.take(bitmap.serialized_size());
      if (is_float(type.kind)) signs = std::move(bitmap);
    }
    QUIVEL_TRY_ASSIGN(streams, read_framed_streams(at, count, w, owned));
  } else {
    if (!at.has(std::uint64_t{w} * count)) return invalid_format("ByteStreamSplit data truncated");
    for (unsigned s = 0; s < w; ++s) streams.push_back(at.take(count));
  }
  const Bitmap* sign_bits = signs ? &*signs : nullptr;
  switch (type.kind) {
    case LogicalType::Kind::Int64:
      if (w != 8) return invalid_format("ByteStreamSplit Int64 length mismatch");
      return DecodedChunk{Column::Int64{assemble<std::int64_t>(streams, count, framed, nullptr)}, std::move(nulls)};
    case LogicalType::Kind::Float32:
      if (w != 4) return invalid_format("ByteStreamSplit Float32 length mismatch");
      return DecodedChunk{Column::Float32{assemble<float>(streams, count, framed, sign_bits)}, std::move(nulls)};
    case LogicalType::Kind::Float64:
      if (w != 8) return invalid_format("ByteStreamSplit Float64 length mismatch");
      return DecodedChunk{Column::Float64{assemble<double>(streams, count, framed, sign_bits)}, std::move(nulls)};
    default:
      return invalid_format("ByteStreamSplit requires Float32, Float64, or Int64");
  }
}

std::optional<std::uint32_t> byte_stream_split_count(std::string_view chunk) {
  if (chunk.size() < kChunkHeader) return std::nullopt;
  ChunkCursor at(chunk);
  const std::uint32_t count = at.u32();
  if ((at.u8() & 0x7F) == 0) return std::nullopt;
  if (at.u8() != 0 && !bitmap_field_size(at.rest())) return std::nullopt;
  return count;
}

}  // namespace quivel_core::columnar
