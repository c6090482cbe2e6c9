// One exchange per operation: the reply must be the variant that answers the command; an Error reply
// becomes the operation's own text around the daemon's message, so a mismatch between the two
// programs shows up as a failure, never as a wrong value.
#include "enclave_client/methods.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "enclave_client/launch.h"
#include "hollistern/crypto/mlkem768.h"
#include "hollistern/crypto/session_wrap.h"
#include "hollistern/keystore.h"

namespace hollistern::app {

namespace {

namespace mlkem = crypto::mlkem768;

// An Error reply whose message is passed on as it is.
constexpr std::string_view kMessageAlone = "{}";

// The legacy set-up entry that older versions of the application kept themselves.
constexpr std::string_view kLegacyPassphraseAccount = "passphrase_config";
// The daemon's text for an account without TOTP, which is an answer, not a failure.
constexpr std::string_view kNoTotpConfiguration = "No TOTP configuration found";
// The daemon's text for a site-metadata key without a record.
constexpr std::string_view kNoMetadataFound = "No metadata found";

// Call sites fill this positionally, so the order of the fields is part of the contract: {"Setup
// failed: {}"} sets on_error alone, a second string sets on_other, and the defaults cover the
// rest. The views own nothing, so they must refer to text that outlives the exchange, as the
// literals and constants used here do.
struct ReplyTexts {
  // A format string with one "{}" for the daemon's message. It reaches fmt at run time, so a
  // malformed one is not caught by the compiler but throws when the first Error reply arrives.
  std::string_view on_error;
  // Used word for word when the reply is neither the accepted variant nor an Error; a "{}" in it
  // would not be filled in.
  std::string_view on_other = kUnexpectedResponse;
  // An Error reply whose message holds this text (none when empty) fails with kind NotFound: the
  // daemon's one way of saying that it holds no such record.
  std::string_view not_found = {};
};

// Builds the failure for an Error reply. The daemon's message is passed as a format argument, not
// as part of the format, so braces inside it stay plain text.
std::unexpected<Error> error_reply(std::string_view on_error, const response::Error& reply,
                                   std::string_view not_found = {}) {
  // The empty check must come first: searching for an empty string succeeds at position 0, so
  // without it every Error reply would get the kind NotFound.
  const bool is_not_found = !not_found.empty() && reply.message.find(not_found) != std::string::npos;
  // With on_error "Failed to get metadata: {}", not_found "No metadata found" and that same
  // message, the result is "Failed to get metadata: No metadata found" of kind NotFound. With
  // not_found left empty the text is the same but the kind is Other.
  return fail(is_not_found ? ErrorKind::NotFound : ErrorKind::Other,
              fmt::format(fmt::runtime(on_error), reply.message));
}

// One exchange as every operation sees it: the exchange's own failure passes through unchanged, and
// the daemon's two answers for a session that is locked or has lapsed fail with kSessionLocked (kind
// SessionLocked), whatever the command, so every caller learns that a new unlock is needed.
Result<EnclaveResponse> exchange(EnclaveClient& client, EnclaveCommand command) {
  // The command is consumed here, so a caller that wants to repeat an operation has to build a new
  // one.
  auto reply = client.send_command(std::move(command));
  if (!reply) return reply;
  // Sorting these two out here, before a caller looks at the variant, keeps them from ending as
  // "unexpected response" failures in expect and in the operations that read the reply themselves.
  if (std::holds_alternative<response::SessionLocked>(*reply) ||
      std::holds_alternative<response::SessionExpired>(*reply)) {
    return fail(ErrorKind::SessionLocked, std::string(kSessionLocked));
  }
  return reply;
}

// Exchanges `command`; the `Accepted` reply is handed to `take`, whose value (or nothing) is the
// result.
template <class Accepted, class Take>
auto expect(EnclaveClient& client, EnclaveCommand command, ReplyTexts texts, Take take)
    -> Result<std::invoke_result_t<Take, Accepted&&>> {
  // The order of the tests decides the outcome: failed exchange or locked session, then the
  // accepted variant, then Error, then anything else. `take` runs at most once, and before this
  // function returns, so it may capture the caller's locals by reference.
  auto reply = exchange(client, std::move(command));
  // The error is wrapped again because this function's Result holds a different value type from
  // the exchange's.
  if (!reply) return std::unexpected(reply.error());
  // The pointer leads into `reply`, which lives until the return, so `take` may move fields out of
  // it but must not return a reference or view into it.
  if (auto* accepted = std::get_if<Accepted>(&*reply)) {
    // A void `take` has no value to put into the Result, so it is called for its effect and an
    // empty success is returned. If `take` itself returns a Result, that one ends up nested inside
    // the outer one, and the caller has to check both; register_kyber_key does so.
    if constexpr (std::is_void_v<std::invoke_result_t<Take, Accepted&&>>) {
      take(std::move(*accepted));
      return {};
    } else {
      return take(std::move(*accepted));
    }
  }
  // not_found comes along here, which lets an operation choose the NotFound kind through its texts
  // without reading the reply itself.
  if (auto* error = std::get_if<response::Error>(&*reply)) return error_reply(texts.on_error, *error, texts.not_found);
  return fail(std::string(texts.on_other));
}

// For replies that carry nothing the caller needs.
template <class Accepted>
Status expect_done(EnclaveClient& client, EnclaveCommand command, ReplyTexts texts) {
  // The empty lambda returns void, which selects the valueless branch of expect. The type of the
  // reply is still checked, so a wrong variant fails here too; just its contents are dropped.
  return expect<Accepted>(client, std::move(command), texts, [](Accepted&&) {});
}

// Commands carry their bytes as owned Bytes, while callers pass views; the copy cuts the tie to
// the caller's buffer. An empty span gives empty Bytes.
Bytes to_bytes(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The application's half of the daemon's session-key wrap. Opening it proves that the daemon
// encapsulated to our key; the shared secret is what we keep.
Result<MlKemSession> open_session_wrap(std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> kem_ct) {
  // `secret_key` must belong to the public key that was sent in the registration which produced
  // `kem_ct`; the two are a pair for one exchange.
  auto opened = crypto::unwrap_session_key(secret_key, kem_ct);
  if (!opened) return fail("Failed to open the enclave's session-key wrap", opened.error());
  // The shared secret is moved into the session, and whatever else the unwrap returned is dropped
  // with `opened` at the end of this function.
  return MlKemSession{std::move(opened->shared_secret)};
}

}  // namespace

// Turns bytes into a JSON array of numbers from 0 to 255, not into a hex or Base64 string: the
// bytes 01 ff become [1, 255], and an empty span becomes an empty array.
json::Value bytes_value(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(json::Value::unsigned_integer(b));
  return json::Value::array(std::move(out));
}

// ---- Set-up and session ----------------------------------------------------------------------

Result<bool> is_configured(EnclaveClient& client) {
  // The Result tells whether the question was answered and the bool inside is the answer. A caller
  // that tests the Result alone takes "not configured" for "configured"; the same holds for the
  // other operations here that return Result<bool>.
  return expect<response::Configured>(client, command::IsConfigured{}, {"Failed to check configuration: {}"},
                                      [](response::Configured&& r) { return r.is_configured; });
}

Status setup_passphrases(EnclaveClient& client, const PassphraseData& data) {
  return expect_done<response::SetupSuccess>(client, command::Setup{data}, {"Setup failed: {}"});
}

Status clear_passphrases(EnclaveClient& client) {
  return expect_done<response::ClearSuccess>(client, command::Clear{}, {"Clear failed: {}"});
}

// Drops the legacy entry first, then has the daemon load its own stored configuration. No
// passphrase passes through this function; it learns no more than whether the load found
// something.
Status restore_passphrases(EnclaveClient& client) {
  // Whether the legacy entry existed, or could be removed at all, changes nothing that follows.
  (void)keystore::remove(kKeystoreService, kLegacyPassphraseAccount);
  // SelfLoad is answered with IsLoaded, so a well-formed reply can still carry false. The two
  // checks below separate a failed exchange from a daemon that answered but had nothing to load.
  auto loaded =
      expect<response::IsLoaded>(client, command::SelfLoad{}, {kMessageAlone, "Unexpected response on SelfLoad"},
                                 [](response::IsLoaded&& r) { return r.loaded; });
  if (!loaded) return std::unexpected(loaded.error());
  // The false answer becomes an error here because the function returns a Status, which has no
  // room for a bool.
  if (!*loaded) return fail("No stored passphrase config (not configured)");
  return {};
}

// The data is moved out of the reply, so the result does not leave a second copy behind in the
// variant.
Result<PassphraseData> get_passphrase_data(EnclaveClient& client) {
  return expect<response::PassphraseDataResult>(client, command::GetPassphraseData{},
                                                {kMessageAlone, "Unexpected response on GetPassphraseData"},
                                                [](response::PassphraseDataResult&& r) { return std::move(r.data); });
}

Result<SecretString> get_default_username(EnclaveClient& client) {
  // There is no command for the name alone: the whole passphrase record is fetched and everything
  // but the name is dropped when `data` goes out of scope. Failures therefore carry the texts of
  // get_passphrase_data.
  auto data = get_passphrase_data(client);
  if (!data) return std::unexpected(data.error());
  return std::move(data->default_username);
}

Result<bool> check_identity(EnclaveClient& client, std::string_view isbn, std::uint16_t page1, std::uint16_t page2) {
  // Details that do not match come back as a successful result holding false; an error means that
  // the check itself gave no answer. page1 and page2 have the same type, so swapping them would
  // compile without a warning.
  return expect<response::IdentityVerified>(client, command::VerifyIdentity{SecretString(isbn), page1, page2},
                                            {kMessageAlone, "Unexpected response on VerifyIdentity"},
                                            [](response::IdentityVerified&& r) { return r.matches; });
}

Result<std::string> get_verification_fingerprint(EnclaveClient& client) {
  return expect<response::VerificationFingerprint>(
      client, command::GetVerificationFingerprint{}, {"Failed to get verification fingerprint: {}"},
      [](response::VerificationFingerprint&& r) { return std::move(r.fingerprint); });
}

Result<StorageTier> unlock_session(EnclaveClient& client, std::string_view pepper) {
  // With kMessageAlone the daemon's own message reaches the caller with nothing added. on_other is
  // left out, so a wrong variant fails with kUnexpectedResponse.
  return expect<response::SessionUnlocked>(client, command::UnlockSession{SecretString(pepper)}, {kMessageAlone},
                                           [](response::SessionUnlocked&& r) { return r.tier; });
}

Result<StorageTier> unlock_session_with_pin(EnclaveClient& client, std::string_view pin) {
  // Answered by the same SessionUnlocked variant as unlock_session, so callers can treat the tier
  // alike whichever way the session was opened.
  return expect<response::SessionUnlocked>(client, command::UnlockSessionWithPin{SecretString(pin)}, {kMessageAlone},
                                           [](response::SessionUnlocked&& r) { return r.tier; });
}

// Makes a fresh key pair, sends the public half, opens the returned ciphertext with the secret
// half and leaves the resulting session with the client. The pair is a local, so each call uses a
// new one and the secret key does not outlive the call.
Status register_kyber_key(EnclaveClient& client) {
  auto pair = mlkem::keygen();
  if (!pair) return fail("Failed to generate ML-KEM-768 key pair", pair.error());
  // open_session_wrap returns a Result, so `session` is a Result inside a Result: the outer one
  // fails when the exchange does, the inner one when the daemon answered but its ciphertext could
  // not be opened.
  auto session = expect<response::KyberKeyRegistered>(
      client, command::RegisterKyberPublicKey{pair->public_key},
      {"P6 Kyber key registration failed: {}", "Unexpected response on RegisterKyberPublicKey"},
      [&](response::KyberKeyRegistered&& r) { return open_session_wrap(pair->secret_key.span(), r.kem_ct); });
  // Outer layer first, since reading the inner one is valid only once the outer holds a value.
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::unexpected(session->error());
  // Reached after both layers have succeeded, so a failed registration does not touch the session
  // the client may already hold. The double dereference goes through both Results to the
  // MlKemSession.
  client.keep_mlkem_session(std::move(**session));
  return {};
}

// ---- Site metadata and usernames ---------------------------------------------------------------

Result<SiteMetadata> get_site_metadata(EnclaveClient& client, std::string_view site) {
  // The designated initialisers skip on_other and so keep its default. A site without a record
  // fails with kind NotFound, which lets callers tell it from a real failure without comparing
  // texts.
  return expect<response::Metadata>(client, command::GetMetadata{std::string(site)},
                                    {.on_error = "Failed to get metadata: {}", .not_found = kNoMetadataFound},
                                    [](response::Metadata&& r) { return std::move(r.metadata); });
}

Status set_site_metadata(EnclaveClient& client, std::string_view site, const SiteMetadata& metadata) {
  return expect_done<response::MetadataSet>(client, command::SetMetadata{std::string(site), metadata},
                                            {"Failed to set metadata: {}"});
}

Status delete_site_metadata(EnclaveClient& client, std::string_view site) {
  // Deleting is confirmed with MetadataSet, the same variant that confirms set_site_metadata;
  // there is no separate reply for it to wait for.
  return expect_done<response::MetadataSet>(client, command::DeleteMetadata{std::string(site)},
                                            {"Failed to delete metadata: {}"});
}

Result<UsernameRegistry> get_username_registry(EnclaveClient& client) {
  return expect<response::Registry>(client, command::GetUsernameRegistry{}, {"Failed to get username registry: {}"},
                                    [](response::Registry&& r) { return std::move(r.registry); });
}

Result<std::uint8_t> register_username(EnclaveClient& client, std::string_view username) {
  // The id is one byte, so it ranges from 0 to 255, and 0 is passed on like any other value.
  // remove_username takes an id of the same width.
  return expect<response::UsernameId>(client, command::RegisterUsername{std::string(username)},
                                      {"Failed to register username: {}"},
                                      [](response::UsernameId&& r) { return r.id; });
}

Result<std::vector<std::string>> get_site_usernames(EnclaveClient& client, std::string_view site) {
  return expect<response::SiteUsernames>(client, command::GetSiteUsernames{std::string(site)},
                                         {"Failed to get site usernames: {}"},
                                         [](response::SiteUsernames&& r) { return std::move(r.usernames); });
}

Result<response::DeduplicationComplete> deduplicate_usernames(EnclaveClient& client) {
  // The whole reply is the result. The lambda's deduced return type is a plain value, not a
  // reference, so nothing points into the reply after expect has returned.
  return expect<response::DeduplicationComplete>(client, command::DeduplicateUsernames{},
                                                 {"Failed to deduplicate usernames: {}"},
                                                 [](response::DeduplicationComplete&& r) { return r; });
}

Result<std::optional<std::string>> remove_username(EnclaveClient& client, std::uint8_t id) {
  // Callers have two layers to test: the Result for a failed removal, then the optional for
  // whether a name came back.
  return expect<response::UsernameRemoved>(client, command::RemoveUsername{id}, {"Failed to remove username: {}"},
                                           [](response::UsernameRemoved&& r) { return std::move(r.username); });
}

Result<response::RegistryRebuilt> rebuild_username_registry(EnclaveClient& client) {
  return expect<response::RegistryRebuilt>(client, command::RebuildUsernameRegistry{},
                                           {"Failed to rebuild registry: {}"},
                                           [](response::RegistryRebuilt&& r) { return r; });
}

// ---- Passwords and SSO -------------------------------------------------------------------------

Result<SecretBuffer> generate_password_v2(EnclaveClient& client, std::string_view site, std::string_view username,
                                          std::uint32_t counter) {
  // Reads the reply itself instead of using expect, in the same order: accepted variant, Error,
  // anything else. A change to the order in expect has to be repeated here.
  auto reply = exchange(client, command::GeneratePasswordV2{std::string(site), std::string(username), counter});
  if (!reply) return std::unexpected(reply.error());
  if (auto* password = std::get_if<response::PasswordV2>(&*reply)) {
    // The text is read from the reply, not moved out of it, so the reply's own copy lasts until
    // this function returns.
    return SecretBuffer::from_text(password->password);
  }
  // Called without a not_found text, so every Error reply here has the kind Other.
  if (auto* error = std::get_if<response::Error>(&*reply)) return error_reply(kMessageAlone, *error);
  return fail(std::string(kUnexpectedResponse));
}

Result<std::uint32_t> get_password_counter(EnclaveClient& client, std::string_view site, std::string_view username) {
  // Reading, rotating and resetting a counter are all answered by PasswordCounter, so the reply
  // type does not show which of them ran; the command alone decides that.
  return expect<response::PasswordCounter>(client,
                                           command::GetPasswordCounter{std::string(site), std::string(username)},
                                           {kMessageAlone}, [](response::PasswordCounter&& r) { return r.counter; });
}

Result<std::uint32_t> rotate_password_counter(EnclaveClient& client, std::string_view site, std::string_view username) {
  // The value returned is the one in the daemon's reply. Nothing is added on this side, so callers
  // should use it as it is and not count up from an earlier value.
  return expect<response::PasswordCounter>(client,
                                           command::RotatePasswordCounter{std::string(site), std::string(username)},
                                           {kMessageAlone}, [](response::PasswordCounter&& r) { return r.counter; });
}

Status reset_password_counter(EnclaveClient& client, std::string_view site, std::string_view username) {
  // The reply carries a counter here as well, but it is dropped; a caller that needs the value
  // after the reset asks with get_password_counter.
  return expect_done<response::PasswordCounter>(
      client, command::ResetPasswordCounter{std::string(site), std::string(username)}, {kMessageAlone});
}

Result<std::optional<std::string>> get_sso_association(EnclaveClient& client, std::string_view origin) {
  return expect<response::SsoAssociation>(client, command::GetSsoAssociation{std::string(origin)}, {kMessageAlone},
                                          [](response::SsoAssociation&& r) { return std::move(r.provider); });
}

Status set_sso_association(EnclaveClient& client, std::string_view origin, std::string_view provider) {
  // Setting and clearing an association share the SsoAssociationSet reply, so
  // clear_sso_association below waits for the same variant.
  return expect_done<response::SsoAssociationSet>(
      client, command::SetSsoAssociation{std::string(origin), std::string(provider)}, {kMessageAlone});
}

Status clear_sso_association(EnclaveClient& client, std::string_view origin) {
  return expect_done<response::SsoAssociationSet>(client, command::ClearSsoAssociation{std::string(origin)},
                                                  {kMessageAlone});
}

// ---- TOTP ------------------------------------------------------------------------------------

Status add_totp_config(EnclaveClient& client, command::AddTotpConfig config) {
  // `config` is taken by value and moved on into the command, so a caller that moves its own
  // object in avoids a copy of the contents.
  return expect_done<response::TotpConfigAdded>(client, std::move(config), {"Failed to add TOTP config: {}"});
}

Result<std::optional<SecretString>> generate_totp_code(EnclaveClient& client, std::string_view site,
                                                       std::string_view username) {
  // expect turns each Error reply into a failure, but here one of them is a valid answer, so the
  // reply is sorted out by hand. The outcomes are a code, an empty optional for an account without
  // TOTP, or an error.
  auto reply = exchange(client, command::GetTotpCode{std::string(site), std::string(username)});
  if (!reply) return std::unexpected(reply.error());
  if (auto* code = std::get_if<response::TotpCode>(&*reply)) return std::optional<SecretString>(std::move(code->code));
  if (auto* error = std::get_if<response::Error>(&*reply)) {
    // This test has to precede the general error below. It looks for the text anywhere in the
    // message, so added words around it do no harm, but a reworded daemon message would turn "no
    // TOTP here" into a failure.
    if (error->message.find(kNoTotpConfiguration) != std::string::npos) return std::optional<SecretString>();
    return error_reply("Failed to generate TOTP code: {}", *error);
  }
  return fail(std::string(kUnexpectedResponse));
}

Result<std::vector<TotpAccount>> list_totp_accounts(EnclaveClient& client) {
  return expect<response::TotpAccounts>(client, command::ListTotpAccounts{}, {"Failed to list TOTP accounts: {}"},
                                        [](response::TotpAccounts&& r) { return std::move(r.accounts); });
}

Status remove_totp_config(EnclaveClient& client, std::string_view site, std::string_view username) {
  return expect_done<response::TotpConfigRemoved>(client,
                                                  command::RemoveTotpConfig{std::string(site), std::string(username)},
                                                  {"Failed to remove TOTP config: {}"});
}

Result<TotpConfig> parse_otpauth_uri(EnclaveClient& client, std::string_view uri) {
  // An otpauth URI contains the account's shared TOTP secret as a parameter, which is why it
  // travels as a SecretString and not as a plain string like the site names.
  return expect<response::TotpConfigParsed>(client, command::ParseOtpauthUri{SecretString(uri)},
                                            {"Failed to parse otpauth URI: {}"},
                                            [](response::TotpConfigParsed&& r) { return std::move(r.config); });
}

Result<bool> validate_totp_setup(EnclaveClient& client, std::string_view site, std::string_view username,
                                 std::string_view test_code) {
  // A code that does not match is a successful result holding false, not an error.
  return expect<response::TotpValidation>(
      client, command::ValidateTotpSetup{std::string(site), std::string(username), SecretString(test_code)},
      {"Failed to validate TOTP setup: {}"}, [](response::TotpValidation&& r) { return r.valid; });
}

Result<bool> has_totp_config(EnclaveClient& client, std::string_view site, std::string_view username) {
  return expect<response::HasTotp>(client, command::HasTotpConfig{std::string(site), std::string(username)},
                                   {"Failed to check TOTP config: {}"},
                                   [](response::HasTotp&& r) { return r.has_config; });
}

// ---- Passkeys ----------------------------------------------------------------------------------

Result<json::Value> create_passkey(EnclaveClient& client, std::string_view site, std::string_view rp_id,
                                   std::string_view username, std::span<const std::uint8_t> user_handle,
                                   std::optional<std::uint8_t> version) {
  // The command's fields are in a different order from this function's parameters: the user handle
  // comes before the username. `version` is handed on as given, so an empty optional leaves the
  // choice to the daemon.
  return expect<response::PasskeyCreated>(
      client,
      command::CreatePasskey{std::string(site), std::string(rp_id), to_bytes(user_handle), std::string(username),
                             version},
      {"Failed to create passkey: {}"}, [](response::PasskeyCreated&& r) {
        // Each field becomes an array of numbers through bytes_value, so a reader of this object
        // must rebuild the bytes from numbers and not decode a string.
        return json::Value::object({{"attestation_object", bytes_value(r.attestation_object)},
                                    {"authenticator_data", bytes_value(r.authenticator_data)},
                                    {"credential_id", bytes_value(r.credential_id)},
                                    {"public_key", bytes_value(r.public_key)}});
      });
}

Result<json::Value> sign_passkey_challenge(EnclaveClient& client, std::span<const std::uint8_t> credential_id,
                                           std::span<const std::uint8_t> challenge, std::string_view rp_id) {
  // The credential id and the challenge have the same type, so the compiler would not notice if
  // they were swapped; the id comes first.
  return expect<response::SignatureGenerated>(
      client, command::SignChallenge{to_bytes(credential_id), to_bytes(challenge), std::string(rp_id)},
      {"Failed to sign challenge: {}"}, [](response::SignatureGenerated&& r) {
        // In WebAuthn the signature covers the authenticator data, so these bytes have to reach
        // the relying party unchanged together with the signature. The counter is a plain number
        // here, unlike the two byte arrays.
        return json::Value::object({{"authenticator_data", bytes_value(r.authenticator_data)},
                                    {"counter", json::Value::unsigned_integer(r.counter)},
                                    {"signature", bytes_value(r.signature)}});
      });
}

Result<std::vector<json::Value>> list_passkeys(EnclaveClient& client) {
  // These entries are already JSON values and pass through unread, whereas get_passkeys_for_rp
  // returns typed PasskeyAccount records.
  return expect<response::PasskeysList>(client, command::ListPasskeys{}, {"Failed to list passkeys: {}"},
                                        [](response::PasskeysList&& r) { return std::move(r.passkeys); });
}

Result<std::vector<PasskeyAccount>> get_passkeys_for_rp(EnclaveClient& client, std::string_view rp_id) {
  return expect<response::RpPasskeys>(client, command::GetPasskeysForRp{std::string(rp_id)},
                                      {"Failed to get passkeys for RP: {}"},
                                      [](response::RpPasskeys&& r) { return std::move(r.passkeys); });
}

Status remove_passkey(EnclaveClient& client, std::span<const std::uint8_t> credential_id) {
  return expect_done<response::PasskeyRemoved>(client, command::RemovePasskey{to_bytes(credential_id)},
                                               {"Failed to remove passkey: {}"});
}

// ---- Notes and verification image ------------------------------------------------------------

Result<std::optional<SecretString>> get_note(EnclaveClient& client, std::string_view site, std::string_view username) {
  // The Result reports a failed exchange; whether there is a note is told by the optional inside
  // it.
  return expect<response::NoteResult>(client, command::GetNote{std::string(site), std::string(username)},
                                      {"Failed to get note: {}"},
                                      [](response::NoteResult&& r) { return std::move(r.note); });
}

Status set_note(EnclaveClient& client, std::string_view site, std::string_view username, std::string_view note) {
  // The note's text is wrapped in a SecretString, while the site and username that serve as its
  // key are ordinary strings.
  return expect_done<response::NoteSet>(client,
                                        command::SetNote{std::string(site), std::string(username), SecretString(note)},
                                        {"Failed to set note: {}"});
}

Status store_verification_image(EnclaveClient& client, std::span<const std::uint8_t> image_data) {
  return expect_done<response::VerificationImageStored>(client, command::StoreVerificationImage{to_bytes(image_data)},
                                                        {"Failed to store verification image: {}"});
}

Result<std::optional<Bytes>> load_verification_image(EnclaveClient& client) {
  // A missing image has a reply variant of its own, so expect, which accepts one variant, does not
  // fit. Unlike generate_totp_code, no message text has to be searched to recognise the empty
  // case.
  auto reply = exchange(client, command::LoadVerificationImage{});
  if (!reply) return std::unexpected(reply.error());
  if (auto* image = std::get_if<response::VerificationImage>(&*reply)) {
    return std::optional<Bytes>(std::move(image->image_data));
  }
  // An empty optional means that no image is stored. A stored image of zero bytes would still be
  // an optional with a value, so callers should test the optional and not the size.
  if (std::holds_alternative<response::NoVerificationImage>(*reply)) return std::optional<Bytes>();
  if (auto* error = std::get_if<response::Error>(&*reply))
    return error_reply("Failed to load verification image: {}", *error);
  return fail(std::string(kUnexpectedResponse));
}

Status delete_verification_image(EnclaveClient& client) {
  return expect_done<response::VerificationImageDeleted>(client, command::DeleteVerificationImage{},
                                                         {"Failed to delete verification image: {}"});
}

Result<bool> has_verification_image(EnclaveClient& client) {
  // Answers without moving the image data between the processes, unlike a call of
  // load_verification_image for the same question.
  return expect<response::VerificationImagePresent>(client, command::HasVerificationImage{},
                                                    {"Failed to check verification image: {}"},
                                                    [](response::VerificationImagePresent&& r) { return r.has_image; });
}

// ---- Sync ------------------------------------------------------------------------------------

Result<response::SyncState> get_sync_state(EnclaveClient& client) {
  // The lambda's deduced return type is a value, so std::move here moves the state into the result
  // and does not return a reference into the reply.
  return expect<response::SyncState>(client, command::GetSyncState{}, {"GetSyncState failed: {}"},
                                     [](response::SyncState&& r) { return std::move(r); });
}

Result<std::vector<SyncDocument>> get_sync_documents(EnclaveClient& client, std::vector<std::string> keys) {
  // The key list is consumed by the command and sent as given; an empty list is not treated
  // specially on this side.
  return expect<response::SyncDocuments>(client, command::GetSyncDocuments{std::move(keys)},
                                         {"GetSyncDocuments failed: {}"},
                                         [](response::SyncDocuments&& r) { return std::move(r.documents); });
}

Result<response::SyncApplied> apply_sync_documents(EnclaveClient& client, std::vector<SyncDocument> documents) {
  // The documents are moved into the command, so after a failed call a caller that moved its
  // vector in no longer has them and needs its own copy to try again.
  return expect<response::SyncApplied>(client, command::ApplySyncDocuments{std::move(documents)},
                                       {"ApplySyncDocuments failed: {}"}, [](response::SyncApplied&& r) { return r; });
}

Status set_sync_auth_token(EnclaveClient& client, std::string_view access_token, std::string_view credential_id) {
  // Both arguments are string views, so their order is not checked by the compiler: access token
  // first, credential id second.
  return expect_done<response::SyncAuthTokenSet>(
      client, command::SyncSetAuthToken{SecretString(access_token), SecretString(credential_id)},
      {"SyncSetAuthToken failed: {}"});
}

Result<response::SyncAuthTokens> get_sync_auth_tokens(EnclaveClient& client) {
  return expect<response::SyncAuthTokens>(client, command::GetSyncAuthTokens{}, {"GetSyncAuthTokens failed: {}"},
                                          [](response::SyncAuthTokens&& r) { return std::move(r); });
}

Status clear_sync_auth_tokens(EnclaveClient& client) {
  return expect_done<response::SyncAuthTokensCleared>(client, command::ClearSyncAuthTokens{},
                                                      {"ClearSyncAuthTokens failed: {}"});
}

}  // namespace hollistern::app
