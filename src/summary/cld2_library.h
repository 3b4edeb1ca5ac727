// CLD2, the language detector, loaded with dlopen by the first detection
// rather than linked: linked, its 1.8 MB of tables were mapped and their
// 4,400 relocations applied at every start.
//
//   const Cld2Library& cld2 = cld2_library.loaded();
//   CLD2::Language language = cld2.DetectLanguageSummary(text, size, true, top3, percent3, &bytes, &reliable);
#pragma once

#include <cstdio>  // the CLD2 header uses FILE without including it

#include <cld2/public/compact_lang_det.h>

#include "base/shared_library.h"

namespace quorvel::summary {

// The overload of DetectLanguageSummary the detector uses.
using Cld2DetectLanguageSummary = CLD2::Language (*)(const char* buffer, int buffer_length, bool is_plain_text,
                                                     CLD2::Language* language3, int* percent3, int* text_bytes,
                                                     bool* is_reliable);

// CLD2's interface is C++: each entry is its name, its mangled symbol and
// the type of the overload that symbol is.
#define QUORVEL_CLD2_FUNCTIONS(X) \
  X(DetectLanguageSummary, _ZN4CLD221DetectLanguageSummaryEPKcibPNS_8LanguageEPiS4_Pb, Cld2DetectLanguageSummary)

struct Cld2Library {
#define QUORVEL_CLD2_ENTRY(name, symbol, type) type name = nullptr;
  QUORVEL_CLD2_FUNCTIONS(QUORVEL_CLD2_ENTRY)
#undef QUORVEL_CLD2_ENTRY
  static Result<Cld2Library> open(const LibraryName& library);
};

// CLD2; on failure, "The language detection library is not available: "
// and the loader's reason.
extern LazyLibrary<Cld2Library> cld2_library;

}  // namespace quorvel::summary
