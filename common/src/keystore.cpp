// Key-store entries on the Secret Service through libsecret's synchronous SecretService calls. Which
// items match an entry is asked straight from the service's SearchItems method on libsecret's proxy,
// and an item's text is read through a SecretItem made for that one read: libsecret's own look-up
// (GetSecrets) keeps about 1.4 kB of every answer for good, which a process that reads again and
// again would pile up. Values travel as SecretValues, which libsecret keeps in its own locked
// memory and wipes on release; the only copy made here is into the caller's SecretBuffer.
#include "hollistern/keystore.h"

#include <fmt/format.h>
// A SecretItem made for a known object path is libsecret's "subject to change" API (unchanged
// since libsecret 0.18).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// An entry's names as NUL-terminated strings, for the attribute table to borrow.
struct Entry {
  std::string service;
  std::string account;
  std::string name() const { return service + "/" + account; }
};

bool valid_name(std::string_view name) {
  // g_utf8_validate also refuses a NUL inside the given length, which would cut the name short.
  return g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

Result<Entry> entry_of(std::string_view service, std::string_view account) {
  if (!valid_name(service) || !valid_name(account)) return fail("Invalid key-store entry name");
  return Entry{std::string(service), std::string(account)};
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows `entry`'s strings; it must not outlive them.
Attributes attributes_of(const Entry& entry) {
  Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>(kServiceAttribute), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>(kAccountAttribute), const_cast<char*>(entry.account.c_str()));
  return table;
}

struct ObjectUnref {
  void operator()(SecretService* s) const { g_object_unref(s); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;

// The GError's own text, without the "GDBus.Error:<name>: " prefix of errors that came over the bus.
Error cause_of(GError* error) {
  if (error == nullptr) return Error("unknown error");
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return Error(error->message);
}

// Errors meaning that nothing answers for the Secret Service, as opposed to the service refusing.
bool is_unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR) {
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
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

std::unexpected<Error> unavailable(GError* error) { return fail_composed(kUnavailable, cause_of(error)); }

std::unexpected<Error> failure(std::string_view what, const Entry& entry, GError* error) {
  if (is_unreachable(error)) return unavailable(error);
  return fail(fmt::format("{} {}", what, entry.name()), cause_of(error));
}

// The process-wide connection with an open transfer session; any failure to get one means the
// Secret Service cannot be reached.
Result<Service> connect() {
  g_autoptr(GError) error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return unavailable(error);
  return service;
}

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// SearchItems' argument for the items of `entry` (of its service alone when `account` is not asked
// for), with the schema name as libsecret stores and matches it.
Variant search_arguments(const Entry& entry, bool with_account) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", kServiceAttribute, entry.service.c_str());
  if (with_account) g_variant_builder_add(&attributes, "{ss}", kAccountAttribute, entry.account.c_str());
  g_variant_builder_add(&attributes, "{ss}", kSchemaNameAttribute, kSchemaName);
  return Variant(g_variant_ref_sink(g_variant_new("(a{ss})", &attributes)));
}

// The object paths of the items SearchItems matched.
struct Matches {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  bool empty() const { return unlocked.empty() && locked.empty(); }
};

std::vector<std::string> paths_of(GVariant* paths) {
  std::vector<std::string> out;
  out.reserve(g_variant_n_children(paths));
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const char* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
  return out;
}

// Neither prompts nor unlocks: the answer only lists the matching items. `context` makes the text a
// failure is told under.
template <class Context>
Result<Matches> search_items(SecretService* service, GVariant* arguments, Context&& context) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), kSearchItemsMethod, arguments,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    if (is_unreachable(error)) return unavailable(error);
    return fail(context(), cause_of(error));
  }
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(kSearchItemsReply))) {
    return fail(context(), Error(fmt::format("unexpected reply of type {}", g_variant_get_type_string(reply))));
  }
  g_autoptr(GVariant) unlocked = g_variant_get_child_value(reply, 0);
  g_autoptr(GVariant) locked = g_variant_get_child_value(reply, 1);
  return Matches{paths_of(unlocked), paths_of(locked)};
}

