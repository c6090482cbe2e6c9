// Settings that the build records for the application in a generated source.
#pragma once

#include <string_view>

namespace hollistern::app {

// The domain from which the user is told to reinstall the product, typed by hand.
extern const std::string_view kProductWebDomain;

}  // namespace hollistern::app
