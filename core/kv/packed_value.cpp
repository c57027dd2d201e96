#include "core/kv/packed_value.h"

#include <zstd.h>

#include <algorithm>
#include <new>

#include "core/internal_fault.h"
#include "core/parallel.h"

namespace quivel_core {

namespace {

// The fastest level: a change record compresses several times over at it,
// and the commit waits for it.
constexpr int kLevel = 1;
// Threads that share one value's chunks; past this the commit's other
// work, not the compression, is what it waits for.
constexpr std::size_t kMaxParts = 8;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

std::unique_ptr<PackedValue> PackedValue::pack(std::string_view bytes) {
  const std::size_t chunks = (bytes.size() + kChunk - 1) / kChunk;
  if (chunks == 0) return nullptr;
  const std::size_t parts = std::min({chunks, kMaxParts, usable_processors().value_or(1)});
  try {
    auto packed = std::make_unique<PackedValue>();
    packed->size_ = bytes.size();
    packed->frames_.resize(chunks);
    // Everything that stays is allocated on the calling thread, whose heap
    // holds the room of the write set just freed: a part's thread has a
    // heap of its own, and frames made there would take new pages. So the
    // parts compress a round of chunks into buffers made here, and the
    // frames are copied out of them here.
    std::vector<std::unique_ptr<ZSTD_CCtx, CCtxFree>> contexts(parts);
    std::vector<std::string> rooms(parts);
    std::vector<std::size_t> sizes(parts);
    for (std::size_t part = 0; part < parts; ++part) {
      contexts[part].reset(ZSTD_createCCtx());
      if (!contexts[part]) return nullptr;
      rooms[part].resize(ZSTD_compressBound(kChunk));
    }
    for (std::size_t first = 0; first < chunks; first += parts) {
      const std::size_t round = std::min(parts, chunks - first);
      run_parts(round, [&](std::size_t part) {
        const std::string_view chunk = bytes.substr((first + part) * kChunk, kChunk);
        std::string& room = rooms[part];
        sizes[part] =
            ZSTD_compressCCtx(contexts[part].get(), room.data(), room.size(), chunk.data(), chunk.size(), kLevel);
      });
      for (std::size_t part = 0; part < round; ++part) {
        if (ZSTD_isError(sizes[part])) return nullptr;
        packed->frames_[first + part].assign(rooms[part].data(), sizes[part]);
      }
    }
    if (packed->packed_size() > bytes.size() - bytes.size() / 8) return nullptr;
    return packed;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t PackedValue::packed_size() const {
  std::size_t n = frames_.capacity() * sizeof(std::string);
  for (const std::string& frame : frames_) n += frame.capacity();
  return n;
}

void PackedValue::unpack(std::string& out) const {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) throw std::bad_alloc();
  bool whole = true;
  out.resize_and_overwrite(size_, [&](char* at, std::size_t) {
    for (std::size_t k = 0; k < frames_.size() && whole; ++k) {
      const std::size_t want = std::min(kChunk, size_ - k * kChunk);
      const std::string& frame = frames_[k];
      const std::size_t n = ZSTD_decompressDCtx(ctx.get(), at + k * kChunk, want, frame.data(), frame.size());
      whole = !ZSTD_isError(n) && n == want;
    }
    return whole ? size_ : 0;
  });
  if (!whole) internal_fault("a packed value of the in-memory store does not unpack");
}

}  // namespace quivel_core
