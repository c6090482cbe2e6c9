// The session TOTP gate commands: a code issued for a request is shown in one desktop notification
// (recorded by a mock notification server on the test bus) and in the page, the window comes forward
// and goes again after the delay unless the user is in it; a code validates once; recording a valid
// code needs a real one first.
#include "dispatch/totp_gate_commands.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"
#include "app_testing/notification_test_support.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::HarnessOptions;
using testing::outcome;
using Calls = std::vector<std::string>;

constexpr char kRequest[] = R"({"sessionId":"s1","site":"example.com","username":"alice"})";

// The code of an answer "ok \"123456\"".
std::string code_of(const Answer& answer) {
  EXPECT_TRUE(answer) << outcome(answer);
  if (!answer) return {};
  auto value = json::parse(*answer);
  // An answer that is not a JSON string becomes an empty string, as a failed one does above, so
  // the callers' check for six characters catches both.
  return value && value->kind() == json::Kind::String ? std::string(value->as_string()) : std::string();
}

TEST(TotpGateCommands, ACodeForARequestIsShownOnTheDesktopAndInThePage) {
  // Declared before the harness, so the server is on the bus when the command sends its
  // notification and is still there while the harness is torn down.
  testing::MockNotificationServer notifications;
  CommandHarness harness;
  ::testing::internal::CaptureStderr();
  const std::string code = code_of(harness.invoke("generate_totp_for_request", kRequest));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(code.size(), 6u);
  // People see the code in two groups, 123456 as "123 456", while the command's own answer stays
  // ungrouped for code_of to return.
  const std::string shown = code.substr(0, 3) + " " + code.substr(3);

  const auto calls = notifications.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "hollistern-authenticator");
  EXPECT_EQ(calls[0].icon, "hollistern-authenticator");
  EXPECT_EQ(calls[0].summary, "🔐 TOTP Code for example.com");
  EXPECT_EQ(calls[0].body, "Code: " + shown + "\nUser: alice");
  // The timeout is in milliseconds, so the notification asks to stay for three minutes.
  EXPECT_EQ(calls[0].expire_timeout, 180000);

  EXPECT_EQ(harness.events->events(),
            (Calls{R"(totp-display {"site":"example.com","totp_code":")" + shown + R"(","username":"alice"})"}));
  EXPECT_EQ(harness.window->calls(), (Calls{"unminimize", "show", "always_on_top true", "focus"}));
  // The runner only notes the delay of 15 seconds. Nothing has been hidden yet, because the
  // delayed work waits for run_delayed.
  EXPECT_EQ(harness.runner->delays(), (std::vector<std::chrono::milliseconds>{15s}));

  EXPECT_NE(log.find("[Hollistern] ✓ OS notification shown"), std::string::npos) << log;
  // Searching for the first three digits finds the code in either form, grouped or not.
  EXPECT_EQ(log.find(code.substr(0, 3)), std::string::npos) << "the log shows the code: " << log;

  // The code is the one the session keeps for the pair: good once.
  const std::string check = R"({"sessionId":"other","site":"example.com","username":"alice","code":")" + code + "\"}";
  // The sessionId differs from the one in the request and the code still passes: the site and
  // username decide, not the request's session.
  EXPECT_EQ(outcome(harness.invoke("validate_totp_code", check)), "ok true");
  EXPECT_EQ(outcome(harness.invoke("validate_totp_code", check)), "ok false");
}

