// Start-up, set-up step and exit of the application on GtkApplication.
#include "shell/app_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/bridge_files.h"
#include "bridge/server.h"
#include "dispatch/dispatcher.h"
#include "dispatch/runtime.h"
#include "enclave_client/client.h"
#include "hollistern/bridge_socket.h"
#include "hollistern/log.h"
#include "hollistern/log_records.h"
#include "hollistern/paths.h"
#include "session/lock_triggers.h"
#include "session/session_manager.h"
#include "setup/layout.h"
#include "setup/setup_marker.h"
#include "shell/app_config.h"
#include "shell/gtk_main_window.h"
#include "shell/main_thread.h"
#include "shell/page_bridge.h"
#include "shell/tray.h"
#include "shell/window_actions.h"
#include "startup/enclave_startup.h"
#include "sync_client/sync_cycle.h"
#ifdef HOLLISTERN_TEST_HOOKS
#include "shell/test_control.h"
#include "test_settings.h"
#endif

namespace hollistern::app::shell {
namespace {

const Logger kLog("[Hollistern] ");

// The configuration is built on a thread with this stack.
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr int kConfigFailedStatus = 101;
constexpr int kFatalStatus = 1;
// The tray image's folder under the user's cache directory.
constexpr std::string_view kTrayImageDirName = "hollistern";

[[noreturn]] void fatal(std::string_view message) {
  kLog.write(message);
  std::exit(kFatalStatus);
}

// Everything the run holds. Built in run(), filled by the set-up step, released after the loop.
struct Shell {
  GtkApplication* application = nullptr;
  GeneratedConfig config;
  std::shared_ptr<AppContext> app;
  std::shared_ptr<const SecretBuffer> token;
  std::shared_ptr<PageBridge> bridge;
  std::shared_ptr<GtkMainWindow> window;
  std::shared_ptr<dispatch::WorkerPools> runtime;
  std::shared_ptr<dispatch::CommandDispatcher> dispatcher;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<bridge::IpcServer> ipc;
  std::mutex triggers_mutex;
  std::unique_ptr<session::LockTriggers> triggers;
#ifdef HOLLISTERN_TEST_HOOKS
  std::unique_ptr<TestControl> test_control;
#endif
  bool set_up = false;
};

// ---- Start-up ----------------------------------------------------------------------------------

// GDK's X11 backend is the one on which GTK 3 can place, raise and keep a window above others
// (XWayland under Wayland).
void choose_display_backend() { gdk_set_allowed_backends("x11"); }

// Registers the single instance on the session bus; a missing bus ends the start.
GtkApplication* register_application() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string cause = error ? error->message : "unknown error";
    g_clear_error(&error);
    fatal("Failed to connect to the session bus: " + cause);
  }
  g_object_unref(bus);
  GtkApplication* application =
      gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    std::string cause = error ? error->message : "unknown error";
    g_clear_error(&error);
    fatal("Failed to register the application: " + cause);
  }
  return application;
}

// The configuration thread's body: the record, or the exception that ended it.
struct ConfigOutcome {
  std::optional<GeneratedConfig> config;
  std::string failure;
};

void* build_config_thread(void* data) {
  auto* outcome = static_cast<ConfigOutcome*>(data);
  try {
#ifdef HOLLISTERN_TEST_HOOKS
    if (const char* fail = std::getenv("HOLLISTERN_TEST_FAIL_CONFIG"); fail && std::string_view(fail) == "1") {
      throw std::runtime_error("configuration failure requested by HOLLISTERN_TEST_FAIL_CONFIG");
    }
#endif
    outcome->config = build_app_context();
  } catch (const std::exception& e) {
    outcome->failure = e.what();
  } catch (...) {
    outcome->failure = "unknown exception";
  }
  return nullptr;
}

GeneratedConfig build_config() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  ConfigOutcome outcome;
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_config_thread, &outcome);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!outcome.config) {
    kLog.line("Failed to build the application configuration: {}", outcome.failure);
    std::exit(kConfigFailedStatus);
  }
  return std::move(*outcome.config);
}

std::shared_ptr<const SecretBuffer> make_token() {
  auto token = bridge::generate_ws_token();
  if (!token) fatal("Failed to make the bridge token: " + token.error().chain());
  if (auto written = bridge::write_token_file(*token); !written) kLog.write(written.error().chain());
  return std::make_shared<const SecretBuffer>(std::move(*token));
}

