// The link opener over GLib's URI parser and process launcher.
#include "shell/link_opener.h"

#include <glib.h>

#include <algorithm>
#include <string>

namespace hollistern::app::shell {

// Copies the view into a terminated string for GLib, then checks form before scheme, so a process
// starts only after both pass; success means started, not opened.
Status open_link(std::string_view url, std::span<const std::string_view> allowed_schemes) {
  const std::string text(url);
  // The NUL test comes first because GLib would see only the text before an embedded NUL.
  if (text.find('\0') != std::string::npos || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return fail("Invalid URL");
  }
  const char* scheme_raw = g_uri_peek_scheme(text.c_str());  // interned, lower-cased by GLib
  const std::string scheme = scheme_raw ? scheme_raw : "";
  if (std::ranges::find(allowed_schemes, std::string_view(scheme)) == allowed_schemes.end()) {
    return fail("URL scheme not allowed: " + scheme);
  }
  const char* argv[] = {"xdg-open", text.c_str(), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so no pid is kept.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string cause = error->message;
    g_error_free(error);
    return fail("Failed to open URL: " + cause);
  }
  return {};
}

}  // namespace hollistern::app::shell
