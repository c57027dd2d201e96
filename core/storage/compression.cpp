#include "core/storage/compression.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>

namespace quivel_core {

namespace {

constexpr std::int32_t kMinZstdLevel = 1;
constexpr std::int32_t kMaxZstdLevel = 22;
// A block header's length claim is only a reservation hint; a corrupt one
// must not allocate more than this up front.
constexpr std::size_t kMaxInitialReserve = std::size_t{1} << 20;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One context per thread, reused: creating one costs more than compressing
// a small block. Each call resets the session, so no state carries over.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  if (ctx) ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  return ctx.get();
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (ctx) ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  return ctx.get();
}

FormatError zstd_compress_failed() { return FormatError::CompressionFailed{kAlgorithmZstd}; }
FormatError zstd_decompress_failed() { return FormatError::DecompressionFailed{kAlgorithmZstd}; }

}  // namespace

std::string debug_string(CompressionV2 c) {
  switch (c.kind) {
    case CompressionV2::Kind::None:
      return "None";
    case CompressionV2::Kind::Lz4:
      return "Lz4";
    case CompressionV2::Kind::Zstd:
      return fmt::format("Zstd({})", c.level);
  }
  return "Unknown";
}

FormatResult<std::string> NoneCompressor::compress(std::string_view data) const { return std::string(data); }

FormatResult<std::string> NoneCompressor::decompress(std::string_view data, std::uint32_t) const {
  return std::string(data);
}

ZstdCompressor::ZstdCompressor(std::int32_t level) : level_(std::clamp(level, kMinZstdLevel, kMaxZstdLevel)) {}

FormatResult<std::string> ZstdCompressor::compress(std::string_view data) const {
  ZSTD_CCtx* ctx = thread_cctx();
  if (!ctx) return std::unexpected(zstd_compress_failed());
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data(), data.size(), level_);
  if (ZSTD_isError(n)) return std::unexpected(zstd_compress_failed());
  out.resize(n);
  return out;
}

FormatResult<std::string> ZstdCompressor::decompress(std::string_view data, std::uint32_t uncompressed_len) const {
  // No frames, nothing to decode.
  if (data.empty()) return std::string();
  ZSTD_DCtx* ctx = thread_dctx();
  if (!ctx) return std::unexpected(zstd_decompress_failed());

  // The common case, one frame whose recorded size agrees with the caller's
  // length: decode it in one call into a buffer of exactly that size.
  if (ZSTD_findFrameCompressedSize(data.data(), data.size()) == data.size() &&
      ZSTD_getFrameContentSize(data.data(), data.size()) == uncompressed_len) {
    std::string out(uncompressed_len, '\0');
    std::size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n) || n != uncompressed_len) return std::unexpected(zstd_decompress_failed());
    return out;
  }

  // Streaming decode walks frame after frame, including frames that do not
  // record their content size; the output grows only with what is decoded.
  std::string out;
  out.resize(std::max<std::size_t>(std::min<std::size_t>(uncompressed_len, kMaxInitialReserve), ZSTD_DStreamOutSize()));
  std::size_t written = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t pending = 0;
  for (;;) {
    if (written == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data(), out.size(), written};
    std::size_t in_before = in.pos;
    pending = ZSTD_decompressStream(ctx, &ob, &in);
    if (ZSTD_isError(pending)) return std::unexpected(zstd_decompress_failed());
    bool progressed = in.pos != in_before || ob.pos != written;
    written = ob.pos;
    // Input used up and room left over: the decoder has flushed everything.
    if (in.pos == in.size && ob.pos < ob.size) break;
    if (!progressed) return std::unexpected(zstd_decompress_failed());
  }
  // A non-zero hint at the end means the last frame was cut short.
  if (pending != 0) return std::unexpected(zstd_decompress_failed());
  out.resize(written);
  return out;
}

FormatResult<std::unique_ptr<Compressor>> create_compressor(CompressionV2 compression) {
  switch (compression.kind) {
    case CompressionV2::Kind::None:
      return std::make_unique<NoneCompressor>();
    case CompressionV2::Kind::Lz4:
      break;
    case CompressionV2::Kind::Zstd:
      return std::make_unique<ZstdCompressor>(compression.level);
  }
  return std::unexpected(FormatError::UnsupportedCompression{kAlgorithmLz4});
}

Result<CompressionV2> compression_from_flag(std::uint8_t flag, std::uint8_t level) {
  switch (flag) {
    case 0:
      return CompressionV2::none();
    case 1:
      return CompressionV2::lz4();
    case 2:
      return CompressionV2::zstd(level);
    default:
      return fail(Error::InvalidFormat{"unknown SSTable compression flag"});
  }
}

void write_compression(BinaryWriter& out, CompressionV2 c) {
  out.variant(static_cast<std::uint32_t>(c.kind));
  if (c.kind == CompressionV2::Kind::Zstd) out.i32(c.level);
}

RecordResult<CompressionV2> read_compression(BinaryReader& in) {
  auto index = in.variant(3);
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0:
      return CompressionV2::none();
    case 1:
      return CompressionV2::lz4();
    default: {
      auto level = in.i32();
      if (!level) return std::unexpected(level.error());
      return CompressionV2::zstd(*level);
    }
  }
}

}  // namespace quivel_core
