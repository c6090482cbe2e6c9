#include "hollistern/secret_buffer.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace hollistern {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(!std::is_copy_assignable_v<SecretBuffer>);

TEST(SecretBuffer, MoveLeavesSourceEmptyAndCloneIsIndependent) {
  SecretBuffer a = SecretBuffer::from_text("seed");
  SecretBuffer b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(b.view(), "seed");
  SecretBuffer c = b.clone();
  c.data()[0] = 'S';
  EXPECT_EQ(b.view(), "seed");
  EXPECT_EQ(c.view(), "Seed");
}

TEST(SecretBuffer, ClearIsIdempotentAndEqualsComparesContents) {
  SecretBuffer a = SecretBuffer::from_text("abc");
  const std::uint8_t same[] = {'a', 'b', 'c'};
  const std::uint8_t other[] = {'a', 'b', 'd'};
  EXPECT_TRUE(a.equals(same));
  EXPECT_FALSE(a.equals(other));
  a.clear();
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.equals({}));
}

}  // namespace
}  // namespace hollistern
