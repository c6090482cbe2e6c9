// The web view's settings: what the page may do and how it is drawn. One place, so that the idle
// window benchmark's bare web view runs with exactly the application's.
#pragma once

#include <webkit2/webkit2.h>

namespace hollistern::app::shell {

// New settings (the caller owns the reference): no developer extras, console echo, windows opened
// by script, file-URL access or navigation gestures, and no compositing.
WebKitSettings* new_page_settings();

}  // namespace hollistern::app::shell
