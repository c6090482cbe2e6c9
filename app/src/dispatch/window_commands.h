// The page commands that change the window's stacking or open the password generator.
#pragma once

#include <string_view>

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// Both set the window's always-on-top state to the stored setting when the window exists; neither
// forces it off. Never fail.
Status keep_window_open(const Call& call);
Status remove_always_on_top(const Call& call);
// Shows and focuses the window when it exists (no unminimise, no move), then emits
// "show-password-generator" {"site": site} whether or not it does. Fails only when the event cannot
// be queued for the page, with the shell's text.
Status show_password_generator(const Call& call, Text site);

}  // namespace hollistern::app::dispatch
