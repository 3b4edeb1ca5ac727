/*
 * Defines the two library loaders as constant-initialised globals, ready before any dynamic
 * initialiser could use them.
 */
#include "platform/glib_library.h"

namespace quorvel::platform {

constinit LazyLibrary<GlibLibrary> glib_library{{"libgio-2.0.so.0", "GLib's D-Bus library is not available: "}};
constinit LazyLibrary<SecretLibrary> secret_library{
    {"libsecret-1.so.0", "the Secret Service library is not available: "}};

}  // namespace quorvel::platform
