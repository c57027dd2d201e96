#pragma once

// PackedValue: a long committed value of the in-memory store, kept
// compressed. The values that run to megabytes are a bulk statement's
// change records, which repeat its rows with their framing, are read back
// rarely if ever, and would otherwise hold as much memory as the rows
// themselves. They are compressed in chunks, a round of chunks at a time
// on the processors the process may use, so that the commit that stores
// one waits for a fraction of the work, and read back whole. A long value
// read often, a stretch at a time (a columnar segment), is the opposite
// case: its writer asks for it to be kept as it stands, and it is held
// here all in its head, so that its readers share it as they share a
// packed one and unpack nothing.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace quivel_core {

class PackedValue {
 public:
  // Values this long or longer are worth the compression.
  static constexpr std::size_t kPackFrom = std::size_t{1} << 20;

  // `bytes` packed; null where that would save less than an eighth of
  // them, or memory ran short for it.
  static std::unique_ptr<PackedValue> pack(std::string_view bytes);
  // The same of the bytes of `pieces` in order: a chunk never spans two.
  static std::unique_ptr<PackedValue> pack(std::span<const std::string_view> pieces);

  // Packs bytes handed over piece by piece, each chunk as it fills, so that
  // a value made on the fly (a bulk statement's change record) is never
  // held whole. Throws std::bad_alloc where memory runs short.
  class Packer {
   public:
    Packer();
    Packer(Packer&&) noexcept;
    ~Packer();
    void append(std::string_view bytes);
    // What was appended since the packer was made or last taken from,
    // packed. The packer goes on packing what is appended next into a
    // value of its own, with the context and buffers it has already
    // made: several values packed one after another make them once.
    std::unique_ptr<PackedValue> take();

   private:
    void flush();
    struct CCtxFree {
      void operator()(ZSTD_CCtx_s* c) const;
    };
    std::unique_ptr<ZSTD_CCtx_s, CCtxFree> ctx_;
    std::string chunk_;  // the bytes not packed yet
    std::string room_;   // of the chunk compressed
    std::unique_ptr<PackedValue> out_;
  };

  // Makes this value, which holds no bytes yet, `bytes` as they are, all
  // in its head: a long value the store keeps unpacked is read through the
  // roads of a packed one, a stretch reader reading it in place.
  void hold(std::string&& bytes) noexcept;

  // Puts `bytes` ahead of the value's own, kept as they are: a record's
  // header, written once the rest is packed.
  void prepend(std::string_view bytes);
  // Adds `other`'s bytes, which have no head, after these.
  void append(PackedValue&& other);

  // The bytes it stands for.
  std::size_t size() const { return size_; }
  // The bytes it holds.
  std::size_t packed_size() const;
  // Writes the bytes over `out`; throws std::bad_alloc and then leaves
  // `out` holding what it held or less.
  void unpack(std::string& out) const;
  // Hands the bytes to `read` in order, a chunk at a time, each view valid
  // only during its call. `read` runs on the calling thread while other
  // threads unpack the chunks after.
  void read_chunks(absl::FunctionRef<void(std::string_view)> read) const;

  // Reads stretches of a packed value: only the frames a stretch lies in
  // are unpacked, each once, and kept while the reader lives, so that a
  // reader of a few parts of a long value (a query over some row groups of
  // a columnar segment) unpacks those parts' frames alone, and never one
  // twice. Reads may run on several threads at once.
  class StretchReader {
   public:
    explicit StretchReader(std::shared_ptr<const PackedValue> value);

    std::size_t size() const { return value_->size(); }
    // `length` bytes from `offset`, which must lie within the value.
    std::string read(std::size_t offset, std::size_t length) const;
    // The same bytes in place where they lie in the value's unpacked head,
    // valid while the value lives; none where they reach past it.
    std::optional<std::string_view> view(std::size_t offset, std::size_t length) const;

   private:
    struct Frame {
      std::once_flag once;
      std::string bytes;  // set once, then only read
    };
    // Frame k unpacked, by this call or an earlier one.
    const std::string& frame(std::size_t k) const;

    std::shared_ptr<const PackedValue> value_;
    std::vector<std::size_t> starts_;  // PackedValue::frame_starts
    std::unique_ptr<Frame[]> frames_;
  };

 private:
  // Bytes of a chunk, each compressed on its own: a unit of work for a
  // processor, and small enough that a thread's compressor stays in cache.
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  // A packer's chunk: each packer of a record holds one raw and one room
  // for it compressed while the statement's writes are whole, and at the
  // fastest level a chunk this long compresses about as far.
  static constexpr std::size_t kPackerChunk = std::size_t{1} << 18;

  // Where each frame's bytes begin in the value, then where the last one
  // ends, from the sizes the frames record.
  std::vector<std::size_t> frame_starts() const;
  // Whether frame k unpacked through `ctx` into exactly the `size` bytes
  // at `at` that frame_starts places it in; throws nothing.
  bool unpack_frame_at(ZSTD_DCtx_s* ctx, std::size_t k, char* at, std::size_t size) const;
  // Whether frames first .. last - 1, placed by `starts` (frame_starts),
  // unpacked on up to the processors they are worth into the bytes from
  // `at`, which frame `first` begins at; throws only where contexts
  // cannot be made.
  bool unpack_frames(const std::vector<std::size_t>& starts, std::size_t first, std::size_t last, char* at) const;

  std::size_t size_ = 0;
  std::string head_;                 // the first bytes, as they are
  std::vector<std::string> frames_;  // a compressed chunk each, which knows its size
};

}  // namespace quivel_core
