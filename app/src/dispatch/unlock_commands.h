// The page commands that unlock the two sessions and set the PIN: the pepper unlocks the daemon
// (and, being the user's passphrase, the application too), the PIN unlocks the application and then
// the daemon, and the set-up pages replace the PIN.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// Unlocks the daemon with the pepper; its refusals ("Wrong passphrase" among them) and a poisoned
// lock answer their texts with nothing changed. On success empties the PIN failure record (its write
// error is the answer, the application then still locked) and unlocks the application session.
// Answers {"tier": "TPM2" | "OS Keychain" | "Software"}.
Result<json::Value> unlock_session(const Call& call, SecretText pepper);

// vault::unlock_with_pin for the page.
Result<bool> validate_pin(const Call& call, SecretText pin);

// Replaces the PIN hash with the PIN of the two pages, when the set-up may be replaced
// (may_replace_set_up). The PIN store's texts ("Invalid PIN format" for a page above 999).
Status setup_pin(const Call& call, U32 page1, U32 page2);

// Whether "pin-hash" holds a PHC string; a key-store failure answers its text.
Result<bool> is_pin_setup(const Call& call);

// What guards replacing the PIN or the set-up answers, which would let anyone take over the vault:
// allowed while the application is unlocked, while no PIN is set up, or while the daemon holds no
// set-up (a daemon that cannot be asked counts as holding one); else kSessionLockedRefusal. A failed
// read of the PIN entry answers its text. Takes the enclave client's lock only for the last question.
Status may_replace_set_up(const AppContext& app);

}  // namespace hollistern::app::dispatch
