// The command frame's fixed texts and its gates.
#include "dispatch/command.h"

#include "core/build_settings.h"
#include "hollistern/json_record.h"

namespace hollistern::app::dispatch {

// The text is built on the first call and kept for the rest of the run, so the returned reference
// stays valid.
const std::string& quarantine_refusal() {
  static const std::string text = fmt::format(
      "SECURITY ALERT: Application is in quarantine mode. The enclave binary failed integrity verification and "
      "may have been tampered with. All password and credential operations are blocked. Please reinstall "
      "Hollistern from the official source (type  {}  in your browser manually — do not click links).",
      kProductWebDomain);
  return text;
}

Status pass_gates(Gates gates, const AppContext& app) {
  // With both gates set, an application that is quarantined and locked answers with the quarantine
  // text; the session is not consulted.
  if (has_gate(gates, Gates::Quarantine) && app.quarantine->active.load()) return fail(quarantine_refusal());
  // Only reads the state: a refusal is no user activity.
  if (has_gate(gates, Gates::Session) && !app.session->is_unlocked()) return fail(std::string(kSessionLockedRefusal));
  return {};
}

// The framing texts nest: validate_pin without its key gives "invalid args `pin` for command
// `validate_pin`: command validate_pin missing required key pin".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

Result<SecretText> ArgumentReader<SecretText>::read(const json::Value& v) {
  // Null is refused here as a wrong type; the optional reader catches it before calling this one.
  if (v.kind() != json::Kind::String) return fail(json::invalid_type(v, "a string"));
  return SecretBuffer::from_text(v.as_string());
}

}  // namespace hollistern::app::dispatch
