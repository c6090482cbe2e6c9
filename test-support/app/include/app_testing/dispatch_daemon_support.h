// Helpers of the command tests that run against the real daemon: an empty key store and a daemon
// that holds the sample set-up answers.
#pragma once

#include <gtest/gtest.h>

#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"

namespace hollistern::app::testing {

// A started daemon holding the set-up answers, its session open from the set-up; with
// `unlocked_once`, a pepper unlock has also made the daemon store its seed and the PIN hash, and the
// daemon was then restarted, so it runs locked. `answers` are the sample set-up answers unless a test
// needs pages of its own (which make the PIN).
inline EnclaveClient set_up_daemon(bool unlocked_once, bool keep_connection = true,
                                   const PassphraseData& answers = set_up_answers()) {
  empty_key_store();
  EnclaveClient client = client_for(kDaemon, {}, keep_connection);
  auto started = start_enclave(client);
  EXPECT_TRUE(started) << error_of(started);
  auto set_up = setup_passphrases(client, answers);
  EXPECT_TRUE(set_up) << error_of(set_up);
  if (!unlocked_once) return client;
  auto unlocked = app::unlock_session(client, kPepper);
  EXPECT_TRUE(unlocked) << error_of(unlocked);
  EXPECT_TRUE(stop_enclave(client));
  EnclaveClient restarted = client_for(kDaemon, {}, keep_connection);
  EXPECT_TRUE(start_enclave(restarted));
  auto restored = restore_passphrases(restarted);
  EXPECT_TRUE(restored) << error_of(restored);
  return restarted;
}

}  // namespace hollistern::app::testing
