#pragma once

// A model of what a power loss keeps of a directory tree: nothing but what
// a sync made durable. A file keeps its content as of its last sync (none
// if it was never synced), a directory its entries as of its last sync
// (none if it was never synced); whatever was written, created, renamed or
// removed since is gone. The recorder watches every sync of the engine
// through the fs seam and rebuilds, for any point in the sequence of syncs,
// the tree a crash right there would leave. Durable state changes only at a
// sync, so one image per sync covers a crash at every step.

#include <sys/types.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/fs.h"

namespace quivel_core {

class PowerLossRecorder final : public SyncObserver {
 public:
  // `progress` is read at every sync and kept with it: the caller's count
  // of what had been acknowledged when that sync happened.
  explicit PowerLossRecorder(const std::atomic<int>& progress) : progress_(progress) {}
  ~PowerLossRecorder() override;
  PowerLossRecorder(const PowerLossRecorder&) = delete;
  PowerLossRecorder& operator=(const PowerLossRecorder&) = delete;

  // Takes everything under `root` as durable: the tree before any sync.
  Result<void> begin(const std::filesystem::path& root);

  void file_synced(int fd) override;
  void directory_synced(int fd) override;

  // Syncs recorded since begin.
  std::size_t sync_count() const;
  // The progress at the crash after the first `syncs` syncs; for 0, at begin.
  int progress_after(std::size_t syncs) const;
  // The first sync that could not be recorded. A missed sync would make
  // every later image wrong, so a test checks this before using any.
  Result<void> status() const;

  // Builds at `image`, which must not exist yet, the root as a power loss
  // right after the first `syncs` syncs leaves it.
  Result<void> materialize(std::size_t syncs, const std::filesystem::path& image) const;

 private:
  struct InodeId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend auto operator<=>(const InodeId&, const InodeId&) = default;
  };
  struct Entry {
    InodeId id;
    bool directory = false;
  };
  using Listing = std::map<std::string, Entry>;
  struct Sync {
    InodeId id;
    std::variant<std::string, Listing> state;  // a file's content or a directory's entries
    int progress = 0;
  };
  struct Baseline {
    std::map<InodeId, std::string> contents;
    std::map<InodeId, Listing> listings;
  };
  // What a crash keeps, pointing into the baseline and the syncs.
  struct Durable {
    std::map<InodeId, const std::string*> contents;
    std::map<InodeId, const Listing*> listings;
  };

  // Everything below requires mu_.
  Result<InodeId> pin(int fd);
  Result<void> pin_entry(int dir_fd, const std::string& name, const Entry& entry);
  Result<Listing> read_listing(int dir_fd);
  Result<std::string> read_content(const InodeId& id) const;
  Result<void> record_directory(int fd);
  Result<void> record_file(int fd);
  Result<void> record_tree(int dir_fd);
  void note(Result<void> recorded);
  Result<void> build(const Durable& durable, const InodeId& dir, const std::filesystem::path& at,
                     std::vector<InodeId>& ancestors) const;

  const std::atomic<int>& progress_;
  mutable std::mutex mu_;
  std::optional<InodeId> root_;
  int begin_progress_ = 0;
  Baseline baseline_;
  std::vector<Sync> syncs_;
  // One open descriptor per inode ever recorded, so the kernel cannot give
  // its number to a new file while an image may still name it.
  std::map<InodeId, int> pinned_;
  std::optional<Error> failure_;
};

}  // namespace quivel_core
