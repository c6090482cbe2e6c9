// Key-store entries on the Secret Service through libsecret's synchronous SecretService calls. Which
// items match an entry is asked straight from the service's SearchItems method on libsecret's proxy,
// and an item's text is read through a SecretItem made for that one read: libsecret's own look-up
// (GetSecrets) keeps about 1.4 kB of every answer for good, which a process that reads again and
// again would pile up. Values travel as SecretValues, which libsecret keeps in its own locked
// memory and wipes on release; the only copy made here is into the caller's SecretBuffer. Every
// libsecret and GLib call goes through the table of keystore_library.h, so a program may load
// libsecret only when it first needs the key store.
#include "hollistern/keystore.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hollistern/keystore_library.h"

namespace hollistern::keystore {
namespace {

constexpr const char* kSchemaName = "com.hollistern.Secret";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
// libsecret stores the schema's name with every item under this attribute and, for a schema that
// does not opt out, matches it in every look-up; a look-up made without libsecret must do the same.
constexpr const char* kSchemaNameAttribute = "xdg:schema";
constexpr const char* kSearchItemsMethod = "SearchItems";
// SearchItems answers the paths of the matching items that are unlocked, then of those locked.
constexpr const char* kSearchItemsReply = "(aoao)";
// An item's attributes are one of its D-Bus properties, read without making a proxy for it.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kAttributesProperty = "Attributes";
// Entries hold text; the content type tells other Secret Service clients how to show it.
constexpr const char* kContentType = "text/plain";

// A string type for G_VARIANT_TYPE's checked form, which would call into GLib.
const GVariantType* variant_type(const char* type_string) { return reinterpret_cast<const GVariantType*>(type_string); }

const SecretSchema& schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;  // the zeroed entry after the last attribute ends the list
  }();
  return instance;
}

// The libsecret table, or the kUnavailable failure of loading it.
Result<const LibsecretCalls*> library() { return libsecret_calls(); }

// A GLib object owned here and released through the table's own release function.
template <class T, class Release>
using Owned = std::unique_ptr<T, Release>;
template <class T, class Release>
Owned<T, Release> owned(T* object, Release release) {
  return Owned<T, Release>(object, release);
}

// The GError out-parameter of one call, freed with the slot.
class ErrorSlot {
 public:
  explicit ErrorSlot(const LibsecretCalls& lib) : lib_(lib) {}
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) lib_.g_error_free(error_);
  }
  GError** out() { return &error_; }
  GError* get() const { return error_; }

 private:
  const LibsecretCalls& lib_;
  GError* error_ = nullptr;
};

// An entry's names as NUL-terminated strings, for the attribute table to borrow.
struct Entry {
  std::string service;
  std::string account;
  std::string name() const { return service + "/" + account; }
};

bool valid_name(const LibsecretCalls& lib, std::string_view name) {
  // g_utf8_validate also refuses a NUL inside the given length, which would cut the name short.
  return lib.g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

Result<Entry> entry_of(const LibsecretCalls& lib, std::string_view service, std::string_view account) {
  if (!valid_name(lib, service) || !valid_name(lib, account)) return fail("Invalid key-store entry name");
  return Entry{std::string(service), std::string(account)};
}

using Attributes = Owned<GHashTable, decltype(LibsecretCalls::g_hash_table_unref)>;

Attributes new_attributes(const LibsecretCalls& lib) {
  return owned(lib.g_hash_table_new(lib.g_str_hash, lib.g_str_equal), lib.g_hash_table_unref);
}

// The table borrows `entry`'s strings; it must not outlive them.
Attributes attributes_of(const LibsecretCalls& lib, const Entry& entry) {
  Attributes table = new_attributes(lib);
  lib.g_hash_table_insert(table.get(), const_cast<char*>(kServiceAttribute), const_cast<char*>(entry.service.c_str()));
  lib.g_hash_table_insert(table.get(), const_cast<char*>(kAccountAttribute), const_cast<char*>(entry.account.c_str()));
  return table;
}

using Service = Owned<SecretService, decltype(LibsecretCalls::g_object_unref)>;

// The GError's own text, without the "GDBus.Error:<name>: " prefix of errors that came over the bus.
Error cause_of(const LibsecretCalls& lib, GError* error) {
  if (error == nullptr) return Error("unknown error");
  if (lib.g_dbus_error_is_remote_error(error)) lib.g_dbus_error_strip_remote_error(error);
  return Error(error->message);
}

// Errors meaning that nothing answers for the Secret Service, as opposed to the service refusing.
bool is_unreachable(const LibsecretCalls& lib, const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == lib.g_dbus_error_quark()) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return true;
      default: return false;
    }
  }
  return error->domain == lib.g_io_error_quark() && error->code == G_IO_ERROR_CLOSED;
}

