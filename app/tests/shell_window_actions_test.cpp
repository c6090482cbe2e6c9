// The tray's items, a second launch and bringing the window forward, on the recording window and
// events: which window requests and events each makes, in which order.
#include "shell/window_actions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

#include "app_testing/dispatch_test_support.h"
#include "bridge/bridge_files.h"

namespace hollistern::app::shell {
namespace {

using testing::CommandHarness;
using testing::HarnessOptions;
using Calls = std::vector<std::string>;

// Starts from the current settings so that the other fields keep their values. A failed ASSERT
// leaves this helper but not the test that called it.
void store_settings(CommandHarness& h, WindowPosition corner, bool on_top) {
  SessionSettings settings = h.session().get_settings();
  settings.window_position = corner;
  settings.always_on_top = on_top;
  ASSERT_TRUE(h.session().update_settings(settings));
}

// Holds for the settings BottomLeft and not on top, so a test that compares with it has to call
// store_settings with those values first.
const Calls kShowInCorner = {"unminimize", "show", "move BottomLeft", "focus", "always_on_top false"};

TEST(TrayMenu, ViewItemsClearThePanelsShowTheWindowThenNameTheView) {
  struct Case {
    std::string_view item;
    std::string event;
  };
  // The first four items share one event and pass the view's name as a JSON string; the other four
  // have an event of their own with a null payload.
  const Case cases[] = {
      {"totp", "navigate-to-view \"totp\""},
      {"password", "navigate-to-view \"password\""},
      {"authenticator", "navigate-to-view \"authenticator\""},
      {"settings", "navigate-to-view \"settings\""},
      {"push_approvals", "show-push-approvals null"},
      {"virtual_key", "show-passkey-approvals null"},
      {"passkey_manager", "show-passkey-manager null"},
      {"setup_wizard", "show-setup-wizard null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // A fresh harness for each item, because the recorders append: with a shared one the second
    // item would also see the first item's events and calls.
    CommandHarness h;
    store_settings(h, WindowPosition::BottomLeft, false);
    bool quit = false;
    on_tray_menu_event(*h.app, c.item, [&] { quit = true; });
    EXPECT_EQ(h.events->events(), (Calls{"clear-panels null", c.event}));
    EXPECT_EQ(h.window->calls(), kShowInCorner);
    EXPECT_FALSE(quit);
  }
}

TEST(TrayMenu, ShowHidesAVisibleWindowAndBringsBackAHiddenOne) {
  CommandHarness h;
  store_settings(h, WindowPosition::BottomLeft, false);
  on_tray_menu_event(*h.app, "show", [] {});
  // The recording window counts as visible until told otherwise, so the first "show" is the hiding
  // half of the toggle and clears no panels.
  EXPECT_EQ(h.window->calls(), (Calls{"hide"}));
  EXPECT_TRUE(h.events->events().empty());

  // A visibility query that fails is treated like "hidden": bringing the window forward is the
  // outcome in doubt. Leaving the taskbar-skipping state comes before the usual sequence.
  for (Result<bool> answer : {Result<bool>(false), Result<bool>(fail("no answer"))}) {
    h.window->clear();
    h.window->answer_visible(answer);
    on_tray_menu_event(*h.app, "show", [] {});
    Calls expected{"skip_taskbar false"};
    expected.insert(expected.end(), kShowInCorner.begin(), kShowInCorner.end());
    EXPECT_EQ(h.window->calls(), expected);
  }
  EXPECT_EQ(h.events->events(), (Calls{"clear-panels null", "clear-panels null"}));
}

TEST(TrayMenu, LockLocksAlsoWhenLockedShowsTheWindowAndTellsThePage) {
  CommandHarness h;
  store_settings(h, WindowPosition::BottomLeft, false);
  h.session().unlock();
  // The second round starts from a locked session and must still show the window and send the
  // event. Window calls are cleared per round, while the events add up to four.
  for (int round = 0; round < 2; ++round) {
    h.window->clear();
    on_tray_menu_event(*h.app, "lock", [] {});
    EXPECT_FALSE(h.session().is_unlocked());
    EXPECT_EQ(h.window->calls(), kShowInCorner);
  }
  EXPECT_EQ(h.events->events(),
            (Calls{"clear-panels null", "session-locked null", "clear-panels null", "session-locked null"}));
}

TEST(TrayMenu, QuitEndsTheLoopAndUnknownItemsDoNothing) {
  CommandHarness h;
  int quits = 0;
  on_tray_menu_event(*h.app, "quit", [&] { ++quits; });
  // Item names are matched exactly, so "Quit" and the empty name leave the counter at 1.
  on_tray_menu_event(*h.app, "Quit", [&] { ++quits; });
  on_tray_menu_event(*h.app, "", [&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(h.window->calls().empty());
  EXPECT_TRUE(h.events->events().empty());
}

TEST(TrayMenu, WithoutTheWindowNothingIsShownOrEmittedButTheLockStillLocks) {
  CommandHarness h(testing::client_without_daemon(), HarnessOptions::without_window());
  h.session().unlock();
  // "lock" comes last, after three items that need the window, and its effect on the session must
  // not depend on there being one.
  for (std::string_view item : {"show", "totp", "setup_wizard", "lock"}) on_tray_menu_event(*h.app, item, [] {});
  EXPECT_FALSE(h.session().is_unlocked());
  EXPECT_TRUE(h.window->calls().empty());
  EXPECT_TRUE(h.events->events().empty());
}

TEST(SecondInstance, WritesTheRunningTokenBackAndShowsTheWindowWhereItIs) {
  CommandHarness h;
  auto token = bridge::generate_ws_token();
  ASSERT_TRUE(token);
  auto dir = bridge::ws_token_dir();
  ASSERT_TRUE(dir);
  const auto file = *dir / bridge::kTokenFileName;
  {
    // Leaves the file as another process would: foreign content and mode 0644. Both have to be put
    // right, so rewriting the content alone would fail the mode check below.
    std::filesystem::create_directories(*dir);
    std::ofstream other(file);
    other << "the second launch's token\n";
  }
  ::chmod(file.c_str(), 0644);
  on_second_instance(*h.app, *token);
  std::ifstream in(file);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  // Exact equality: the file holds the bare token, with no line feed at the end and nothing left
  // over from the earlier content.
  EXPECT_EQ(content, std::string(token->view()));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Unlike kShowInCorner there is no move and no always_on_top call, so the window keeps its
  // place.
  EXPECT_EQ(h.window->calls(), (Calls{"unminimize", "show", "focus"}));
  EXPECT_TRUE(h.events->events().empty());
}

}  // namespace
}  // namespace hollistern::app::shell
