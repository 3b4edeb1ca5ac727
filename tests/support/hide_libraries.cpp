// Libraries made unavailable to a program this module is preloaded into: a
// dlopen of a file whose name starts with one of the colon-separated names
// in QUORVEL_TEST_HIDDEN_LIBRARIES fails as it would for a library that is
// not installed, with the loader's own reason (for a path where nothing
// is). Every other dlopen goes to the C library's.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Open = void* (*)(const char*, int);

bool hidden(const char* file) {
  const char* names = std::getenv("QUORVEL_TEST_HIDDEN_LIBRARIES");
  if (names == nullptr || file == nullptr) return false;
  const char* slash = std::strrchr(file, '/');
  const std::string_view base = slash != nullptr ? slash + 1 : file;
  for (std::string_view rest = names; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    if (!name.empty() && base.starts_with(name)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

extern "C" void* dlopen(const char* file, int flags) {
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  if (!hidden(file)) return real(file, flags);
  const char* slash = std::strrchr(file, '/');
  const std::string nowhere = std::string("/nonexistent-hidden-library/") + (slash != nullptr ? slash + 1 : file);
  return real(nowhere.c_str(), flags);
}
