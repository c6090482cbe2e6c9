// The PIN hash as both programs use it: the daemon accepts the hash the application wrote for its
// PIN unlock, and the application verifies the hash the daemon wrote at an unlock with the pepper.
#include <gtest/gtest.h>

#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "enclave_client/methods.h"
#include "hollistern/keystore.h"
#include "pin.h"

namespace hollistern::app {
namespace {

using testing::kPepper;
using testing::set_up_answers;

std::string pin_hash() {
  auto stored = keystore::read(kKeystoreService, pin::kPinHashEntry);
  return stored && *stored ? std::string((*stored)->view()) : std::string();
}

TEST(PinWithTheDaemon, BothProgramsReadEachOthersHash) {
  auto accounts = keystore::accounts(kKeystoreService);
  ASSERT_TRUE(accounts);
  for (const auto& account : *accounts) ASSERT_TRUE(keystore::remove(kKeystoreService, account));

  EnclaveClient client = testing::client_for();
  ASSERT_TRUE(start_enclave(client));
  ASSERT_TRUE(setup_passphrases(client, set_up_answers()));
  auto unlocked = unlock_session(client, kPepper);
  ASSERT_TRUE(unlocked) << unlocked.error().chain();

  // The daemon wrote the hash: the application checks the PIN of the pages against it.
  const std::string daemons = pin_hash();
  ASSERT_FALSE(daemons.empty());
  EXPECT_EQ(pin::is_pin_setup(), true);
  EXPECT_EQ(pin::validate_pin("012345"), true);
  EXPECT_EQ(pin::validate_pin("012346"), false);

  // The application writes its own: the daemon's PIN unlock takes it.
  ASSERT_TRUE(pin::setup_pin(12, 345));
  ASSERT_NE(pin_hash(), daemons);
  auto with_pin = unlock_session_with_pin(client, "012345");
  EXPECT_TRUE(with_pin) << testing::error_of(with_pin);
  auto wrong = unlock_session_with_pin(client, "012346");
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace hollistern::app
