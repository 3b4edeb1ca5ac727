// GLib with its object system and GIO, and libsecret, loaded with dlopen by
// their first user rather than linked: the tray when a session bus is
// there, the first desktop notification, the first key of the credential
// store. Linked, they and what they pull in would be mapped by every
// start-up.
//
//   if (auto loaded = glib_library(); !loaded) return Err(loaded.error());
//   GMainContext* context = glib().g_main_context_new();
//
// GLib macros that hide a call (G_DBUS_ERROR, G_VARIANT_TYPE,
// G_DBUS_CONNECTION, ...) cannot be used: they would name the function
// directly.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/shared_library.h"

namespace quorvel::platform {

#define QUORVEL_GLIB_FUNCTIONS(X)           \
  X(g_free)                                 \
  X(g_error_free)                           \
  X(g_set_error)                            \
  X(g_markup_escape_text)                   \
  X(g_object_unref)                         \
  X(g_io_error_quark)                       \
  X(g_dbus_error_quark)                     \
  X(g_main_context_new)                     \
  X(g_main_context_unref)                   \
  X(g_main_context_iteration)               \
  X(g_main_context_push_thread_default)     \
  X(g_main_context_pop_thread_default)      \
  X(g_main_loop_new)                        \
  X(g_main_loop_unref)                      \
  X(g_main_loop_run)                        \
  X(g_main_loop_quit)                       \
  X(g_idle_source_new)                      \
  X(g_source_set_callback)                  \
  X(g_source_attach)                        \
  X(g_source_unref)                         \
  X(g_variant_new)                          \
  X(g_variant_new_boolean)                  \
  X(g_variant_new_byte)                     \
  X(g_variant_new_int32)                    \
  X(g_variant_new_uint32)                   \
  X(g_variant_new_string)                   \
  X(g_variant_new_object_path)              \
  X(g_variant_new_strv)                     \
  X(g_variant_new_array)                    \
  X(g_variant_new_fixed_array)              \
  X(g_variant_ref_sink)                     \
  X(g_variant_unref)                        \
  X(g_variant_get)                          \
  X(g_variant_is_of_type)                   \
  X(g_variant_lookup_value)                 \
  X(g_variant_iter_init)                    \
  X(g_variant_iter_next)                    \
  X(g_variant_iter_loop)                    \
  X(g_variant_iter_free)                    \
  X(g_variant_builder_init)                 \
  X(g_variant_builder_add)                  \
  X(g_variant_builder_end)                  \
  X(g_dbus_address_get_for_bus_sync)        \
  X(g_dbus_connection_new_for_address_sync) \
  X(g_dbus_connection_close_sync)           \
  X(g_dbus_connection_call)                 \
  X(g_dbus_connection_call_finish)          \
  X(g_dbus_connection_call_sync)            \
  X(g_dbus_connection_emit_signal)          \
  X(g_dbus_connection_signal_subscribe)     \
  X(g_dbus_connection_signal_unsubscribe)   \
  X(g_dbus_connection_register_object)      \
  X(g_dbus_connection_unregister_object)    \
  X(g_dbus_node_info_new_for_xml)           \
  X(g_dbus_node_info_lookup_interface)      \
  X(g_dbus_method_invocation_return_value)  \
  X(g_dbus_method_invocation_return_error)  \
  X(g_bus_own_name_on_connection)           \
  X(g_bus_unown_name)                       \
  X(g_bus_watch_name_on_connection)         \
  X(g_bus_unwatch_name)

#define QUORVEL_SECRET_FUNCTIONS(X) \
  X(secret_error_get_quark)         \
  X(secret_password_lookup_sync)    \
  X(secret_password_store_sync)     \
  X(secret_password_clear_sync)     \
  X(secret_password_free)

struct GlibLibrary {
  QUORVEL_LIBRARY_TABLE(GlibLibrary, QUORVEL_GLIB_FUNCTIONS)
};

struct SecretLibrary {
  QUORVEL_LIBRARY_TABLE(SecretLibrary, QUORVEL_SECRET_FUNCTIONS)
};

// A GVariant type from its text, what G_VARIANT_TYPE gives without its
// check (a call into GLib).
inline const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

// GIO, which brings GLib and GObject, whose entries resolve through it; on
// failure, "GLib's D-Bus library is not available: " and the loader's
// reason.
extern LazyLibrary<GlibLibrary> glib_library;
// libsecret; on failure, "the Secret Service library is not available: "
// and the loader's reason.
extern LazyLibrary<SecretLibrary> secret_library;

// The tables, for code that runs only once glib_library() or
// secret_library() has succeeded (see LazyLibrary::loaded()).
inline const GlibLibrary& glib() { return glib_library.loaded(); }
inline const SecretLibrary& libsecret() { return secret_library.loaded(); }

}  // namespace quorvel::platform
