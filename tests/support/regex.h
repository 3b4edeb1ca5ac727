// <regex> for the tests, without the false warning GCC 12 gives under the
// sanitizers at -O2, where it takes std::regex's own state moves for reads of
// uninitialised members. Include this instead of <regex>.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
