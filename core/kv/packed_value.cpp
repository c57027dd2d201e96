#include "core/kv/packed_value.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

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

// Writes the bytes `frame` stands for, which it records, at `at`, where
// `room` bytes are left; how many, or none where the frame does not
// unpack. It throws nothing, as a string's overwrite must not.
std::optional<std::size_t> unpack_frame(ZSTD_DCtx* ctx, const std::string& frame, char* at, std::size_t room) {
  const unsigned long long want = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The unknown and error answers are larger than any room.
  if (want > room) return std::nullopt;
  const std::size_t n = ZSTD_decompressDCtx(ctx, at, want, frame.data(), frame.size());
  if (ZSTD_isError(n) || n != want) return std::nullopt;
  return n;
}

[[noreturn]] void unpack_failed() { internal_fault("a packed value of the in-memory store does not unpack"); }

// The bytes `frame` stands for, at most `most`, unpacked into `room`,
// which grows to hold them and never shrinks.
std::string_view unpack_into(ZSTD_DCtx* ctx, const std::string& frame, std::size_t most, std::string& room) {
  const unsigned long long want = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (want > most) unpack_failed();
  if (room.size() < want) room.resize(want);
  const std::optional<std::size_t> n = unpack_frame(ctx, frame, room.data(), room.size());
  if (!n) unpack_failed();
  return std::string_view(room.data(), *n);
}

}  // namespace

std::unique_ptr<PackedValue> PackedValue::pack(std::string_view bytes) {
  return pack(std::span<const std::string_view>(&bytes, 1));
}

std::unique_ptr<PackedValue> PackedValue::pack(std::span<const std::string_view> pieces) {
  try {
    std::vector<std::string_view> chunks;
    std::size_t size = 0;
    for (std::string_view piece : pieces) {
      size += piece.size();
      for (; !piece.empty(); piece.remove_prefix(std::min(piece.size(), kChunk))) chunks.push_back(piece.substr(0, kChunk));
    }
    if (chunks.empty()) return nullptr;
    const std::size_t parts = std::min({chunks.size(), kMaxParts, usable_processors().value_or(1)});
    auto packed = std::make_unique<PackedValue>();
    packed->size_ = size;
    packed->frames_.resize(chunks.size());
    // Everything that stays is allocated on the calling thread, whose heap
    // the store's values come from (after a commit, the room of the write
    // set just freed): a part's thread has a heap of its own, and frames
    // made there would take new pages. So the parts compress a round of
    // chunks into buffers made here, and the frames are copied out of them
    // here.
    std::vector<std::unique_ptr<ZSTD_CCtx, CCtxFree>> contexts(parts);
    std::vector<std::string> rooms(parts);
    std::vector<std::size_t> sizes(parts);
    for (std::size_t part = 0; part < parts; ++part) {
      contexts[part].reset(ZSTD_createCCtx());
      if (!contexts[part]) return nullptr;
      rooms[part].resize(ZSTD_compressBound(kChunk));
    }
    for (std::size_t first = 0; first < chunks.size(); first += parts) {
      const std::size_t round = std::min(parts, chunks.size() - first);
      run_parts(round, [&](std::size_t part) {
        const std::string_view chunk = chunks[first + part];
        std::string& room = rooms[part];
        sizes[part] =
            ZSTD_compressCCtx(contexts[part].get(), room.data(), room.size(), chunk.data(), chunk.size(), kLevel);
      });
      for (std::size_t part = 0; part < round; ++part) {
        if (ZSTD_isError(sizes[part])) return nullptr;
        packed->frames_[first + part].assign(rooms[part].data(), sizes[part]);
      }
    }
    if (packed->packed_size() > size - size / 8) return nullptr;
    return packed;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t PackedValue::packed_size() const {
  std::size_t n = head_.capacity() + frames_.capacity() * sizeof(std::string);
  for (const std::string& frame : frames_) n += frame.capacity();
  return n;
}

PackedValue::Packer::Packer() : ctx_(ZSTD_createCCtx()), out_(std::make_unique<PackedValue>()) {
  if (!ctx_) throw std::bad_alloc();
  chunk_.reserve(kPackerChunk);
  room_.resize(ZSTD_compressBound(kPackerChunk));
}

PackedValue::Packer::Packer(Packer&&) noexcept = default;
PackedValue::Packer::~Packer() = default;

void PackedValue::Packer::CCtxFree::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }

void PackedValue::Packer::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kPackerChunk - chunk_.size());
    chunk_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (chunk_.size() == kPackerChunk) flush();
  }
}

