// Where the push service is and which keys it must present: the endpoint that a new registration
// records and the two pins of its TLS connection. Both are build settings; only a test build's
// settings file replaces them.
#pragma once

#include <string>

#include "cert_pin.h"

namespace hollistern::app::push_client {

struct PushService {
  // A secure WebSocket address ("wss") with the path "/ws".
  std::string endpoint;
  cert_pin::Pins pins;
  bool operator==(const PushService&) const = default;
};

// The build's endpoint and pins (CMake settings HOLLISTERN_PUSH_ENDPOINT, HOLLISTERN_PUSH_LEAF_PIN
// and HOLLISTERN_PUSH_INTERMEDIATE_PIN).
PushService built_in_push_service();

// The service the application uses: the built-in one, in a test build with what the installed test
// settings give in its place.
PushService configured_push_service();

}  // namespace hollistern::app::push_client
