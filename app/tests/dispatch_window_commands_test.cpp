// The window commands: the stored always-on-top state re-applied (never forced off), and the
// password generator's event, which goes out with or without the window and fails only when the
// page's event queue is full.
#include "dispatch/window_commands.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::HarnessOptions;
using testing::outcome;
using Calls = std::vector<std::string>;

// Reads the settings, changes one field and writes the whole set back, so the other stored values
// survive. ASSERT_TRUE leaves only this helper on failure; the calling test records the failure
// but runs on.
void store_always_on_top(CommandHarness& harness, bool on_top) {
  SessionSettings settings = harness.session().get_settings();
  settings.always_on_top = on_top;
  ASSERT_TRUE(harness.session().update_settings(settings));
}

TEST(WindowCommands, RestoreTheStoredAlwaysOnTopState) {
  // Both commands must behave alike: despite its name, remove_always_on_top also applies whatever
  // is stored, true included.
  for (const char* command : {"keep_window_open", "remove_always_on_top"}) {
    SCOPED_TRACE(command);
    // A new harness for each command, so the calls recorded for the first do not show up in the
    // second's list.
    CommandHarness harness;
    EXPECT_EQ(outcome(harness.invoke(command)), "ok null");
    store_always_on_top(harness, false);
    EXPECT_EQ(outcome(harness.invoke(command)), "ok null");
    // The list covers both invocations: true from the settings the harness starts with, then false
    // once that was stored. The parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(harness.window->calls(), (Calls{"always_on_top true", "always_on_top false"}));
    EXPECT_TRUE(harness.events->events().empty());

    CommandHarness without_window(testing::client_without_daemon(), HarnessOptions::without_window());
    EXPECT_EQ(outcome(without_window.invoke(command)), "ok null");
    EXPECT_TRUE(without_window.window->calls().empty());
  }
}

TEST(WindowCommands, ThePasswordGeneratorIsShownWithTheSiteAsGiven) {
  CommandHarness harness;
  // The blanks, capitals, slash and non-ASCII letter would expose any trimming, lower-casing or
  // escaping on the way to the event.
  EXPECT_EQ(outcome(harness.invoke("show_password_generator", R"({"site":" Example.COM/ü "})")), "ok null");
  EXPECT_EQ(harness.window->calls(), (Calls{"show", "focus"}));
  EXPECT_EQ(harness.events->events(), (Calls{R"(show-password-generator {"site":" Example.COM/ü "})"}));

  CommandHarness without_window(testing::client_without_daemon(), HarnessOptions::without_window());
  EXPECT_EQ(outcome(without_window.invoke("show_password_generator", R"({"site":"example.com"})")), "ok null");
  EXPECT_TRUE(without_window.window->calls().empty());
  EXPECT_EQ(without_window.events->events(), (Calls{R"(show-password-generator {"site":"example.com"})"}));

  // Set only now, because the same harness had to emit successfully above.
  harness.events->refuse("show-password-generator", "Failed to emit show-password-generator: event queue full");
  EXPECT_EQ(outcome(harness.invoke("show_password_generator", R"({"site":"example.com"})")),
            "error: Failed to emit show-password-generator: event queue full");
}

}  // namespace
}  // namespace hollistern::app::dispatch
