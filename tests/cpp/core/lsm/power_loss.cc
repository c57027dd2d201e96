/*
 * Keeps a copy of what each file or directory held when its sync was reported, and from those
 * copies rebuilds the tree a power loss would leave. begin takes the starting tree as the durable
 * baseline, file_synced and directory_synced append one state each to syncs_, and materialize lays
 * the first few of those over the baseline and writes the result out. State is keyed by device and
 * inode number, not by path, so it survives renames and removals. The public methods take mu_; the
 * private helpers rely on their caller holding it.
 */
#include "power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/try.h"

namespace quivel_core {

namespace {

Error other(std::string text) { return Error::Io{IoError::other(std::move(text))}; }

// Closes a descriptor on every way out of a recording step.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_from_errno());
  return st;
}

// O_EXCL makes a name that already exists an error, so an image never overwrites a file.
Result<void> write_file(const std::filesystem::path& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(io_error_from_errno());
  return write_all(fd.get(), content);
}

}  // namespace

// Pins last as long as the recorder: while a descriptor is open its inode number can't be reused,
// so an id can't come to mean a different file.
PowerLossRecorder::~PowerLossRecorder() {
  for (const auto& [id, fd] : pinned_) ::close(fd);
}

// The caller keeps ownership of fd. An inode seen before returns early, so each one costs a single
// descriptor however often it is synced.
Result<PowerLossRecorder::InodeId> PowerLossRecorder::pin(int fd) {
  QUIVEL_TRY_ASSIGN(const auto st, stat_fd(fd));
  const InodeId id{st.st_dev, st.st_ino};
  if (pinned_.contains(id)) return id;
  // A descriptor of our own, readable whatever the engine opened it for
  // (the checkpoint and the container are written through O_WRONLY ones),
  // and still naming the inode once the engine closed and removed it.
  int own = S_ISDIR(st.st_mode) ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return fail(io_error_from_errno());
  pinned_.emplace(id, own);
  return id;
}

Result<void> PowerLossRecorder::pin_entry(int dir_fd, const std::string& name, const Entry& entry) {
  if (pinned_.contains(entry.id)) return {};
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (entry.directory ? O_DIRECTORY : 0)));
  if (fd.get() < 0) return fail(io_error_from_errno());
  QUIVEL_TRY_ASSIGN(const InodeId id, pin(fd.get()));
  // The name was looked up twice, by fstatat in read_listing and by openat here. Differing ids
  // mean it was replaced in between, and the listing would point at an inode that isn't pinned.
  if (id != entry.id) return fail(other("entry " + name + " was replaced while its directory was read"));
  return {};
}

Result<PowerLossRecorder::Listing> PowerLossRecorder::read_listing(int dir_fd) {
  // A description of our own: reading through the engine's would move its offset.
  int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail(io_error_from_errno());
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Taken before close, which may overwrite errno. Once fdopendir succeeds the stream owns the
    // descriptor, and closedir releases it instead.
    auto e = io_error_from_errno();
    ::close(own);
    return fail(std::move(e));
  }
  Listing listing;
  Result<void> ok;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Not following links makes a symbolic link show up as itself, so the check below refuses it.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = fail(io_error_from_errno());
      break;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      ok = fail(other("entry " + name + " is neither a file nor a directory"));
      break;
    }
    const Entry entry{InodeId{st.st_dev, st.st_ino}, S_ISDIR(st.st_mode)};
    if (ok = pin_entry(::dirfd(dir), name, entry); !ok) break;
    listing.emplace(name, entry);
    // readdir returns null both at the end and on an error, and only errno tells them apart; the
    // calls in this loop body may have set it.
    errno = 0;
  }
  if (ok && errno != 0) ok = fail(io_error_from_errno());
  ::closedir(dir);
  if (!ok) return fail(std::move(ok).error());
  return listing;
}

// The inode must be pinned already, as at() throws otherwise. Reading at explicit offset 0 lets
// the one pinned descriptor be read again at every sync.
Result<std::string> PowerLossRecorder::read_content(const InodeId& id) const {
  const int fd = pinned_.at(id);
  QUIVEL_TRY_ASSIGN(const auto st, stat_fd(fd));
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  QUIVEL_TRY(pread_exact(fd, content.data(), content.size(), 0));
  return content;
}

// Records names and inode ids only. Syncing a directory makes no content durable, so a new file
// listed here but never synced itself comes out empty in an image.
Result<void> PowerLossRecorder::record_directory(int fd) {
  QUIVEL_TRY_ASSIGN(const InodeId id, pin(fd));
  QUIVEL_TRY_ASSIGN(auto listing, read_listing(fd));
  syncs_.push_back(Sync{id, std::move(listing), progress_.load()});
  return {};
}

Result<void> PowerLossRecorder::record_file(int fd) {
  QUIVEL_TRY_ASSIGN(const auto st, stat_fd(fd));
  if (S_ISDIR(st.st_mode)) return record_directory(fd);  // an fsync of a directory's own descriptor
  QUIVEL_TRY_ASSIGN(const InodeId id, pin(fd));
  QUIVEL_TRY_ASSIGN(auto content, read_content(id));
  syncs_.push_back(Sync{id, std::move(content), progress_.load()});
  return {};
}

