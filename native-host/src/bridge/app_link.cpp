// The forwarded requests: one procedure for all of them, each request naming its message, its lines
// and what its accepted reply becomes.
#include "bridge/app_link.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "bridge/connection.h"
#include "bridge/ipc_message.h"
#include "diagnostics/host_log.h"
#include "hollistern/codec.h"
#include "hollistern/json.h"
#include "hollistern/secret_memory.h"
#include "messaging/debug_text.h"

namespace hollistern::host::app_link {
namespace {

// The text for a reply that is neither the expected kind nor an error. send_totp_established uses
// it too, so rewording it also changes that function's failure line.
constexpr std::string_view kUnexpectedText = "Unexpected response from desktop app";
// Goes only into the Response. The log line for the same failure starts with the request's own
// transport text: a connection closed without a reply logs "Failed to get usernames: No response
// from desktop app", while the caller gets this prefix before the same cause.
constexpr std::string_view kTransportPrefix = "Failed to communicate with desktop app: ";

// The lines of one request; an empty text writes no line.
struct Lines {
  // Owned, because callers format it from the request's values. The transport text below is only
  // borrowed and has to outlive the call, which the literals used here do.
  std::string client;  // "[IPC Client] ..." before connecting
  std::string_view transport;  // "[Native Host] {}: " + the failure's text
  // Switches off the log line alone; the caller gets the not_running() reply either way.
  bool not_running = true;  // "[Native Host] Desktop app not running"
  bool received = true;  // "[IPC Client] Received response: {}"
};

using Mapping = std::function<Response(IpcResponse&)>;

// Runs one request from start to end and folds each outcome into a Response. There are three ways
// out: the application does not answer the ping, the exchange fails, or a reply arrives and `map`
// decides what it means. An error sent by the application is a reply, so it reaches `map` and is
// not treated as a transport failure.
Response forward(const Lines& lines, std::chrono::seconds limit, const std::function<IpcMessage()>& message,
                 const Mapping& map) {
  // The check is a complete ping exchange on its own connection, and it is false for a missing
  // socket, a timeout or an answer other than Pong alike. A true result is only a snapshot: if the
  // application goes away right after it, the round trip below fails and is reported as a
  // transport failure.
  if (!bridge::check_app_running()) {
    if (lines.not_running) kNativeHostLine.write("Desktop app not running");
    return not_running();
  }
  if (!lines.client.empty()) kIpcClientLine.write(lines.client);
  // One deadline covers connecting, the handshake, the token message, sending and reading. It is
  // separate from the ping's, so a call can last for the ping's bound plus `limit`.
  bridge::Runtime runtime(limit);
  // `message` is called inside round_trip, once the connection is up and its session key derived.
  // It does not run when connecting fails, so whatever it captures by reference must stay alive
  // and unchanged until forward returns.
  auto reply = bridge::round_trip(runtime, [&] { return write_ipc_message(message()); });
  if (!reply) {
    if (!lines.transport.empty()) kNativeHostLine.line("{}: {}", lines.transport, reply.error().message());
    return Response::failure(std::string(kTransportPrefix) + reply.error().message());
  }
  // Has to come before `map`, which moves strings out of the reply; formatted afterwards, the line
  // could show emptied fields.
  if (lines.received) kIpcClientLine.line("Received response: {}", fmt_ipc_response(*reply));
  return map(*reply);
}

// Lets a caller of match leave out the unexpected-reply line by passing an empty text.
void native_line(std::string_view text) {
  if (!text.empty()) kNativeHostLine.write(text);
}

// The common match: the accepted reply, an "error" (its message passed on unchanged), anything else.
template <class Accepted>
Mapping match(std::function<Response(Accepted&)> accepted, std::string_view error_line,
              std::string_view unexpected_line) {
  // The mapping owns `accepted` but keeps the two lines as views, so their text must outlive it.
  // Callers pass literals, a constant or empty views; a formatted temporary stored by a caller
  // would dangle.
  return [accepted = std::move(accepted), error_line, unexpected_line](IpcResponse& reply) {
    // The handler gets a mutable reference into the reply and may move its fields out, since
    // nothing reads the reply after the mapping returns.
    if (auto* ok = std::get_if<Accepted>(&reply)) return accepted(*ok);
    if (auto* error = std::get_if<ipc_response::Error>(&reply)) {
      if (!error_line.empty()) kNativeHostLine.line("{}: {}", error_line, error->message);
      return Response::failure(error->message);
    }
    // Reached when a valid reply belongs to some other request, such as a Pong in answer to a
    // request for usernames.
    native_line(unexpected_line);
    return Response::failure(std::string(kUnexpectedText));
  };
}

// Takes its string by value: callers that move a field in avoid a copy of it, while literals are
// turned into a string at the call.
json::Value text(std::string s) { return json::Value::string(std::move(s)); }
// Used for the binary fields of a created passkey and of a signed challenge. The credential ids in
// the passkey lookups go through numbers() instead, so the two forms are not interchangeable for
// whoever reads the envelope.
json::Value text_url(const Bytes& bytes) { return json::Value::string(codec::base64url_encode(bytes)); }
// Writes bytes as a JSON array of integers from 0 to 255: the bytes 0x01 0xFF become [1,255], and
// an empty vector becomes [].
json::Value numbers(const Bytes& bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(json::Value::unsigned_integer(b));
  return json::Value::array(std::move(out));
}
// Keeps "no value" apart from "no bytes": an absent id becomes null, an empty one []. The key that
// holds it is present in both cases.
json::Value optional_numbers(const std::optional<Bytes>& bytes) {
  return bytes ? numbers(*bytes) : json::Value::null();
}
// An absent signature leaves the key out altogether instead of writing null. Callers place this
// call where "signature" falls in alphabetical order among their keys, as in password, signature,
// status, username. The string is moved out, so call it once per reply.
void add_signature(json::Object& data, std::optional<std::string>& signature) {
  if (signature) data.push_back({"signature", text(std::move(*signature))});
}

// Gives an optional value a printable form for a log line, so that a request without a site can
// still be logged.
std::string optional_debug(const std::optional<std::string>& value) {
  std::string out;
  debug::append_value(out, value);
  return out;
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested on the raw count, before the conversion: duration_cast truncates toward zero, so half a
  // millisecond before 1970 would turn into 0 and pass. A larger negative count would wrap in the
  // unsigned cast, -1 becoming 18446744073709551615.
  if (since.count() < 0) stop_host("System clock is set before 1970");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// Only builds the reply; the matching log line is written by forward, and only if the request's
// lines ask for it.
Response not_running() { return Response::failure(std::string(kNotRunningText)); }

// The process id separates hosts running side by side and the time separates sessions of one host:
// process 4321 at 1700000000000 ms gives "browser-session-4321-1700000000000".
std::string request_session_id() { return fmt::format("browser-session-{}-{}", process_id(), unix_millis()); }

// ---- Password, unlock and TOTP -------------------------------------------------------------------

Response request_password(std::string session_id, std::string site, std::string username,
                          std::optional<std::string> url, std::chrono::seconds limit) {
  Lines lines{fmt::format("Sending password request for {} (user: {})", site, username),
              "Failed to send password request"};
  // Has its own mapping instead of match because three kinds of reply count as success here, and
  // only one of them carries a password.
  return forward(
      lines, limit,
      [&] {
        // Copies the arguments out of this function's parameters, which the lambda reaches by
        // reference; that holds because forward calls it before returning.
        return IpcMessage(ipc_message::PasswordRequest{session_id, site, username, url});
      },
      [](IpcResponse& reply) {
        if (auto* generated = std::get_if<ipc_response::PasswordGenerated>(&reply)) {
          kNativeHostLine.write("Password generated successfully");
          json::Object data{{"password", text(std::move(generated->password))}};
          add_signature(data, generated->signature);
          data.push_back({"status", text("password_generated")});
          data.push_back({"username", text(std::move(generated->username))});
          return Response::ok(json::Value::object(std::move(data)));
        }
        // A locked session is an ok Response, so the receiver must read "status" before looking
        // for a password. submit_totp treats the same reply as a failure.
        if (auto* locked = std::get_if<ipc_response::SessionLocked>(&reply)) {
          kNativeHostLine.write("Session is locked");
          return Response::ok(
              json::Value::object({{"message", text(std::move(locked->message))}, {"status", text("session_locked")}}));
        }
        // Also an ok Response without a password. "time_since_last" is always written, as null
        // when the application gave no value, unlike a signature, which is left out.
        if (auto* required = std::get_if<ipc_response::TotpRequired>(&reply)) {
          kNativeHostLine.write("TOTP required");
          return Response::ok(json::Value::object(
              {{"message", text(std::move(required->message))},
               {"status", text("totp_required")},
               {"time_since_last", required->time_since_last ? json::Value::unsigned_integer(*required->time_since_last)
                                                             : json::Value::null()}}));
        }
        if (auto* error = std::get_if<ipc_response::Error>(&reply)) {
          kNativeHostLine.line("IPC error: {}", error->message);
          return Response::failure(error->message);
        }
        kNativeHostLine.write("Unexpected IPC response");
        return Response::failure(std::string(kUnexpectedText));
      });
}

Response request_unlock(std::string session_id, std::string pin, std::chrono::seconds limit) {
  // Held in a local instead of returned directly, so that the PIN can be wiped once forward is
  // done, whether it succeeded, failed or found no application.
  Response response = forward(
      Lines{"Sending unlock request", "Failed to send unlock request"}, limit,
      [&] {
        return IpcMessage(ipc_message::UnlockWithPin{session_id, pin});
      },
      match<ipc_response::SessionUnlocked>(
          [](ipc_response::SessionUnlocked&) {
            kNativeHostLine.write("Session unlocked successfully");
            return Response::ok();
          },
          "Unlock failed", "Unexpected unlock response"));
  // Must stay after forward: the message lambda reads `pin` by reference while forward runs, and
  // an earlier wipe would send a blanked PIN.
  secure_wipe(pin.data(), pin.size());
  return response;
}

Response submit_totp(std::string session_id, std::string totp_code, std::string site, std::string username,
                     std::chrono::seconds limit) {
  Response response = forward(
      Lines{fmt::format("Sending TOTP submission for {} (user: {})", site, username), "Failed to send TOTP"}, limit,
      [&] {
        return IpcMessage(ipc_message::TotpSubmitted{session_id, totp_code, site, username});
      },
      [](IpcResponse& reply) {
        // The same fields as in request_password but without "status", since a password is the
        // only success this request has.
        if (auto* generated = std::get_if<ipc_response::PasswordGenerated>(&reply)) {
          kNativeHostLine.write("Password generated after TOTP");
          json::Object data{{"password", text(std::move(generated->password))}};
          add_signature(data, generated->signature);
          data.push_back({"username", text(std::move(generated->username))});
          return Response::ok(json::Value::object(std::move(data)));
        }
        // A code accepted just as the application locked gives no password: the extension is told
        // why in the application's own words.
        if (auto* locked = std::get_if<ipc_response::SessionLocked>(&reply)) {
          kNativeHostLine.line("TOTP submission error: {}", locked->message);
          return Response::failure(locked->message);
        }
        if (auto* error = std::get_if<ipc_response::Error>(&reply)) {
          kNativeHostLine.line("TOTP submission error: {}", error->message);
          return Response::failure(error->message);
        }
        // A further TotpRequired also ends here, because this mapping has no branch for it.
        kNativeHostLine.write("Unexpected TOTP response");
        return Response::failure(std::string(kUnexpectedText));
      });
  // As with the PIN, the wipe has to wait until the message has been built from the code inside
  // forward.
  secure_wipe(totp_code.data(), totp_code.size());
  return response;
}

// ---- Authenticator view and signing key -------------------------------------------------------

Response show_authenticator(std::optional<std::string> site, std::chrono::seconds limit) {
  return forward(
      Lines{fmt::format("Showing authenticator view for site: {}", optional_debug(site)),
            "Failed to show authenticator"},
      limit, [&] { return IpcMessage(ipc_message::ShowAuthenticator{site}); },
      match<ipc_response::AuthenticatorShown>(
          [](ipc_response::AuthenticatorShown&) {
            kNativeHostLine.write("Authenticator view shown successfully");
            return Response::ok();
          },
          "Error showing authenticator", "Unexpected response"));
}

Response get_signing_public_key(std::chrono::seconds limit) {
  return forward(
      Lines{"Getting signing public key", "Failed to get signing key"}, limit,
      [] { return IpcMessage(ipc_message::GetSigningPublicKey{}); },
      match<ipc_response::SigningPublicKey>(
          [](ipc_response::SigningPublicKey& key) {
            // Must precede the moves below, which empty the key. substr stops at the end of a
            // shorter key, so one of 10 characters is logged whole, still followed by the dots.
            kNativeHostLine.line("Got signing public key: {}...", std::string_view(key.public_key).substr(0, 16));
            return Response::ok(json::Value::object(
                {{"public_key", text(std::move(key.public_key))}, {"signature", text(std::move(key.signature))}}));
          },
          "Error getting signing key", "Unexpected response"));
}

// ---- Site data, TOTP and SSO ----------------------------------------------------------------------

Response get_site_usernames(std::string site, std::optional<std::string> url, std::chrono::seconds limit) {
  return forward(
      Lines{fmt::format("Getting usernames for site: {}", site), "Failed to get usernames"}, limit,
      [&] {
        return IpcMessage(ipc_message::GetSiteUsernames{site, url});
      },
      match<ipc_response::SiteUsernames>(
          [&site](ipc_response::SiteUsernames& found) {
            // Counts the names before the loop moves them out. `site` is captured by reference and
            // still intact, because the message took a copy of it.
            kNativeHostLine.line("Got {} usernames for site {}", found.usernames.size(), site);
            json::Array names;
            for (auto& name : found.usernames) names.push_back(text(std::move(name)));
            json::Object data;
            add_signature(data, found.signature);
            // A site without usernames is a success with an empty array, not a failure.
            data.push_back({"usernames", json::Value::array(std::move(names))});
            return Response::ok(json::Value::object(std::move(data)));
          },
          "Error getting usernames", "Unexpected response"));
}

Response get_site_metadata(std::string site, std::string username, std::chrono::seconds limit) {
  return forward(
      Lines{fmt::format("Getting metadata for site: {} / user: {}", site, username), "Failed to get metadata"}, limit,
      [&] {
        return IpcMessage(ipc_message::GetSiteMetadata{site, username});
      },
      match<ipc_response::SiteMetadata>(
          [](ipc_response::SiteMetadata& metadata) {
            kNativeHostLine.line("Got metadata: version={}, no_special_chars={}", metadata.version,
                                 metadata.no_special_chars);
            json::Object data{{"no_special_chars", json::Value::boolean(metadata.no_special_chars)}};
            add_signature(data, metadata.signature);
            data.push_back({"version", json::Value::unsigned_integer(metadata.version)});
            return Response::ok(json::Value::object(std::move(data)));
          },
          "Error getting metadata", "Unexpected response"));
}

Response has_totp_config(std::string site, std::string username, std::chrono::seconds limit) {
  return forward(
      Lines{fmt::format("Checking TOTP config for site: {} / user: {}", site, username), "Failed to check TOTP config"},
      limit,
      [&] {
        return IpcMessage(ipc_message::HasTotpConfig{site, username});
      },
      match<ipc_response::TotpConfigStatus>(
          [](ipc_response::TotpConfigStatus& status) {
            // A false status is an ordinary answer and still gives an ok Response with
            // "has_config" set to false.
            kNativeHostLine.line("TOTP config status: {}", status.has_config);
            return Response::ok(json::Value::object({{"has_config", json::Value::boolean(status.has_config)}}));
          },
          "Error checking TOTP config", "Unexpected response"));
}

Response get_totp_code(std::string site, std::string username, std::chrono::seconds limit) {
  return forward(
      Lines{fmt::format("Getting TOTP code for site: {} / user: {}", site, username), "Failed to get TOTP code"}, limit,
      [&] {
        return IpcMessage(ipc_message::GetTotpCode{site, username});
      },
      match<ipc_response::TotpCode>(
          [](ipc_response::TotpCode& code) {
            kNativeHostLine.write("TOTP code retrieved");
            json::Object data{{"code", text(std::move(code.code))}};
            add_signature(data, code.signature);
            return Response::ok(json::Value::object(std::move(data)));
          },
          "Error getting TOTP code", "Unexpected response"));
}

Response request_sso_credentials(std::string provider, std::optional<std::string> origin, std::chrono::seconds limit) {
  // The empty transport text and the two false flags leave the client line as the only one forward
  // writes for this request. With the empty texts given to match below, failures show up in the
  // Response alone.
  Lines lines{fmt::format("Requesting SSO credentials for provider: {}", provider), {}, false, false};
  return forward(
      lines, limit,
      [&] {
        // The id is made when the message is built, so its time is that of sending, after the ping
        // and the connection, in the form "sso-4321-1700000000000".
        return IpcMessage(ipc_message::SsoCredentialsRequest{fmt::format("sso-{}-{}", process_id(), unix_millis()),
                                                             provider, origin});
      },
      match<ipc_response::SsoCredentials>(
          [](ipc_response::SsoCredentials& found) {
            json::Object data{{"password", text(std::move(found.password))}};
            add_signature(data, found.signature);
            data.push_back({"username", text(std::move(found.username))});
            return Response::ok(json::Value::object(std::move(data)));
          },
          {}, {}));
}

// ---- Passkeys ---------------------------------------------------------------------------------------

namespace {
// Joins the text and the relying party id with a space, as in "Creating passkey for example.com",
// and leaves both flags at true, so passkey requests write all their lines. `transport` is passed
// on as a view and must outlive the returned Lines.
Lines passkey_lines(std::string_view client, std::string_view rp_id, std::string_view transport) {
  return Lines{fmt::format("{} {}", client, rp_id), transport};
}
constexpr std::string_view kUnexpectedPasskey = "Unexpected passkey response";
}  // namespace

Response create_passkey(std::string site, std::string rp_id, Bytes user_id, std::string user_name,
                        std::optional<std::string> user_display_name, Bytes challenge, std::uint8_t version,
                        std::chrono::seconds limit) {
  return forward(
      passkey_lines("Creating passkey for", rp_id, "Failed to create passkey"), limit,
      [&] {
        // The fields are listed by position, so their order must follow the struct's; two
        // neighbours of the same type would swap without a compile error.
        return IpcMessage(
            ipc_message::CreatePasskey{site, rp_id, user_id, user_name, user_display_name, challenge, version});
      },
      match<ipc_response::PasskeyCreated>(
          [](ipc_response::PasskeyCreated& created) {
            kNativeHostLine.write("Passkey created successfully");
            return Response::ok(json::Value::object({{"attestation_object", text_url(created.attestation_object)},
                                                     {"credential_id", text_url(created.credential_id)},
                                                     {"public_key", text_url(created.public_key)}}));
          },
          "Passkey creation error", kUnexpectedPasskey));
}

Response sign_passkey_challenge(Bytes credential_id, std::string rp_id, Bytes client_data_hash,
                                std::chrono::seconds limit) {
  return forward(
      passkey_lines("Signing passkey challenge for", rp_id, "Failed to sign passkey challenge"), limit,
      [&] {
        return IpcMessage(ipc_message::SignPasskeyChallenge{credential_id, rp_id, client_data_hash});
      },
      match<ipc_response::PasskeyChallengeSigned>(
          [](ipc_response::PasskeyChallengeSigned& signed_) {
            kNativeHostLine.write("Passkey challenge signed successfully");
            return Response::ok(json::Value::object({{"authenticator_data", text_url(signed_.authenticator_data)},
                                                     {"credential_id", text_url(signed_.credential_id)},
                                                     {"signature", text_url(signed_.signature)},
                                                     {"user_handle", text_url(signed_.user_handle)}}));
          },
          "Passkey signing error", kUnexpectedPasskey));
}

Response get_passkeys_for_rp(std::string rp_id, std::chrono::seconds limit) {
  return forward(
      passkey_lines("Getting passkeys for", rp_id, "Failed to get passkeys"), limit,
      [&] { return IpcMessage(ipc_message::GetPasskeysForRp{rp_id}); },
      match<ipc_response::PasskeysForRp>(
          [](ipc_response::PasskeysForRp& found) {
            // The count has to be taken before the list is moved into the envelope below.
            kNativeHostLine.line("Got {} passkeys, active: {}", found.passkeys.size(),
                                 found.active_credential_id.has_value());
            // The passkeys are already JSON values and pass through as the application sent them;
            // only the active id is converted, to null when none is set.
            return Response::ok(
                json::Value::object({{"active_credential_id", optional_numbers(found.active_credential_id)},
                                     {"passkeys", json::Value::array(std::move(found.passkeys))}}));
          },
          "Error getting passkeys", kUnexpectedPasskey));
}

Response get_active_passkey_for_rp(std::string rp_id, std::chrono::seconds limit) {
  return forward(
      passkey_lines("Getting active passkey for", rp_id, "Failed to get active passkey"), limit,
      [&] { return IpcMessage(ipc_message::GetActivePasskeyForRp{rp_id}); },
      match<ipc_response::ActivePasskey>(
          [](ipc_response::ActivePasskey& active) {
            kNativeHostLine.line("Got active passkey: {}", active.credential_id.has_value());
            // No active passkey is a success with a null "credential_id", which keeps it distinct
            // from an error.
            return Response::ok(json::Value::object({{"credential_id", optional_numbers(active.credential_id)}}));
          },
          "Error getting active passkey", kUnexpectedPasskey));
}

Response set_active_passkey_for_rp(std::string rp_id, Bytes credential_id, std::chrono::seconds limit) {
  return forward(
      passkey_lines("Setting active passkey for", rp_id, "Failed to set active passkey"), limit,
      [&] {
        return IpcMessage(ipc_message::SetActivePasskeyForRp{rp_id, credential_id});
      },
      match<ipc_response::ActivePasskeySet>(
          [](ipc_response::ActivePasskeySet&) {
            kNativeHostLine.write("Active passkey set successfully");
            return Response::ok();
          },
          "Error setting active passkey", kUnexpectedPasskey));
}

// ---- The session code notice --------------------------------------------------------------------

bool send_totp_established(std::string_view session_id, std::string_view code, std::string_view site,
                           std::string_view username, std::chrono::seconds limit) {
  // Follows the same path as forward but answers with a bool: a false tells the caller that the
  // application did not confirm the code, whatever the cause.
  if (!bridge::check_app_running()) {
    kNativeHostLine.write("Desktop app not running, using browser modal");
    return false;
  }
  kNativeHostLine.write("Desktop app is running, sending TOTP");
  kIpcClientLine.line("Sending TOTP for {} to desktop app", site);
  bridge::Runtime runtime(limit);
  auto reply = bridge::round_trip(runtime, [&] {
    return write_ipc_message(ipc_message::TotpEstablished{std::string(session_id), std::string(code), std::string(site),
                                                          std::string(username), 30});
  });
  // Gathers a transport failure, a wrong session, an error reply and an unexpected reply into one
  // Status, so that the failure line and the false result below are written in a single place.
  Status acknowledged = [&]() -> Status {
    if (!reply) return std::unexpected(reply.error());
    if (auto* shown = std::get_if<ipc_response::NotificationShown>(&*reply)) {
      // An acknowledgment counts only for the session that was announced; one naming another
      // session is handled as a failure.
      if (shown->session_id != session_id) return fail("Session ID mismatch in acknowledgment");
      kIpcClientLine.write("Desktop app acknowledged TOTP");
      return {};
    }
    if (auto* error = std::get_if<ipc_response::Error>(&*reply)) {
      // This goes to the client's log line; the same message appears again in the host's line
      // below, as the cause of the failure.
      kIpcClientLine.line("Desktop app error: {}", error->message);
      return fail(error->message);
    }
    return fail(std::string(kUnexpectedText));
  }();
  if (!acknowledged) {
    kNativeHostLine.line("Failed to send TOTP to desktop app: {}", acknowledged.error().message());
    return false;
  }
  kNativeHostLine.write("TOTP sent to desktop app successfully");
  return true;
}

}  // namespace hollistern::host::app_link
