#pragma once

// absl's flat hash tables, made to leave a table whole when memory runs
// out. The tables of the absl release this engine builds with are not safe
// for that in two ways. They grow in place: they take the larger capacity
// first and allocate its array after, so a growth that finds no memory
// leaves a table that claims the larger capacity over its old array, and
// frees memory it does not own when it is destroyed. And an insert claims
// its slot before it makes the element there, so an element whose making
// throws (a key copied into a string) leaves a slot marked full that holds
// nothing, which the table's destruction then destroys. Either turns
// exhausted memory into a crashed process.
//
// FlatHashMap and FlatHashSet are those tables with every insert mended:
// the element is made first, outside the table, and moved in, which
// allocates nothing; and a table about to grow grows aside, just before
// the insert that would make it grow in place: the larger table is made
// (its constructor allocates, and an object whose constructor throws is
// never destroyed), the elements move into it, which allocates nothing,
// and it takes the old table's place. A failed insert leaves the table as
// it was; the test costs one comparison per insert. Inserts the mended
// forms cannot serve (lazy_emplace, merge) are not offered.
//
// A table that needs absl's own interface (GroupIndex's lazy_emplace) uses
// make_room_for_insert and makes its element first by hand.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/string_view.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quivel_core {

// How many elements a table of this capacity takes before the next insert
// grows it, when none were erased: absl's own load factor of this release
// (CapacityToGrowth), also for the capacity 0 of a table that has allocated
// nothing yet.
constexpr std::size_t hash_table_growth(std::size_t capacity) {
  if (absl::container_internal::Group::kWidth == 8 && capacity == 7) return 6;
  return capacity - capacity / 8;
}

// The smallest capacity that takes `count` elements (GrowthToLowerboundCapacity).
constexpr std::size_t hash_table_capacity_for(std::size_t count) {
  if (absl::container_internal::Group::kWidth == 8 && count == 7) return 8;
  return count == 0 ? 0 : count + (count - 1) / 7;
}

// Moves every element of `table` into a table of `capacity` made aside,
// which then takes its place. Out of the way of the inserts that call it.
template <class Table>
[[gnu::noinline]] void grow_hash_table_aside(Table& table, std::size_t capacity) {
  Table grown(capacity, table.hash_function(), table.key_eq(), table.get_allocator());
  for (auto it = table.begin(); it != table.end();) grown.insert(table.extract(it++));
  table.swap(grown);
}

// Before inserting one element into `table`, none of whose elements was
// erased since it was made or cleared.
template <class Table>
inline void make_room_for_insert(Table& table) {
  const std::size_t capacity = table.bucket_count();
  if (table.size() >= hash_table_growth(capacity)) [[unlikely]] {
    grow_hash_table_aside(table, capacity * 2 + 1);
  }
}

// The same for a table that erases. An erased element may leave a
// tombstone that uses up room without counting in size(), and the table
// then grows at an insert that finds no room left whatever its size, unless
// it can squash its tombstones in place instead, which it does without
// allocating when it has more than one group of slots and holds at most
// 25/32 of its capacity. Here it grows before it could hold more, and
// starts at two groups.
template <class Table>
inline void make_room_for_insert_after_erasures(Table& table) {
  constexpr std::size_t kGroup = absl::container_internal::Group::kWidth;
  const std::size_t capacity = table.bucket_count();
  if (capacity <= kGroup || std::uint64_t{table.size()} * 32 >= std::uint64_t{capacity} * 25) [[unlikely]] {
    grow_hash_table_aside(table, capacity <= kGroup ? 2 * kGroup - 1 : capacity * 2 + 1);
  }
}

namespace hash_table_internal {

// What the two kinds of table share: room made before every insert, the
// erasures that decide how, and growth that never happens in place.
template <class Base>
class GrowingAside : public Base {
 public:
  using typename Base::allocator_type;
  using typename Base::const_iterator;
  using typename Base::hasher;
  using typename Base::iterator;
  using typename Base::key_equal;
  using typename Base::key_type;
  using typename Base::node_type;
  using typename Base::size_type;
  using typename Base::value_type;

  static_assert(std::is_nothrow_move_constructible_v<key_type>, "a key moves into its slot without throwing");

