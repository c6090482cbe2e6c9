// The enclave start sequence that runs once after every launch: start or attach to the daemon, have
// it load its stored set-up data, register our ML-KEM key and mark the vault as configured; or, when
// the daemon executable fails its integrity check, put the application into quarantine and warn the
// user. Every path ends by telling the page that the attempt is over.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/app_events.h"
#include "core/notify.h"
#include "core/state.h"
#include "enclave_client/shared_client.h"
#include "hollistern/clock.h"
#include "hollistern/json.h"

namespace hollistern::app {

// The body of the start thread, which the shell starts once and never joins; it owns its handles for
// its lifetime. Installs the daemon restart (install_daemon_restart, on the system clock) first.
// Holds the client's lock from the start until "enclave-ready" has been emitted, so a
// command the page starts on that event waits for the sequence to let go. Sets `startup_done` and
// emits "enclave-ready" (payload null) on every path; on an integrity failure first sets
// `quarantine`, shows the critical quarantine notification and, when the window "main" exists, emits
// "security-quarantine" through it. Every failure is logged or ignored; nothing is reported back.
void enclave_startup_thread(std::shared_ptr<AppEvents> app, std::shared_ptr<SharedEnclaveClient> client,
                            std::shared_ptr<EnclaveStartupDone> startup_done,
                            std::shared_ptr<QuarantineState> quarantine);

// A daemon that ended is started again at most this often, so a daemon that keeps ending (its own
// quarantine exit under a flood of commands) cannot be made to restart in a loop.
inline constexpr auto kDaemonRestartInterval = std::chrono::seconds(10);

// Sets the client's daemon restart: when the daemon this application started has ended, the next
// taker of the lock starts it again, as the start sequence does (the integrity check, then its
// set-up data and our key; an integrity failure enters quarantine as at start), but at most once
// every kDaemonRestartInterval on `clock`; a taker within the interval gets the client as it is.
// The ended process is reaped first. Every outcome is logged. `clock` must outlive the client.
void install_daemon_restart(SharedEnclaveClient& client, std::shared_ptr<AppEvents> app,
                            std::shared_ptr<QuarantineState> quarantine, const Clock& clock);

// The payload of "security-quarantine": reason, message, five steps by priority and the tools.
json::Value quarantine_event_payload();
// The quarantine warning: critical, never expiring.
DesktopNotification quarantine_notification();

}  // namespace hollistern::app