void PackedValue::Packer::flush() {
  if (chunk_.empty()) return;
  const std::size_t n = ZSTD_compressCCtx(ctx_.get(), room_.data(), room_.size(), chunk_.data(), chunk_.size(), kLevel);
  if (ZSTD_isError(n)) internal_fault("a chunk of a value to pack does not compress");
  out_->frames_.emplace_back(room_.data(), n);
  out_->size_ += chunk_.size();
  chunk_.clear();
}

std::unique_ptr<PackedValue> PackedValue::Packer::take() {
  flush();
  auto next = std::make_unique<PackedValue>();
  std::swap(next, out_);
  return next;
}

void PackedValue::hold(std::string&& bytes) noexcept {
  if (size_ != 0) internal_fault("a packed value made to hold bytes over its own");
  head_ = std::move(bytes);
  size_ = head_.size();
}

void PackedValue::prepend(std::string_view bytes) {
  head_.insert(0, bytes);
  size_ += bytes.size();
}

void PackedValue::append(PackedValue&& other) {
  if (!other.head_.empty()) internal_fault("a packed value appended with a head of its own");
  frames_.reserve(frames_.size() + other.frames_.size());
  for (std::string& frame : other.frames_) frames_.push_back(std::move(frame));
  size_ += other.size_;
  other = PackedValue();
}

void PackedValue::read_chunks(absl::FunctionRef<void(std::string_view)> read) const {
  if (!head_.empty()) read(head_);
  if (frames_.empty()) return;
  const std::size_t parts = std::min({frames_.size(), kMaxParts, usable_processors().value_or(1)});
  // One for each part, and one for the reader.
  std::vector<std::unique_ptr<ZSTD_DCtx, DCtxFree>> contexts(parts == 1 ? 1 : parts + 1);
  for (auto& ctx : contexts) {
    ctx.reset(ZSTD_createDCtx());
    if (!ctx) throw std::bad_alloc();
  }
  if (parts == 1) {
    std::string chunk;
    for (const std::string& frame : frames_) read(unpack_into(contexts[0].get(), frame, kChunk, chunk));
    return;
  }
  // Other threads unpack the chunks ahead of the reader, in order, each
  // into a slot of its own, two for each of them: reading a large value
  // (hashing a change record, say) then takes as long as the reader, not
  // the reader and the unpacking one after the other, and the slots are
  // all the value's bytes held at once. The reader unpacks a chunk itself
  // where none has taken it up, and nothing waits for a reader that has
  // not begun: where the system has no room for their threads, the parts
  // run one after the other, or before the reader, and still end.
  const std::size_t frames = frames_.size();
  const std::size_t slots = 2 * parts;
  std::vector<std::string> slot(slots);
  std::vector<std::string_view> unpacked(frames);
  std::vector<bool> ready(frames);
  std::size_t taken = 0;  // chunks taken up to unpack, in order
  std::size_t read_so_far = 0;
  bool reading = false;
  bool stop = false;
  std::mutex mutex;
  // A chunk read frees one slot, and only the reader awaits a chunk
  // unpacked: each wakes one thread. One condition for both would wake
  // every thread at each chunk, and the reader, whose pace is the whole
  // read's, would spend a quarter of its time on the wakeups.
  std::condition_variable room;          // a slot came free, or all is taken
  std::condition_variable unpacked_one;  // a chunk is ready, or all stops
  const auto halt = [&] {
    std::lock_guard lock(mutex);
    stop = true;
    room.notify_all();
    unpacked_one.notify_all();
  };
  // Chunk k goes to slot k % slots once the chunk before it there is read.
  const auto unpack_part = [&](std::size_t part) {
    try {
      for (;;) {
        std::size_t k = 0;
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] { return stop || taken == frames || taken < read_so_far + slots || !reading; });
          if (stop || taken == frames || taken >= read_so_far + slots) return;
          k = taken++;
          // The others waiting for a slot have nothing left to take.
          if (taken == frames) room.notify_all();
        }
        const std::string_view bytes = unpack_into(contexts[part].get(), frames_[k], kChunk, slot[k % slots]);
        std::lock_guard lock(mutex);
        unpacked[k] = bytes;
        ready[k] = true;
        unpacked_one.notify_one();
      }
    } catch (...) {
      halt();
      throw;
    }
  };
  const auto read_all = [&] {
    try {
      {
        std::lock_guard lock(mutex);
        reading = true;
      }
      for (std::size_t k = 0; k < frames; ++k) {
        bool mine = false;
        {
          std::unique_lock lock(mutex);
          if (taken == k) {
            mine = true;
            if (++taken == frames) room.notify_all();
          } else {
            unpacked_one.wait(lock, [&] { return stop || ready[k]; });
            // What stopped the unpacking is raised once it has ended.
            if (stop) return;
          }
        }
        if (mine) unpacked[k] = unpack_into(contexts[parts].get(), frames_[k], kChunk, slot[k % slots]);
        read(unpacked[k]);
        std::lock_guard lock(mutex);
        read_so_far = k + 1;
        room.notify_one();
      }
    } catch (...) {
      halt();
      throw;
    }
  };
  run_beside([&] { run_parts(parts, unpack_part); }, read_all);
}

