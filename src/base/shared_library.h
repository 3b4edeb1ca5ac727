// Libraries loaded with dlopen on first use rather than linked, so that
// start-up does not map and relocate them and everything they pull in.
//
// A loader is its list of functions, the library's soname and the start of
// its error text:
//
//   #define QUORVEL_FOO_FUNCTIONS(X) X(foo_open) X(foo_run)
//   struct FooLibrary { QUORVEL_LIBRARY_TABLE(FooLibrary, QUORVEL_FOO_FUNCTIONS) };
//   extern LazyLibrary<FooLibrary> foo_library;           // in the header
//   constinit LazyLibrary<FooLibrary> foo_library{{"libfoo.so.1", "Foo is not available: "}};
//
//   const FooLibrary& foo = *TRY(foo_library());          // a caller with an error to give
//   foo_library.loaded().foo_run();                        // one without (see loaded())
//
// Each entry has the type the library's own header declares, so a call
// reads as it would against the linked library, and a direct call fails
// to link.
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

// Ends the process for a library that code without an error path needed
// and could not load: `error` on standard error, then exit status 127, as
// the system's loader ends a program whose linked library is missing. No
// exit handler runs; other threads may still be working.
[[noreturn]] void stop_for_missing_library(std::string_view error);

// Where a table comes from: the library's file name (its soname) and the
// start of every error text of its load, which the loader's reason follows.
struct LibraryName {
  const char* soname;
  const char* unavailable;
};

// One library opened on first use. `Table` holds an entry per function and
// a static `open(const Names&)` that loads and resolves them all
// (QUORVEL_LIBRARY_TABLE writes both for a library of one file).
template <class Table, class Names = LibraryName>
class LazyLibrary {
 public:
  // Run once on a fully resolved table, before any caller sees it (a
  // library's own initialisation); its error fails the load.
  using Start = Status (*)(const Table&);

  constexpr explicit LazyLibrary(Names names, Start start = nullptr) : names_(names), start_(start) {}

  // The table, loaded by the first call from any thread and kept; a failed
  // load answers its error and is tried again on the next call.
  Result<const Table*> operator()() {
    return once_.get([this]() -> Result<Table> {
      Table table = TRY(Table::open(names_));
      if (start_ != nullptr) TRY(start_(table));
      return table;
    });
  }

  // The table for code that has no error to give: loaded as operator()
  // does, and when that fails the process stops with the load's error
  // (stop_for_missing_library). Code that may meet a missing library calls
  // operator() first and handles its error; after that this never fails.
  const Table& loaded() {
    auto table = (*this)();
    if (!table) stop_for_missing_library(table.error());
    return **table;
  }

  const Names& names() const { return names_; }

 private:
  const Names names_;
  const Start start_;
  LoadOnce<Table> once_;
};

// A macro's expansion as a string literal.
#define QUORVEL_STRINGIFY(x) QUORVEL_STRINGIFY_TEXT(x)
#define QUORVEL_STRINGIFY_TEXT(x) #x

// The members of a table for a list of X(name) entries, one function each
// of a library of one file: an entry typed as the header declares `name`,
// and `open`, which resolves them all or answers the first missing one's
// error. The symbol is the name after macro expansion, as the header and
// the library rename it alike (ICU's versioned names: u_isalpha is
// u_isalpha_72).
#define QUORVEL_LIBRARY_TABLE(Table, LIST)                                                   \
  LIST(QUORVEL_LIBRARY_ENTRY)                                                                \
  static ::quorvel::Result<Table> open(const ::quorvel::LibraryName& library) {              \
    auto lib = TRY(::quorvel::SharedLibrary::open(library.soname, library.unavailable));     \
    Table table;                                                                             \
    LIST(QUORVEL_LIBRARY_RESOLVE)                                                            \
    return table;                                                                            \
  }
#define QUORVEL_LIBRARY_ENTRY(name) decltype(&::name) name = nullptr;
#define QUORVEL_LIBRARY_RESOLVE(name) \
  table.name = TRY(lib.function<decltype(table.name)>(QUORVEL_STRINGIFY(name)));

// Whether a function of a C++ library reached through a table takes and
// gives plain data only: numbers, enumerations, plain structures (standard
// layout, trivially copyable) and pointers to them. Such a library runs on
// the shared C++ runtime while the program has its own linked in, so
// nothing that allocates, is destroyed or has virtual functions may cross
// between the two.
template <class T>
inline constexpr bool kPlainData =
    std::is_void_v<T> || std::is_arithmetic_v<T> || std::is_enum_v<T> ||
    (std::is_class_v<T> && std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
template <class T>
inline constexpr bool kPlainData<T*> = kPlainData<std::remove_cv_t<T>>;
template <class F>
inline constexpr bool kTakesPlainData = false;
template <class R, class... Args>
inline constexpr bool kTakesPlainData<R (*)(Args...)> = kPlainData<R> && (kPlainData<Args> && ...);
template <class R, class... Args>
inline constexpr bool kTakesPlainData<R (*)(Args...) noexcept> = kPlainData<R> && (kPlainData<Args> && ...);

}  // namespace quorvel

// For each entry X(name) of a C++ library's list.
#define QUORVEL_ASSERT_PLAIN_DATA(name)                     \
  static_assert(::quorvel::kTakesPlainData<decltype(&::name)>, \
                #name " is a C++ library's: it must take and give plain data only");
