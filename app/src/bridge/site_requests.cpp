// The bridge's site data, single-sign-on and signing-key requests: glue between the bridge's messages,
// the daemon's records (through the enclave client) and the device signing key.
#include "bridge/site_requests.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "bridge/app_requests.h"
#include "bridge/password_requests.h"
#include "bridge/signature.h"
#include "enclave_client/methods.h"
#include "hollistern/secret_buffer.h"
#include "hollistern/site_key.h"
#include "session/session_manager.h"
#include "setup/signing_key.h"
#include "vault/vault_client.h"

namespace hollistern::app::bridge {
namespace {

ipc_response::Error error_reply(std::string message) { return ipc_response::Error{std::move(message)}; }

// The text is the context, a colon and the cause, so a registry that cannot be read gives "Failed
// to get site metadata: " followed by the daemon error's message.
ipc_response::Error failure_reply(std::string_view context, const Error& cause) {
  return error_reply(fmt::format("{}: {}", context, cause.message()));
}

// `operation` on the enclave client under its lock, as a vault command runs it: a daemon whose session
// lapsed locks the application too. The outer error is the lock's own (poisoned), which ends the
// connection; the inner result is the operation's.
template <class Operation>
auto call_daemon(const AppContext& app, Operation&& operation)
    -> Result<std::invoke_result_t<Operation, EnclaveClient&>> {
  // Both kinds of failure come back from with_vault_client as one error type, so this flag tells
  // them apart: it is set as the first act of the callback, and if it is still false afterwards
  // the operation never ran and the error is the lock's.
  bool reached = false;
  auto result = vault::with_vault_client(app, [&](EnclaveClient& client) {
    reached = true;
    // The forward may consume the operation, so it is meant for a single call.
    return std::forward<Operation>(operation)(client);
  });
  if (!reached) return std::unexpected(std::move(result.error()));
  // The whole result, error included, becomes the value of the outer one. Callers therefore test
  // twice: first the outer for the lock, then the inner for the daemon's answer.
  return result;
}

bool holds_separator(std::string_view site) { return site.find(kRecordKeySeparator) != std::string_view::npos; }

// ---- Rules -------------------------------------------------------------------------------------

struct Rules {
  // These defaults are also what is answered for an unknown username and for a pair without any
  // record.
  std::uint8_t version = 0;
  bool no_special_chars = false;
};

// The version comes from the key under which the record was found, not from the record itself. The
// narrowing loses nothing, as callers pass 0 to 15. Only bit 4 of the flags counts: flags 17 give
// 17 & 16 = 16, so true, while flags 15 give 0, so false.
Rules rules_of(const SiteMetadata& record, unsigned version) {
  return {static_cast<std::uint8_t>(version), (record.flags & kNoSpecialCharsFlag) != 0};
}

// The id the daemon holds for `username`, compared byte for byte as the daemon compares names.
std::optional<std::uint8_t> registry_id(const UsernameRegistry& registry, std::string_view username) {
  for (const auto& [id, name] : registry) {
    if (name == username) return id;
  }
  return std::nullopt;
}

// What a lookup of one record key found: the record, nothing when the daemon holds none, or a failure.
using Lookup = Result<std::optional<SiteMetadata>>;

// A missing record is turned from an error into an empty success, which lets rules_for go on to
// the next key. Other daemon errors stay errors in the inner result, and the lock's error stays in
// the outer one.
Result<Lookup> lookup(const AppContext& app, const std::string& key) {
  auto found = call_daemon(app, [&key](EnclaveClient& client) { return app::get_site_metadata(client, key); });
  if (!found) return std::unexpected(std::move(found.error()));
  Result<SiteMetadata>& record = *found;
  if (record) return Lookup(std::move(*record));
  if (record.error().is(ErrorKind::NotFound)) return Lookup(std::nullopt);
  return Lookup(std::unexpected(std::move(record.error())));
}

// The newest versioned record of (site, id), else the plain one, else the default rules.
Result<Result<Rules>> rules_for(const AppContext& app, std::string_view site, std::uint8_t id) {
  const std::string plain_key = fmt::format("{}{}{}", site, kRecordKeySeparator, id);
  // For site "example.com" and id 7 the keys run from "example.com#7#v15" down to
  // "example.com#7#v1", and the first record found wins. The unsigned counter stops at 0 and so
  // never wraps. Each step is a daemon command of its own, so a pair without records costs sixteen
  // lookups, the plain key included.
  for (unsigned version = kNewestRulesVersion; version >= 1; --version) {
    auto looked_up = lookup(app, fmt::format("{}{}v{}", plain_key, kRecordKeySeparator, version));
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    Lookup& record = *looked_up;
    // A failed lookup ends the search instead of falling through: an older version must not be
    // reported as the newest when a newer one could not be read.
    if (!record) return Result<Rules>(std::unexpected(std::move(record.error())));
    if (*record) return Result<Rules>(rules_of(**record, version));
  }
  auto looked_up = lookup(app, plain_key);
  if (!looked_up) return std::unexpected(std::move(looked_up.error()));
  Lookup& record = *looked_up;
  if (!record) return Result<Rules>(std::unexpected(std::move(record.error())));
  return Result<Rules>(*record ? rules_of(**record, 0) : Rules{});
}

// The signed payload and the reply are filled from the same Rules, so the two cannot disagree.
// When signing fails the signature is left unset and the reply is still returned.
ipc_response::SiteMetadata signed_rules(Rules rules) {
  const json::Value payload = json::Value::object({{"no_special_chars", json::Value::boolean(rules.no_special_chars)},
                                                   {"version", json::Value::unsigned_integer(rules.version)}});
  return {.version = rules.version,
          .no_special_chars = rules.no_special_chars,
          .signature = sign_response_payload(payload)};
}

// ---- Single sign-on ----------------------------------------------------------------------------

// The reply to a counter read or a derivation that failed.
ipc_response::Error sso_password_failure(const Error& cause) {
  // A lapsed daemon session gets a fixed text that tells the user what to do, in place of the
  // cause's message.
  if (cause.is(ErrorKind::SessionLocked)) return error_reply(std::string(kAppSessionExpired));
  return failure_reply(kFailedToGenerateSsoPassword, cause);
}

std::vector<json::Value> text_values(const std::vector<std::string>& texts) {
  std::vector<json::Value> values;
  values.reserve(texts.size());
  for (const std::string& text : texts) values.push_back(json::Value::string(text));
  return values;
}

}  // namespace

Result<IpcResponse> get_site_usernames(const AppContext& app, const ipc_message::GetSiteUsernames& request) {
  const std::string site = request.url ? site_key::extract_etld_plus_one(*request.url) : request.site;
  auto usernames = call_daemon(app, [&site](EnclaveClient& client) { return app::get_site_usernames(client, site); });
  if (!usernames) return std::unexpected(std::move(usernames.error()));
  if (!*usernames) return failure_reply(kFailedToGetUsernames, usernames->error());
  // The payload takes copies of the names and must be built before the reply, which moves them out
  // of the result.
  const json::Value payload = json::Value::object({{"usernames", json::Value::array(text_values(**usernames))}});
  return ipc_response::SiteUsernames{.usernames = std::move(**usernames), .signature = sign_response_payload(payload)};
}

Result<IpcResponse> get_site_metadata(const AppContext& app, const ipc_message::GetSiteMetadata& request) {
  if (holds_separator(request.site)) return error_reply(std::string(kInvalidSiteName));
  auto registry = call_daemon(app, [](EnclaveClient& client) { return get_username_registry(client); });
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return failure_reply(kFailedToGetSiteMetadata, registry->error());
  const std::optional<std::uint8_t> id = registry_id(**registry, request.username);
  // Without an id no record key can be formed, so the default rules are the answer.
  if (!id) return signed_rules(Rules{});
  auto rules = rules_for(app, request.site, *id);
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (!*rules) return failure_reply(kFailedToGetSiteMetadata, rules->error());
  return signed_rules(**rules);
}

Result<IpcResponse> sso_credentials(const AppContext& app, const ipc_message::SsoCredentialsRequest& request) {
  if (!app.session->is_unlocked()) return refuse_while_locked(app);
  const std::string& provider = request.provider_etld;
  if (holds_separator(provider)) return error_reply(std::string(kInvalidSiteName));
  // For provider "example.com" this is "sso:example.com". The account record and its counter are
  // looked up under this key, whereas the gate and the derivation use the bare provider.
  const std::string account_key = std::string(kSsoAccountKeyPrefix) + provider;

  auto account = call_daemon(app, [&](EnclaveClient& client) { return app::get_site_metadata(client, account_key); });
  if (!account) return std::unexpected(std::move(account.error()));
  // The order of the tests matters: the record is opened only once it is known to exist, and
  // front() is called only on a non-empty list. A failed read gets the same reply as an account
  // without a username.
  if (!*account || (*account)->usernames.empty() || (*account)->usernames.front().empty()) {
    return error_reply(fmt::format(kNoSsoAccountConfigured, provider));
  }
  const std::string username = (*account)->usernames.front();
  // The provider's password is the one a password request for the pair releases: the same gate.
  auto gate = session_code_gate(app, request.session_id, provider, username);
  if (!gate) return std::unexpected(std::move(gate.error()));
  // A value here is the reply of a closed gate and ends the request; an empty one means the gate
  // is open.
  if (*gate) return std::move(**gate);
  // The budget is spent after the gate, so a request stopped there does not reach this charge, and
  // before the counter is read.
  if (auto refused = spend_daemon_budget(app)) return std::move(*refused);

  auto counter =
      call_daemon(app, [&](EnclaveClient& client) { return get_password_counter(client, account_key, username); });
  if (!counter) return std::unexpected(std::move(counter.error()));
  if (!*counter) return sso_password_failure(counter->error());

  // The derivation needs the counter, so it can only follow the two checks above, which make the
  // double dereference valid.
  auto password = call_daemon(
      app, [&](EnclaveClient& client) { return generate_password_v2(client, provider, username, **counter); });
  if (!password) return std::unexpected(std::move(password.error()));
  if (!*password) return sso_password_failure(password->error());

  // An origin that is absent, empty or the provider itself stores nothing. This step comes after
  // the derivation, so a request that failed earlier leaves no association behind.
  if (request.origin_etld && !request.origin_etld->empty() && *request.origin_etld != provider) {
    auto associated = call_daemon(
        app, [&](EnclaveClient& client) { return set_sso_association(client, *request.origin_etld, provider); });
    // Only a lost lock counts: the association is a convenience for the next visit, and the
    // credentials stand without it.
    if (!associated) return std::unexpected(std::move(associated.error()));
  }

  const json::Value payload = json::Value::object({{"password", json::Value::string(SecretString((*password)->view()))},
                                                   {"username", json::Value::string(username)}});
  return ipc_response::SsoCredentials{
      .username = username, .password = std::string((*password)->view()), .signature = sign_response_payload(payload)};
}

IpcResponse get_signing_public_key(const AppContext&, const ipc_message::GetSigningPublicKey&) {
  auto public_key = setup::ensure_signing_keypair();
  // No daemon command is made here, so there is no lock error to pass on and the one failure
  // becomes an ordinary error reply.
  if (!public_key) return failure_reply(kFailedToGetSigningKey, public_key.error());
  const json::Value payload = json::Value::object({{"public_key", json::Value::string(*public_key)}});
  // This reply takes an empty string when signing fails, where the other replies in this file are
  // handed the optional as it is.
  return ipc_response::SigningPublicKey{.public_key = *public_key,
                                        .signature = sign_response_payload(payload).value_or(std::string())};
}

}  // namespace hollistern::app::bridge
