// The page commands over the session settings: read the current record, and replace it with the
// window changes and the page's events that follow.
#pragma once

#include <string_view>

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// The current record, all fifteen keys in order. Never fails, also while locked.
Result<SessionSettings> get_session_settings(const Call& call);

// Replaces the record (its gate refuses while the session is locked). Refuses, with nothing changed,
// a value outside the settings panel's range ("Invalid setting {key}: {value} is outside {min} to
// {max}") and a failed save ("Failed to save settings: {cause}"). After the save: when the window
// exists, moves it to a changed corner and applies a changed always-on-top; emits
// "background-mode-changed" with the new value when `opaque_background` changed, then
// "settings-updated" with the two TOTP booleans.
Status update_session_settings(const Call& call, SessionSettings settings);

}  // namespace hollistern::app::dispatch
