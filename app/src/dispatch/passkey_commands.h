// The page's passkey commands: direct creation and signing, the stored passkeys (all, or those of one
// relying party) and their removal, and the active credential of a relying party, which the passkey
// request manager holds.
#pragma once

#include <vector>

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// {"attestation_object", "authenticator_data", "credential_id", "public_key"}. `user_display_name` and
// `challenge` are required by the page's call but not used.
Result<json::Value> create_passkey(const Call& call, Text site, Text rp_id, ByteString user_id, Text user_name,
                                   Text user_display_name, ByteString challenge, OptionalU8 version);
// {"authenticator_data", "counter", "signature"}.
Result<json::Value> sign_passkey_challenge(const Call& call, ByteString credential_id, Text rp_id,
                                           ByteString challenge);
// The entries as the daemon wrote them, ordered by relying party, then username.
Result<std::vector<json::Value>> list_passkeys(const Call& call);
// The relying party's passkeys, each with exactly the eight keys of a listing entry.
Result<std::vector<PasskeyAccount>> get_passkeys_for_rp(const Call& call, Text rp_id);
// Removes the passkey and then every active choice that names it.
Status remove_passkey(const Call& call, ByteString credential_id);

Result<std::optional<Bytes>> get_active_passkey_for_rp(const Call& call, Text rp_id);
Status set_active_passkey_for_rp(const Call& call, Text rp_id, ByteString credential_id);

}  // namespace hollistern::app::dispatch
