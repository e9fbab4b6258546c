#pragma once
// A map shared between threads. Values are copied in and out under the lock; no reference into
// the map is ever handed out, so a caller never holds an entry another thread may erase.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace base {

template <class K, class V>
class ConcurrentMap {
 public:
  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // Stores value unless the key is present; returns the value now stored and whether it was there.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }
  // Removes the key; returns the value it held.
  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  // Removes the key only while it still holds value, so that an entry stored meanwhile by another
  // thread survives.
  bool CompareAndDelete(const K& key, const V& value) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == value)) return false;
    map_.erase(it);
    return true;
  }
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    map_.erase(key);
  }
  // A copy of all entries, in key order.
  std::vector<std::pair<K, V>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {map_.begin(), map_.end()};
  }
  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> map_;
};

template <class K>
class ConcurrentSet {
 public:
  // Adds the key; false when it was already present.
  bool Insert(const K& key) {
    std::lock_guard lock(mu_);
    return set_.insert(key).second;
  }
  void Erase(const K& key) {
    std::lock_guard lock(mu_);
    set_.erase(key);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    set_.clear();
  }
  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return set_.count(key) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<K> set_;
};

}  // namespace base
