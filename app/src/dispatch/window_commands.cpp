// Window commands: thin glue between the stored settings, the window and the page's events.
#include "dispatch/window_commands.h"

namespace hollistern::app::dispatch {
namespace {

// Reads the setting at the moment of the call, which undoes the forced on-top state of
// generate_totp_for_request. With a stored value of true the window stays on top, even through
// remove_always_on_top.
Status restore_always_on_top(const Call& call) {
  if (main_window_exists(call.app)) call.app.window->set_always_on_top(call.app.session->get_settings().always_on_top);
  return {};
}

}  // namespace

Status keep_window_open(const Call& call) { return restore_always_on_top(call); }

Status remove_always_on_top(const Call& call) { return restore_always_on_top(call); }

Status show_password_generator(const Call& call, Text site) {
  if (main_window_exists(call.app)) {
    call.app.window->show();
    call.app.window->focus();
  }
  const json::Value payload = json::Value::object({{"site", json::Value::string(std::move(site))}});
  // The window has already been shown by now, and a failed emit does not hide it again.
  if (auto emitted = call.app.events->emit_all(kShowPasswordGeneratorEvent, payload); !emitted) {
    return fail(emitted.error().message());
  }
  return {};
}

}  // namespace hollistern::app::dispatch