// ---- Set-up step -------------------------------------------------------------------------------

void quit(Shell& shell) { g_application_quit(G_APPLICATION(shell.application)); }

// The inactivity checker: now, then every period, on a general worker, for as long as the runtime
// lives.
void schedule_inactivity_check(std::weak_ptr<dispatch::WorkerPools> runtime,
                               std::shared_ptr<session::SessionManager> session, std::shared_ptr<AppEvents> events,
                               std::chrono::milliseconds delay) {
  auto pools = runtime.lock();
  if (!pools) return;
  pools->post_after(delay, [runtime, session, events] {
    session::run_inactivity_check(*session, *events);
    schedule_inactivity_check(runtime, session, events, session::kInactivityCheckPeriod);
  });
}

void start_lock_triggers(Shell& shell) {
  // Subscribing may wait a few seconds for logind: off the main thread.
  shell.runtime->post(dispatch::Pool::General, [&shell, session = shell.app->session, events = shell.app->events] {
    auto triggers = session::LockTriggers::start(session, events);
    std::lock_guard lock(shell.triggers_mutex);
    shell.triggers = std::move(triggers);
  });
}

void start_enclave_thread(Shell& shell) {
  kLog.write("Starting passphrase enclave...");
  try {
    std::thread(enclave_startup_thread, shell.app->events, shell.app->enclave, shell.app->startup_done,
                shell.app->quarantine)
        .detach();
  } catch (const std::system_error& e) {
    fatal(std::string("Failed to start the enclave start thread: ") + e.what());
  }
}

// The tray image lives in the user's own cache directory, which no other user can plant anything in
// (unlike a fallback under /tmp).
Status create_tray(Shell& shell) {
  auto cache = paths::cache_home();
  if (!cache) return fail_composed("Failed to create the tray", cache.error());
  auto made = paths::ensure_dir(*cache, std::string(kTrayImageDirName));
  if (!made) return fail_composed("Failed to create the tray", made.error());
  if (auto ours = paths::check_private_dir(*made); !ours) {
    return fail_composed("Failed to create the tray", Error(made->string() + ": " + ours.error().message()));
  }
  const std::filesystem::path image_dir = *made;
  auto tray = Tray::create(shell.config, image_dir, [&shell](std::string_view item) {
    on_tray_menu_event(*shell.app, item, [&shell] { quit(shell); });
  });
  if (!tray) return std::unexpected(tray.error());
  shell.tray = std::move(*tray);
  return {};
}

Status app_setup(Shell& shell) {
  shell.window->create(shell.application, shell.config);
  // The window and the bridge serve without a tray.
  if (auto tray = create_tray(shell); !tray) kLog.write(tray.error().message());

  shell.ipc = std::make_unique<bridge::IpcServer>(bridge::BridgeHandles{shell.app, shell.token});
  bridge::start_bridge(*shell.ipc);
  schedule_inactivity_check(shell.runtime, shell.app->session, shell.app->events, std::chrono::milliseconds(0));
  start_lock_triggers(shell);
  start_enclave_thread(shell);
  shell.runtime->post(dispatch::Pool::General,
                      [app = shell.app] { push_client::auto_start_push_client(*app->push, app->events); });
  // The push client's auto-start and the sync start-up task join here once they exist.
  sync_client::start_startup_sync(*shell.runtime, shell.app->enclave, shell.app->sync);

  if (!shell.app->events->has_window(kMainWindow)) return {};
  const SessionSettings settings = shell.app->session->get_settings();
  shell.app->window->move_to_corner(settings.window_position);
  // Only the log line depends on these; the page asks the same questions and shows the wizard.
  if (setup::is_first_run()) {
    kLog.write("First run detected — showing setup wizard");
  } else if (setup::needs_upgrade()) {
    kLog.write("Upgrade detected — showing setup wizard");
  } else {
    kLog.write("Showing window");
  }
  shell.app->window->show();
  shell.app->window->focus();
  shell.app->window->set_always_on_top(settings.always_on_top);
  return {};
}

#ifdef HOLLISTERN_TEST_HOOKS
// The test settings file, before anything else starts: a bad one ends the start at once.
void install_test_settings() {
  auto settings = test_settings::read_from_environment();
  if (!settings) fatal(fmt::format("{}: {}", test_settings::kInvalidSettings, settings.error().chain()));
  test_settings::install(std::move(*settings));
}