// A main context of the calling thread's own while it lives, run until nothing is left on it when
// it goes. A SecretItem subscribes to the service's signals on the thread's context when it is made,
// and GDBus hands each subscription back to that same context to be freed when the item goes: on
// a context nobody runs (a worker thread's default, or the daemon's, which runs no GLib loop) every
// item made would leave its subscriptions there for good.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  ~OwnContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
};

struct ItemUnref {
  void operator()(SecretItem* i) const { g_object_unref(i); }
};
using Item = std::unique_ptr<SecretItem, ItemUnref>;

// The text of the item at `path`, unlocking it first when it is locked (which may ask the user);
// nothing when it stays locked, as libsecret's own look-up answers.
Result<std::optional<SecretBuffer>> read_item(SecretService* service, const std::string& path, const Entry& entry) {
  const OwnContext own;  // outlives the item
  g_autoptr(GError) error = nullptr;
  Item item(secret_item_new_for_dbus_path_sync(service, path.c_str(), SECRET_ITEM_NONE, nullptr, &error));
  if (!item) return failure("Failed to read key-store entry", entry, error);
  if (secret_item_get_locked(item.get())) {
    GList one{item.get(), nullptr, nullptr};
    secret_service_unlock_sync(service, &one, nullptr, nullptr, &error);
    if (error != nullptr) return failure("Failed to read key-store entry", entry, error);
    if (secret_item_get_locked(item.get())) return std::optional<SecretBuffer>();
  }
  if (!secret_item_load_secret_sync(item.get(), nullptr, &error)) {
    return failure("Failed to read key-store entry", entry, error);
  }
  g_autoptr(SecretValue) value = secret_item_get_secret(item.get());
  if (value == nullptr) return std::optional<SecretBuffer>();
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  return std::optional<SecretBuffer>(SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(data), size)));
}

// The "account" attribute of the item at `path`, nothing when the item has none; read as a
// property, so no proxy is made for the item. `context` makes the text a failure is told under.
template <class Context>
Result<std::optional<std::string>> account_of(SecretService* service, const std::string& path, Context&& context) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)), path.c_str(),
      kPropertiesInterface, "Get", g_variant_new("(ss)", kItemInterface, kAttributesProperty), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    if (is_unreachable(error)) return unavailable(error);
    return fail(context(), cause_of(error));
  }
  g_autoptr(GVariant) boxed = g_variant_get_child_value(reply, 0);
  g_autoptr(GVariant) attributes = g_variant_get_variant(boxed);
  if (!g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}"))) return std::optional<std::string>();
  const char* account = nullptr;
  if (!g_variant_lookup(attributes, kAccountAttribute, "&s", &account)) return std::optional<std::string>();
  return std::optional<std::string>(account);
}

// Checks the names, connects and builds the attribute table, then runs `operation` on them; the
// table lives exactly as long as the entry whose strings it borrows.
template <class Operation>
auto with_entry(std::string_view service_name, std::string_view account, Operation&& operation)
    -> decltype(operation(std::declval<const Entry&>(), std::declval<SecretService*>(), std::declval<GHashTable*>())) {
  auto entry = entry_of(service_name, account);
  if (!entry) return std::unexpected(entry.error());
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  Attributes attributes = attributes_of(*entry);
  return operation(*entry, service->get(), attributes.get());
}

}  // namespace

Result<std::optional<SecretBuffer>> read(std::string_view service_name, std::string_view account) {
  auto entry = entry_of(service_name, account);
  if (!entry) return std::unexpected(entry.error());
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  const Variant arguments = search_arguments(*entry, /*with_account=*/true);
  auto matches = search_items(service->get(), arguments.get(),
                              [&] { return fmt::format("Failed to read key-store entry {}", entry->name()); });
  if (!matches) return std::unexpected(matches.error());
  if (matches->empty()) return std::optional<SecretBuffer>();
  // An unlocked match first, as libsecret's own look-up takes it.
  return read_item(service->get(), matches->unlocked.empty() ? matches->locked.front() : matches->unlocked.front(),
                   *entry);
}

