// Signatures of bridge replies: the device signing key over the canonical text of a payload.
#pragma once

#include <optional>
#include <string>

#include "hollistern/json.h"

namespace hollistern::app::bridge {

// The 128-hex-digit signature of `payload`'s canonical text, or nothing when the signing key is
// missing, unreadable or malformed (the reply then goes out without one). Reads the key store while
// no key is kept: run it on a worker, never on an I/O thread.
std::optional<std::string> sign_response_payload(const json::Value& payload);

}  // namespace hollistern::app::bridge
