// The byte values of the daemon's passkey replies that the portal's login exchanges carry, read from
// the reply objects and written as lower-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/json.h"

namespace hollistern::app::sync_client {

// The member `key` of `reply` as an array of byte values, in hexadecimal. Fails with "Failed to parse
// {key}: {the reader's description}"; a missing member counts as a value of the wrong type.
Result<std::string> hex_member(const json::Value& reply, std::string_view key);

// A signing reply's two members the portal checks.
struct HexAssertion {
  std::string signature;
  std::string authenticator_data;
};
// "signature", then "authenticator_data", each as hex_member reads it.
Result<HexAssertion> read_assertion(const json::Value& signing_reply);

}  // namespace hollistern::app::sync_client
