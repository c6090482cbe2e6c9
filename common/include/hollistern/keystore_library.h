// The libsecret and GLib functions the key-store client calls, as one table, and where the table
// comes from. The application and the daemon link libsecret and get the table at once; the browser
// host, which the browser starts for every one-shot message, loads libsecret only when a message
// first needs the key store, so that a message that needs none never pays for loading and relocating
// libsecret, GIO, GObject, GLib and the libraries they pull in.
#pragma once

// A SecretItem made for a known object path is libsecret's "subject to change" API (unchanged
// since libsecret 0.18).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "hollistern/error.h"

namespace hollistern::keystore {

// Every function the client calls, once: the table's members, the linked table and the loader's
// look-ups are all made from this list.
#define HOLLISTERN_LIBSECRET_CALLS(X)   \
  X(secret_service_get_sync)            \
  X(secret_service_store_sync)          \
  X(secret_service_clear_sync)          \
  X(secret_service_unlock_sync)         \
  X(secret_item_new_for_dbus_path_sync) \
  X(secret_item_get_locked)             \
  X(secret_item_load_secret_sync)       \
  X(secret_item_get_secret)             \
  X(secret_value_new)                   \
  X(secret_value_get)                   \
  X(secret_value_unref)                 \
  X(g_object_unref)                     \
  X(g_error_free)                       \
  X(g_dbus_error_quark)                 \
  X(g_io_error_quark)                   \
  X(g_dbus_error_is_remote_error)       \
  X(g_dbus_error_strip_remote_error)    \
  X(g_dbus_proxy_call_sync)             \
  X(g_dbus_proxy_get_connection)        \
  X(g_dbus_proxy_get_name)              \
  X(g_dbus_connection_call_sync)        \
  X(g_main_context_new)                 \
  X(g_main_context_push_thread_default) \
  X(g_main_context_iteration)           \
  X(g_main_context_pop_thread_default)  \
  X(g_main_context_unref)               \
  X(g_utf8_validate)                    \
  X(g_str_hash)                         \
  X(g_str_equal)                        \
  X(g_hash_table_new)                   \
  X(g_hash_table_insert)                \
  X(g_hash_table_unref)                 \
  X(g_variant_builder_init)             \
  X(g_variant_builder_add)              \
  X(g_variant_new)                      \
  X(g_variant_ref_sink)                 \
  X(g_variant_unref)                    \
  X(g_variant_is_of_type)               \
  X(g_variant_get_type_string)          \
  X(g_variant_get_child_value)          \
  X(g_variant_get_variant)              \
  X(g_variant_n_children)               \
  X(g_variant_iter_init)                \
  X(g_variant_iter_next)                \
  X(g_variant_lookup)

struct LibsecretCalls {
#define HOLLISTERN_LIBSECRET_MEMBER(name) decltype(&::name) name;
  HOLLISTERN_LIBSECRET_CALLS(HOLLISTERN_LIBSECRET_MEMBER)
#undef HOLLISTERN_LIBSECRET_MEMBER
};

// The table, complete, for the life of the process. Two definitions exist: the linked one in the
// shared library (keystore_linked.cpp, which links libsecret) and the loading one the host links
// (keystore_loaded.cpp); a program that links the loading one never pulls the linked one. The
// loading one fails with the kUnavailable text when libsecret cannot be loaded, and tries again at
// the next call. Thread-safe.
Result<const LibsecretCalls*> libsecret_calls();

}  // namespace hollistern::keystore