std::vector<std::size_t> PackedValue::frame_starts() const {
  std::vector<std::size_t> starts(frames_.size() + 1, head_.size());
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    const unsigned long long want = ZSTD_getFrameContentSize(frames_[k].data(), frames_[k].size());
    // The unknown and error answers are larger than any value.
    if (want > size_ - starts[k]) unpack_failed();
    starts[k + 1] = starts[k] + static_cast<std::size_t>(want);
  }
  if (starts.back() != size_) unpack_failed();
  return starts;
}

bool PackedValue::unpack_frame_at(ZSTD_DCtx* ctx, std::size_t k, char* at, std::size_t size) const {
  return unpack_frame(ctx, frames_[k], at, size) == size;
}

namespace {

using DContext = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// `n` contexts, made before any unpacking, where running short of memory
// may still throw.
std::vector<DContext> make_contexts(std::size_t n) {
  std::vector<DContext> contexts(n);
  for (auto& ctx : contexts) {
    ctx.reset(ZSTD_createDCtx());
    if (!ctx) throw std::bad_alloc();
  }
  return contexts;
}

// The processors `frames` frames are unpacked on.
std::size_t parts_for(std::size_t frames) { return std::min({frames, kMaxParts, usable_processors().value_or(1)}); }

}  // namespace

bool PackedValue::unpack_frames(const std::vector<std::size_t>& starts, std::size_t first, std::size_t last,
                                char* at) const {
  const std::size_t parts = parts_for(last - first);
  const std::vector<DContext> contexts = make_contexts(parts);
  std::atomic<bool> whole{true};
  // Part p unpacks frames first + p, first + p + parts, ...: neighbours go
  // to different threads, whose shares are then within a frame of equal.
  const auto unpack_part = [&](std::size_t part) {
    for (std::size_t k = first + part; k < last && whole.load(std::memory_order_relaxed); k += parts) {
      char* to = at + (starts[k] - starts[first]);
      if (!unpack_frame_at(contexts[part].get(), k, to, starts[k + 1] - starts[k])) whole.store(false);
    }
  };
  if (parts > 1) {
    run_parts(parts, unpack_part);
  } else if (parts == 1) {
    unpack_part(0);
  }
  return whole.load();
}

void PackedValue::unpack(std::string& out) const {
  // Every frame records the bytes it stands for, so each one's place in
  // `out` is known before any is unpacked, and the processors can share
  // them.
  const std::vector<std::size_t> starts = frame_starts();
  bool whole = false;
  out.resize_and_overwrite(size_, [&](char* at, std::size_t) {
    std::memcpy(at, head_.data(), head_.size());
    whole = unpack_frames(starts, 0, frames_.size(), at + head_.size());
    return whole ? size_ : 0;
  });
  if (!whole) unpack_failed();
}