TEST(TotpGateCommands, TheWindowIsHiddenAfterTheDelayOnlyWhenTheUserIsNotInIt) {
  struct Case {
    const char* name;
    bool push_approval_open;
    // A Result rather than a plain bool, so that a window system giving no answer can be a case as
    // well.
    Result<bool> focused;
    bool always_on_top;
    Calls after_delay;
  };
  // After the delay the window first goes back to the user's always_on_top setting. It is then
  // hidden only if the focus is known to be elsewhere and no push approval is open; an unknown
  // focus counts as the user being there.
  const Case cases[] = {
      {"no focus", false, false, true, {"always_on_top true", "hide"}},
      {"no focus, not kept above", false, false, false, {"always_on_top false", "hide"}},
      {"the window has the focus", false, true, true, {"always_on_top true"}},
      {"a push approval is open", true, false, true, {"always_on_top true"}},
      {"the focus cannot be told", false, fail("no answer from the window system"), true, {"always_on_top true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness harness;
    SessionSettings settings;
    settings.always_on_top = c.always_on_top;
    ASSERT_TRUE(harness.session().update_settings(settings));
    ASSERT_EQ(code_of(harness.invoke("generate_totp_for_request", kRequest)).size(), 6u);
    // Forgets the calls that brought the window forward, so the comparison below sees only what
    // the delayed work does.
    harness.window->clear();
    harness.window->answer_focus(c.focused);
    // Focus and push approval are set after the request but before the delayed work, which must
    // therefore read them when it runs and not when it was scheduled.
    harness.app->push_approval->active.store(c.push_approval_open);
    harness.runner->run_delayed();
    EXPECT_EQ(harness.window->calls(), c.after_delay);
  }

  CommandHarness without_window(testing::client_without_daemon(), HarnessOptions::without_window());
  ASSERT_EQ(code_of(without_window.invoke("generate_totp_for_request", kRequest)).size(), 6u);
  EXPECT_TRUE(without_window.window->calls().empty());
  // With no window there is nothing to hide, so no delayed work is scheduled, yet the event for
  // the page is still sent.
  EXPECT_TRUE(without_window.runner->delays().empty());
  EXPECT_EQ(without_window.events->events().size(), 1u);
}

TEST(TotpGateCommands, RecordingAValidCodeNeedsAFreshValidation) {
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("should_prompt_for_totp")), "ok true");
  EXPECT_EQ(outcome(harness.invoke("get_time_until_next_totp")), "ok null");

  SessionSettings settings;
  settings.totp_frequency_mode = TotpFrequencyMode::OncePerSession;
  ASSERT_TRUE(harness.session().update_settings(settings));
  harness.session().unlock();
  // The command answers null whether or not it recorded anything, so only the two questions that
  // follow show that nothing was recorded.
  EXPECT_EQ(outcome(harness.invoke("record_valid_totp")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_time_until_next_totp")), "ok 0") << "recorded without a valid code";
  EXPECT_EQ(outcome(harness.invoke("should_prompt_for_totp")), "ok true");

  const std::string code = code_of(harness.invoke("generate_totp_for_request", kRequest));
  // A fixed wrong code could by chance be the one generated, so the second value takes over in
  // that case.
  const std::string wrong = code == "100000" ? "100001" : "100000";
  const auto check = [](const std::string& c) {
    return R"({"sessionId":"s2","site":"example.com","username":"alice","code":")" + c + "\"}";
  };
  EXPECT_EQ(outcome(harness.invoke("validate_totp_code", check(wrong))), "ok false");
  // The wrong guess just before did not use the code up. This validation also records itself: the
  // prompt is no longer due although record_valid_totp has not been called again.
  EXPECT_EQ(outcome(harness.invoke("validate_totp_code", check(code))), "ok true");
  EXPECT_EQ(outcome(harness.invoke("should_prompt_for_totp")), "ok false");
  // This is 2^64 - 1, the largest 64-bit unsigned value: once per session means that no later
  // moment brings the next prompt.
  EXPECT_EQ(outcome(harness.invoke("get_time_until_next_totp")), "ok 18446744073709551615");
  EXPECT_EQ(outcome(harness.invoke("record_valid_totp")), "ok null");
}

TEST(TotpGateCommands, ANotificationThatCannotBeShownIsOnlyReported) {
  CommandHarness harness;  // no notification server on the bus
  ::testing::internal::CaptureStderr();
  const std::string code = code_of(harness.invoke("generate_totp_for_request", kRequest));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_NE(log.find("[Hollistern] ✗ OS notification failed: Failed to show desktop notification"), std::string::npos)
      << log;
  // The page still gets its event and the caller its code, so a missing notification server costs
  // only the desktop message.
  EXPECT_EQ(harness.events->events().size(), 1u);
}

}  // namespace
}  // namespace hollistern::app::dispatch
