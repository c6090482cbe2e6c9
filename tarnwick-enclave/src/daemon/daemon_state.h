// What every connection of the daemon shares: the storage, the IPC shared secret, the client
// sessions, the audit log, the sensitive-command window and the one-handshake-at-a-time gate.
// Start-up makes one DaemonState; it lives as long as the process and is passed by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "daemon/audit_log.h"
#include "daemon/client_sessions.h"
#include "daemon/limits.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/ipc_handshake_keys.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave {

struct ConnectionTimeouts {
  // A caller that never finishes its handshake must not keep the one-handshake gate for long.
  std::chrono::milliseconds handshake{ipc_handshake::kHandshakeTimeout};
  // A connection that says nothing for as long as a client session lasts is of no further use.
  std::chrono::milliseconds idle{kClientSessionLifetime};
};

struct DaemonState {
  // `stop_daemon` ends the process when the sensitive window overflows; tests pass a recorder.
  DaemonState(EnclaveStorage& storage_in, SecretBuffer ipc_secret_in, AuditLog audit_in,
              std::function<void()> stop_daemon_in)
      : storage(storage_in),
        clock(storage_in.clock),
        ipc_key(ipc_secret_in.span()),
        sessions(storage_in.clock),
        audit(std::move(audit_in)),
        stop_daemon(std::move(stop_daemon_in)) {}
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // Appends `event` under the log's lock. A failed append is dropped: the log must never keep a
  // caller from being served.
  void record(const AuditEvent& event) {
    auto log = audit.lock();
    (void)append_audit_event(*log, ipc_key, event, clock);  // dropped: see above
  }

  EnclaveStorage& storage;
  const Clock& clock;
  // The 32-byte shared secret as a kept HMAC key: the handshake's key and the audit chain's. Never
  // changes after start-up; the buffer the secret came in is not kept.
  const crypto::HmacSha256Key ipc_key;
  ClientSessionTable sessions;
  Guarded<AuditLog> audit;
  SensitiveCommandWindow sensitive_commands;
  // True while a connection is in its handshake: the server admits no second one meanwhile.
  std::atomic<bool> handshake_gate{false};
  ConnectionTimeouts timeouts;
  std::function<void()> stop_daemon;
};

}  // namespace hollistern::enclave
