// The page's link opener: a URL of one of the allowed schemes goes to the user's default
// application through xdg-open, started with an argument vector (no shell reads the URL).
#pragma once

#include <span>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::app::shell {

// Starts "xdg-open URL" and returns without waiting for it. Fails with "Invalid URL" for text that
// is no URL, "URL scheme not allowed: {scheme}" for a scheme outside `allowed_schemes`, or
// "Failed to open URL: {cause}" when the opener cannot be started.
Status open_link(std::string_view url, std::span<const std::string_view> allowed_schemes);

}  // namespace hollistern::app::shell
