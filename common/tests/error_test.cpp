#include "hollistern/error.h"

#include <gtest/gtest.h>

namespace hollistern {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

Result<int> load(char c) {
  auto digit = parse_digit(c);
  if (!digit) return fail("Failed to load", digit.error());
  return *digit;
}

TEST(Error, ChainedCauseStaysOutOfTheMessage) {
  auto r = load('x');
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to load");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "not a digit");
  EXPECT_EQ(r.error().chain(), "Failed to load: not a digit");
}

TEST(Error, ComposedTextCarriesTheCauseAndKeepsItsChain) {
  Error inner("collection is locked", Error("D-Bus timeout"));
  Error e = compose("Failed to save site metadata", inner);
  EXPECT_EQ(e.message(), "Failed to save site metadata: collection is locked");
  EXPECT_EQ(e.chain(), "Failed to save site metadata: collection is locked: D-Bus timeout");
}

}  // namespace
}  // namespace hollistern
