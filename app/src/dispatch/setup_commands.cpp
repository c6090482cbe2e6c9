// Set-up, start and identity commands. Each holds the enclave client's lock across its daemon work;
// what comes after the set-up (marker, settings) runs once the lock is released.
#include "dispatch/setup_commands.h"

#include "dispatch/unlock_commands.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/log.h"
#include "setup/markers.h"
#include "setup/signing_key.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {
namespace {

constexpr Logger kLog("[Hollistern] ");

// The steps after the daemon accepted the answers; neither fails the set-up.
void register_key_and_derive_signing_key(EnclaveClient& client, const PassphraseData& data) {
  if (auto registered = register_kyber_key(client); !registered) {
    kLog.line("Warning: P6 Kyber key registration failed: {}", registered.error().message());
  }
  if (auto derived = setup::derive_signing_keypair(data); !derived) {
    kLog.line("Warning: signing key derivation failed: {}", derived.error().message());
  }
}

void take_default_password_length(session::SessionManager& session, std::uint8_t length) {
  SessionSettings settings = session.get_settings();
  settings.default_password_length = length;
  if (auto saved = session.update_settings(settings); !saved) {
    kLog.line("Warning: default password length not saved: {}", saved.error().message());
  }
}

// The key follows the daemon's own copy of the answers, not the text the page sent.
void rederive_signing_key(EnclaveClient& client) {
  auto stored = get_passphrase_data(client);
  // Without the daemon's copy there is nothing to derive from; the check's answer stands.
  if (!stored) return;
  if (auto derived = setup::derive_signing_keypair(*stored); !derived) {
    kLog.line("Warning: signing key re-derivation failed: {}", derived.error().message());
  }
}

}  // namespace

Status setup_passphrases(const Call& call, PassphraseData data) {
  const AppContext& app = call.app;
  if (auto allowed = may_replace_set_up(app); !allowed) return allowed;
  auto set_up = vault::with_vault_client(app, [&](EnclaveClient& client) -> Status {
    if (auto accepted = app::setup_passphrases(client, data); !accepted) return accepted;
    register_key_and_derive_signing_key(client, data);
    return {};
  });
  if (!set_up) return set_up;
  // A missing marker only makes the page ask the daemon whether a vault exists.
  (void)setup::write_vault_marker();
  take_default_password_length(*app.session, data.password_length);
  return {};
}

Status clear_enclave_passphrases(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return clear_passphrases(client); });
}

Status start_enclave(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return app::start_enclave(client); });
}

Result<bool> is_enclave_configured(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return is_configured(client); });
}

Result<bool> get_quarantine_status(const Call& call) { return call.app.quarantine->active.load(); }

Result<bool> check_passphrase_identity(const Call& call, SecretText isbn, U16 page1, U16 page2) {
  const AppContext& app = call.app;
  bool answers_unreadable = false;
  auto matches = app.pin_gate->check_with([&]() -> Result<bool> {
    return vault::with_vault_client(app, [&](EnclaveClient& client) -> Result<bool> {
      auto verified = check_identity(client, isbn.view(), page1, page2);
      if (!verified) answers_unreadable = true;
      if (verified && *verified) rederive_signing_key(client);
      return verified;
    });
  });
  // The page offers the reset when the stored answers cannot be checked, and after the third wrong
  // answer; both let this run's reset go ahead while the application is locked.
  if (answers_unreadable) app.reset_allowance->answers_unreadable.store(true);
  if (matches && !*matches) app.reset_allowance->wrong_identity_answers.fetch_add(1);
  if (matches && *matches) app.identity_check->due.store(false);
  return matches;
}

Result<std::string> get_verification_fingerprint(const Call& call) {
  return vault::with_vault_client(call.app,
                                  [](EnclaveClient& client) { return app::get_verification_fingerprint(client); });
}

Result<SecretString> get_default_username(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return app::get_default_username(client); });
}

}  // namespace hollistern::app::dispatch
