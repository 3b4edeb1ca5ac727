// GLib with its object system and GIO, and libsecret, loaded with dlopen by
// their first user rather than linked: the tray when a session bus is
// there, the first desktop notification, the first key of the credential
// store. Linked, they and what they pull in would be mapped by every
// start-up.
//
//   const GlibLibrary& g = TRY(glib_library());
//   GMainContext* context = g.g_main_context_new();
//
// The entries keep the libraries' own names and types, so a call reads as
// it would against the linked library. GLib macros that hide a call
// (G_DBUS_ERROR, G_VARIANT_TYPE, G_DBUS_CONNECTION, ...) cannot be used:
// they would name the function directly.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/result.h"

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
#define QUORVEL_GLIB_ENTRY(name) decltype(&::name) name = nullptr;
  QUORVEL_GLIB_FUNCTIONS(QUORVEL_GLIB_ENTRY)
#undef QUORVEL_GLIB_ENTRY
};

struct SecretLibrary {
#define QUORVEL_SECRET_ENTRY(name) decltype(&::name) name = nullptr;
  QUORVEL_SECRET_FUNCTIONS(QUORVEL_SECRET_ENTRY)
#undef QUORVEL_SECRET_ENTRY
};

// A GVariant type from its text, what G_VARIANT_TYPE gives without its
// check (a call into GLib).
inline const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

// Loads the named library (GIO, which brings GLib and GObject) and resolves
// every entry from it and what it pulls in; on failure, "GLib's D-Bus
// library is not available: " and the loader's reason.
Result<GlibLibrary> open_glib_library(const std::string& name);

// libgio by its soname, loaded by the first call from any thread and kept;
// a failed load is tried again on the next call.
Result<const GlibLibrary*> glib_library();
// The table, for code that runs only once glib_library() has succeeded.
const GlibLibrary& glib();

// As open_glib_library, for libsecret; on failure, "the Secret Service
// library is not available: " and the loader's reason.
Result<SecretLibrary> open_secret_library(const std::string& name);

Result<const SecretLibrary*> secret_library();
const SecretLibrary& libsecret();

}  // namespace quorvel::platform
