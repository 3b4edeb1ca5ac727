#include "base/icu_library.h"

#include <unicode/uvernum.h>

#include "base/shared_library.h"

namespace quorvel {

Result<IcuLibrary> open_icu_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "The Unicode library is not available: "));
  IcuLibrary table;
  QUORVEL_ICU_FUNCTIONS(QUORVEL_RESOLVE_RENAMED_FROM_LIB)
  return table;
}

Result<const IcuLibrary*> icu_library() {
  static LoadOnce<IcuLibrary> once;
  return once.get([] { return open_icu_library("libicuuc.so." QUORVEL_STRINGIFY(U_ICU_VERSION_MAJOR_NUM)); });
}

}  // namespace quorvel
