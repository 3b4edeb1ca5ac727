// ICU's common library, loaded with dlopen by the first text operation that
// needs it (case folding or a property of a character beyond ASCII) rather
// than linked: linked, it and its 30 MB data library were mapped, and some
// 400 of its symbols bound, at every start.
//
//   const IcuLibrary& icu = TRY(icu_library());
//   UBool space = icu.u_isUWhiteSpace(c);
//
// The entries keep ICU's own names and types, so a call reads as it would
// against the linked library. ICU's headers rename each function with its
// version (u_isalpha is u_isalpha_72), and so does the library.
#pragma once

#include <string>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/result.h"

namespace quorvel {

#define QUORVEL_ICU_FUNCTIONS(X) \
  X(u_strToLower)                \
  X(u_strToUTF8)                 \
  X(u_isUWhiteSpace)             \
  X(u_isUAlphabetic)             \
  X(u_isalpha)                   \
  X(u_charType)

struct IcuLibrary {
#define QUORVEL_ICU_ENTRY(name) decltype(&::name) name = nullptr;
  QUORVEL_ICU_FUNCTIONS(QUORVEL_ICU_ENTRY)
#undef QUORVEL_ICU_ENTRY
};

// Loads the named library and resolves every entry; on failure, "The
// Unicode library is not available: " and the loader's reason.
Result<IcuLibrary> open_icu_library(const std::string& name);

// ICU's common library of the version the program was built with, by its
// soname, loaded by the first call from any thread and kept; a failed load
// is tried again on the next call.
Result<const IcuLibrary*> icu_library();

}  // namespace quorvel
