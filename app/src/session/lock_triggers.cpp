// The lock triggers on GDBus: signal subscriptions made and served on one thread with its own main
// context, so neither the shell's main loop nor any caller's thread runs them.
#include "session/lock_triggers.h"

#include <gio/gio.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hollistern/paths.h"

namespace hollistern::app::session {
namespace {

constexpr char kLogin1Name[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kAutoSession[] = "auto";
// The screen savers whose ActiveChanged(true) means the screen is locked; each uses its name as its
// interface.
constexpr const char* kScreenSavers[] = {"org.gnome.ScreenSaver", "org.freedesktop.ScreenSaver"};
// A logind that does not answer this fast is treated as absent; the triggers are a safety net, not
// a reason to delay the application's start.
constexpr int kCallTimeoutMs = 2000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

Connection bus(GBusType type) {
  GError* error = nullptr;
  Connection connection(g_bus_get_sync(type, nullptr, &error));
  // No such bus on this machine: its triggers cannot fire, and nothing needs saying.
  if (error != nullptr) g_error_free(error);
  return connection;
}

// The object path of the user's logind session, or empty when logind cannot tell.
std::string own_session_path(GDBusConnection* system) {
  std::vector<std::string> ids;
  if (auto id = paths::env("XDG_SESSION_ID")) ids.push_back(*id);
  ids.emplace_back(kAutoSession);
  for (const std::string& id : ids) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(system, kLogin1Name, kLogin1Path, kManagerInterface, "GetSession",
                                                  g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      continue;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out(path);
    g_variant_unref(reply);
    return out;
  }
  return {};
}

// A round trip to the bus daemon: once it answers, every match rule sent before it is in force.
void flush_match_rules(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

bool setting_of(LockTrigger trigger, const SessionSettings& settings) {
  switch (trigger) {
    case LockTrigger::SystemSleep: return settings.lock_on_system_sleep;
    case LockTrigger::ScreenLock: return settings.lock_on_screen_lock;
    case LockTrigger::UserSwitch: return settings.lock_on_user_switch;
  }
  return false;
}

std::string_view reason_of(LockTrigger trigger) {
  switch (trigger) {
    case LockTrigger::SystemSleep: return kSystemSleepReason;
    case LockTrigger::ScreenLock: return kScreenLockReason;
    case LockTrigger::UserSwitch: return kUserSwitchReason;
  }
  return kScreenLockReason;
}

// The boolean of a "(b)" signal body, false for any other body.
bool boolean_argument(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return false;
  gboolean value = FALSE;
  g_variant_get(parameters, "(b)", &value);
  return value != FALSE;
}

// The boolean property `name` among the changed properties of a PropertiesChanged body.
std::optional<bool> changed_boolean(GVariant* parameters, const char* name) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return std::nullopt;
  GVariant* changed = g_variant_get_child_value(parameters, 1);
  GVariant* value = g_variant_lookup_value(changed, name, G_VARIANT_TYPE_BOOLEAN);
  g_variant_unref(changed);
  if (value == nullptr) return std::nullopt;
  const bool b = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  return b;
}

}  // namespace

void apply_lock_trigger(LockTrigger trigger, SessionManager& session, AppEvents& app) {
  if (!setting_of(trigger, session.get_settings())) return;
  if (!session.is_unlocked()) return;
  session.lock();
  report_session_locked(app, reason_of(trigger));
}

struct LockTriggers::Worker {
  explicit Worker(LockTriggers& owner) : owner(owner) {}

  ~Worker() {
    // Quits from inside the running loop: a quit sent before the loop runs would be lost.
    if (context != nullptr) {
      g_main_context_invoke(
          context,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    if (thread.joinable()) thread.join();
  }

  void run(std::promise<void>& ready) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    subscribe();
    loop = g_main_loop_new(context, FALSE);
    ready.set_value();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    for (auto& [connection, id] : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    subscriptions.clear();
    system.reset();
    session_bus.reset();
    g_main_context_pop_thread_default(context);
    // Handlers still queued for this context are dropped with it, never run.
    g_main_context_unref(context);
  }

  void subscribe() {
    system = bus(G_BUS_TYPE_SYSTEM);
    if (system) {
      add(system.get(), kLogin1Name, kManagerInterface, "PrepareForSleep", kLogin1Path, nullptr, &on_prepare_for_sleep);
      const std::string path = own_session_path(system.get());
      if (!path.empty()) {
        add(system.get(), kLogin1Name, kSessionInterface, "Lock", path.c_str(), nullptr, &on_session_lock);
        add(system.get(), kLogin1Name, kPropertiesInterface, "PropertiesChanged", path.c_str(), kSessionInterface,
            &on_session_properties);
      }
      flush_match_rules(system.get());
    }
    session_bus = bus(G_BUS_TYPE_SESSION);
    if (session_bus) {
      for (const char* saver : kScreenSavers) {
        add(session_bus.get(), saver, saver, "ActiveChanged", nullptr, nullptr, &on_screen_saver);
      }
      flush_match_rules(session_bus.get());
    }
  }

  void add(GDBusConnection* connection, const char* sender, const char* interface, const char* member, const char* path,
           const char* arg0, GDBusSignalCallback callback) {
    const guint id = g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, callback, &owner, nullptr);
    subscriptions.emplace_back(connection, id);
  }

  static void handle(gpointer user_data, std::optional<LockTrigger> trigger) {
    auto& owner = *static_cast<LockTriggers*>(user_data);
    if (trigger) apply_lock_trigger(*trigger, *owner.session_, *owner.app_);
    owner.handled_.fetch_add(1);
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer user_data) {
    // PrepareForSleep(false) announces the wake-up, which needs no lock.
    handle(user_data, boolean_argument(parameters) ? std::optional(LockTrigger::SystemSleep) : std::nullopt);
  }

  static void on_session_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer user_data) {
    handle(user_data, LockTrigger::ScreenLock);
  }

  static void on_session_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer user_data) {
    auto& owner = *static_cast<LockTriggers*>(user_data);
    if (changed_boolean(parameters, "LockedHint") == true) {
      apply_lock_trigger(LockTrigger::ScreenLock, *owner.session_, *owner.app_);
    }
    if (changed_boolean(parameters, "Active") == false) {
      apply_lock_trigger(LockTrigger::UserSwitch, *owner.session_, *owner.app_);
    }
    handle(user_data, std::nullopt);
  }

  static void on_screen_saver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer user_data) {
    handle(user_data, boolean_argument(parameters) ? std::optional(LockTrigger::ScreenLock) : std::nullopt);
  }

  LockTriggers& owner;
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  Connection system;
  Connection session_bus;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
};

LockTriggers::LockTriggers(std::shared_ptr<SessionManager> session, std::shared_ptr<AppEvents> app)
    : session_(std::move(session)), app_(std::move(app)) {}

std::unique_ptr<LockTriggers> LockTriggers::start(std::shared_ptr<SessionManager> session,
                                                  std::shared_ptr<AppEvents> app) {
  std::unique_ptr<LockTriggers> triggers(new LockTriggers(std::move(session), std::move(app)));
  triggers->worker_ = std::make_unique<Worker>(*triggers);
  std::promise<void> ready;
  auto subscribed = ready.get_future();
  Worker& worker = *triggers->worker_;
  worker.thread = std::thread([&worker, &ready] { worker.run(ready); });
  subscribed.wait();
  return triggers;
}

LockTriggers::~LockTriggers() { worker_.reset(); }

}  // namespace hollistern::app::session
