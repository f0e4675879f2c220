#pragma once
// A map that keeps its entries in insertion order, as the object type of
// Json. Lookups go through a hash index once the map is larger than a few
// entries, so building or reading an object of n members costs about n, not
// n squared; small objects (most of them) keep the plain scan and no index.
// Keys are not const inside the entries, so growing the vector moves values
// instead of copying them whole; the map hands out no way to change a key.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap {
  static_assert(std::is_same_v<Key, std::string>, "keys are texts");
  using Entry = std::pair<Key, T>;
  using EntryAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Entry>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = Entry;
  using Container = std::vector<Entry, EntryAllocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using allocator_type = Allocator;
  using key_compare = std::equal_to<>;

  // Up to this many entries a lookup scans them; beyond it the index serves.
  static constexpr size_type kScanLimit = 16;

  IndexedOrderedMap() = default;
  explicit IndexedOrderedMap(const Allocator& alloc) : entries_(EntryAllocator(alloc)) {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : entries_(EntryAllocator(alloc)) {
    insert(first, last);
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : IndexedOrderedMap(init.begin(), init.end(), alloc) {}

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }
  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  size_type max_size() const noexcept { return entries_.max_size(); }

  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }

  // Inserts (key, value made of args) unless the key is present; the entry
  // of the key either way, and whether it was inserted.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    size_type at = position(std::string_view(key));
    if (at != npos) return {entries_.begin() + static_cast<difference_type>(at), false};
    if (entries_.size() >= kMaxEntries) throw std::length_error("JSON object too large");
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    indexLast();
    return {std::prev(entries_.end()), true};
  }

  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(std::move(value.first), std::move(value.second));
  }

  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  const T& operator[](std::string_view key) const { return at(key); }

  T& at(std::string_view key) { return checked(find(key), key)->second; }
  const T& at(std::string_view key) const { return checked(find(key), key)->second; }

  iterator find(std::string_view key) {
    size_type at = position(key);
    return at == npos ? entries_.end() : entries_.begin() + static_cast<difference_type>(at);
  }
  const_iterator find(std::string_view key) const {
    size_type at = position(key);
    return at == npos ? entries_.end() : entries_.begin() + static_cast<difference_type>(at);
  }
  size_type count(std::string_view key) const { return position(key) == npos ? 0 : 1; }

  size_type erase(std::string_view key) {
    iterator it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  // Erasing shifts the later entries, so the index is built again; erasing
  // is rare.
  iterator erase(const_iterator first, const_iterator last) {
    bool erased = first != last;
    iterator next = entries_.erase(first, last);
    if (erased) rebuildIndex();
    return next;
  }

  friend bool operator==(const IndexedOrderedMap& a, const IndexedOrderedMap& b) { return a.entries_ == b.entries_; }
  friend auto operator<=>(const IndexedOrderedMap& a, const IndexedOrderedMap& b) { return a.entries_ <=> b.entries_; }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);
  static constexpr size_type kMaxEntries = std::numeric_limits<std::uint32_t>::max() - 1;

  template <class It>
  It checked(It it, std::string_view key) const {
    if (it == entries_.end()) throw std::out_of_range("key not found: " + std::string(key));
    return it;
  }

  static std::size_t hashOf(std::string_view key) noexcept { return std::hash<std::string_view>()(key); }

  size_type position(std::string_view key) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
      return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
      std::uint32_t slot = slots_[i];
      if (slot == 0) return npos;
      if (entries_[slot - 1].first == key) return slot - 1;
    }
  }

  // Records the entry at `at` in a free slot; the table has room.
  void place(size_type at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hashOf(entries_[at].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(at + 1);
  }

  // Called after an append: the index starts when the map outgrows the scan
  // and doubles when it is half full. A failed rebuild leaves no slots,
  // and lookups scan again: slower, still right.
  void indexLast() {
    if (entries_.size() <= kScanLimit) return;
    if (entries_.size() * 2 > slots_.size())
      rebuildIndex();
    else
      place(entries_.size() - 1);
  }

  void rebuildIndex() {
    slots_.clear();
    if (entries_.size() <= kScanLimit) return;
    std::size_t capacity = 64;
    while (capacity < entries_.size() * 4) capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_type i = 0; i < entries_.size(); ++i) place(i);
  }

  Container entries_;
  // Open addressing over entries_: a slot holds a position plus 1, 0 when
  // free; a power of two in size. Empty while the map is small enough to scan.
  std::vector<std::uint32_t> slots_;
};

}  // namespace quorvane
