// TOTP gate commands over the session manager's session codes.
#include "dispatch/totp_gate_commands.h"

#include <fmt/format.h>

#include "core/session_code.h"

namespace hollistern::app::dispatch {
namespace {

SessionCodeTexts page_wording(std::string_view shown, std::string_view site, std::string_view username) {
  return {.summary = fmt::format("🔐 TOTP Code for {}", site),
          .body = fmt::format("Code: {}\nUser: {}", shown, markup_escaped(username)),
          .urgency = NotificationUrgency::Normal};
}

// The end of a code's display: the stored always-on-top state again, and the window hidden unless a
// push approval is open or the window has the focus (or cannot tell).
void end_totp_display(MainWindow& window, const session::SessionManager& session,
                      const PushApprovalActive& push_approval) {
  window.set_always_on_top(session.get_settings().always_on_top);
  if (push_approval.active.load()) return;
  auto focused = window.has_focus();
  if (focused && !*focused) window.hide();
}

}  // namespace

Result<bool> should_prompt_for_totp(const Call& call) { return call.app.session->should_prompt_for_totp(); }

Result<std::optional<std::uint64_t>> get_time_until_next_totp(const Call& call) {
  return call.app.session->get_time_until_next_totp();
}

Status record_valid_totp(const Call& call) {
  call.app.session->record_valid_totp();
  return {};
}

Result<bool> validate_totp_code(const Call& call, Text session_id, Text site, Text username, Text code) {
  return call.app.session->validate_totp(session_id, site, username, code);
}

Result<std::string> generate_totp_for_request(const Call& call, Text session_id, Text site, Text username) {
  const AppContext& app = call.app;
  auto code = app.session->generate_totp(session_id, site, username);
  if (!code) return code;
  // The command's answer carries the code too; a lost event only leaves the page's display out.
  (void)show_session_code(app, *code, site, username, &page_wording);

  if (main_window_exists(app)) {
    app.window->unminimize();
    app.window->show();
    app.window->set_always_on_top(true);
    app.window->focus();
    call.runtime.post_after(call.options.totp_display_hide_delay,
                            [window = app.window, session = app.session, push_approval = app.push_approval] {
                              end_totp_display(*window, *session, *push_approval);
                            });
  }
  return code;
}

}  // namespace hollistern::app::dispatch
