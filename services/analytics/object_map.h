#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "foundation/threading/native_critical_section.h"

// A std::map with its own lock: every insertion, lookup, removal and clearing
// takes the lock for that one step only, so it is never held while the caller
// works on a value. Safe to use from any thread.
template <typename Key, typename Value>
class ObjectMap {
 public:
  ObjectMap() = default;
  ObjectMap(const ObjectMap&) = delete;
  ObjectMap& operator=(const ObjectMap&) = delete;

  // Inserts or replaces.
  void insert(const Key& key, Value value) {
    VORERaruz::AutoAcquireCriticalSection guard(lock_);
    map_[key] = std::move(value);
  }

  // Calls `use` with the value of `key` while the lock is held and returns
  // true, or false when the key is absent. `use` must be short and must not
  // touch the map.
  template <typename Use>
  bool with(const Key& key, Use use) {
    VORERaruz::AutoAcquireCriticalSection guard(lock_);
    auto found = map_.find(key);
    if (found == map_.end()) return false;
    use(found->second);
    return true;
  }

  // The same with the key as stored in the map (whose address stays valid
  // while the entry is there): `use(storedKey, value)`.
  template <typename Use>
  bool withEntry(const Key& key, Use use) {
    VORERaruz::AutoAcquireCriticalSection guard(lock_);
    auto found = map_.find(key);
    if (found == map_.end()) return false;
    use(found->first, found->second);
    return true;
  }

  // Removes the entry of `key` and hands its value out; nullopt when absent.
  std::optional<Value> take(const Key& key) {
    VORERaruz::AutoAcquireCriticalSection guard(lock_);
    auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    std::optional<Value> value(std::move(found->second));
    map_.erase(found);
    return value;
  }

  // Removes every entry; their values are destroyed after the lock is left.
  void clear() {
    std::map<Key, Value> old;
    {
      VORERaruz::AutoAcquireCriticalSection guard(lock_);
      old.swap(map_);
    }
  }

  size_t size() {
    VORERaruz::AutoAcquireCriticalSection guard(lock_);
    return map_.size();
  }

 private:
  VORERaruz::NativeCriticalSection lock_{""};
  std::map<Key, Value> map_;
};
