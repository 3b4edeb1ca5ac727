#include "platform/glib_library.h"

#include "base/shared_library.h"

namespace quorvel::platform {

Result<GlibLibrary> open_glib_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "GLib's D-Bus library is not available: "));
  GlibLibrary table;
  QUORVEL_GLIB_FUNCTIONS(QUORVEL_RESOLVE_FROM_LIB)
  return table;
}

Result<const GlibLibrary*> glib_library() {
  static LoadOnce<GlibLibrary> once;
  return once.get([] { return open_glib_library("libgio-2.0.so.0"); });
}

const GlibLibrary& glib() { return *glib_library().value(); }

Result<SecretLibrary> open_secret_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "the Secret Service library is not available: "));
  SecretLibrary table;
  QUORVEL_SECRET_FUNCTIONS(QUORVEL_RESOLVE_FROM_LIB)
  return table;
}

Result<const SecretLibrary*> secret_library() {
  static LoadOnce<SecretLibrary> once;
  return once.get([] { return open_secret_library("libsecret-1.so.0"); });
}

const SecretLibrary& libsecret() { return *secret_library().value(); }

}  // namespace quorvel::platform
