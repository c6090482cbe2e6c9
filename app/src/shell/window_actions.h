// What the tray's items, a second launch and the set-up step do with the window "main" and the
// page: thin glue between the window, the session and the events the page listens for. Runs on the
// shell's main thread; the window's operations are requests the shell carries out in order. It
// drives the window through the core's interface only, so it needs no GTK and its test none.
#pragma once

#include <functional>
#include <string_view>

#include "core/app_context.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::shell {

// Brings "main" forward in its corner: unminimise, show, move to the stored corner, focus, then the
// stored always-on-top state. Reads the settings anew. Nothing without the window.
void show_window_with_position(const AppContext& app);
// "clear-panels" (null) when "main" exists; a failure is dropped.
void emit_clear_panels(const AppContext& app);

// The tray menu's handler, by item id; any other id does nothing. `quit` ends the event loop.
void on_tray_menu_event(const AppContext& app, std::string_view item_id, const std::function<void()>& quit);

// A second launch handed over: writes this process's token back into the token file (a failure is
// logged), then unminimises, shows and focuses "main" where it is.
void on_second_instance(const AppContext& app, const SecretBuffer& token);

}  // namespace hollistern::app::shell
