// The command table: each command's name, the keys of its page arguments (their kinds are its body's
// parameter types), where it runs and its gates.
#include "dispatch/command_table.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "dispatch/approval_commands.h"
#include "dispatch/installation_commands.h"
#include "dispatch/note_commands.h"
#include "dispatch/passkey_commands.h"
#include "dispatch/password_commands.h"
#include "dispatch/photo_commands.h"
#include "dispatch/push_commands.h"
#include "dispatch/session_commands.h"
#include "dispatch/settings_commands.h"
#include "dispatch/setup_commands.h"
#include "dispatch/site_data_commands.h"
#include "dispatch/sync_commands.h"
#include "dispatch/totp_commands.h"
#include "dispatch/totp_gate_commands.h"
#include "dispatch/unlock_commands.h"
#include "dispatch/username_commands.h"
#include "dispatch/window_commands.h"

namespace hollistern::app::dispatch {
namespace {

using enum Runs;
// On its own this gate lets a command run while the application is locked. The two passkey
// approvals depend on that: with the session gate added, a locked application would refuse them
// before their bodies could check the PIN that unlocks it.
constexpr Gates kQuarantine = Gates::Quarantine;
// Joined with kQuarantine through the operator for Gates, this gives a set with both bits, 1 | 2 =
// 3, and pass_gates tests each bit separately. A row with this gate alone, such as
// rotate_signing_key, is not refused in quarantine.
constexpr Gates kSession = Gates::Session;

// Keys are matched to the body's parameters by position, so their order matters: swapping "site"
// and "username" in a row whose body takes both as texts still compiles, but hands each value to
// the wrong parameter. A wrong number of keys does not compile, nor do more than kMaxArguments;
// add_totp_config uses all 8. A row without a gate argument has Gates::None and runs even in
// quarantine or while locked. The order of the rows does not affect the lookup, so a new row can
// go into the group it belongs to.
constexpr CommandRow kCommands[] = {
    // Answered by the dispatcher.
    command<&is_enclave_startup_done>("is_enclave_startup_done", Inline),
    command<&is_pin_setup>("is_pin_setup", General),

    // The window.
    command<&keep_window_open>("keep_window_open", General),
    command<&remove_always_on_top>("remove_always_on_top", General),
    command<&show_password_generator>("show_password_generator", {"site"}, General),

    // Session settings.
    command<&get_session_settings>("get_session_settings", General),
    command<&update_session_settings>("update_session_settings", {"settings"}, General, kSession),

    // Lock state and auto-lock.
    command<&get_session_state>("get_session_state", General),
    command<&get_time_until_lock>("get_time_until_lock", General),
    command<&is_session_unlocked>("is_session_unlocked", General),
    command<&lock_session>("lock_session", General),
    command<&update_user_activity>("update_user_activity", General),

    // Unlock and PIN.
    command<&setup_pin>("setup_pin", {"page1", "page2"}, Enclave, kQuarantine),
    command<&unlock_session>("unlock_session", {"pepper"}, Enclave, kQuarantine),
    command<&validate_pin>("validate_pin", {"pin"}, Enclave, kQuarantine),

    // The session TOTP gate.
    command<&generate_totp_for_request>("generate_totp_for_request", {"sessionId", "site", "username"}, General),
    command<&get_time_until_next_totp>("get_time_until_next_totp", General),
    command<&record_valid_totp>("record_valid_totp", General),
    command<&should_prompt_for_totp>("should_prompt_for_totp", General),
    command<&validate_totp_code>("validate_totp_code", {"sessionId", "site", "username", "code"}, General),

    // Vault commands. Every one that takes the enclave client refuses in quarantine, and those that
    // read or change site data or secrets refuse while the application is locked; the approvals ask
    // for the PIN in their bodies instead, and the request queue needs neither.
    command<&add_totp_config>("add_totp_config",
                              {"site", "username", "secret", "issuer", "account", "algorithm", "digits", "period"},
                              Enclave, kQuarantine | kSession),
    command<&approve_passkey_authentication>("approve_passkey_authentication", {"requestId", "credentialId", "pin"},
                                             Enclave, kQuarantine),
    command<&approve_passkey_creation>("approve_passkey_creation", {"requestId", "pin"}, Enclave, kQuarantine),
    command<&check_passphrase_identity>("check_passphrase_identity", {"isbn", "page1", "page2"}, Enclave, kQuarantine),
    command<&clear_enclave_passphrases>("clear_enclave_passphrases", Enclave, kQuarantine | kSession),
    command<&clear_sso_association>("clear_sso_association", {"origin"}, Enclave, kQuarantine | kSession),
    command<&create_passkey>("create_passkey",
                             {"site", "rpId", "userId", "userName", "userDisplayName", "challenge", "version"}, Enclave,
                             kQuarantine | kSession),
    command<&deduplicate_usernames>("deduplicate_usernames", Enclave, kQuarantine | kSession),
    command<&delete_site_metadata>("delete_site_metadata", {"site"}, Enclave, kQuarantine | kSession),
    command<&delete_verification_photo>("delete_verification_photo", Enclave, kQuarantine | kSession),
    command<&deny_passkey_request>("deny_passkey_request", {"requestId"}, General),
    command<&generate_password_v2>("generate_password_v2", {"site", "username", "counter"}, Enclave,
                                   kQuarantine | kSession),
    command<&get_active_passkey_for_rp>("get_active_passkey_for_rp", {"rpId"}, General),
    command<&get_default_username>("get_default_username", Enclave, kQuarantine),
    command<&get_passkeys_for_rp>("get_passkeys_for_rp", {"rpId"}, Enclave, kQuarantine | kSession),
    command<&get_password_counter>("get_password_counter", {"site", "username"}, Enclave, kQuarantine | kSession),
    command<&get_pending_passkey_requests>("get_pending_passkey_requests", General),
    command<&get_quarantine_status>("get_quarantine_status", General),
    command<&get_site_metadata>("get_site_metadata", {"site"}, Enclave, kQuarantine | kSession),
    command<&get_site_usernames>("get_site_usernames", {"site"}, Enclave, kQuarantine | kSession),
    command<&get_sso_association>("get_sso_association", {"origin"}, Enclave, kQuarantine | kSession),
    command<&get_totp_code>("get_totp_code", {"site", "username"}, Enclave, kQuarantine | kSession),
    command<&get_username_registry>("get_username_registry", Enclave, kQuarantine | kSession),
    command<&get_verification_fingerprint>("get_verification_fingerprint", Enclave, kQuarantine),
    command<&has_totp_config>("has_totp_config", {"site", "username"}, Enclave, kQuarantine | kSession),
    command<&has_verification_photo>("has_verification_photo", Enclave, kQuarantine),
    command<&is_enclave_configured>("is_enclave_configured", Enclave, kQuarantine),
    command<&list_passkeys>("list_passkeys", Enclave, kQuarantine | kSession),
    command<&list_totp_accounts>("list_totp_accounts", Enclave, kQuarantine | kSession),
    command<&load_site_note>("load_site_note", {"key"}, Enclave, kQuarantine | kSession),
    command<&load_verification_photo>("load_verification_photo", Enclave, kQuarantine),
    command<&parse_otpauth_uri>("parse_otpauth_uri", {"uri"}, Enclave, kQuarantine | kSession),
    command<&rebuild_username_registry>("rebuild_username_registry", Enclave, kQuarantine | kSession),
    command<&register_username>("register_username", {"username"}, Enclave, kQuarantine | kSession),
    command<&remove_passkey>("remove_passkey", {"credentialId"}, Enclave, kQuarantine | kSession),
    command<&remove_totp_config>("remove_totp_config", {"site", "username"}, Enclave, kQuarantine | kSession),
    command<&remove_username>("remove_username", {"id"}, Enclave, kQuarantine | kSession),
    command<&reset_password>("reset_password", {"site", "username"}, Enclave, kQuarantine | kSession),
    command<&rotate_password>("rotate_password", {"site", "username"}, Enclave, kQuarantine | kSession),
    command<&save_site_note>("save_site_note", {"key", "note"}, Enclave, kQuarantine | kSession),
    command<&save_verification_photo>("save_verification_photo", {"photoData"}, Enclave, kQuarantine | kSession),
    command<&set_active_passkey_for_rp>("set_active_passkey_for_rp", {"rpId", "credentialId"}, General),
    command<&set_site_metadata>("set_site_metadata", {"site", "metadata"}, Enclave, kQuarantine | kSession),
    command<&set_sso_association>("set_sso_association", {"origin", "provider"}, Enclave, kQuarantine | kSession),
    command<&setup_passphrases>("setup_passphrases", {"data"}, Enclave, kQuarantine),
    command<&sign_passkey_challenge>("sign_passkey_challenge", {"credentialId", "rpId", "challenge"}, Enclave,
                                     kQuarantine | kSession),
    command<&start_enclave>("start_enclave", Enclave, kQuarantine),
    command<&validate_totp_setup>("validate_totp_setup", {"site", "username", "testCode"}, Enclave,
                                  kQuarantine | kSession),

    // Push approvals.
    command<&approve_push_request>("approve_push_request", {"requestId"}, Enclave, kQuarantine | kSession),
    command<&deny_push_request>("deny_push_request", {"requestId"}, General),
    command<&get_pending_push_requests>("get_pending_push_requests", General),
    command<&get_push_approval_status>("get_push_approval_status", {"requestId"}, General),
    command<&get_push_connection_state>("get_push_connection_state", General),
    command<&get_push_device_config>("get_push_device_config", General),
    command<&register_push_device>("register_push_device", {"deviceName"}, General),
    command<&revoke_push_device>("revoke_push_device", General),
    command<&set_push_approval_active>("set_push_approval_active", General),
    command<&set_push_approval_inactive>("set_push_approval_inactive", General),
    command<&start_push_client>("start_push_client", General),
    command<&stop_push_client>("stop_push_client", General),
    command<&trigger_local_push_request>("trigger_local_push_request",
                                         {"site", "username", "ipAddress", "userAgent", "location"}, General),

    // Portal sync.
    command<&get_sync_status>("get_sync_status", Enclave),
    command<&sync_disconnect>("sync_disconnect", Enclave),
    command<&sync_now>("sync_now", General),
    command<&sync_request_otp>("sync_request_otp", {"email"}, General),
    command<&sync_verify_otp>("sync_verify_otp", {"email", "otp"}, General),

    // Installation and set-up.
    command<&cleanup_appimage>("cleanup_appimage", General),
    command<&clear_vault_marker>("clear_vault_marker", General),
    command<&consume_reset_flag>("consume_reset_flag", General),
    command<&detect_previous_installation>("detect_previous_installation", General),
    command<&extract_extensions>("extract_extensions", General),
    command<&get_setup_status>("get_setup_status", General),
    command<&install_native_host>("install_native_host", General),
    command<&install_services>("install_services", General),
    command<&is_first_run>("is_first_run", General),
    command<&mark_setup_complete>("mark_setup_complete", General),
    command<&needs_upgrade>("needs_upgrade", General),
    command<&open_extensions_folder>("open_extensions_folder", General),
    command<&remove_previous_installation>("remove_previous_installation", General),
    command<&reset_to_initialization>("reset_to_initialization", Enclave, kQuarantine),
    command<&rotate_signing_key>("rotate_signing_key", General, kSession),
    command<&setup_browser_manifest>("setup_browser_manifest", {"browserType", "extensionId"}, General),
    command<&silent_setup_upgrade>("silent_setup_upgrade", General),
    command<&vault_marker_exists>("vault_marker_exists", General),
};
// kByName takes its size from kCommandCount, so the constant must change together with the table.
// Were it one too small, the last row would be left out of the index and could not be found by
// name; one too large, and the index would hold a position behind the last row.
static_assert(std::size(kCommands) == kCommandCount);

// The rows' positions in ascending order of their names, for the lookup.
constexpr auto kByName = [] {
  // The index holds positions and leaves the rows where they are, so the table can stay grouped by
  // subject. It is computed at compile time, which means no lookup can run before it is ready. For
  // example, kByName[0] is 20, the position of "add_totp_config", followed by 21 and 22 for the
  // two passkey approvals.
  std::array<std::size_t, kCommandCount> order{};
  // Starts from 0, 1, 2 and so on, so that each row is present exactly once; the sort then only
  // rearranges these positions.
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Names compare character by character, with the underscore before the small letters, so
  // "set_sso_association" comes before "setup_browser_manifest". find_command must search by this
  // same order; changing only one of the two comparisons would make it miss existing rows.
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kCommands[a].name < kCommands[b].name; });
  return order;
}();

