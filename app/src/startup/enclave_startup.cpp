// The start sequence as one driver over the enclave client's operations; the quarantine texts are
// what the user reads when the daemon executable is not the one we ship.
#include "startup/enclave_startup.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/build_settings.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/log.h"
#include "setup/markers.h"

namespace hollistern::app {

namespace {

constexpr Logger kLog("[Hollistern] ");
constexpr Logger kAlertLog("[Authenticator] ");

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

json::Value step(std::uint64_t priority, std::string_view title, std::string detail) {
  return json::Value::object({{"priority", json::Value::unsigned_integer(priority)},
                              {"title", text(title)},
                              {"detail", json::Value::string(std::move(detail))}});
}

json::Value texts(std::initializer_list<std::string_view> items) {
  json::Array out;
  for (std::string_view item : items) out.push_back(text(item));
  return json::Value::array(std::move(out));
}

// A daemon that started: load its set-up data, then (only then) register our key and mark the vault.
void finish_start(EnclaveClient& client) {
  kLog.write("Enclave started successfully");
  kLog.write("Restoring configuration...");
  if (auto restored = restore_passphrases(client); !restored) {
    kLog.line("restore_passphrases FAILED: {}", restored.error().message());
    return;
  }
  kLog.write("Configuration restored. Ready.");
  if (auto registered = register_kyber_key(client); !registered) {
    kLog.line("Warning: P6 Kyber key registration failed: {}", registered.error().message());
  }
  // A missing marker only makes the page ask the daemon whether a vault exists.
  (void)setup::write_vault_marker();
}

void enter_quarantine(AppEvents& app, QuarantineState& quarantine, const Error& error) {
  kAlertLog.write("✗ SECURITY ALERT: Enclave binary integrity verification FAILED");
  kAlertLog.line("✗ {}", error.message());
  quarantine.active.store(true);
  // The flag already blocks every guarded command; a warning that cannot be shown changes nothing.
  (void)show_desktop_notification(quarantine_notification());
  if (app.has_window(kMainWindow)) {
    // The page reads the quarantine flag on its own as well; a lost event is not fatal.
    (void)app.emit_to_window(kMainWindow, kSecurityQuarantineEvent, quarantine_event_payload());
  }
}

// The start itself, shared by the first start and every restart: true when the daemon came up.
bool start_and_finish(EnclaveClient& client, AppEvents& app, QuarantineState& quarantine) {
  auto started = start_enclave(client);
  if (started) {
    finish_start(client);
    return true;
  }
  if (started.error().is(ErrorKind::IntegrityFailure)) {
    enter_quarantine(app, quarantine, started.error());
  } else {
    kLog.line("Enclave startup failed: {}", started.error().message());
  }
  return false;
}

}  // namespace

void install_daemon_restart(SharedEnclaveClient& client, std::shared_ptr<AppEvents> app,
                            std::shared_ptr<QuarantineState> quarantine, const Clock& clock) {
  // Only the lock's holder runs the restart, so its state needs no lock of its own. The events and
  // the flag are held weakly: what emits events may hold the client, and the client holds this.
  auto last_attempt = std::make_shared<std::optional<Clock::time_point>>();
  client.set_daemon_restart([weak_app = std::weak_ptr<AppEvents>(app),
                             weak_quarantine = std::weak_ptr<QuarantineState>(quarantine), &clock,
                             last_attempt](EnclaveClient& enclave) {
    const auto app = weak_app.lock();
    const auto quarantine = weak_quarantine.lock();
    if (!app || !quarantine) return;  // the application is ending
    const auto now = clock.now();
    if (*last_attempt && now - **last_attempt < kDaemonRestartInterval) return;
    *last_attempt = now;
    if (auto ended = stop_enclave(enclave); !ended) {
      kLog.line("Ended enclave process could not be reaped: {}", ended.error().message());
    }
    kLog.write("Enclave process ended — starting it again");
    (void)start_and_finish(enclave, *app, *quarantine);  // logged inside; the taker's command reports on its own
  });
}

json::Value quarantine_event_payload() {
  json::Array steps;
  steps.push_back(step(1, "Disconnect from the internet",
                       "Unplug ethernet or disable Wi-Fi immediately. This prevents any compromised software from "
                       "sending your data to an attacker."));
  steps.push_back(step(2, "Run a full system scan",
                       "Linux: sudo clamscan -r / or sudo rkhunter --check. Windows: Settings > Privacy & Security > "
                       "Windows Security > Full Scan. Also consider Malwarebytes (free)."));
  steps.push_back(step(3, "Check network activity",
                       "Hollistern password generation NEVER uses the network. Any outbound connection from "
                       "tarnwick-enclave is a red flag. Linux: ss -tunap | grep ESTABLISHED. Windows: use TCPView "
                       "(Sysinternals)."));
  steps.push_back(step(4, "Reinstall Hollistern",
                       fmt::format("Type  {}  in your browser manually. DO NOT click any link — this app may be "
                                   "compromised and could redirect you to a fake site. Verify the GPG signature after "
                                   "downloading.",
                                   kProductWebDomain)));
  steps.push_back(step(5, "Change passwords on critical accounts",
                       "If you used Hollistern while the binary was compromised, change passwords on banking, email, "
                       "and other critical accounts from a DIFFERENT trusted device."));
  return json::Value::object(
      {{"reason", text("binary_integrity_failure")},
       {"message", text("The enclave binary failed integrity verification. All password, passkey, and TOTP "
                        "operations are blocked.")},
       {"steps", json::Value::array(std::move(steps))},
       {"tools", json::Value::object({{"linux", texts({"ClamAV (clamscan)", "rkhunter", "chkrootkit",
                                                       "Lynis (lynis audit system)", "ss -tunap (network check)"})},
                                      {"windows", texts({"Windows Security (built-in)", "Malwarebytes (free)",
                                                         "Autoruns (Sysinternals)", "Process Explorer (Sysinternals)",
                                                         "TCPView (Sysinternals)"})}})}});
}

DesktopNotification quarantine_notification() {
  DesktopNotification n;
  n.summary = "Hollistern — SECURITY ALERT";
  n.body = fmt::format(
      "BINARY INTEGRITY FAILURE DETECTED\n"
      "\n"
      "The enclave binary may have been tampered with.\n"
      "All password operations are BLOCKED.\n"
      "\n"
      "1. Disconnect from the internet NOW\n"
      "2. Run a full system scan\n"
      "3. Type  {}  in your browser to reinstall\n"
      "\n"
      "DO NOT click any links. Type the URL yourself.",
      kProductWebDomain);
  n.icon = "dialog-warning";
  n.urgency = NotificationUrgency::Critical;
  n.expires_after = std::nullopt;
  return n;
}

void enclave_startup_thread(std::shared_ptr<AppEvents> app, std::shared_ptr<SharedEnclaveClient> client,
                            std::shared_ptr<EnclaveStartupDone> startup_done,
                            std::shared_ptr<QuarantineState> quarantine) {
  // The lock is held until "enclave-ready" has gone out; nothing can have poisoned it this early,
  // but a poisoned lock still ends the start in the usual way.
  install_daemon_restart(*client, app, quarantine, system_clock());
  auto guard = client->lock();
  if (!guard) {
    kLog.line("Enclave startup failed: {}", guard.error().message());
  } else if (!start_and_finish(guard->client(), *app, *quarantine) && !quarantine->active.load()) {
    kLog.write("Setup wizard will be shown to configure passphrases");
  }
  startup_done->done.store(true);
  // The page also polls the done flag, so a lost event does not leave it waiting.
  (void)app->emit_all(kEnclaveReadyEvent, json::Value::null());
}

}  // namespace hollistern::app