std::unexpected<Error> unavailable(const LibsecretCalls& lib, GError* error) {
  return fail_composed(kUnavailable, cause_of(lib, error));
}

std::unexpected<Error> failure(const LibsecretCalls& lib, std::string_view what, const Entry& entry, GError* error) {
  if (is_unreachable(lib, error)) return unavailable(lib, error);
  return fail(fmt::format("{} {}", what, entry.name()), cause_of(lib, error));
}

// The process-wide connection with an open transfer session; any failure to get one means the
// Secret Service cannot be reached.
Result<Service> connect(const LibsecretCalls& lib) {
  ErrorSlot error(lib);
  Service service =
      owned(lib.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()), lib.g_object_unref);
  if (!service) return unavailable(lib, error.get());
  return service;
}

using Variant = Owned<GVariant, decltype(LibsecretCalls::g_variant_unref)>;

// The service is a GDBusProxy (libsecret's SecretService derives from it), so it is used as one
// without a checked cast, which would call into GLib.
GDBusProxy* proxy_of(SecretService* service) { return reinterpret_cast<GDBusProxy*>(service); }

// SearchItems' argument for the items of `entry` (of its service alone when `account` is not asked
// for), with the schema name as libsecret stores and matches it.
Variant search_arguments(const LibsecretCalls& lib, const Entry& entry, bool with_account) {
  GVariantBuilder attributes;
  lib.g_variant_builder_init(&attributes, variant_type("a{ss}"));
  lib.g_variant_builder_add(&attributes, "{ss}", kServiceAttribute, entry.service.c_str());
  if (with_account) lib.g_variant_builder_add(&attributes, "{ss}", kAccountAttribute, entry.account.c_str());
  lib.g_variant_builder_add(&attributes, "{ss}", kSchemaNameAttribute, kSchemaName);
  return owned(lib.g_variant_ref_sink(lib.g_variant_new("(a{ss})", &attributes)), lib.g_variant_unref);
}

// The object paths of the items SearchItems matched.
struct Matches {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  bool empty() const { return unlocked.empty() && locked.empty(); }
};

