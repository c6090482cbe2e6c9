// The PIN store on a session bus without a Secret Service: a PIN of the wrong form is refused
// without the key store being asked, and every check that needs the key store fails with its reason
// instead of passing or lifting a lockout.
#include <gtest/gtest.h>

#include "hollistern/testing/fake_clock.h"
#include "pin.h"
#include "pin_gate.h"

namespace hollistern::app::pin {
namespace {

constexpr std::string_view kNoKeyStore = "PIN storage error: Keyring entry: Secret Service unavailable";

std::string text_of(const PinError& e) { return e.display(); }

TEST(PinWithoutKeyStore, TheFormIsCheckedBeforeTheKeyStore) {
  for (const char* pin :
       {"12345", "1234567", "12345a", "\xef\xbc\x90\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95"}) {
    auto checked = validate_pin(pin);
    ASSERT_FALSE(checked) << pin;
    EXPECT_EQ(text_of(checked.error()), "Invalid PIN format") << pin;
  }
  EXPECT_EQ(text_of(setup_pin(1000, 5).error()), "Invalid PIN format");
}

TEST(PinWithoutKeyStore, EveryCheckThatNeedsTheKeyStoreFails) {
  // The check says that the key store could not be read, and why; never that no PIN is set up.
  auto checked = validate_pin("123456");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(text_of(checked.error())
                  .starts_with("PIN storage error: Key store could not be read: Secret Service unavailable"))
      << text_of(checked.error());
  auto set_up = is_pin_setup();
  ASSERT_FALSE(set_up);
  EXPECT_TRUE(text_of(set_up.error()).starts_with(kNoKeyStore));
  auto written = setup_pin(1, 2);
  ASSERT_FALSE(written);
  EXPECT_TRUE(text_of(written.error()).starts_with("PIN storage error: Keyring write: ")) << text_of(written.error());

  hollistern::testing::FakeClock clock;
  auto lockout = check_pin_lockout(clock);
  ASSERT_FALSE(lockout);
  EXPECT_TRUE(text_of(lockout.error()).starts_with(kNoKeyStore));
  EXPECT_FALSE(record_pin_failure(clock));
  clear_pin();  // reports nothing

  // The gate neither verifies nor counts what it cannot record.
  auto session = std::make_shared<session::SessionManager>(clock, SessionSettings{});
  PinGate gate(session);
  bool tested = false;
  auto gated = gate.check_with([&]() -> Result<bool> {
    tested = true;
    return false;
  });
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().message().starts_with(kNoKeyStore)) << gated.error().message();
  EXPECT_FALSE(tested);
  EXPECT_EQ(session->failed_attempts(), 0u);
}

}  // namespace
}  // namespace hollistern::app::pin