namespace {

// A stretch over this many frames is unpacked on several processors, the
// frames it holds whole straight into the bytes returned.
constexpr std::size_t kSpreadFrames = 4;

}  // namespace

PackedValue::StretchReader::StretchReader(std::shared_ptr<const PackedValue> value)
    : value_(std::move(value)),
      starts_(value_->frame_starts()),
      frames_(std::make_unique<Frame[]>(value_->frames_.size())) {}

const std::string& PackedValue::StretchReader::frame(std::size_t k) const {
  Frame& slot = frames_[k];
  // A reader of the frame meanwhile waits for it; one that throws (short of
  // memory) leaves it to the next.
  std::call_once(slot.once, [&] {
    thread_local DContext ctx;
    if (!ctx) ctx.reset(ZSTD_createDCtx());
    if (!ctx) throw std::bad_alloc();
    const std::size_t size = starts_[k + 1] - starts_[k];
    bool whole = false;
    slot.bytes.resize_and_overwrite(size, [&](char* at, std::size_t) {
      whole = value_->unpack_frame_at(ctx.get(), k, at, size);
      return whole ? size : 0;
    });
    if (!whole) unpack_failed();
  });
  return slot.bytes;
}

std::optional<std::string_view> PackedValue::StretchReader::view(std::size_t offset, std::size_t length) const {
  const std::string& head = value_->head_;
  if (offset > head.size() || length > head.size() - offset) return std::nullopt;
  return std::string_view(head).substr(offset, length);
}

std::string PackedValue::StretchReader::read(std::size_t offset, std::size_t length) const {
  if (offset > size() || length > size() - offset) internal_fault("a stretch read past a packed value's end");
  const std::string& head = value_->head_;
  const std::size_t in_head = offset < head.size() ? std::min(length, head.size() - offset) : 0;
  const std::size_t from = offset + in_head;
  const std::size_t end = offset + length;
  // The frames from the one the rest begins in to the one it ends in.
  std::size_t first = 0;
  std::size_t last = 0;
  if (from < end) {
    first = static_cast<std::size_t>(std::ranges::upper_bound(starts_, from) - starts_.begin()) - 1;
    last = static_cast<std::size_t>(std::ranges::lower_bound(starts_, end) - starts_.begin());
  }
  const std::size_t count = last - first;
  std::string out;
  if (count < kSpreadFrames) {
    out.reserve(length);
    out.append(head, std::min(offset, head.size()), in_head);
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t begin = std::max(starts_[k], from);
      out.append(frame(k), begin - starts_[k], std::min(starts_[k + 1], end) - begin);
    }
    return out;
  }
  // The first and the last frame may hold more than the stretch: those are
  // read whole, kept, and copied from; the ones between are unpacked
  // straight into place.
  const bool first_cut = starts_[first] < from || starts_[first + 1] > end;
  const bool last_cut = starts_[last] > end;
  const std::string* first_frame = first_cut ? &frame(first) : nullptr;
  const std::string* last_frame = last_cut ? &frame(last - 1) : nullptr;
  const std::size_t inner_first = first + (first_cut ? 1 : 0);
  const std::size_t inner_last = last - (last_cut ? 1 : 0);
  bool whole = false;
  out.resize_and_overwrite(length, [&](char* at, std::size_t) {
    std::memcpy(at, head.data() + std::min(offset, head.size()), in_head);
    const auto copy_cut = [&](std::size_t k, const std::string& bytes) {
      const std::size_t begin = std::max(starts_[k], from);
      std::memcpy(at + (begin - offset), bytes.data() + (begin - starts_[k]), std::min(starts_[k + 1], end) - begin);
    };
    if (first_frame) copy_cut(first, *first_frame);
    if (last_frame) copy_cut(last - 1, *last_frame);
    whole = value_->unpack_frames(starts_, inner_first, inner_last, at + (starts_[inner_first] - offset));
    return whole ? length : 0;
  });
  if (!whole) unpack_failed();
  return out;
}

}  // namespace quivel_core