  GrowingAside() = default;
  explicit GrowingAside(size_type bucket_count, const hasher& hash = hasher(), const key_equal& eq = key_equal(),
                        const allocator_type& alloc = allocator_type())
      : Base(bucket_count, hash, eq, alloc) {}
  GrowingAside(GrowingAside&& other) noexcept : Base(std::move(other)), erased_(std::exchange(other.erased_, false)) {}
  GrowingAside& operator=(GrowingAside&& other) noexcept {
    Base::operator=(std::move(other));
    erased_ = std::exchange(other.erased_, false);
    return *this;
  }
  ~GrowingAside() = default;

  void swap(GrowingAside& other) noexcept {
    Base::swap(other);
    std::swap(erased_, other.erased_);
  }

  void reserve(size_type count) {
    if (count <= hash_table_growth(this->bucket_count())) return;
    grow_hash_table_aside(base(), hash_table_capacity_for(count));
    erased_ = false;
  }

  // Erasures, which may leave tombstones.
  void erase(iterator it) {
    erased_ = true;
    Base::erase(it);
  }
  void erase(const_iterator it) {
    erased_ = true;
    Base::erase(it);
  }
  iterator erase(const_iterator first, const_iterator last) {
    erased_ = true;
    return Base::erase(first, last);
  }
  template <class K>
  size_type erase(const K& key) {
    erased_ = true;
    return Base::erase(lookup_form(key));
  }
  node_type extract(const_iterator it) {
    erased_ = true;
    return Base::extract(it);
  }
  template <class K>
  node_type extract(const K& key) {
    erased_ = true;
    return Base::extract(lookup_form(key));
  }
  void clear() noexcept {
    Base::clear();
    erased_ = false;
  }
  template <class Pred>
  friend size_type erase_if(GrowingAside& table, Pred pred) {
    size_type erased = 0;
    for (auto it = table.begin(); it != table.end();) {
      if (pred(static_cast<const value_type&>(*it))) {
        table.erase(it++);
        ++erased;
      } else {
        ++it;
      }
    }
    return erased;
  }

  // A node moves in without allocating an element.
  auto insert(node_type&& node) {
    make_room_for_one();
    return Base::insert(std::move(node));
  }

  // Room for one more element, for a caller that must change other
  // structures between making room and inserting: the next insert of a
  // new element then allocates nothing in the table.
  void make_room_for_one() {
    if (!erased_) return make_room_for_insert(base());
    const size_type capacity = this->bucket_count();
    make_room_for_insert_after_erasures(base());
    if (this->bucket_count() != capacity) erased_ = false;  // grown aside, without tombstones
  }

  // Inserts that cannot be mended.
  template <class... Args>
  void lazy_emplace(Args&&...) = delete;
  template <class... Args>
  void merge(Args&&...) = delete;

 protected:
  GrowingAside(const GrowingAside& other)
      : Base(other.bucket_count(), other.hash_function(), other.key_eq(), other.get_allocator()) {}

  Base& base() { return *this; }

  // A string view looks up a string key in absl's own string hash, which
  // takes absl's view.
  template <class K>
  static decltype(auto) lookup_form(const K& key) {
    if constexpr (std::is_same_v<key_type, std::string> &&
                  std::is_same_v<hasher, absl::container_internal::hash_default_hash<std::string>> &&
                  std::is_convertible_v<const K&, std::string_view> && !std::is_same_v<K, std::string>) {
      const std::string_view view(key);
      return absl::string_view(view.data(), view.size());
    } else {
      return (key);
    }
  }

  template <class K>
  iterator find_existing(const K& key) {
    return Base::find(lookup_form(key));
  }


 private:
  bool erased_ = false;  // since the table was made or cleared
};

}  // namespace hash_table_internal

template <class K, class V, class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>>
class FlatHashMap : public hash_table_internal::GrowingAside<absl::flat_hash_map<K, V, Hash, Eq>> {
  using Growing = hash_table_internal::GrowingAside<absl::flat_hash_map<K, V, Hash, Eq>>;
  using Base = absl::flat_hash_map<K, V, Hash, Eq>;

 public:
  using typename Growing::const_iterator;
  using typename Growing::iterator;
  using typename Growing::key_type;
  using typename Growing::value_type;
  using mapped_type = V;
  using Growing::Growing;
  using Growing::insert;

