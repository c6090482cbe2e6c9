// The lock triggers against python3-dbusmock: its logind template on the test's private system bus
// (with a session added for us) and its screen savers on the test session bus. Each trigger locks
// and reports once while its setting is true, and only looks while it is false.
#include "session/lock_triggers.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "app_testing/session_test_support.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/scoped_env.h"

namespace hollistern::app::session {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::ChildOptions;
using hollistern::testing::ChildProcess;
using hollistern::testing::ScopedEnv;

// The control interface of dbusmock. Calls on it steer a mock (add a session, change a property,
// send a signal), while calls on the other interfaces go to the mocked service itself.
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";
constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
// The same id goes to AddSession and into XDG_SESSION_ID, and kSessionPath ends in it, so the two
// constants have to change together.
constexpr char kSessionId[] = "c7";
constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c7";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr char kFreedesktopSaver[] = "org.freedesktop.ScreenSaver";

// The process's shared connection to the bus, kept for the whole test run.
GDBusConnection* bus(GBusType type) {
  // The first call connects to both buses, whichever type it asks for, so both bus addresses must
  // be in place before then. The references are never given back.
  static GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  static GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = type == G_BUS_TYPE_SYSTEM ? system : session;
  EXPECT_NE(c, nullptr);
  return c;
}

// A method call that must succeed.
void call(GBusType type, const char* name, const char* path, const char* interface, const char* method,
          GVariant* parameters) {
  GError* error = nullptr;
  // A floating `parameters` is consumed by the call, so callers build it inline and don't free it.
  // The null reply type accepts a reply of any shape.
  GVariant* reply = g_dbus_connection_call_sync(bus(type), name, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  // The message is built only on failure, which is when `error` is set. The assertion leaves just
  // this helper; the calling test records the failure and runs on.
  ASSERT_NE(reply, nullptr) << method << ": " << error->message;
  g_variant_unref(reply);
}

// A failed query counts as no owner, so the polling in mock() simply tries again.
bool has_owner(GBusType type, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus(type), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// A dbusmock process serving `name` on the bus.
std::unique_ptr<ChildProcess> mock(GBusType type, const char* name, std::vector<std::string> args) {
  ChildOptions options;
  options.argv = {"/usr/bin/python3", "-m", "dbusmock", type == G_BUS_TYPE_SYSTEM ? "--system" : "--session"};
  // Either `--template` with a template's name, or a bus name, object path and interface for a
  // bare mock object.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto child = std::make_unique<ChildProcess>(options);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!has_owner(type, name) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Asks once more after the loop, so a name that turned up right at the deadline still counts.
  EXPECT_TRUE(has_owner(type, name)) << name << " did not come up: " << child->stderr_text();
  return child;
}

// EmitSignal takes the signal's arguments as an array of variants, even for a single one. The
// result is floating and is taken over by the tuple it is put into.
GVariant* one_boolean(gboolean b) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_boolean(b));
  return g_variant_builder_end(&args);
}

void emit(GBusType type, const char* name, const char* path, const char* interface, const char* signal, gboolean b) {
  // The third string, "b", is the D-Bus signature of the emitted signal and must match the one
  // boolean in the array. `@av` inserts that array as already built.
  call(type, name, path, kMockInterface, "EmitSignal",
       g_variant_new("(sss@av)", interface, signal, "b", one_boolean(b)));
}

void set_session_property(const char* property, gboolean b) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", property, g_variant_new_boolean(b));
  // The `a{sv}` in the format takes the builder's address and ends the builder, so there is no
  // g_variant_builder_end here.
  call(G_BUS_TYPE_SYSTEM, kLogin1, kSessionPath, kMockInterface, "UpdateProperties",
       g_variant_new("(sa{sv})", kSessionInterface, &properties));
}

