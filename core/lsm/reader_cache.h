#pragma once

// The open SSTable files of a store. A store may hold more tables than it
// may keep file descriptors open, so past its capacity the reader used
// least recently is closed; its table's layout stays in memory, and the
// next read that needs the file reopens it without checking it again.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>


#include "core/error.h"
#include "core/hash_table.h"
#include "core/lsm/sstable_reader.h"

namespace quivel_core {

class SSTableReaderCache {
 public:
  explicit SSTableReaderCache(std::size_t capacity) : capacity_(capacity) {}
  SSTableReaderCache(const SSTableReaderCache&) = delete;
  SSTableReaderCache& operator=(const SSTableReaderCache&) = delete;

  // The reader of table `id`, whose file `layout` describes; opened on a
  // miss without holding the cache's lock. Readers handed out stay open
  // while their holders keep them, evicted or not.
  Result<std::shared_ptr<const SSTableReader>> get(std::uint64_t id, const std::shared_ptr<const SSTableLayout>& layout);
  // Caches a reader the caller just opened, as the most recently used.
  void insert(std::uint64_t id, std::shared_ptr<const SSTableReader> reader);
  // Drops the reader of a table a merge replaced: its file, removed once
  // no view lists it, would otherwise keep its disk space while cached.
  void erase(std::uint64_t id);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    std::shared_ptr<const SSTableReader> reader;
    std::list<std::uint64_t>::iterator position;
  };
  // Require mu_.
  void insert_locked(std::uint64_t id, std::shared_ptr<const SSTableReader> reader);
  void erase_locked(std::uint64_t id);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::uint64_t> recency_;  // most recently used first
  FlatHashMap<std::uint64_t, Slot> slots_;
};

}  // namespace quivel_core
