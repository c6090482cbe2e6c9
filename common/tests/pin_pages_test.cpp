// The PIN from the set-up pages, over the table of cases the page's own rule is held to as well.
#include "hollistern/pin_pages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hollistern/testing/support.h"

namespace hollistern {
namespace {

TEST(PinFromPages, FollowsTheSharedTable) {
  const auto cases =
      nlohmann::json::parse(testing::read_file(testing::source_dir() / "common/tests/fixtures/pins.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto page1 = c.at("page1").get<std::uint32_t>();
    const auto page2 = c.at("page2").get<std::uint32_t>();
    SCOPED_TRACE(::testing::Message() << page1 << ", " << page2);
    auto pin = pin_from_pages(page1, page2);
    if (c.at("pin").is_null()) {
      ASSERT_FALSE(pin);
      EXPECT_EQ(pin.error().message(), "Page numbers above 999 cannot form a PIN");
    } else {
      ASSERT_TRUE(pin) << pin.error().message();
      EXPECT_EQ(pin->view(), c.at("pin").get<std::string>());
    }
  }
}

}  // namespace
}  // namespace hollistern
