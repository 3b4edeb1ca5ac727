// A value that is built in place and never destroyed: the form of every
// process-lifetime static (tables, registries, process-wide slots) that a
// thread still running at exit may reach, so that the exit handlers do not
// destroy it under that thread.
//
//   const Table& table() {
//     static const NoDestructor<Table> table(build_table());
//     return *table;
//   }
//
// NoDestructor<T> is trivially destructible, so no exit handler is
// registered for it at all. What T owns is reclaimed with the process.
#pragma once

#include <new>
#include <utility>

namespace quorvel {

template <class T>
class NoDestructor {
 public:
  // Builds T from the arguments, as T(args...) would.
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // Defaulted on purpose: T's destructor is never run.
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quorvel
