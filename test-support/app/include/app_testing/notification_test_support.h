// A desktop notification server for tests: dbusmock's notification_daemon template on the test's
// session bus (Debian's python3), which records every call made to it; the test reads them back.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Starts python-dbusmock as a child process and talks to it over the session bus, so a test can
// see which desktop notifications were sent. The constructor spawns the child, connects, then
// polls until the notification name has an owner; the destructor ends the child. Recorded calls
// stay in the child: each read fetches the log over D-Bus and decodes the Notify entries into
// plain structs.
extern char** environ;

namespace hollistern::app::testing {

using namespace std::chrono_literals;

// A notification server on the test's session bus that records every call made to it.
class MockNotificationServer {
 public:
  struct Notify {
    std::string app_name, icon, summary, body;
    // Keeps -1 when the call carried no urgency hint, since a byte from the hint can't be
    // negative.
    int urgency = -1;
    int expire_timeout = -2;
    bool transient = false;
  };

  MockNotificationServer() {
    const std::string log = log_path();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors are opened separately on one file, so O_APPEND keeps them from overwriting
    // each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args{"/usr/bin/python3", "-m",         "dbusmock",
                                  "--session",        "--template", "notification_daemon"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Passing environ gives the child the same session bus address as this process.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    EXPECT_NE(bus_, nullptr);
    // Checked between polls only: a poll may itself block for up to 5 seconds, so the wait can run
    // past 15.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!name_has_owner() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(name_has_owner()) << "the mock notification server did not come up";
  }
  ~MockNotificationServer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  MockNotificationServer(const MockNotificationServer&) = delete;
  MockNotificationServer& operator=(const MockNotificationServer&) = delete;

  void clear_calls() {
    if (GVariant* reply = call("ClearCalls")) g_variant_unref(reply);
  }

  std::vector<Notify> notify_calls() {
    std::vector<Notify> out;
    GVariant* reply = call("GetCalls");
    if (reply == nullptr) return out;
    // The reply is a tuple whose only used member is the array of calls.
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      guint64 time;
      const gchar* method;
      GVariant* args;
      // "&s" borrows the method name from the calls, so it is not freed; "@av" hands over a new
      // reference, released in each round whatever the method.
      g_variant_get_child(calls, i, "(t&s@av)", &time, &method, &args);
      if (std::string_view(method) == "Notify") out.push_back(read_notify(args));
      g_variant_unref(args);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return out;
  }

 private:
  static std::string log_path() {
    const char* root = std::getenv("HOLLISTERN_TEST_ROOT");
    return (std::filesystem::path(root != nullptr ? root : "/tmp") / "dbusmock.log").string();
  }

  // Each argument is boxed in a variant, so it is unwrapped twice; the text is copied before the
  // references that own it are released.
  static std::string string_arg(GVariant* args, gsize i) {
    GVariant* boxed = g_variant_get_child_value(args, i);
    GVariant* v = g_variant_get_variant(boxed);
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(boxed);
    return s;
  }

  // Positions follow the Notify signature: 1 (the id to replace) and 5 (the actions) are skipped,
  // 6 holds the hints and 7 the expiry.
  static Notify read_notify(GVariant* args) {
    Notify n;
    n.app_name = string_arg(args, 0);
    n.icon = string_arg(args, 2);
    n.summary = string_arg(args, 3);
    n.body = string_arg(args, 4);
    GVariant* hints_box = g_variant_get_child_value(args, 6);
    GVariant* hints = g_variant_get_variant(hints_box);
    if (GVariant* urgency = g_variant_lookup_value(hints, "urgency", G_VARIANT_TYPE_BYTE)) {
      n.urgency = g_variant_get_byte(urgency);
      g_variant_unref(urgency);
    }
    if (GVariant* transient = g_variant_lookup_value(hints, "transient", G_VARIANT_TYPE_BOOLEAN)) {
      n.transient = g_variant_get_boolean(transient) != FALSE;
      g_variant_unref(transient);
    }
    g_variant_unref(hints);
    g_variant_unref(hints_box);
    GVariant* expire_box = g_variant_get_child_value(args, 7);
    GVariant* expire = g_variant_get_variant(expire_box);
    n.expire_timeout = g_variant_get_int32(expire);
    g_variant_unref(expire);
    g_variant_unref(expire_box);
    return n;
  }

  // Returns a reference the caller must release, or null on an error or after 5000 ms; the error's
  // details are dropped.
  GVariant* call(const char* method) {
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.DBus.Mock", method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  }

  bool name_has_owner() {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A failed query counts as no owner, so the constructor's loop keeps polling.
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  pid_t pid_ = -1;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace hollistern::app::testing