Status write(std::string_view service_name, std::string_view account, std::string_view text) {
  return with_entry(
      service_name, account, [text](const Entry& entry, SecretService* service, GHashTable* attributes) -> Status {
        // libsecret copies the text into its own locked memory; an empty view may have no data pointer.
        g_autoptr(SecretValue) value =
            secret_value_new(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()), kContentType);
        const std::string label = fmt::format("Hollistern: {}", entry.name());
        g_autoptr(GError) error = nullptr;
        if (!secret_service_store_sync(service, &schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                       nullptr, &error)) {
          return failure("Failed to write key-store entry", entry, error);
        }
        return {};
      });
}

Result<bool> remove(std::string_view service_name, std::string_view account) {
  return with_entry(service_name, account,
                    [](const Entry& entry, SecretService* service, GHashTable* attributes) -> Result<bool> {
                      g_autoptr(GError) error = nullptr;
                      const bool removed = secret_service_clear_sync(service, &schema(), attributes, nullptr, &error);
                      // FALSE without an error means there was nothing to delete.
                      if (error != nullptr) return failure("Failed to remove key-store entry", entry, error);
                      return removed;
                    });
}

Result<bool> exists(std::string_view service_name, std::string_view account) {
  auto probe = EntryProbe::of(service_name, account);
  if (!probe) return std::unexpected(probe.error());
  return probe->exists();
}

struct EntryProbe::Kept {
  explicit Kept(Entry e) : entry(std::move(e)), arguments(search_arguments(entry, /*with_account=*/true)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    if (service != nullptr) g_object_unref(service);
  }

  // The kept service, connecting first when there is none yet; nothing when the Secret Service
  // cannot be reached, with the reason in `error`.
  SecretService* connected(GError** error) {
    std::lock_guard lock(mutex);
    // No transfer session: a search moves no values.
    if (service == nullptr) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error);
    return service;
  }

  const Entry entry;
  // The call's arguments, immutable and so shared by every thread.
  const Variant arguments;
  std::mutex mutex;
  SecretService* service = nullptr;  // set once, under `mutex`, and kept
};

Result<EntryProbe> EntryProbe::of(std::string_view service_name, std::string_view account) {
  auto entry = entry_of(service_name, account);
  if (!entry) return std::unexpected(entry.error());
  return EntryProbe(std::make_unique<Kept>(std::move(*entry)));
}

EntryProbe::EntryProbe(std::unique_ptr<Kept> kept) : kept_(std::move(kept)) {}
EntryProbe::EntryProbe(EntryProbe&&) noexcept = default;
EntryProbe& EntryProbe::operator=(EntryProbe&&) noexcept = default;
EntryProbe::~EntryProbe() = default;

Result<bool> EntryProbe::exists() const {
  g_autoptr(GError) error = nullptr;
  SecretService* service = kept_->connected(&error);
  if (service == nullptr) return unavailable(error);
  auto matches = search_items(service, kept_->arguments.get(), [this] {
    return fmt::format("Failed to look up key-store entry {}", kept_->entry.name());
  });
  if (!matches) return std::unexpected(matches.error());
  return !matches->empty();
}

Result<std::vector<std::string>> accounts(std::string_view service_name) {
  auto entry = entry_of(service_name, "");
  if (!entry) return std::unexpected(entry.error());
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  const auto context = [&] { return fmt::format("Failed to list key-store entries of {}", entry->service); };
  const Variant arguments = search_arguments(*entry, /*with_account=*/false);
  auto matches = search_items(service->get(), arguments.get(), context);
  if (!matches) return std::unexpected(matches.error());
  std::vector<std::string> names;
  for (const auto* paths : {&matches->unlocked, &matches->locked}) {
    for (const std::string& path : *paths) {
      auto account = account_of(service->get(), path, context);
      if (!account) return std::unexpected(account.error());
      if (*account) names.push_back(std::move(**account));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace hollistern::keystore
