// The reset's steps in order; the key-store and file steps run after the enclave client's lock is
// released and none of them stops the others.
#include "setup/reset.h"

#include "enclave_client/methods.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/file_io.h"
#include "hollistern/keystore.h"
#include "hollistern/log.h"
#include "pin.h"
#include "setup/layout.h"
#include "setup/markers.h"
#include "setup/signing_key.h"
#include "vault/vault_client.h"

namespace hollistern::app::setup {
namespace {

constexpr Logger kLog("[Authenticator] ");
constexpr std::string_view kService = enclave_locations::kKeystoreService;

// Keeps the first failure of the steps that must all run.
class FirstFailure {
 public:
  void keep(Status status) {
    if (!status && !first_) first_ = std::move(status);
  }
  Status answer() { return first_ ? std::move(*first_) : Status{}; }

 private:
  std::optional<Status> first_;
};

Status remove_entry(std::string_view account) {
  // A missing entry is what the reset wants; only a failure to remove one counts.
  auto removed = keystore::remove(kService, account);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Status remove_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto removed = file_io::remove_if_present(*path);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Status replace_signing_key() {
  delete_signing_key();
  auto fresh = generate_signing_keypair();
  if (!fresh) {
    kLog.line("Warning: could not pre-generate signing key after reset: {}", fresh.error().message());
    return std::unexpected(std::move(fresh.error()));
  }
  kLog.write("Fresh Ed25519 signing key generated post-reset");
  return {};
}

std::optional<std::filesystem::path> setup_marker_path() {
  auto dir = setup_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSetupMarkerName;
}

std::optional<std::filesystem::path> vault_marker_path() {
  auto dir = data_dir_location();
  if (!dir) return std::nullopt;
  return *dir / kVaultMarker;
}

}  // namespace

bool reset_allowed(const AppContext& app) {
  const ResetAllowance& allowance = *app.reset_allowance;
  return app.session->is_unlocked() || allowance.full_reset_flag.load() ||
         allowance.wrong_identity_answers.load() >= kWrongAnswersBeforeReset || allowance.answers_unreadable.load();
}

Status reset_to_initialization(const AppContext& app) {
  // Clearing the daemon while the application's own entries cannot be deleted would leave half a vault.
  if (auto probe = keystore::exists(kService, kResetEntries.front()); !probe) {
    return std::unexpected(std::move(probe.error()));
  }
  if (auto cleared = vault::with_enclave_client(app, [](EnclaveClient& client) { return clear_passphrases(client); });
      !cleared) {
    return cleared;
  }
  FirstFailure failures;
  for (std::string_view entry : kResetEntries) failures.keep(remove_entry(entry));
  failures.keep(replace_signing_key());
  failures.keep(remove_entry(pin::kPinHashEntry));
  failures.keep(remove_entry(pin::kFailureRecordEntry));
  failures.keep(remove_file(setup_marker_path()));
  failures.keep(remove_file(vault_marker_path()));
  app.identity_check->due.store(false);
  return failures.answer();
}

}  // namespace hollistern::app::setup
