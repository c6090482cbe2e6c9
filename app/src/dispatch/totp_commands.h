// The page commands of TOTP accounts: list them, read an account's current code, ask whether one
// exists, add one, check a test code against it, remove it, and have the daemon parse an otpauth URI.
// The application keeps no TOTP data; every value goes to the daemon as the page sent it.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// {"account", "algorithm", "digits", "issuer", "period", "site", "username"}, keys in that order.
json::Value totp_account_to_json(const TotpAccount& account);

// Account objects in the daemon's order.
Result<std::vector<json::Value>> list_totp_accounts(const Call& call);
// The code, or nothing when the daemon holds no account for the pair.
Result<std::optional<SecretString>> get_totp_code(const Call& call, Text site, Text username);
Result<bool> has_totp_config(const Call& call, Text site, Text username);
// Stored at once; the five optional values of the daemon's command are always given.
Status add_totp_config(const Call& call, Text site, Text username, SecretText secret, Text issuer, Text account,
                       Text algorithm, U32 digits, U64 period);
// {"valid": bool}; a wrong code is an answer, not an error, and leaves the account stored.
Result<json::Value> validate_totp_setup(const Call& call, Text site, Text username, SecretText test_code);
Status remove_totp_config(const Call& call, Text site, Text username);
// {"config": {"account", "algorithm", "digits", "issuer", "period", "secret"}} with the decoded secret
// as an array of byte values, which the page shows in its form; nothing is stored.
Result<json::Value> parse_otpauth_uri(const Call& call, SecretText uri);

}  // namespace hollistern::app::dispatch
