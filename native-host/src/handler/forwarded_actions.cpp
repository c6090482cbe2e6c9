// The actions the desktop application answers, and the local push trigger that stands among them.
// Each forwarded arm writes its entry line, then goes to the application.
#include <string>

#include "handler/actions.h"
#include "ipc_client/app_link.h"
#include "messaging/debug_text.h"
#include "startup/host_log.h"

namespace hollistern::host {
namespace {

template <class... Args>
void entry_line(fmt::format_string<unsigned, Args...> format, Args&&... args) {
  kPlainLine.line(format, process_id(), std::forward<Args>(args)...);
}

}  // namespace

Response handle(request::GeneratePasswordIpc, HostState&) {
  entry_line("[PID {}] Handling GeneratePasswordIpc");
  return app_link::not_running();
}

Response handle(request::UnlockSession, HostState&) {
  entry_line("[PID {}] Handling UnlockSession");
  return app_link::not_running();
}

Response handle(request::SubmitTotp, HostState&) {
  entry_line("[PID {}] Handling SubmitTotp");
  return app_link::not_running();
}

Response handle(request::GetSiteUsernamesIpc, HostState&) {
  entry_line("[PID {}] Handling GetSiteUsernamesIpc");
  return app_link::not_running();
}

Response handle(request::GetSiteMetadataIpc, HostState&) {
  entry_line("[PID {}] Handling GetSiteMetadataIpc");
  return app_link::not_running();
}

Response handle(request::HasTotpConfig, HostState&) {
  entry_line("[PID {}] Handling HasTotpConfig");
  return app_link::not_running();
}

Response handle(request::GetTotpCode, HostState&) {
  entry_line("[PID {}] Handling GetTotpCode");
  return app_link::not_running();
}

Response handle(request::GetSsoCredentials request, HostState&) {
  entry_line("[PID {}] Handling GetSsoCredentials for provider: {}", request.provider);
  return app_link::not_running();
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
  return app_link::not_running();
}

Response handle(request::SignPasskeyChallenge request, HostState&) {
  entry_line("[PID {}] Handling SignPasskeyChallenge for {}", request.rp_id);
  return app_link::not_running();
}

Response handle(request::GetPasskeysForRp request, HostState&) {
  entry_line("[PID {}] Handling GetPasskeysForRp for {}", request.rp_id);
  return app_link::not_running();
}

Response handle(request::GetActivePasskeyForRp request, HostState&) {
  entry_line("[PID {}] Handling GetActivePasskeyForRp for {}", request.rp_id);
  return app_link::not_running();
}

Response handle(request::SetActivePasskeyForRp request, HostState&) {
  entry_line("[PID {}] Handling SetActivePasskeyForRp for {}", request.rp_id);
  return app_link::not_running();
}

Response handle(request::ShowAuthenticator request, HostState&) {
  std::string site;
  debug::append_value(site, request.site);
  entry_line("[PID {}] Handling ShowAuthenticator for site: {}", site);
  return app_link::not_running();
}

Response handle(request::GetSigningPublicKey, HostState&) {
  entry_line("[PID {}] Handling GetSigningPublicKey");
  return app_link::not_running();
}

}  // namespace hollistern::host
