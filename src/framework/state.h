// The typed registry of shared state. A type is registered once: the first
// value stays and a second one is dropped without error. Looking up a type
// that was never registered answers none (nullptr).
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace quorvel::framework {

class StateRegistry {
 public:
  // True when the value was stored, false when T already had one (the new
  // value is then dropped).
  template <class T>
  bool manage(T value) {
    std::shared_ptr<void> stored = std::make_shared<T>(std::move(value));
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(stored)).second;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quorvel::framework
