// Libraries loaded with dlopen on first use rather than linked, so that
// start-up does not map and relocate them and everything they pull in.
//
//   Result<Table> open_table() {
//     auto lib = TRY(SharedLibrary::open("libfoo.so.1", "Foo is not available: "));
//     Table t;
//     t.foo_run = TRY(lib.function<decltype(&::foo_run)>("foo_run"));
//     return t;
//   }
//   Result<const Table*> table() { static LoadOnce<Table> once; return once.get(open_table); }
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace quorvel {

// One opened library. It is never closed, also when a later step of a load
// fails: unloading leaves behind what a library allocated as it loaded,
// and opening it again only counts another reference.
class SharedLibrary {
 public:
  // Opens `name` with every symbol bound now; on failure, `unavailable`
  // followed by the loader's reason.
  static Result<SharedLibrary> open(const std::string& name, std::string_view unavailable);

  // The named function; on failure, `unavailable` and the loader's reason.
  template <class F>
  Result<F> function(const char* name) const {
    void* found = TRY(symbol(name));
    return reinterpret_cast<F>(found);
  }

 private:
  SharedLibrary(void* handle, std::string_view unavailable) : handle_(handle), unavailable_(unavailable) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string unavailable_;
};

// For a list of entries X(name): resolves each into `table` from `lib`, both
// in scope, or returns the first missing one's error from the function.
#define QUORVEL_RESOLVE_FROM_LIB(name) table.name = TRY(lib.function<decltype(table.name)>(#name));

// The same for functions a header renames with a macro (ICU's versioned
// names): the library's symbol is the name after the rename.
#define QUORVEL_RESOLVE_RENAMED_FROM_LIB(name) \
  table.name = TRY(lib.function<decltype(table.name)>(QUORVEL_STRINGIFY(name)));

// A macro's expansion as a string literal.
#define QUORVEL_STRINGIFY(x) QUORVEL_STRINGIFY_TEXT(x)
#define QUORVEL_STRINGIFY_TEXT(x) #x

// A table of a library's functions, loaded by the first call from any
// thread and kept; a failed load is tried again on the next call, so a
// library installed meanwhile is found without a restart. Trivially
// destructible, so a static one is never torn down while a worker still
// reads it at exit.
template <class Table>
class LoadOnce {
  static_assert(std::is_trivially_destructible_v<Table>);

 public:
  template <class Open>
  Result<const Table*> get(Open&& open) {
    if (const Table* table = loaded_.load(std::memory_order_acquire)) return table;
    std::lock_guard guard(mutex_);
    if (!table_) {
      table_ = TRY(open());
      loaded_.store(&*table_, std::memory_order_release);
    }
    return &*table_;
  }

 private:
  std::atomic<const Table*> loaded_{nullptr};
  std::mutex mutex_;
  std::optional<Table> table_;
};

}  // namespace quorvel
