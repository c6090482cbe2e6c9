// The device registration against the test environment's gnome-keyring, read back with secret-tool:
// the first registration's record and entry, a second start adopting it unchanged, a given name
// ignored while a record exists, the default and the empty name, removal twice, a stored text that is
// not a record, and a locked collection, which keeps the stored identity (no new one is made) and the
// entry (its deletion is reported).
#include "push_client/registration.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "hollistern/keystore.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "push_client/push_client.h"

namespace hollistern::app::push_client {
namespace {

using hollistern::testing::FakeClock;
using hollistern::testing::run_command;

constexpr std::uint64_t kNow = 1'796'083'200;  // the fake clock's wall time
// This must be the collection that holds the push entry, because locking any other would leave the
// key store calls working and the locked test would fail.
constexpr std::string_view kLoginCollection = "/org/freedesktop/secrets/collection/login";
// The test environment's keyring is unlocked with this password.
constexpr std::string_view kKeyringPassword = "test-password";

const PushService kService{"wss://push.test.example/ws", {}};

// The entry as another Secret Service client reads it; nothing when there is none.
std::optional<std::string> stored_text() {
  // Looking the entry up by its two attributes in a separate program checks what really reached
  // the keyring. A nonzero exit for whatever reason reads as no entry. The output is returned
  // untrimmed, so the comparisons below are exact.
  const auto out = run_command({"secret-tool", "lookup", "service", "hollistern", "account", "push_config"});
  if (out.status != 0) return std::nullopt;
  return out.out;
}

// Writes past save_push_config, so a test can store text that is no record. The ASSERT only
// returns from this helper; the calling test carries on after a failure.
void store_text(std::string_view text) { ASSERT_TRUE(keystore::write(kKeyStoreService, kPushConfigEntry, text)); }

// Locks and unlocks the keyring's collection over D-Bus, as the desktop would.
class KeyringLock {
 public:
  KeyringLock() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  // Unlocks before giving up the bus, which unlock() needs. Since it runs on scope exit, an ASSERT
  // that returns early under the lock still leaves the collection open for TearDown's deletion.
  ~KeyringLock() {
    unlock();
    g_object_unref(bus_);
  }

  void lock() {
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", std::string(kLoginCollection).c_str());
    // Building the tuple consumes the path builder, and the call consumes the floating tuple, so
    // only the reply has to be released here.
    g_variant_unref(
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths)));
    // Set even when the call failed, so that the destructor still tries to unlock.
    locked_ = true;
  }
  void unlock() {
    if (!locked_) return;
    // The "plain" algorithm sends the secret unencrypted within the session, so no key exchange is
    // needed. The session's path must go into the secret passed below.
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    // call() answers a failure with an empty tuple, which must not be unpacked as (vo). Returning
    // here leaves locked_ set, so a later unlock() tries again.
    if (!g_variant_is_of_type(opened, G_VARIANT_TYPE("(vo)"))) {
      g_variant_unref(opened);
      return;
    }
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    // "&o" lends a string that lives inside the reply, so opened must stay alive until the secret
    // is built. "v" hands out a reference of its own, which is released separately.
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret Service's secret structure: session, parameters, value, content type. The
    // parameters are empty because a plain session has none.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword.data(), kKeyringPassword.size(), 1),
        "text/plain");
    // This gnome-keyring interface takes the password directly, where the standard Unlock may
    // answer with a prompt that nobody is there to fill in. The "@" format takes over the floating
    // secret, so it is not released here.
    g_variant_unref(call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", std::string(kLoginCollection).c_str(), secret)));
    g_variant_unref(output);
    g_variant_unref(opened);
    locked_ = false;
  }

 private:
  // Returns a reference the caller must release, and never null: a failed call is recorded as a
  // test failure and answered with "()". That tuple starts out floating, so it is sunk to be owned
  // like a real reply. The call waits at most 10 seconds.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply != nullptr ? reply : g_variant_ref_sink(g_variant_new("()"));
  }

  GDBusConnection* bus_;
  bool locked_ = false;
};

class PushRegistration : public ::testing::Test {
 protected:
  // Clears what an interrupted run may have left; this relies on deletion succeeding when nothing
  // is stored.
  void SetUp() override { ASSERT_TRUE(delete_push_config()); }
  void TearDown() override { EXPECT_TRUE(delete_push_config()); }

  FakeClock clock_;
};

TEST_F(PushRegistration, TheFirstStartMakesStoresAndAdoptsARecordAndTheSecondAdoptsItUnchanged) {
  PushClient client(clock_, kService);
  auto adopted = client.register_device(std::nullopt);
  ASSERT_TRUE(adopted) << adopted.error().chain();
  EXPECT_EQ(adopted->device_id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID the version digit follows 8 + 1 + 4 + 1 = 14 characters,
  // hence index 14.
  EXPECT_EQ(adopted->device_id[14], '4') << "not a random (version 4) id: " << adopted->device_id;
  EXPECT_EQ(adopted->device_name, default_device_name());
  EXPECT_TRUE(adopted->device_name.starts_with("Hollistern Desktop - "));
  EXPECT_EQ(adopted->server_url, kService.endpoint);
  EXPECT_EQ(adopted->registration_token, SecretString());
  EXPECT_EQ(adopted->registered_at, kNow);
  // 365 days of 86,400 seconds each.
  EXPECT_EQ(adopted->expires_at - adopted->registered_at, 31'536'000u);
  EXPECT_EQ(client.get_config(), *adopted);
  const auto text = stored_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(write_push_config(*adopted).view()));

  // The next start, with a name asked for: the stored record as it is.
  PushClient next_start(clock_, kService);
  // Moves the clock so that a record made anew would show it: its registered_at would be kNow +
  // 3,600, not kNow.
  clock_.advance(std::chrono::hours(1));
  auto again = next_start.register_device("Work laptop");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *adopted);
  EXPECT_EQ(next_start.get_config(), *adopted);
  EXPECT_EQ(stored_text(), text);
}

