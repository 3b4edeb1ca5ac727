/*
 * Loads shared libraries at run time and looks up their symbols, turning each loader failure into
 * an error text that begins with the caller's own prefix.
 */
#include "base/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

namespace quorvel {

namespace {

std::string loader_error(std::string_view unavailable) {
  const char* why = dlerror();
  return std::string(unavailable) + (why ? why : "unknown error");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name, std::string_view unavailable) {
  // Clears any older error, so the text read after a failure belongs to this dlopen.
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Err(loader_error(unavailable));
  return SharedLibrary(handle, unavailable);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* found = dlsym(handle_, name);
  // A symbol whose address is null also fails here, ending in "unknown error".
  if (found == nullptr) return Err(loader_error(unavailable_));
  return found;
}

void stop_for_missing_library(std::string_view error) {
  std::string line = std::string(error) + "\n";
  // Unbuffered, since _exit flushes no stdio streams.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(127);
}

}  // namespace quorvel
