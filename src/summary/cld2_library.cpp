#include "summary/cld2_library.h"

#include <type_traits>

namespace quorvel::summary {

// Each entry's type must be one the header declares for its name, and take
// and give plain data only; that the mangled name is the one of that
// overload, the tests check against the installed library.
#define QUORVEL_CLD2_CHECK(name, symbol, type)                                        \
  static_assert(std::is_same_v<type, decltype(static_cast<type>(&CLD2::name))>);     \
  static_assert(kTakesPlainData<type>, #name " is a C++ library's: it must take and give plain data only");
QUORVEL_CLD2_FUNCTIONS(QUORVEL_CLD2_CHECK)
#undef QUORVEL_CLD2_CHECK

Result<Cld2Library> Cld2Library::open(const LibraryName& library) {
  auto lib = TRY(SharedLibrary::open(library.soname, library.unavailable));
  Cld2Library table;
#define QUORVEL_CLD2_RESOLVE(name, symbol, type) table.name = TRY(lib.function<type>(#symbol));
  QUORVEL_CLD2_FUNCTIONS(QUORVEL_CLD2_RESOLVE)
#undef QUORVEL_CLD2_RESOLVE
  return table;
}

constinit LazyLibrary<Cld2Library> cld2_library{
    {"libcld2.so.0", "The language detection library is not available: "}};

}  // namespace quorvel::summary