// Everything found at the start counts as durable, synced or not. read_listing has pinned each
// entry, which read_content depends on.
Result<void> PowerLossRecorder::record_tree(int dir_fd) {
  QUIVEL_TRY_ASSIGN(const InodeId id, pin(dir_fd));
  QUIVEL_TRY_ASSIGN(const auto listing, read_listing(dir_fd));
  baseline_.listings[id] = listing;
  for (const auto& [name, entry] : listing) {
    if (!entry.directory) {
      QUIVEL_TRY_ASSIGN(baseline_.contents[entry.id], read_content(entry.id));
      continue;
    }
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return fail(io_error_from_errno());
    QUIVEL_TRY(record_tree(sub.get()));
  }
  return {};
}

// The sync callbacks return nothing, so the first failure is kept here for status and materialize
// to report; later ones are dropped.
void PowerLossRecorder::note(Result<void> recorded) {
  if (!recorded && !failure_) failure_ = std::move(recorded).error();
}

Result<void> PowerLossRecorder::begin(const std::filesystem::path& root) {
  std::lock_guard lock(mu_);
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_error_from_errno());
  QUIVEL_TRY_ASSIGN(root_, pin(fd.get()));
  begin_progress_ = progress_.load();
  return record_tree(fd.get());
}

void PowerLossRecorder::file_synced(int fd) {
  std::lock_guard lock(mu_);
  note(record_file(fd));
}

void PowerLossRecorder::directory_synced(int fd) {
  std::lock_guard lock(mu_);
  note(record_directory(fd));
}

std::size_t PowerLossRecorder::sync_count() const {
  std::lock_guard lock(mu_);
  return syncs_.size();
}

// Counts syncs, not indexes: 0 gives the progress at begin, 3 gives that of syncs_[2], and a count
// past the end throws.
int PowerLossRecorder::progress_after(std::size_t syncs) const {
  std::lock_guard lock(mu_);
  return syncs == 0 ? begin_progress_ : syncs_.at(syncs - 1).progress;
}

Result<void> PowerLossRecorder::status() const {
  std::lock_guard lock(mu_);
  if (failure_) return fail(*failure_);
  return {};
}

Result<void> PowerLossRecorder::materialize(std::size_t syncs, const std::filesystem::path& image) const {
  std::lock_guard lock(mu_);
  if (!root_) return fail(other("power-loss image requested before begin"));
  if (syncs > syncs_.size()) return fail(other("power-loss image requested past the last sync"));
  // After a failed recording a sync may be missing from syncs_, so no image is built at all.
  if (failure_) return fail(*failure_);
  // The latest state of each inode up to the crash, by reference: copying
  // every synced log into every image would cost more than the stores do.
  Durable durable;
  for (const auto& [id, content] : baseline_.contents) durable.contents[id] = &content;
  for (const auto& [id, listing] : baseline_.listings) durable.listings[id] = &listing;
  // Later syncs replace earlier ones of the same inode. If a file was synced as "a" at index 0 and
  // as "ab" at index 2, syncs == 2 yields "a" and syncs == 3 yields "ab". The pointers stay valid
  // because mu_ is held until build returns.
  for (std::size_t i = 0; i < syncs; ++i) {
    const Sync& s = syncs_[i];
    if (const auto* content = std::get_if<std::string>(&s.state)) {
      durable.contents[s.id] = content;
    } else {
      durable.listings[s.id] = &std::get<Listing>(s.state);
    }
  }
  std::vector<InodeId> ancestors;
  return build(durable, *root_, image, ancestors);
}

Result<void> PowerLossRecorder::build(const Durable& durable, const InodeId& dir, const std::filesystem::path& at,
                                      std::vector<InodeId>& ancestors) const {
  // The image directory must not exist yet, while its parent must.
  if (::mkdir(at.c_str(), 0777) != 0) return fail(io_error_from_errno());
  const auto listing = durable.listings.find(dir);
  if (listing == durable.listings.end()) return {};  // never synced: its entries are all lost
  // Holds only the path from the root to here, so a directory listed under two separate parents,
  // as after a move where only the new parent was synced, is built in both places and not taken
  // for a loop.
  ancestors.push_back(dir);
  for (const auto& [name, entry] : *listing->second) {
    if (entry.directory) {
      // Directories renamed between syncs could make the durable entries loop.
      if (std::find(ancestors.begin(), ancestors.end(), entry.id) != ancestors.end()) {
        return fail(other("durable directory entries loop at " + (at / name).string()));
      }
      QUIVEL_TRY(build(durable, entry.id, at / name, ancestors));
    } else {
      const auto content = durable.contents.find(entry.id);
      // A durable name without durable content becomes an empty file. Two names of one inode
      // become two separate files with equal content.
      QUIVEL_TRY(write_file(at / name, content == durable.contents.end() ? std::string_view() : *content->second));
    }
  }
  ancestors.pop_back();
  return {};
}

}  // namespace quivel_core