class LockTriggersTest : public ::testing::Test {
 protected:
  // Runs `fire`, which sends `signals` trigger signals, and waits until the triggers have looked at
  // all of them.
  void fire_and_wait(const std::function<void()>& fire, int signals = 1) {
    // Read before firing, because the signal may be handled before `fire` returns. This thread
    // only sleeps while it waits, so the count has to go up on another one.
    const std::uint64_t before = triggers_->signals_handled();
    fire();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (triggers_->signals_handled() < before + signals && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Equality also catches surplus signals: with 4 handled before and one expected, 5 passes,
    // while 6 ends the wait but fails here.
    ASSERT_EQ(triggers_->signals_handled(), before + signals) << "signal not seen";
  }

  void start() {
    manager_ = std::make_shared<SessionManager>(clock_, SessionSettings{});
    app_ = std::make_shared<testing::RecordingEvents>();
    triggers_ = LockTriggers::start(manager_, app_);
  }

  testing::PrivateConfigDir config_{"lock-triggers"};
  // Members are destroyed in reverse order, so the triggers go first, then the events and the
  // manager, and the clock that the manager reads outlives them.
  hollistern::testing::FakeClock clock_;
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<testing::RecordingEvents> app_;
  std::unique_ptr<LockTriggers> triggers_;
};

TEST_F(LockTriggersTest, WithoutLogindOrAScreenSaverNothingHappens) {
  // A logind left on the bus by another test would make this one meaningless.
  ASSERT_FALSE(has_owner(G_BUS_TYPE_SYSTEM, kLogin1));
  start();
  manager_->unlock();
  triggers_.reset();
  EXPECT_TRUE(manager_->is_unlocked());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(LockTriggersTest, EachTriggerLocksOnceWhileItsSettingIsOn) {
  auto logind = mock(G_BUS_TYPE_SYSTEM, kLogin1, {"--template", "logind"});
  // The arguments are id, seat, user id, user name and active. The session starts active so that
  // setting Active to false later is a real change.
  call(G_BUS_TYPE_SYSTEM, kLogin1, kLogin1Path, kMockInterface, "AddSession",
       g_variant_new("(ssusb)", kSessionId, "seat0", static_cast<guint32>(::getuid()), "tester", TRUE));
  auto gnome = mock(G_BUS_TYPE_SESSION, "org.gnome.ScreenSaver", {"--template", "gnome_screensaver"});
  auto freedesktop = mock(G_BUS_TYPE_SESSION, kFreedesktopSaver,
                          {kFreedesktopSaver, "/org/freedesktop/ScreenSaver", kFreedesktopSaver});
  ScopedEnv session_id("XDG_SESSION_ID", kSessionId);
  start();

  struct Trigger {
    const char* name;
    // A pointer to member lets the loop switch exactly the setting that belongs to this trigger.
    bool SessionSettings::*setting;
    std::function<void()> fire;
    // Puts the stand-in back, sending one signal that must not lock.
    std::function<void()> undo;
    const char* reason;
  };
  const Trigger triggers[] = {
      {"system sleep", &SessionSettings::lock_on_system_sleep,
       [] { emit(G_BUS_TYPE_SYSTEM, kLogin1, kLogin1Path, "org.freedesktop.login1.Manager", "PrepareForSleep", TRUE); },
       [] {
         emit(G_BUS_TYPE_SYSTEM, kLogin1, kLogin1Path, "org.freedesktop.login1.Manager", "PrepareForSleep", FALSE);
       },
       "System sleep"},
      {"the session's Lock", &SessionSettings::lock_on_screen_lock,
       [] { call(G_BUS_TYPE_SYSTEM, kLogin1, kSessionPath, kSessionInterface, "Lock", nullptr); }, nullptr,
       "Screen lock"},
      {"the session's LockedHint", &SessionSettings::lock_on_screen_lock,
       [] {
         call(G_BUS_TYPE_SYSTEM, kLogin1, kSessionPath, kSessionInterface, "SetLockedHint", g_variant_new("(b)", TRUE));
       },
       [] {
         call(G_BUS_TYPE_SYSTEM, kLogin1, kSessionPath, kSessionInterface, "SetLockedHint",
              g_variant_new("(b)", FALSE));
       },
       "Screen lock"},
      {"the session no longer active", &SessionSettings::lock_on_user_switch,
       [] { set_session_property("Active", FALSE); }, [] { set_session_property("Active", TRUE); }, "User switch"},
      {"GNOME's screen saver", &SessionSettings::lock_on_screen_lock,
       [] {
         call(G_BUS_TYPE_SESSION, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
              "SetActive", g_variant_new("(b)", TRUE));
       },
       [] {
         call(G_BUS_TYPE_SESSION, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
              "SetActive", g_variant_new("(b)", FALSE));
       },
       "Screen lock"},
      {"the freedesktop screen saver", &SessionSettings::lock_on_screen_lock,
       [] {
         // This mock runs without a template and has no SetActive to call, so the test sends the
         // signal itself.
         emit(G_BUS_TYPE_SESSION, kFreedesktopSaver, "/org/freedesktop/ScreenSaver", kFreedesktopSaver, "ActiveChanged",
              TRUE);
       },
       [] {
         emit(G_BUS_TYPE_SESSION, kFreedesktopSaver, "/org/freedesktop/ScreenSaver", kFreedesktopSaver, "ActiveChanged",
              FALSE);
       },
       "Screen lock"},
  };
  for (const Trigger& t : triggers) {
    for (bool enabled : {true, false}) {
      SCOPED_TRACE(std::string(t.name) + (enabled ? ", on" : ", off"));
      SessionSettings settings;
      // The other settings get the opposite value. With the trigger off they are all on, so a
      // trigger that looked at the wrong setting would lock and fail the test.
      settings.lock_on_system_sleep = settings.lock_on_screen_lock = settings.lock_on_user_switch = !enabled;
      settings.*(t.setting) = enabled;
      ASSERT_TRUE(manager_->update_settings(settings));
      manager_->unlock();
      const std::size_t events_before = app_->events().size();
      ::testing::internal::CaptureStderr();
      // The checks below run straight after the wait, so they rely on the count rising only once
      // the trigger has finished locking, reporting and logging.
      fire_and_wait(t.fire);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(manager_->is_unlocked(), !enabled);
      EXPECT_EQ(app_->events().size(), events_before + (enabled ? 1 : 0));
      EXPECT_EQ(log, enabled ? std::string("[Hollistern] ") + t.reason + " — session locked\n" : "");
      // Runs in the on and the off round alike, so the next `fire` again starts from the resting
      // state. Lock is a one-off request with nothing to put back.
      if (t.undo) {
        // The way back never locks, even with every trigger on.
        ASSERT_TRUE(manager_->update_settings(SessionSettings{}));
        // The round with the setting on left the session locked, and a lock caused by the undo
        // signal would not show in that state.
        manager_->unlock();
        fire_and_wait(t.undo);
        EXPECT_TRUE(manager_->is_unlocked());
      }
    }
  }
  for (const auto& event : app_->events()) EXPECT_EQ(event, "session-locked null");

  // A session that is already locked stays quiet: one screen lock sends several signals.
  manager_->lock();
  const std::size_t events_before = app_->events().size();
  // Index 1 is the session's Lock, picked by position, so reordering the table changes what is
  // tested here. The settings in force are the defaults saved by the last undo step.
  fire_and_wait(triggers[1].fire);
  EXPECT_EQ(app_->events().size(), events_before);
}

}  // namespace
}  // namespace hollistern::app::session
