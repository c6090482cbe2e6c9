// Key-store entries on the Secret Service through libsecret's synchronous SecretService calls; the
// look-up of whether an entry exists goes straight to the service's SearchItems method on
// libsecret's proxy. Values travel as SecretValues, which libsecret keeps in its own locked memory
// and wipes on release; the only copy made here is into the caller's SecretBuffer. Every libsecret
// and GLib call goes through the table of keystore_library.h, so a program may load libsecret only
// when it first needs the key store.
#include "hollistern/keystore.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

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
  return with_entry(
      service_name, account,
      [](const LibsecretCalls& lib, const Entry& entry, SecretService* service,
         GHashTable* attributes) -> Result<std::optional<SecretBuffer>> {
        ErrorSlot error(lib);
        auto value = owned(lib.secret_service_lookup_sync(service, &schema(), attributes, nullptr, error.out()),
                           lib.secret_value_unref);
        if (error.get() != nullptr) return failure(lib, "Failed to read key-store entry", entry, error.get());
        if (value == nullptr) return std::optional<SecretBuffer>();
        gsize size = 0;
        const gchar* data = lib.secret_value_get(value.get(), &size);
        return std::optional<SecretBuffer>(SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(data), size)));
      });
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
  Kept(const LibsecretCalls& l, Entry e) : lib(l), entry(std::move(e)) {
    GVariantBuilder attributes;
    lib.g_variant_builder_init(&attributes, variant_type("a{ss}"));
    lib.g_variant_builder_add(&attributes, "{ss}", kServiceAttribute, entry.service.c_str());
    lib.g_variant_builder_add(&attributes, "{ss}", kAccountAttribute, entry.account.c_str());
    lib.g_variant_builder_add(&attributes, "{ss}", kSchemaNameAttribute, kSchemaName);
    arguments = lib.g_variant_ref_sink(lib.g_variant_new("(a{ss})", &attributes));
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    lib.g_variant_unref(arguments);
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
  GVariant* arguments = nullptr;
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
  // Neither prompts nor unlocks: the answer only lists the matching items. The service is a
  // GDBusProxy (libsecret's SecretService derives from it), so it is used as one without a checked cast.
  auto reply = owned(lib.g_dbus_proxy_call_sync(reinterpret_cast<GDBusProxy*>(service), kSearchItemsMethod,
                                                kept_->arguments, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()),
                     lib.g_variant_unref);
  if (reply == nullptr) return failure(lib, "Failed to look up key-store entry", kept_->entry, error.get());
  if (!lib.g_variant_is_of_type(reply.get(), variant_type(kSearchItemsReply))) {
    return fail(fmt::format("Failed to look up key-store entry {}", kept_->entry.name()),
                Error(fmt::format("unexpected reply of type {}", lib.g_variant_get_type_string(reply.get()))));
  }
  auto unlocked = owned(lib.g_variant_get_child_value(reply.get(), 0), lib.g_variant_unref);
  auto locked = owned(lib.g_variant_get_child_value(reply.get(), 1), lib.g_variant_unref);
  return lib.g_variant_n_children(unlocked.get()) > 0 || lib.g_variant_n_children(locked.get()) > 0;
}

Result<std::vector<std::string>> accounts(std::string_view service_name) {
  auto lib_result = library();
  if (!lib_result) return std::unexpected(lib_result.error());
  const LibsecretCalls& lib = **lib_result;
  auto entry = entry_of(lib, service_name, "");
  if (!entry) return std::unexpected(entry.error());
  auto service = connect(lib);
  if (!service) return std::unexpected(service.error());
  Attributes attributes = new_attributes(lib);
  lib.g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute),
                          const_cast<char*>(entry->service.c_str()));
  ErrorSlot error(lib);
  GList* items = lib.secret_service_search_sync(service->get(), &schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr,
                                                error.out());
  std::vector<std::string> names;
  for (GList* item = items; item != nullptr; item = item->next) {
    // Each listed object is a SecretItem.
    GHashTable* item_attributes = lib.secret_item_get_attributes(static_cast<SecretItem*>(item->data));
    if (item_attributes == nullptr) continue;
    const auto* account = static_cast<const char*>(lib.g_hash_table_lookup(item_attributes, kAccountAttribute));
    if (account != nullptr) names.emplace_back(account);
    lib.g_hash_table_unref(item_attributes);
  }
  lib.g_list_free_full(items, lib.g_object_unref);
  if (error.get() != nullptr) {
    if (is_unreachable(lib, error.get())) return unavailable(lib, error.get());
    return fail(fmt::format("Failed to list key-store entries of {}", entry->service), cause_of(lib, error.get()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace hollistern::keystore
