// The page bridge without a page: events wait in a bounded queue until the page says it is ready,
// and "plugin:" names other than the link opener are refused before anything runs.
#include "shell/page_bridge.h"

#include <gtest/gtest.h>

#include "shell/main_thread.h"

namespace hollistern::app::shell {
namespace {

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { adopt_main_thread(); }
  std::shared_ptr<PageBridge> bridge = std::make_shared<PageBridge>();
};

TEST_F(PageBridgeTest, HoldsEventsForAPageThatIsNotReadyUpToTheQueuesSize) {
  std::vector<std::string> observed;
  bridge->set_event_observer([&](std::string_view event, const json::Value&) { observed.emplace_back(event); });
  for (std::size_t i = 0; i < kMaxQueuedEvents; ++i) {
    ASSERT_TRUE(bridge->emit_all(kClearPanelsEvent, json::Value::null())) << i;
  }
  auto full = bridge->emit_all(kShowPasswordGeneratorEvent, json::Value::object({{"site", json::Value::string("a")}}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Failed to emit show-password-generator: event queue full");
  // What the page would have been sent: every queued event, not the refused one.
  EXPECT_EQ(observed.size(), kMaxQueuedEvents);
  EXPECT_FALSE(bridge->has_window("main"));
  EXPECT_FALSE(bridge->emit_to_window("main", kClearPanelsEvent, json::Value::null()));
}

TEST_F(PageBridgeTest, OnlyTheLinkOpenerIsAShellCommandOfThePage) {
  struct Case {
    std::string name;
    json::Value args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:window|hide", json::Value::object(), "Command plugin:window|hide not allowed"},
      {"plugin:event|emit", json::Value::object(), "Command plugin:event|emit not allowed"},
      {"plugin:opener|reveal_item_in_dir", json::Value::object(),
       "Command plugin:opener|reveal_item_in_dir not allowed"},
      {"plugin:", json::Value::object(), "Command plugin: not allowed"},
      {"plugin:opener|open_url", json::Value::object(), "invalid args `url` for command `open_url`"},
      {"plugin:opener|open_url", json::Value::object({{"url", json::Value::string("file:///etc/passwd")}}),
       "URL scheme not allowed: file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<dispatch::Answer> answer;
    bridge->route(c.name, c.args, [&](dispatch::Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message(), c.error);
  }
}

}  // namespace
}  // namespace hollistern::app::shell
