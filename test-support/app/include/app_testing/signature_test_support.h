// openssl as the independent judge of reply signatures: whether a signature verifies over a text
// under a raw Ed25519 public key.
#pragma once

#include <string>

#include "hollistern/codec.h"
#include "hollistern/crypto/bytes.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::testing {

// openssl's own verdict on `signature_hex` of `message` under the raw Ed25519 `public_hex`.
inline bool openssl_verifies(const std::string& public_hex, const std::string& message,
                             const std::string& signature_hex) {
  hollistern::testing::ScratchDir dir;
  auto der = codec::hex_decode("302a300506032b6570032100" + public_hex);
  auto signature = codec::hex_decode(signature_hex);
  if (!der || !signature) return false;
  const std::string key = dir.write("key.der", *der);
  const std::string data = dir.write("message", crypto::bytes_of(message));
  const std::string sig = dir.write("signature", *signature);
  const auto verified = hollistern::testing::run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key,
                                                          "-keyform", "DER", "-rawin", "-in", data, "-sigfile", sig});
  return verified.status == 0;
}

}  // namespace hollistern::app::testing