  static_assert(std::is_nothrow_move_constructible_v<V>, "a value moves into its slot without throwing");

  FlatHashMap() = default;
  FlatHashMap(std::initializer_list<value_type> init) { insert(init); }
  FlatHashMap(const FlatHashMap& other) : Growing(other) {
    for (const value_type& element : other) place(key_type(element.first), V(element.second));
  }
  FlatHashMap(FlatHashMap&&) noexcept = default;
  FlatHashMap& operator=(const FlatHashMap& other) {
    if (this != &other) {
      FlatHashMap copy(other);
      this->swap(copy);
    }
    return *this;
  }
  FlatHashMap& operator=(FlatHashMap&&) noexcept = default;
  ~FlatHashMap() = default;

  template <class Key, class... Args>
  std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args) {
    if (const auto it = this->find_existing(key); it != this->end()) return {it, false};
    key_type made_key(std::forward<Key>(key));
    V made_value(std::forward<Args>(args)...);
    return place(std::move(made_key), std::move(made_value));
  }
  template <class Key, class Value>
  std::pair<iterator, bool> insert_or_assign(Key&& key, Value&& value) {
    if (const auto it = this->find_existing(key); it != this->end()) {
      it->second = std::forward<Value>(value);
      return {it, false};
    }
    return try_emplace(std::forward<Key>(key), std::forward<Value>(value));
  }
  template <class Key>
  V& operator[](Key&& key) {
    return try_emplace(std::forward<Key>(key)).first->second;
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    std::pair<key_type, V> made(std::forward<Args>(args)...);
    if (const auto it = this->find_existing(made.first); it != this->end()) return {it, false};
    return place(std::move(made.first), std::move(made.second));
  }
  std::pair<iterator, bool> insert(const value_type& element) { return try_emplace(element.first, element.second); }
  std::pair<iterator, bool> insert(value_type&& element) {
    return try_emplace(element.first, std::move(element.second));
  }
  template <class Pair>
    requires(!std::is_same_v<std::remove_cvref_t<Pair>, typename Growing::node_type>)
  std::pair<iterator, bool> insert(Pair&& element) {
    return try_emplace(std::get<0>(std::forward<Pair>(element)), std::get<1>(std::forward<Pair>(element)));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

 private:
  std::pair<iterator, bool> place(key_type&& key, V&& value) {
    this->make_room_for_one();
    return Base::try_emplace(std::move(key), std::move(value));
  }
};

template <class K, class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>>
class FlatHashSet : public hash_table_internal::GrowingAside<absl::flat_hash_set<K, Hash, Eq>> {
  using Growing = hash_table_internal::GrowingAside<absl::flat_hash_set<K, Hash, Eq>>;
  using Base = absl::flat_hash_set<K, Hash, Eq>;

 public:
  using typename Growing::const_iterator;
  using typename Growing::iterator;
  using typename Growing::key_type;
  using typename Growing::value_type;
  using Growing::Growing;
  using Growing::insert;

  FlatHashSet() = default;
  FlatHashSet(std::initializer_list<value_type> init) { insert(init); }
  FlatHashSet(const FlatHashSet& other) : Growing(other) {
    for (const key_type& element : other) place(key_type(element));
  }
  FlatHashSet(FlatHashSet&&) noexcept = default;
  FlatHashSet& operator=(const FlatHashSet& other) {
    if (this != &other) {
      FlatHashSet copy(other);
      this->swap(copy);
    }
    return *this;
  }
  FlatHashSet& operator=(FlatHashSet&&) noexcept = default;
  ~FlatHashSet() = default;

  template <class Key>
    requires(!std::is_same_v<std::remove_cvref_t<Key>, typename Growing::node_type>)
  std::pair<iterator, bool> insert(Key&& key) {
    if (const auto it = this->find_existing(key); it != this->end()) return {it, false};
    return place(key_type(std::forward<Key>(key)));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    key_type made(std::forward<Args>(args)...);
    if (const auto it = this->find_existing(made); it != this->end()) return {it, false};
    return place(std::move(made));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

 private:
  std::pair<iterator, bool> place(key_type&& key) {
    this->make_room_for_one();
    return Base::insert(std::move(key));
  }
};

}  // namespace quivel_core
