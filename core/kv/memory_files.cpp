// The files an in-memory store can be given: the commit log every commit
// appends its writes to, and the SSTable copy of the committed data that
// flush() writes. Memory stays the whole truth: nothing loads either
// file, and reads of the store never fall back to the copy.

#include "core/kv/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/columnar/encoding.h"
#include "core/columnar/error.h"
#include "core/fs.h"
#include "core/storage/memory_sstable.h"
#include "core/try.h"

namespace quivel_core {

Result<void> MemoryKV::write_wal(std::uint64_t txn_id, const WriteSet& writes) {
  if (!log_) return {};
  namespace wal = log::wal;
  std::lock_guard lock(log_mutex_);
  const std::uint64_t mark = log_->length();
  auto append_group = [&]() -> Result<void> {
    QUIVEL_TRY(log_->append(wal::Begin{txn_id}));
    for (const auto& [key, value] : writes) {
      if (value) {
        QUIVEL_TRY(log_->append(wal::Put{txn_id, key.str(), std::string(*value)}));
      } else {
        QUIVEL_TRY(log_->append(wal::Delete{txn_id, key.str()}));
      }
    }
    QUIVEL_TRY(log_->append(wal::Commit{txn_id}));
    return log_->sync();
  };
  // The commit fails and applies nothing; its records must not outlive it,
  // nor those of a group that ran out of memory part-way.
  Result<void> r;
  try {
    r = append_group();
  } catch (...) {
    (void)log_->truncate(mark);
    throw;
  }
  if (!r) (void)log_->truncate(mark);
  return r;
}

namespace {

Result<void> write_companion_file(const std::filesystem::path& path) {
  auto columnar_io = [] { return columnar_error(ColumnarError(ColumnarError::Io{IoError::from_errno(errno)})); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(columnar_io());
  const std::string bytes = encode_empty_column();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = columnar_io();
      ::close(fd);
      return fail(std::move(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(columnar_io());
  return {};
}

}  // namespace

Result<void> MemoryKV::flush() {
  if (!sstable_path_) return {};
  const std::filesystem::path& path = *sstable_path_;
  std::lock_guard flush_lock(flush_mutex_);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::Io{IoError::from_code(ec)});
  }
  // The installed reader keeps reading the file it validated, so the new
  // copy is written beside it and renamed over it only once it is whole.
  std::string temp_ext(path_extension(path.filename().string()));
  temp_ext = temp_ext.empty() ? "tmp" : temp_ext + ".tmp";
  const std::filesystem::path temp = with_extension(path, temp_ext);
  auto write_copy = [&]() -> Result<SstableReader> {
    QUIVEL_TRY_ASSIGN(SstableWriter writer, SstableWriter::create(temp));
    {
      // A pinned snapshot keeps the copy consistent without holding the
      // data lock across the file writes; commits go on meanwhile.
      const SnapshotPinPtr pin = pin_snapshot();
      const ScanBounds all = ScanBounds::from("");
      std::vector<KVPair> batch;
      std::optional<std::string> after;  // the empty key is a key too
      for (bool more = true; more;) {
        batch.clear();
        more = scan_at(all, after ? &*after : nullptr, pin->version(), 1024, batch);
        for (const KVPair& p : batch) QUIVEL_TRY(writer.add(p.key, p.value));
        if (!batch.empty()) after = batch.back().key;
      }
    }
    QUIVEL_TRY(writer.finish());
    return SstableReader::open(temp);
  };
  auto reader = write_copy();
  if (!reader) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(reader.error());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(Error::Io{IoError::from_code(ec)});
  }
  QUIVEL_TRY(sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")));
  QUIVEL_TRY(write_companion_file(with_extension(path, "vec")));
  auto installed = std::make_shared<const SstableReader>(std::move(*reader));
  std::lock_guard lock(sstable_mutex_);
  sstable_ = std::move(installed);
  return {};
}

Result<std::optional<std::string>> MemoryKV::sstable_get(std::string_view key) const {
  std::shared_ptr<const SstableReader> reader;
  {
    std::lock_guard lock(sstable_mutex_);
    reader = sstable_;
  }
  if (!reader) return std::optional<std::string>();
  return reader->get(key);
}

}  // namespace quivel_core
