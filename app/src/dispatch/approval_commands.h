// The page's decisions on the passkey requests that the browser side queued: list them, deny one, or
// approve one, which runs the daemon's passkey operation and stores its outcome for the bridge.
#pragma once

#include <vector>

#include "dispatch/command.h"
#include "passkey_manager/passkey_manager.h"

namespace hollistern::app::dispatch {

inline constexpr std::string_view kLockedNeedsPin = "Session is locked. Please provide PIN to unlock.";
inline constexpr std::string_view kInvalidPin = "Invalid PIN";
inline constexpr std::string_view kRequestNoLongerPending = "Request is no longer pending";
inline constexpr std::string_view kWrongApprovalCommand = "Wrong approval command for this request";
inline constexpr std::string_view kNoCredentialId = "No credential_id provided or in authentication request";
inline constexpr std::string_view kCredentialNotForRp = "Credential not found for this relying party";

// The pending requests in the manager's form (overdue ones expire first); [] when none.
Result<std::vector<passkey_manager::PasskeyRequest>> get_pending_passkey_requests(const Call& call);

// Denies the request (one that has finished keeps its outcome); "Request not found".
Status deny_passkey_request(const Call& call, Text request_id);

// The approvals' PIN gate, then the request: it must exist ("Request not found"), be of the command's
// kind ("Wrong approval command for this request") and still be pending ("Request is no longer pending").
// Without a PIN the application session must be unlocked ("Session is locked. Please provide PIN to
// unlock."); a PIN goes through the one PIN check with its lockout, a wrong one counted and answered
// "Invalid PIN", a right one unlocking the application session before the request is looked up (it stays
// unlocked whatever follows).
//
// Creation: the daemon creates the passkey for the request's site, relying party, user handle, username
// and version, and its answer becomes the request's result. When the request stopped being pending
// meanwhile, the new passkey is removed again and the answer is "Request is no longer pending".
Status approve_passkey_creation(const Call& call, Text request_id, OptionalSecretText pin);
// The creation's last step, after the daemon made the passkey `created`: the request's result when
// the request is still pending; else the passkey is removed again (a failed removal is only logged)
// and the answer is "Request is no longer pending". Takes the manager's lock, then, for the
// removal, the enclave client's.
Status store_creation_result(const AppContext& app, std::string_view request_id, json::Value created);

// Assertion: the credential is `credential_id`, else the request's; it must be one of the relying party's
// stored passkeys ("Credential not found for this relying party"). The daemon signs the request's
// challenge with it; the result adds "signed_credential_id" and that passkey's "signed_user_handle". The
// enclave client's lock is held from the listing through the signature.
Status approve_passkey_authentication(const Call& call, Text request_id, OptionalByteString credential_id,
                                      OptionalSecretText pin);

}  // namespace hollistern::app::dispatch