void start_test_control(Shell& shell) {
  const char* path = std::getenv(kTestControlVariable);
  if (!path || !*path) return;
  auto control = TestControl::start(path, shell.bridge, shell.app->passkeys, [&shell] { quit(shell); });
  if (!control) fatal(control.error().message());
  shell.test_control = std::move(*control);
  kLog.line("Test control listening on {}", path);
}
#endif

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (g_application_command_line_get_is_remote(command_line) || shell.set_up) {
    on_second_instance(*shell.app, *shell.token);
    return 0;
  }
  shell.set_up = true;
  if (auto done = app_setup(shell); !done) fatal(done.error().chain());
  // The application lives on with its tray while the window is hidden.
  g_application_hold(G_APPLICATION(shell.application));
#ifdef HOLLISTERN_TEST_HOOKS
  start_test_control(shell);
#endif
  return 0;
}

gboolean on_exit_signal(gpointer data) {
  quit(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

// ---- Exit --------------------------------------------------------------------------------------

// The loop has ended: the token file and the bridge socket go.
void on_run_event() { bridge::remove_bridge_files(); }

// Runs `release` on a thread of its own while this thread keeps serving the main context, so that
// a worker waiting for an answer from the main thread can finish.
void release_serving_main(std::move_only_function<void()> release) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    release();
    done.store(true);
    g_main_context_wakeup(g_main_context_default());
  });
  while (!done.load()) g_main_context_iteration(g_main_context_default(), TRUE);
  worker.join();
}

// The managed state goes: threads of the bridge and the workers are joined, and a daemon this
// application started is stopped (one it only attached to keeps running).
void release(Shell& shell) {
#ifdef HOLLISTERN_TEST_HOOKS
  shell.test_control.reset();
#endif
  shell.bridge->set_dispatcher(nullptr);
  release_serving_main([&shell] {
    shell.ipc.reset();
    {
      std::lock_guard lock(shell.triggers_mutex);
      shell.triggers.reset();
    }
    shell.dispatcher.reset();
    shell.runtime.reset();
    if (auto client = shell.app->enclave->lock()) {
      if (auto child = client->client().release_child()) (void)child->stop();  // a daemon already gone is fine
    }
  });
  shell.tray.reset();
  shell.app.reset();
  shell.window.reset();
  shell.bridge.reset();
}

EnclaveClient make_enclave_client() {
  kLog.write("Initializing enclave client...");
  auto client = EnclaveClient::create();
  if (!client) fatal("Failed to create enclave client: " + client.error().chain());
  return std::move(*client);
}

}  // namespace

int run(int argc, char** argv) {
#ifdef HOLLISTERN_TEST_HOOKS
  install_test_settings();
#endif
  adopt_main_thread();
  log_records::install();  // before any thread: the bridge's and push approvals' records
  kLog.line("{} v{} starting...", kProductName, kProductVersion);
  choose_display_backend();
  Shell shell;
  // The single instance first: a second launch hands over before it reads or writes anything.
  shell.application = register_application();
  if (g_application_get_is_remote(G_APPLICATION(shell.application))) {
    // Another instance runs: it gets this command line, brings its window forward and rewrites its
    // token; this process touches no file.
    const int status = g_application_run(G_APPLICATION(shell.application), argc, argv);
    g_object_unref(shell.application);
    return status;
  }
  // The session reads the settings file and the client finds the daemon before anything else is
  // written; the context is complete once the window exists.
  auto session = session::SessionManager::create();
  EnclaveClient enclave = make_enclave_client();
  shell.token = make_token();
  shell.config = build_config();

  if (!gtk_init_check(&argc, &argv)) fatal("Cannot open the display");
  shell.bridge = std::make_shared<PageBridge>();
  shell.window = std::make_shared<GtkMainWindow>(*shell.bridge);
  shell.app = make_app_context(
      {.session = std::move(session), .enclave = std::move(enclave), .events = shell.bridge, .window = shell.window});
  shell.runtime = std::make_shared<dispatch::WorkerPools>();
  shell.dispatcher = std::make_shared<dispatch::CommandDispatcher>(shell.app, shell.runtime);
  shell.bridge->set_dispatcher(shell.dispatcher);

  g_signal_connect(shell.application, "command-line", G_CALLBACK(on_command_line), &shell);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_exit_signal, &shell);
  const int status = g_application_run(G_APPLICATION(shell.application), argc, argv);
  on_run_event();
  release(shell);
  g_object_unref(shell.application);
  return status;
}

}  // namespace hollistern::app::shell
