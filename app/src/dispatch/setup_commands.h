// The page commands of the vault as a whole: hand the set-up answers to the daemon and complete the
// application's side of the set-up, forget them, start or reach the daemon, ask whether it holds a
// set-up, check the book answers after a re-installation, and read two values kept with the set-up.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// Only while nobody could take over a set-up vault (may_replace_set_up). With the enclave client's
// lock held across all three: the daemon's set-up ("Setup failed: {}"; nothing else runs then), the
// ML-KEM key registration and the signing key derived from `data`, the last two only logged when
// they fail. After the release: the vault marker (its outcome ignored) and the settings' default
// password length from the record (a failed save only logged). Null once the daemon accepted.
Status setup_passphrases(const Call& call, PassphraseData data);
// "Clear failed: {}".
Status clear_enclave_passphrases(const Call& call);
// Attaches to or starts the daemon, nothing more; its own failure texts.
Status start_enclave(const Call& call);
// Whether the daemon holds set-up answers; a failed exchange is the error, never false.
Result<bool> is_enclave_configured(const Call& call);
// The quarantine flag; never fails and takes no lock.
Result<bool> get_quarantine_status(const Call& call);
// Whether the three answers match the daemon's. The two page numbers are the PIN, so the check goes
// through the one PIN check's lockout: while it runs the lockout text is the answer, a false answer
// counts one PIN failure and a true one empties the record. After a match the signing key is derived
// afresh from the daemon's copy of the answers (a failure only logged) and a due identity check is
// over. The daemon's message, "Unexpected response on VerifyIdentity" or the connection's text.
Result<bool> check_passphrase_identity(const Call& call, SecretText isbn, U16 page1, U16 page2);
// "Failed to get verification fingerprint: {}".
Result<std::string> get_verification_fingerprint(const Call& call);
// The set-up's default username, empty when it gave none.
Result<SecretString> get_default_username(const Call& call);

}  // namespace hollistern::app::dispatch
