// Settings that the build records for the application in a generated source.
#pragma once

#include <string_view>

namespace hollistern::app {

// The domain from which the user is told to reinstall the product, typed by hand.
extern const std::string_view kProductWebDomain;

// The SHA-256 of the native host this build made, 64 lower-case hex digits: the only host the
// installation copies for browsers to start.
extern const std::string_view kBuiltInHostDigest;

}  // namespace hollistern::app
