// The web view of the window "main": its own web context whose website data (local storage) lives
// under $XDG_DATA_HOME/hollistern/webview, the "holli" scheme that serves the embedded page, and the
// limits of what the page can do (no other navigation, no new windows, no file drops, no developer
// extras, inspector or context menu).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/app_config.h"
#include "shell/page_bridge.h"

namespace hollistern::app::shell {

// The response to a request of the "holli" scheme: the decompressed asset with its type, the index
// document with the content-security policy, or 404 with no body.
struct SchemeResponse {
  int status = 404;
  std::string mime_type;
  std::vector<std::uint8_t> body;
  std::string content_security_policy;  // empty: no policy header
};
SchemeResponse answer_page_request(const GeneratedConfig& config, std::string_view uri);

// Whether the view may navigate to `uri`: only the page's own origin.
bool is_page_uri(std::string_view uri);

// Main thread. A transparent web view over `bridge`'s content manager showing the index page; the
// config must outlive it.
WebKitWebView* create_page_view(const GeneratedConfig& config, PageBridge& bridge);

}  // namespace hollistern::app::shell
