// ICU's common library, loaded with dlopen by the first text operation that
// needs it (case folding or a property of a character beyond ASCII) rather
// than linked: linked, it and its 30 MB data library were mapped, and some
// 400 of its symbols bound, at every start.
//
//   const IcuLibrary& icu = icu_library.loaded();
//   UBool space = icu.u_isUWhiteSpace(c);
//
// ICU's headers rename each function with its version (u_isalpha is
// u_isalpha_72), and so does the library.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/shared_library.h"

namespace quorvel {

#define QUORVEL_ICU_FUNCTIONS(X) \
  X(u_strToLower)                \
  X(u_strToUTF8)                 \
  X(u_isUWhiteSpace)             \
  X(u_isUAlphabetic)             \
  X(u_isalpha)                   \
  X(u_charType)

struct IcuLibrary {
  QUORVEL_LIBRARY_TABLE(IcuLibrary, QUORVEL_ICU_FUNCTIONS)
};

// ICU's common library of the version the program was built with; on
// failure, "The Unicode library is not available: " and the loader's
// reason.
extern LazyLibrary<IcuLibrary> icu_library;

}  // namespace quorvel
