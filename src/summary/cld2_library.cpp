#include "summary/cld2_library.h"

#include <type_traits>

#include "base/shared_library.h"

namespace quorvel::summary {

// Each entry's type must be one the header declares for its name; that the
// mangled name is the one of that overload, the tests check against the
// installed library.
#define QUORVEL_CLD2_SAME_TYPE(name, symbol, type) \
  static_assert(std::is_same_v<type, decltype(static_cast<type>(&CLD2::name))>);
QUORVEL_CLD2_FUNCTIONS(QUORVEL_CLD2_SAME_TYPE)
#undef QUORVEL_CLD2_SAME_TYPE

Result<Cld2Library> open_cld2_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "The language detection library is not available: "));
  Cld2Library table;
#define QUORVEL_CLD2_RESOLVE(name, symbol, type) table.name = TRY(lib.function<type>(#symbol));
  QUORVEL_CLD2_FUNCTIONS(QUORVEL_CLD2_RESOLVE)
#undef QUORVEL_CLD2_RESOLVE
  return table;
}

Result<const Cld2Library*> cld2_library() {
  static LoadOnce<Cld2Library> once;
  return once.get([] { return open_cld2_library("libcld2.so.0"); });
}

}  // namespace quorvel::summary
