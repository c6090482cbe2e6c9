// The four session actions: establish a session from the book credential, validate its code, show
// it by its token, remove it.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "bridge/app_link.h"
#include "diagnostics/host_log.h"
#include "handler/actions.h"

namespace hollistern::host {
namespace {

// Turns the four session requests into calls on state.sessions and shapes each outcome as a reply.
// Establishing yields an id and a code, validating trades those two for a token, and showing a
// session takes the id with that token, so the calls build on each other in that order. A wrong
// code, a lockout or a failed lookup is an ordinary failure reply; an error from creating or
// validating goes through or_stop instead.
constexpr std::string_view kInvalidCode = "Invalid TOTP code";
constexpr std::string_view kNotFound = "Session not found or expired";
constexpr std::string_view kUnknownSite = "Unknown Site";
constexpr std::string_view kUnknownUser = "Unknown User";

// Unwraps a manager result. The last line dereferences it unchecked, so this relies on stop_host
// not returning.
template <class T>
T or_stop(Result<T> result) {
  if (!result) stop_host(fmt::format("Failed to generate random bytes (rng): {}", result.error().message()));
  return std::move(*result);
}

}  // namespace

Response handle(request::EstablishSession request, HostState& state) {
  kPlainLine.line("[PID {}] Handling EstablishSession", process_id());
  EstablishedSession session = or_stop(state.sessions.create_session(request.isbn, request.page1, request.page2));
  log_info("Session established: {}", session.session_id);
  // The placeholders stand in before both uses, so the log line and the application get the same
  // names.
  const std::string site = request.site.value_or(std::string(kUnknownSite));
  const std::string username = request.username.value_or(std::string(kUnknownUser));
  kNativeHostLine.line("Session context - Site: {}, Username: {}", site, username);
  const bool available = app_link::send_totp_established(session.session_id, session.code, site, username);
  json::Object data{{"desktop_app_available", json::Value::boolean(available)},
                    {"session_id", json::Value::string(session.session_id)}};
  // The code goes back only when the extension must show it itself: once the application shows it,
  // the caller is the one who has to prove having seen it.
  if (!available) data.push_back({"totp_code", json::Value::string(std::move(session.code))});
  return Response::ok(data_object(std::move(data)));
}

// Three outcomes: a token succeeds, no token with a zero wait is a plain wrong code, and no token
// with a wait of, say, 30 reports "Try again in 30 seconds".
Response handle(request::ValidateSession request, HostState& state) {
  kPlainLine.line("[PID {}] Handling ValidateSession for session: {}", process_id(), request.session_id);
  const Validation verdict = or_stop(state.sessions.validate_session(request.session_id, request.totp_code));
  if (verdict.token) {
    return Response::ok(data_object({{"expires_in", json::Value::unsigned_integer(kTokenWindow.count())},
                                     {"session_token", json::Value::string(*verdict.token)}}));
  }
  if (verdict.retry_after_seconds == 0) return Response::failure(std::string(kInvalidCode));
  return Response::failure(
      fmt::format("Too many failed attempts. Try again in {} seconds", verdict.retry_after_seconds));
}

// An empty lookup gives one text whatever its reason, so the caller cannot tell which it was.
Response handle(request::GetSession request, HostState& state) {
  auto session = state.sessions.get_valid_session(request.session_id, request.session_token);
  if (!session) return Response::failure(std::string(kNotFound));
  return Response::ok(
      data_object({{"created_at", json::Value::string(format_rfc3339(session->created_at, UtcSuffix::Offset))},
                   {"expires_at", json::Value::string(format_rfc3339(session->expires_at, UtcSuffix::Offset))},
                   {"valid", json::Value::boolean(true)}}));
}

// Replies ok without looking at whether the id named a session.
Response handle(request::RemoveSession request, HostState& state) {
  state.sessions.remove_session(request.session_id);
  log_info("Session removed: {}", request.session_id);
  return Response::ok();
}

}  // namespace hollistern::host
