// The actions the desktop application answers, and the local push trigger that stands among them.
// Each forwarded arm writes its entry line, then goes to the application.
#include <string>
#include <utility>
#include <vector>

#include "hollistern/codec.h"

#include "bridge/app_link.h"
#include "diagnostics/host_log.h"
#include "handler/actions.h"
#include "messaging/debug_text.h"

namespace hollistern::host {
namespace {

// The format's first argument is fixed as unsigned, so a caller's text has to start its
// placeholders with the one for the process id and pass only the rest. With id 4321, "[PID {}]
// Handling CreatePasskey for {}" and "example.com" give "[PID 4321] Handling CreatePasskey for
// example.com".
template <class... Args>
void entry_line(fmt::format_string<unsigned, Args...> format, Args&&... args) {
  // The plain logger adds no prefix, since the text brings its own "[PID ...]" one.
  kPlainLine.line(format, process_id(), std::forward<Args>(args)...);
}

// A Base64 field of a passkey request, decoded before the application is contacted; a failure writes
// "[Native Host] Failed to decode {field} from base64: {why}" and answers `answer` with the same text.
Result<std::vector<std::uint8_t>> decoded(std::string_view text, std::string_view field,
                                          fmt::format_string<std::string&> answer) {
  // The result is tested before anything is written, so a good field leaves no line here; callers
  // that want the decoded sizes in the log write them themselves.
  auto bytes = codec::base64_decode_checked(text);
  if (bytes) return std::move(*bytes);
  // Kept in a named string because it is used twice and `answer` is declared for an lvalue
  // std::string&; a temporary would not match that format type.
  std::string why = codec::base64_failure_text(bytes.error());
  kNativeHostLine.line("Failed to decode {} from base64: {}", field, why);
  return fail(fmt::format(answer, why));
}

}  // namespace

Response handle(request::GeneratePasswordIpc request, HostState&) {
  entry_line("[PID {}] Handling GeneratePasswordIpc");
  // Written before the return statement, which moves `site` and `username` away. The same order
  // holds in the other arms: log first, move last, and read no field afterwards.
  kNativeHostLine.line("Password request for site: {}, username: {}", request.site, request.username);
  // `length` stays here: the application's password request has no member for it.
  return app_link::request_password(app_link::request_session_id(), std::move(request.site),
                                    std::move(request.username), std::move(request.url));
}

Response handle(request::UnlockSession request, HostState&) {
  entry_line("[PID {}] Handling UnlockSession");
  // A fixed text, with no field of the request in it: the logger redacts nothing, so the PIN must
  // stay out of the line.
  kNativeHostLine.write("Unlock session request");
  return app_link::request_unlock(app_link::request_session_id(), std::move(request.pin));
}

Response handle(request::SubmitTotp request, HostState&) {
  entry_line("[PID {}] Handling SubmitTotp");
  // Names the site and the user but leaves out `totp_code`, which is a secret and goes only to the
  // application link.
  kNativeHostLine.line("TOTP submission for site: {}, username: {}", request.site, request.username);
  return app_link::submit_totp(app_link::request_session_id(), std::move(request.totp_code), std::move(request.site),
                               std::move(request.username));
}

Response handle(request::GetSiteUsernamesIpc request, HostState&) {
  entry_line("[PID {}] Handling GetSiteUsernamesIpc");
  kNativeHostLine.line("Getting usernames for site: {}", request.site);
  return app_link::get_site_usernames(std::move(request.site), std::move(request.url));
}

Response handle(request::GetSiteMetadataIpc request, HostState&) {
  entry_line("[PID {}] Handling GetSiteMetadataIpc");
  kNativeHostLine.line("Getting metadata for site: {} / user: {}", request.site, request.username);
  return app_link::get_site_metadata(std::move(request.site), std::move(request.username));
}

Response handle(request::HasTotpConfig request, HostState&) {
  entry_line("[PID {}] Handling HasTotpConfig");
  kNativeHostLine.line("Checking TOTP config for site: {} / user: {}", request.site, request.username);
  return app_link::has_totp_config(std::move(request.site), std::move(request.username));
}

Response handle(request::GetTotpCode request, HostState&) {
  entry_line("[PID {}] Handling GetTotpCode");
  kNativeHostLine.line("Getting TOTP code for site: {} / user: {}", request.site, request.username);
  // The link's answer is returned as it is, and this arm writes none of it to the log.
  return app_link::get_totp_code(std::move(request.site), std::move(request.username));
}

Response handle(request::GetSsoCredentials request, HostState&) {
  entry_line("[PID {}] Handling GetSsoCredentials for provider: {}", request.provider);
  kNativeHostLine.line("Getting SSO credentials for provider: {}", request.provider);
  // `provider` has already served both lines above, so it can be given away here.
  return app_link::request_sso_credentials(std::move(request.provider), std::move(request.origin));
}

Response handle(request::TriggerLocalPushRequest request, HostState&) {
  entry_line("[PID {}] Handling TriggerLocalPushRequest");
  kNativeHostLine.line("Triggering local push request for {}@{} from {}", request.username, request.site,
                       request.ip_address);
  kNativeHostLine.line("User agent: {}", request.user_agent);
  return Response::ok(data_object({{"message", json::Value::string("Push approval flow initiated")},
                                   {"status", json::Value::string("triggered")}}));
}

Response handle(request::CreatePasskey request, HostState&) {
  entry_line("[PID {}] Handling CreatePasskey for {}", request.rp_id);
  kNativeHostLine.line("Creating passkey for {} (user: {})", request.rp_id, request.user_name);
  // Both fields are decoded one after the other, and the first bad one ends the action. If
  // `user_id` and `challenge` are both malformed, the reply speaks of `user_id` alone and the
  // challenge is never looked at.
  auto user_id = decoded(request.user_id, "user_id", "Invalid base64 user_id: {}");
  // The error already holds the full reply text built by decoded(), so it is passed on without a
  // further prefix.
  if (!user_id) return Response::failure(user_id.error().message());
  auto challenge = decoded(request.challenge, "challenge", "Invalid base64 challenge: {}");
  if (!challenge) return Response::failure(challenge.error().message());
  // Gives sizes of the decoded bytes, not of the Base64 text: a `user_id` of "AQID" counts as 3
  // bytes. It has to come before the call below, which moves both vectors out.
  kNativeHostLine.line("Decoded user_id: {} bytes, challenge: {} bytes", user_id->size(), challenge->size());
  return app_link::create_passkey(std::move(request.site), std::move(request.rp_id), std::move(*user_id),
                                  std::move(request.user_name), std::move(request.user_display_name),
                                  std::move(*challenge), request.version);
}

Response handle(request::SignPasskeyChallenge request, HostState&) {
  entry_line("[PID {}] Handling SignPasskeyChallenge for {}", request.rp_id);
  kNativeHostLine.line("Signing passkey challenge for {}", request.rp_id);
  kNativeHostLine.line("client_data_hash (base64): {}", request.client_data_hash);
  // `credential_id` may be absent at this point, so the optional itself is handed to the debug
  // writer; dereferencing it here would be undefined behaviour for a request without one.
  std::string credential_text;
  debug::append_value(credential_text, request.credential_id);
  kNativeHostLine.line("credential_id (base64): {}", credential_text);
  // The hash is checked before the credential, so a request with a malformed hash and no
  // credential is answered with the hash error.
  auto hash = decoded(request.client_data_hash, "client_data_hash", "Invalid base64 client_data_hash: {}");
  if (!hash) return Response::failure(hash.error().message());
  // Must stay ahead of the dereference below. An absent credential gets this refusal of its own,
  // while an empty string counts as present and goes on to the decoder.
  if (!request.credential_id) {
    kNativeHostLine.write("No credential_id provided");
    return Response::failure("credential_id is required");
  }
  auto credential = decoded(*request.credential_id, "credential_id", "Invalid base64 credential_id: {}");
  if (!credential) return Response::failure(credential.error().message());
  kNativeHostLine.line("Decoded client_data_hash: {} bytes, credential_id: {} bytes", hash->size(), credential->size());
  // The credential goes first and the hash last, the order of the members in
  // ipc_message::SignPasskeyChallenge. Both are byte vectors, so the compiler would not notice if
  // they were swapped.
  return app_link::sign_passkey_challenge(std::move(*credential), std::move(request.rp_id), std::move(*hash));
}

Response handle(request::GetPasskeysForRp request, HostState&) {
  entry_line("[PID {}] Handling GetPasskeysForRp for {}", request.rp_id);
  kNativeHostLine.line("Getting passkeys for {}", request.rp_id);
  return app_link::get_passkeys_for_rp(std::move(request.rp_id));
}

Response handle(request::GetActivePasskeyForRp request, HostState&) {
  entry_line("[PID {}] Handling GetActivePasskeyForRp for {}", request.rp_id);
  kNativeHostLine.line("Getting active passkey for {}", request.rp_id);
  return app_link::get_active_passkey_for_rp(std::move(request.rp_id));
}

Response handle(request::SetActivePasskeyForRp request, HostState&) {
  entry_line("[PID {}] Handling SetActivePasskeyForRp for {}", request.rp_id);
  kNativeHostLine.line("Setting active passkey for {}", request.rp_id);
  // This refusal alone writes no line of its own.
  auto credential = codec::base64_decode_checked(request.credential_id);
  // Calls the codec directly, because decoded() would write a line on failure. The wording differs
  // too: "Invalid credential_id base64" here, "Invalid base64 credential_id" when signing a
  // challenge.
  if (!credential) {
    return Response::failure(
        fmt::format("Invalid credential_id base64: {}", codec::base64_failure_text(credential.error())));
  }
  // Reached only with a decoded credential, so a malformed one is refused before the application
  // is contacted.
  return app_link::set_active_passkey_for_rp(std::move(request.rp_id), std::move(*credential));
}

Response handle(request::ShowAuthenticator request, HostState&) {
  std::string site;
  // Makes a printable form of the site for the two lines below. The application link receives
  // `request.site` itself, not this text, so the rendering never reaches the message.
  debug::append_value(site, request.site);
  entry_line("[PID {}] Handling ShowAuthenticator for site: {}", site);
  kNativeHostLine.line("Showing authenticator view for site: {}", site);
  return app_link::show_authenticator(std::move(request.site));
}

// The parameter has no name because nothing in the request is read; its type serves only to select
// this overload.
Response handle(request::GetSigningPublicKey, HostState&) {
  entry_line("[PID {}] Handling GetSigningPublicKey");
  kNativeHostLine.write("Getting signing public key");
  return app_link::get_signing_public_key();
}

}  // namespace hollistern::host
