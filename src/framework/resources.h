// Objects the pages hold by number: an opened store, a pending update, a
// tray icon they looked up. A page gets the id from the command that made
// the object and gives it back to later commands; "resources|close" drops it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "base/result.h"

namespace quorvel::framework {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mutex_);
    ResourceId id = next_++;
    entries_.emplace(id, Entry{std::type_index(typeid(T)), std::move(resource)});
    return id;
  }
  // Fails when the id names nothing, or an object of another kind.
  template <class T>
  Result<std::shared_ptr<T>> get(ResourceId id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return Err(invalid_text(id));
    return std::static_pointer_cast<T>(it->second.object);
  }
  Status close(ResourceId id);

  static std::string invalid_text(ResourceId id);

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 1;
};

}  // namespace quorvel::framework
