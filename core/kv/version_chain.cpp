/*
 * Copies, grows and shrinks a chain held as one version in place or as a vector on the heap. The
 * first word tells the forms apart. push_back moves to the heap at the second version, and erase
 * comes back at one or none.
 */
#include "core/kv/version_chain.h"

#include <memory>
#include <utility>

#include "core/internal_fault.h"

namespace quivel_core {

static_assert(sizeof(VersionChain) == sizeof(CommittedVersion), "a chain takes the room of one version");

VersionChain::VersionChain(const VersionChain& other) : one_(other.one_) {
  if (in_place()) return;
  set_empty();
  if (other.many_.versions != nullptr) many_.versions = new std::vector<CommittedVersion>(*other.many_.versions);
}

VersionChain& VersionChain::operator=(const VersionChain& other) {
  // The copy is built first, so a failed allocation leaves this chain as it was.
  if (this != &other) *this = VersionChain(other);
  return *this;
}

VersionChain& VersionChain::operator=(VersionChain&& other) noexcept {
  if (this == &other) return *this;
  free_many();
  one_ = other.one_;
  // The pointer came across with the copy above; left in other too, it would be deleted twice.
  other.set_empty();
  return *this;
}

void VersionChain::version_past_limit() { internal_fault("a committed version at the limit of versions"); }

void VersionChain::push_back(const CommittedVersion& v) {
  if (v.version == kOnHeap) version_past_limit();
  if (in_place()) {
    auto versions = std::make_unique<std::vector<CommittedVersion>>();
    versions->reserve(2);
    versions->push_back(one_);
    versions->push_back(v);
    // Overwrites one_, which shares this storage, so both versions go into the vector first.
    many_.tag = kOnHeap;
    many_.versions = versions.release();
  } else if (many_.versions == nullptr) {
    one_ = v;
  } else {
    many_.versions->push_back(v);
  }
}

void VersionChain::erase(const_iterator first, const_iterator last) {
  if (first == last) return;
  if (in_place()) {
    set_empty();
    return;
  }
  std::vector<CommittedVersion>& versions = *many_.versions;
  versions.erase(versions.begin() + (first - versions.data()), versions.begin() + (last - versions.data()));
  if (versions.size() > 1) return;
  // Back to one version or none: the heap form goes, which frees and never
  // allocates.
  std::unique_ptr<std::vector<CommittedVersion>> owned(many_.versions);
  // Either branch overwrites the chain's pointer, so owned holds the vector until return. Erasing
  // the first two of versions 5, 7, 9 leaves 9 in place.
  if (versions.empty()) {
    set_empty();
  } else {
    one_ = versions.front();
  }
}

}  // namespace quivel_core