// Looks only at neighbours in kByName, which is enough because sorting puts equal names next to
// each other. It must therefore read the sorted index and not the table itself, where two equal
// names could stand far apart.
constexpr bool names_are_unique() {
  // Begins at 1 because each step looks back at i - 1; an index with fewer than two entries has no
  // pair to compare and passes.
  for (std::size_t i = 1; i < kByName.size(); ++i) {
    if (kCommands[kByName[i - 1]].name == kCommands[kByName[i]].name) return false;
  }
  return true;
}
// A search by name ends at a single row, so of two rows with the same name one could never be
// reached. The build stops instead.
static_assert(names_are_unique(), "a command name appears twice in the table");

}  // namespace

// The rows come in the order they are written above, not by name, so a caller must not run a
// binary search over them. The span refers to a constant with static lifetime and stays valid for
// the whole run.
std::span<const CommandRow> command_table() { return kCommands; }

// Finds a row by its exact, case-sensitive name with a binary search over kByName, and returns
// null for a name that no row has. Callers must test for null before using the row.
const CommandRow* find_command(std::string_view name) {
  // The two sides of the comparison differ in type: the left one is a position from the index,
  // which is turned into its row's name, and the right one is the name searched for. The result is
  // the first entry whose name is not less than `name`, which need not be a match.
  const auto* at = std::lower_bound(kByName.begin(), kByName.end(), name,
                                    [](std::size_t row, std::string_view n) { return kCommands[row].name < n; });
  // A name behind the last one gives the end, which must be tested first because there is no
  // position to read there. Otherwise the names must be equal: "get_totp" stops at "get_totp_code"
  // and is refused, and an empty name stops at the first entry and is refused too.
  if (at == kByName.end() || kCommands[*at].name != name) return nullptr;
  // `*at` is a position in the table, not the row itself. The pointer leads into the constant
  // table, so the caller may keep it and must not free it.
  return &kCommands[*at];
}

}  // namespace hollistern::app::dispatch
