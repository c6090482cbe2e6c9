// The bridge's password requests: glue between the bridge's messages, the session manager's code
// gate, the enclave client, the desktop notification of a session code and the reply signatures.
#include "bridge/password_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "bridge/app_requests.h"
#include "bridge/log.h"
#include "bridge/signature.h"
#include "core/session_code.h"
#include "enclave_client/methods.h"
#include "hollistern/secret_memory.h"
#include "hollistern/site_key.h"
#include "session/session_manager.h"
#include "vault/vault_client.h"

namespace hollistern::app::bridge {
namespace {

// The member that tells the two signed payloads of "password_generated" apart: the reply to a
// password request signs it, the reply to a submitted code does not.
constexpr std::string_view kPasswordGeneratedStatus = "password_generated";

enum class SignedStatus { Included, Left };

ipc_response::Error password_failure(const Error& cause) {
  return ipc_response::Error{fmt::format("{}: {}", kFailedToGeneratePassword, cause.message())};
}

// The site key a password request names: only a given `url` is reduced; `site` stays as sent.
std::string site_key_of(const ipc_message::PasswordRequest& request) {
  return request.url ? site_key::extract_etld_plus_one(*request.url) : request.site;
}

// Whether the daemon holds a TOTP configuration of the site's own, which stands in for the session
// code. A question that fails counts as none; only a poisoned lock is an error.
Result<bool> has_own_totp_config(const AppContext& app, std::string_view site, std::string_view username) {
  auto client = app.enclave->lock();
  if (!client) return std::unexpected(std::move(client.error()));
  const auto has_config = app::has_totp_config(client->client(), site, username);
  return has_config && *has_config;  // a failed question is no configuration, and is not reported
}

SessionCodeTexts bridge_wording(std::string_view shown, std::string_view site, std::string_view username) {
  return {.summary = fmt::format("{}: {}", kSessionCodeSummary, shown),
          .body = fmt::format("Site: {} | User: {}", markup_escaped(site), markup_escaped(username)),
          .urgency = std::nullopt};
}

// Shows `code` to the user as a session code: on the desktop and in the page. Neither failure
// changes the reply: the notification's is reported on standard error, the event's logged.
void show_code(const AppContext& app, std::string_view code, std::string_view site, std::string_view username) {
  if (auto sent = show_session_code(app, code, site, username, &bridge_wording); !sent) {
    log().error("Failed to emit totp-display event: {}", sent.error().message());
  }
}

void tell_session_logged(const AppContext& app, const std::string& session_id, const std::string& site,
                         const std::string& username) {
  const json::Value payload = json::Value::object({{"session_id", json::Value::string(session_id)},
                                                   {"site", json::Value::string(site)},
                                                   {"username", json::Value::string(username)}});
  if (auto sent = app.events->emit_all(kSessionLoggedEvent, payload); !sent) {
    log().error("Failed to emit session event: {}", sent.error().message());
  }
}

// "password_generated" for `password`, signed over "password" and "username", with "status" as well
// when `status` says so.
ipc_response::PasswordGenerated signed_password(std::string session_id, SitePassword password, SignedStatus status) {
  json::Object members{{"password", json::Value::string(password.password.view())},
                       {"username", json::Value::string(password.username)}};
  if (status == SignedStatus::Included) {
    members.push_back({"status", json::Value::string(kPasswordGeneratedStatus)});
  }
  return ipc_response::PasswordGenerated{.session_id = std::move(session_id),
                                         .password = std::string(password.password.view()),
                                         .username = std::move(password.username),
                                         .signature = sign_response_payload(json::Value::object(std::move(members)))};
}

// The session code challenge: a fresh code for the pair, shown, and "totp_required"; or the guard's
// refusal, with nothing shown.
IpcResponse challenge(const AppContext& app, const std::string& session_id, const std::string& site,
                      const std::string& username) {
  auto code = app.session->issue_bridge_totp(site, username);
  if (!code) return password_failure(code.error());
  if (!*code) {
    const bool paused = code->error() == session::CodeRefusal::PairPaused;
    return ipc_response::Error{std::string(paused ? kSessionCodesPaused : kTooManySessionCodes)};
  }
  show_code(app, **code, site, username);
  return ipc_response::TotpRequired{.session_id = session_id,
                                    .message = std::string(kTotpRequiredMessage),
                                    .time_since_last = app.session->get_time_until_next_totp()};
}

}  // namespace

std::optional<std::string> session_code_digits(std::string_view text) {
  std::string digits(text);
  if (digits.size() == 7 && digits[3] == ' ') digits.erase(3, 1);
  if (digits.size() != 6 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return digits;
}

Result<SitePassword> generate_password_for_site(const AppContext& app, std::string_view site,
                                                std::string_view username) {
  auto password = vault::with_vault_client(app, [&](EnclaveClient& client) -> Result<SecretBuffer> {
    auto counter = get_password_counter(client, site, username);
    if (!counter) return std::unexpected(std::move(counter.error()));
    return generate_password_v2(client, site, username, *counter);
  });
  if (!password) return std::unexpected(std::move(password.error()));
  return SitePassword{std::move(*password), std::string(username)};
}

Result<std::optional<IpcResponse>> session_code_gate(const AppContext& app, const std::string& session_id,
                                                     const std::string& site, const std::string& username) {
  // The daemon is asked about the site's own configuration only when a code is due.
  if (!app.session->should_prompt_for_totp()) return std::optional<IpcResponse>();
  auto own_totp = has_own_totp_config(app, site, username);
  if (!own_totp) return std::unexpected(std::move(own_totp.error()));
  if (*own_totp) return std::optional<IpcResponse>();
  return std::optional<IpcResponse>(challenge(app, session_id, site, username));
}

Result<IpcResponse> password_request(const AppContext& app, const ipc_message::PasswordRequest& request) {
  const std::string site = site_key_of(request);
  if (!app.session->is_unlocked()) {
    (void)app.events->emit_all(kSessionLockedEvent, json::Value::null());  // a lost event changes nothing
    show_window_with_position(app);
    return ipc_response::SessionLocked{request.session_id, std::string(kPasswordRequestLocked)};
  }
  auto gate = session_code_gate(app, request.session_id, site, request.username);
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (*gate) return std::move(**gate);
  if (auto refused = spend_daemon_budget(app)) return std::move(*refused);

  auto password = generate_password_for_site(app, site, request.username);
  if (!password) return password_failure(password.error());
  return signed_password(request.session_id, std::move(*password), SignedStatus::Included);
}

IpcResponse totp_submitted(const AppContext& app, ipc_message::TotpSubmitted& request) {
  if (!app.session->is_unlocked()) {
    return ipc_response::SessionLocked{request.session_id, std::string(kTotpSubmittedLocked)};
  }
  // Refused before the code is looked at, so that a spent budget does not also spend the code; a
  // wrong code asks the daemon nothing and spends nothing.
  if (auto refused = refuse_without_daemon_budget(app)) return std::move(*refused);
  using CodeCheck = session::SessionManager::CodeCheck;
  const CodeCheck check = app.session->check_bridge_totp(request.site, request.username, request.totp_code);
  secure_wipe(request.totp_code.data(), request.totp_code.size());
  if (check == CodeCheck::Paused) return ipc_response::Error{std::string(kSessionCodesPaused)};
  if (check == CodeCheck::Wrong) return ipc_response::Error{std::string(kInvalidTotpCode)};
  app.session->record_valid_totp();
  app.session->update_totp_activity();
  // Another connection may have spent the last unit since the look above; the code stays accepted.
  if (auto refused = spend_daemon_budget(app)) return std::move(*refused);

  // From here the code is spent and the acceptance stands, whether the daemon answers or not.
  auto password = generate_password_for_site(app, request.site, request.username);
  if (!password) return password_failure(password.error());
  tell_session_logged(app, request.session_id, request.site, request.username);
  return signed_password(request.session_id, std::move(*password), SignedStatus::Left);
}

IpcResponse totp_established(const AppContext& app, const ipc_message::TotpEstablished& request) {
  if (!app.session->is_unlocked()) {
    return ipc_response::SessionLocked{request.session_id, std::string(kTotpEstablishedLocked)};
  }
  // The caller's text reaches the desktop and the page only as a code of ours would.
  const auto digits = session_code_digits(request.totp_code);
  if (!digits) return ipc_response::Error{std::string(kNotASessionCode)};
  // The user works with the browser session the host opened.
  app.session->update_totp_activity();
  show_code(app, *digits, request.site, request.username);
  return ipc_response::NotificationShown{
      .session_id = request.session_id, .password = {}, .username = request.username};
}

}  // namespace hollistern::app::bridge
