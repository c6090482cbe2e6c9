// TOTP account commands: each one daemon exchange under the enclave client's lock, with the daemon's
// records reshaped into the objects the page reads (their keys sorted by the result writer).
#include "dispatch/totp_commands.h"

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {
namespace {

json::Value text(std::string_view s) { return json::Value::string(s); }

// Each byte becomes one JSON number, so the bytes 0x48 0x69 reach the page as [72,105], and an
// empty span gives an empty array.
json::Value byte_values(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(json::Value::unsigned_integer(b));
  return json::Value::array(std::move(out));
}

}  // namespace

// The fields are copied one by one, so a new field of TotpAccount stays unseen by the page until
// it is added here. The algorithm goes out by name, digits and period as numbers. No secret is
// among them; parse_otpauth_uri is the command here that answers one.
json::Value totp_account_to_json(const TotpAccount& account) {
  return json::Value::object({{"account", text(account.account)},
                              {"algorithm", text(totp_algorithm_name(account.algorithm))},
                              {"digits", json::Value::unsigned_integer(account.digits)},
                              {"issuer", text(account.issuer)},
                              {"period", json::Value::unsigned_integer(account.period)},
                              {"site", text(account.site)},
                              {"username", text(account.username)}});
}

Result<std::vector<json::Value>> list_totp_accounts(const Call& call) {
  // The app:: prefix names the enclave client's function, which shares its name with this command.
  // Only the exchange runs inside the lambda; the records are reshaped after with_vault_client has
  // returned.
  auto accounts =
      vault::with_vault_client(call.app, [](EnclaveClient& client) { return app::list_totp_accounts(client); });
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<json::Value> out;
  out.reserve(accounts->size());
  for (const TotpAccount& account : *accounts) out.push_back(totp_account_to_json(account));
  return out;
}

// The result has two layers to check: an error when the exchange failed, and an empty optional
// inside a success when there is no code to give.
Result<std::optional<SecretString>> get_totp_code(const Call& call, Text site, Text username) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return generate_totp_code(client, site, username); });
}

Result<bool> has_totp_config(const Call& call, Text site, Text username) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::has_totp_config(client, site, username); });
}

Status add_totp_config(const Call& call, Text site, Text username, SecretText secret, Text issuer, Text account,
                       Text algorithm, U32 digits, U64 period) {
  // The fields are filled by position, so this order must match the declaration of
  // command::AddTotpConfig. Five of them come from Text parameters, and swapping two of those
  // would still compile. The secret is copied from its view into a SecretString of its own, while
  // the other texts are moved.
  command::AddTotpConfig config{std::move(site),
                                std::move(username),
                                SecretString(secret.view()),
                                std::move(issuer),
                                std::move(account),
                                std::move(algorithm),
                                digits,
                                period};
  // The lambda gives config away, so it can serve for one call only: a repeat would send what the
  // move left behind.
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::add_totp_config(client, std::move(config)); });
}

Result<json::Value> validate_totp_setup(const Call& call, Text site, Text username, SecretText test_code) {
  auto valid = vault::with_vault_client(call.app, [&](EnclaveClient& client) {
    return app::validate_totp_setup(client, site, username, test_code.view());
  });
  // This tests whether the exchange failed, not whether the code was right; the verdict is the
  // bool inside, read with *valid below.
  if (!valid) return std::unexpected(std::move(valid.error()));
  return json::Value::object({{"valid", json::Value::boolean(*valid)}});
}

Status remove_totp_config(const Call& call, Text site, Text username) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::remove_totp_config(client, site, username); });
}

Result<json::Value> parse_otpauth_uri(const Call& call, SecretText uri) {
  auto parsed = vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::parse_otpauth_uri(client, uri.view()); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A reference into parsed, so the decoded secret is not copied again here; parsed must outlive
  // its use below.
  const TotpConfig& config = *parsed;
  return json::Value::object(
      {{"config", json::Value::object({{"account", text(config.account)},
                                       {"algorithm", text(totp_algorithm_name(config.algorithm))},
                                       {"digits", json::Value::unsigned_integer(config.digits)},
                                       {"issuer", text(config.issuer)},
                                       {"period", json::Value::unsigned_integer(config.period)},
                                       {"secret", byte_values(config.secret)}})}});
}

}  // namespace hollistern::app::dispatch
