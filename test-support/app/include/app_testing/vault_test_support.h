// Helpers of the vault commands' tests against the real daemon: the set-up answers as the page
// sends them, a started daemon over an empty key store, a daemon set up through the page's command, and the daemon's
// own session locked from outside as its timer would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app_testing/dispatch_test_support.h"
#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "app_testing/sample_answers.h"
#include "enclave_client/launch.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/enclave_client.h"

namespace hollistern::app::testing {

// {"data": {...}} with every field of `answers`.
inline std::string set_up_body(const PassphraseData& answers = set_up_answers()) {
  json::Writer w;
  w.begin_object().key("data");
  json::Codec<PassphraseData>::write(w, answers);
  w.end_object();
  return std::string(w.take().view());
}

// A started daemon with nothing stored: the key store emptied first.
inline EnclaveClient started_daemon() {
  empty_key_store();
  EnclaveClient client = client_for();
  auto started = start_enclave(client);
  EXPECT_TRUE(started) << error_of(started);
  return client;
}

// A harness whose daemon was set up by the page's own command and unlocked with the pepper, which
// opens the application too.
inline void set_up_through_the_page(CommandHarness& harness) {
  ASSERT_EQ(outcome(harness.invoke("setup_passphrases", set_up_body())), "ok null");
  const std::string unlocked =
      outcome(harness.invoke("unlock_session", std::string(R"({"pepper":")") + kPepper + "\"}"));
  ASSERT_TRUE(unlocked.starts_with(R"(ok {"tier":)")) << unlocked;
  ASSERT_TRUE(harness.session().is_unlocked());
}

// Sends the daemon-only LockSession over a connection of our own, as the daemon's timer would end
// its session; true when the daemon confirmed.
inline bool lock_daemon_session(const EnclaveClient& client) {
  auto connection = hollistern::testing::LocalConnection::connect(client.socket_path());
  if (!connection) return false;
  auto handshake = hollistern::testing::run_handshake(*connection, client.shared_secret().span());
  if (!handshake.server_proved_secret) return false;
  if (!connection->send_line(R"({"type":"LockSession"})")) return false;
  const auto reply = connection->read_line();
  return reply && *reply == R"({"type":"SessionLocked"})";
}

}  // namespace hollistern::app::testing