std::vector<std::string> paths_of(const LibsecretCalls& lib, GVariant* paths) {
  std::vector<std::string> out;
  out.reserve(lib.g_variant_n_children(paths));
  GVariantIter iter;
  lib.g_variant_iter_init(&iter, paths);
  const char* path = nullptr;
  while (lib.g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
  return out;
}

// Neither prompts nor unlocks: the answer only lists the matching items. `context` makes the text a
// failure is told under.
template <class Context>
Result<Matches> search_items(const LibsecretCalls& lib, SecretService* service, GVariant* arguments,
                             Context&& context) {
  ErrorSlot error(lib);
  auto reply = owned(lib.g_dbus_proxy_call_sync(proxy_of(service), kSearchItemsMethod, arguments,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()),
                     lib.g_variant_unref);
  if (reply == nullptr) {
    if (is_unreachable(lib, error.get())) return unavailable(lib, error.get());
    return fail(context(), cause_of(lib, error.get()));
  }
  if (!lib.g_variant_is_of_type(reply.get(), variant_type(kSearchItemsReply))) {
    return fail(context(),
                Error(fmt::format("unexpected reply of type {}", lib.g_variant_get_type_string(reply.get()))));
  }
  auto unlocked = owned(lib.g_variant_get_child_value(reply.get(), 0), lib.g_variant_unref);
  auto locked = owned(lib.g_variant_get_child_value(reply.get(), 1), lib.g_variant_unref);
  return Matches{paths_of(lib, unlocked.get()), paths_of(lib, locked.get())};
}

// A main context of the calling thread's own while it lives, run until nothing is left on it when
// it goes. A SecretItem subscribes to the service's signals on the thread's context when it is made,
// and GDBus hands each subscription back to that same context to be freed when the item goes: on
// a context nobody runs (a worker thread's default, or the daemon's, which runs no GLib loop) every
// item made would leave its subscriptions there for good.
class OwnContext {
 public:
  explicit OwnContext(const LibsecretCalls& lib) : lib_(lib), context_(lib.g_main_context_new()) {
    lib_.g_main_context_push_thread_default(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  ~OwnContext() {
    while (lib_.g_main_context_iteration(context_, FALSE)) {
    }
    lib_.g_main_context_pop_thread_default(context_);
    lib_.g_main_context_unref(context_);
  }

 private:
  const LibsecretCalls& lib_;
  GMainContext* context_;
};

// The text of the item at `path`, unlocking it first when it is locked (which may ask the user);
// nothing when it stays locked, as libsecret's own look-up answers.
Result<std::optional<SecretBuffer>> read_item(const LibsecretCalls& lib, SecretService* service,
                                              const std::string& path, const Entry& entry) {
  const OwnContext own(lib);  // outlives the item
  ErrorSlot error(lib);
  auto item =
      owned(lib.secret_item_new_for_dbus_path_sync(service, path.c_str(), SECRET_ITEM_NONE, nullptr, error.out()),
            lib.g_object_unref);
  if (!item) return failure(lib, "Failed to read key-store entry", entry, error.get());
  if (lib.secret_item_get_locked(item.get())) {
    GList one{item.get(), nullptr, nullptr};
    lib.secret_service_unlock_sync(service, &one, nullptr, nullptr, error.out());
    if (error.get() != nullptr) return failure(lib, "Failed to read key-store entry", entry, error.get());
    if (lib.secret_item_get_locked(item.get())) return std::optional<SecretBuffer>();
  }
  if (!lib.secret_item_load_secret_sync(item.get(), nullptr, error.out())) {
    return failure(lib, "Failed to read key-store entry", entry, error.get());
  }
  auto value = owned(lib.secret_item_get_secret(item.get()), lib.secret_value_unref);
  if (value == nullptr) return std::optional<SecretBuffer>();
  gsize size = 0;
  const gchar* data = lib.secret_value_get(value.get(), &size);
  return std::optional<SecretBuffer>(SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(data), size)));
}

// The "account" attribute of the item at `path`, nothing when the item has none; read as a
// property, so no proxy is made for the item. `context` makes the text a failure is told under.
template <class Context>
Result<std::optional<std::string>> account_of(const LibsecretCalls& lib, SecretService* service,
                                              const std::string& path, Context&& context) {
  ErrorSlot error(lib);
  GDBusProxy* proxy = proxy_of(service);
  auto reply = owned(lib.g_dbus_connection_call_sync(
                         lib.g_dbus_proxy_get_connection(proxy), lib.g_dbus_proxy_get_name(proxy), path.c_str(),
                         kPropertiesInterface, "Get", lib.g_variant_new("(ss)", kItemInterface, kAttributesProperty),
                         variant_type("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()),
                     lib.g_variant_unref);
  if (reply == nullptr) {
    if (is_unreachable(lib, error.get())) return unavailable(lib, error.get());
    return fail(context(), cause_of(lib, error.get()));
  }
  auto boxed = owned(lib.g_variant_get_child_value(reply.get(), 0), lib.g_variant_unref);
  auto attributes = owned(lib.g_variant_get_variant(boxed.get()), lib.g_variant_unref);
  if (!lib.g_variant_is_of_type(attributes.get(), variant_type("a{ss}"))) return std::optional<std::string>();
  const char* account = nullptr;
  if (!lib.g_variant_lookup(attributes.get(), kAccountAttribute, "&s", &account)) return std::optional<std::string>();
  return std::optional<std::string>(account);
}

// Loads the table, checks the names, connects and builds the attribute table, then runs
// `operation` on them; the attribute table lives exactly as long as the entry whose strings it borrows.
template <class Operation>
auto with_entry(std::string_view service_name, std::string_view account, Operation&& operation)
    -> decltype(operation(std::declval<const LibsecretCalls&>(), std::declval<const Entry&>(),
                          std::declval<SecretService*>(), std::declval<GHashTable*>())) {
  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  auto entry = entry_of(**lib, service_name, account);
  if (!entry) return std::unexpected(entry.error());
  auto service = connect(**lib);
  if (!service) return std::unexpected(service.error());
  Attributes attributes = attributes_of(**lib, *entry);
  return operation(**lib, *entry, service->get(), attributes.get());
}

}  // namespace

Result<std::optional<SecretBuffer>> read(std::string_view service_name, std::string_view account) {
  auto lib_result = library();
  if (!lib_result) return std::unexpected(lib_result.error());
  const LibsecretCalls& lib = **lib_result;
  auto entry = entry_of(lib, service_name, account);
  if (!entry) return std::unexpected(entry.error());
  auto service = connect(lib);
  if (!service) return std::unexpected(service.error());
  const Variant arguments = search_arguments(lib, *entry, /*with_account=*/true);
  auto matches = search_items(lib, service->get(), arguments.get(),
                              [&] { return fmt::format("Failed to read key-store entry {}", entry->name()); });
  if (!matches) return std::unexpected(matches.error());
  if (matches->empty()) return std::optional<SecretBuffer>();
  // An unlocked match first, as libsecret's own look-up takes it.
  return read_item(lib, service->get(), matches->unlocked.empty() ? matches->locked.front() : matches->unlocked.front(),
                   *entry);
}

Status write(std::string_view service_name, std::string_view account, std::string_view text) {
  return with_entry(
      service_name, account,
      [text](const LibsecretCalls& lib, const Entry& entry, SecretService* service, GHashTable* attributes) -> Status {
        // libsecret copies the text into its own locked memory; an empty view may have no data pointer.
        auto value =
            owned(lib.secret_value_new(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()), kContentType),
                  lib.secret_value_unref);
        const std::string label = fmt::format("Hollistern: {}", entry.name());
        ErrorSlot error(lib);
        if (!lib.secret_service_store_sync(service, &schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.get(), nullptr, error.out())) {
          return failure(lib, "Failed to write key-store entry", entry, error.get());
        }
        return {};
      });
}

Result<bool> remove(std::string_view service_name, std::string_view account) {
  return with_entry(service_name, account,
                    [](const LibsecretCalls& lib, const Entry& entry, SecretService* service,
                       GHashTable* attributes) -> Result<bool> {
                      ErrorSlot error(lib);
                      const bool removed =
                          lib.secret_service_clear_sync(service, &schema(), attributes, nullptr, error.out());
                      // FALSE without an error means there was nothing to delete.
                      if (error.get() != nullptr) {
                        return failure(lib, "Failed to remove key-store entry", entry, error.get());
                      }
                      return removed;
                    });
}

Result<bool> exists(std::string_view service_name, std::string_view account) {
  auto probe = EntryProbe::of(service_name, account);
  if (!probe) return std::unexpected(probe.error());
  return probe->exists();
}

struct EntryProbe::Kept {
  Kept(const LibsecretCalls& l, Entry e)
      : lib(l), entry(std::move(e)), arguments(search_arguments(lib, entry, /*with_account=*/true)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (service != nullptr) lib.g_object_unref(service);
  }

  // The kept service, connecting first when there is none yet; nothing when the Secret Service
  // cannot be reached, with the reason in `error`.
  SecretService* connected(GError** error) {
    std::lock_guard lock(mutex);
    // No transfer session: a search moves no values.
    if (service == nullptr) service = lib.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
    return service;
  }

  const LibsecretCalls& lib;
  const Entry entry;
  // The call's arguments, immutable and so shared by every thread.
  const Variant arguments;
  std::mutex mutex;
  SecretService* service = nullptr;  // set once, under `mutex`, and kept
};

Result<EntryProbe> EntryProbe::of(std::string_view service_name, std::string_view account) {
  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  auto entry = entry_of(**lib, service_name, account);
  if (!entry) return std::unexpected(entry.error());
  return EntryProbe(std::make_unique<Kept>(**lib, std::move(*entry)));
}

EntryProbe::EntryProbe(std::unique_ptr<Kept> kept) : kept_(std::move(kept)) {}
EntryProbe::EntryProbe(EntryProbe&&) noexcept = default;
EntryProbe& EntryProbe::operator=(EntryProbe&&) noexcept = default;
EntryProbe::~EntryProbe() = default;

Result<bool> EntryProbe::exists() const {
  const LibsecretCalls& lib = kept_->lib;
  ErrorSlot error(lib);
  SecretService* service = kept_->connected(error.out());
  if (service == nullptr) return unavailable(lib, error.get());
  auto matches = search_items(lib, service, kept_->arguments.get(), [this] {
    return fmt::format("Failed to look up key-store entry {}", kept_->entry.name());
  });
  if (!matches) return std::unexpected(matches.error());
  return !matches->empty();
}

Result<std::vector<std::string>> accounts(std::string_view service_name) {
  auto lib_result = library();
  if (!lib_result) return std::unexpected(lib_result.error());
  const LibsecretCalls& lib = **lib_result;
  auto entry = entry_of(lib, service_name, "");
  if (!entry) return std::unexpected(entry.error());
  auto service = connect(lib);
  if (!service) return std::unexpected(service.error());
  const auto context = [&] { return fmt::format("Failed to list key-store entries of {}", entry->service); };
  const Variant arguments = search_arguments(lib, *entry, /*with_account=*/false);
  auto matches = search_items(lib, service->get(), arguments.get(), context);
  if (!matches) return std::unexpected(matches.error());
  std::vector<std::string> names;
  for (const auto* paths : {&matches->unlocked, &matches->locked}) {
    for (const std::string& path : *paths) {
      auto account = account_of(lib, service->get(), path, context);
      if (!account) return std::unexpected(account.error());
      if (*account) names.push_back(std::move(**account));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace hollistern::keystore
