/*
 * Keeps open readers in least-recently-used order. slots_ finds a reader by table id and recency_
 * orders the ids; each slot holds its id's place in that list, so both change together under mu_.
 * get looks twice, before and after opening the file, because another thread may fill the slot
 * while the lock is free.
 */
#include "core/lsm/reader_cache.h"

#include "core/try.h"

namespace quivel_core {

Result<std::shared_ptr<const SSTableReader>> SSTableReaderCache::get(
    std::uint64_t id, const std::shared_ptr<const SSTableLayout>& layout) {
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end()) {
      // splice relinks the node without allocating and leaves the stored position valid.
      recency_.splice(recency_.begin(), recency_, it->second.position);
      return it->second.reader;
    }
  }
  QUIVEL_TRY_ASSIGN(auto opened, SSTableReader::reopen(layout));
  auto reader = std::make_shared<const SSTableReader>(std::move(opened));
  std::lock_guard lock(mu_);
  // Two readers that missed together: the first one cached wins.
  if (auto it = slots_.find(id); it != slots_.end()) return it->second.reader;
  insert_locked(id, reader);
  return reader;
}

void SSTableReaderCache::insert(std::uint64_t id, std::shared_ptr<const SSTableReader> reader) {
  std::lock_guard lock(mu_);
  // Without this, an id already cached would stand in the list twice.
  erase_locked(id);
  insert_locked(id, std::move(reader));
}

void SSTableReaderCache::erase(std::uint64_t id) {
  std::lock_guard lock(mu_);
  erase_locked(id);
}

void SSTableReaderCache::erase_locked(std::uint64_t id) {
  if (auto it = slots_.find(id); it != slots_.end()) {
    recency_.erase(it->second.position);
    slots_.erase(it);
  }
}

void SSTableReaderCache::insert_locked(std::uint64_t id, std::shared_ptr<const SSTableReader> reader) {
  // At capacity zero the loop below would take the back of an empty list.
  if (capacity_ == 0) return;
  while (slots_.size() >= capacity_) {
    slots_.erase(recency_.back());
    recency_.pop_back();
  }
  // What may run out of memory comes first, so that a failed insert leaves
  // the list and the table agreeing.
  slots_.make_room_for_one();
  recency_.push_front(id);
  slots_.emplace(id, Slot{std::move(reader), recency_.begin()});
}

std::size_t SSTableReaderCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace quivel_core
