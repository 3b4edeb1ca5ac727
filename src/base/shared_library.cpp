#include "base/shared_library.h"

#include <dlfcn.h>

namespace quorvel {

namespace {

std::string loader_error(std::string_view unavailable) {
  const char* why = dlerror();
  return std::string(unavailable) + (why ? why : "unknown error");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name, std::string_view unavailable) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Err(loader_error(unavailable));
  return SharedLibrary(handle, unavailable);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* found = dlsym(handle_, name);
  if (found == nullptr) return Err(loader_error(unavailable_));
  return found;
}

}  // namespace quorvel
