/*
 * Defines the shared lazy ICU loader, naming the library by the headers' major version.
 */
#include "base/icu_library.h"

#include <unicode/uvernum.h>

namespace quorvel {

QUORVEL_ICU_FUNCTIONS(QUORVEL_ASSERT_PLAIN_DATA)

constinit LazyLibrary<IcuLibrary> icu_library{
    {"libicuuc.so." QUORVEL_STRINGIFY(U_ICU_VERSION_MAJOR_NUM), "The Unicode library is not available: "}};

}  // namespace quorvel