TEST_F(PushRegistration, ANewRecordTakesTheGivenNameEvenEmptyAndElseTheDefault) {
  PushClient client(clock_, kService);
  // An empty string is a given name, unlike std::nullopt, which asks for the default.
  auto empty = client.register_device(std::string());
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(empty->device_name, "");
  // Without this the next call would adopt the stored record and ignore its name.
  ASSERT_TRUE(delete_push_config());
  auto named = client.register_device("Work laptop");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->device_name, "Work laptop");
  EXPECT_NE(named->device_id, empty->device_id);
  EXPECT_EQ(client.get_config(), *named);
}

TEST(PushDeviceNames, TakeTheHostNameOrUnknown) {
  EXPECT_EQ(device_name_for_host("studio"), "Hollistern Desktop - studio");
  EXPECT_EQ(device_name_for_host(" spaced host "), "Hollistern Desktop -  spaced host ") << "trimmed";
  EXPECT_EQ(device_name_for_host(std::nullopt), "Hollistern Desktop - Unknown");
  // The byte 0xff never occurs in UTF-8, so this name cannot be used as text and reads like a
  // missing one.
  EXPECT_EQ(device_name_for_host("bad\xff"), "Hollistern Desktop - Unknown");
  char host[256] = {};
  // gethostname need not terminate a truncated name; holding back the last byte of the zeroed
  // buffer ensures a terminator.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(default_device_name(), std::string("Hollistern Desktop - ") + host);
}

TEST_F(PushRegistration, RemovalSucceedsTwiceAndWithNothingStored) {
  PushClient client(clock_, kService);
  ASSERT_TRUE(client.register_device(std::nullopt));
  ASSERT_TRUE(push_config_exists());
  EXPECT_TRUE(delete_push_config());
  EXPECT_FALSE(stored_text());
  EXPECT_FALSE(push_config_exists());
  EXPECT_TRUE(delete_push_config());
  auto load = load_push_config();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "No push config found in keyring");
  EXPECT_TRUE(client.get_config()) << "the running client keeps its copy";
}

TEST_F(PushRegistration, AStoredTextThatIsNoRecordCountsAsPresentAndIsReplacedByANewRecord) {
  // Valid JSON without fields, text that is not JSON, and a record with only one field: each fails
  // in the same way.
  for (const std::string text : {"{}", "not json", R"({"device_id":"d"})"}) {
    SCOPED_TRACE(text);
    store_text(text);
    // Presence asks only whether an entry exists, so it holds even where loading fails.
    EXPECT_TRUE(push_config_exists());
    auto load = load_push_config();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message(), "Failed to deserialize push config");
    PushClient client(clock_, kService);
    auto adopted = client.register_device("Replaced");
    ASSERT_TRUE(adopted) << adopted.error().chain();
    EXPECT_EQ(adopted->device_name, "Replaced");
    EXPECT_EQ(stored_text(), std::string(write_push_config(*adopted).view()));
  }
}

TEST_F(PushRegistration, ALockedKeyStoreKeepsTheStoredIdentityAndReportsAFailedDeletion) {
  // Both times lie far before the fake clock's, so adopting this record also shows that a past
  // expiry does not cause a new registration.
  PushConfig stored{.device_id = "0b6f2c1e-3d4a-4f5b-9c8d-7e6f5a4b3c2d",
                    .device_name = "Home",
                    .server_url = kService.endpoint,
                    .registration_token = SecretString("issued-token"),
                    .registered_at = 10,
                    .expires_at = 20};
  ASSERT_TRUE(save_push_config(stored));
  PushClient running(clock_, kService);
  ASSERT_TRUE(running.register_device(std::nullopt));
  {
    // The inner scope ends the lock, so the load after it reads the reopened collection.
    KeyringLock keyring;
    keyring.lock();
    PushClient client(clock_, kService);
    auto adopted = client.register_device("Other");
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), "Failed to create keyring entry for push config");
    EXPECT_EQ(client.get_config(), std::nullopt);
    auto again = running.register_device(std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(running.get_config(), stored) << "the adopted record changed on a failure";
    // False here means only that the entry could not be read; the load after the unlock finds it
    // intact.
    EXPECT_FALSE(push_config_exists());
    auto removed = delete_push_config();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "Failed to delete push config from keyring");
  }
  auto load = load_push_config();
  ASSERT_TRUE(load) << load.error().chain();
  EXPECT_EQ(*load, stored);
}

}  // namespace
}  // namespace hollistern::app::push_client
