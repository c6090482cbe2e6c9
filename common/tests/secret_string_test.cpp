#include "hollistern/secret_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace hollistern {
namespace {

bool holds(const unsigned char* bytes, std::size_t size, std::string_view text) {
  return std::search(bytes, bytes + size, text.begin(), text.end(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != bytes + size;
}

// Storage for one SecretString whose bytes the test may read after the string has gone.
struct alignas(SecretString) Slot {
  unsigned char bytes[sizeof(SecretString)];
  SecretString* make(std::string_view text) { return new (bytes) SecretString(text); }
  bool holds(std::string_view text) const { return hollistern::holds(bytes, sizeof bytes, text); }
};

TEST(SecretString, AShortTextKeptInsideTheObjectIsWipedWhenTheStringGoes) {
  Slot slot;
  SecretString* s = slot.make("4711-pin");
  ASSERT_TRUE(slot.holds("4711-pin"));
  s->~SecretString();
  EXPECT_FALSE(slot.holds("4711"));
}

TEST(SecretString, AMovedFromStringKeepsNoCopyOfItsText) {
  Slot slot;
  SecretString* s = slot.make("code 123456");
  SecretString taken = std::move(*s);
  EXPECT_EQ(taken, "code 123456");
  EXPECT_FALSE(slot.holds("123456"));
  SecretString assigned;
  *s = SecretString("other 654321");
  assigned = std::move(*s);
  EXPECT_EQ(assigned.view(), "other 654321");
  EXPECT_FALSE(slot.holds("654321"));
  s->~SecretString();
}

TEST(SecretString, BlocksLeftBehindByGrowthAreWiped) {
  SecretString s("correct horse battery staple and more words to leave the inline buffer");
  const auto* first = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t first_size = s.capacity() + 1;
  s.append(500, 'x');
  ASSERT_NE(reinterpret_cast<const unsigned char*>(s.data()), first);
  // The pool keeps its pages mapped, so the old block can still be looked at.
  EXPECT_FALSE(holds(first, first_size, "battery staple"));
  EXPECT_TRUE(secret_memory::is_locked(s.data()));
}

TEST(SecretString, ATextThatOutgrewTheObjectLeavesNothingOfItsStartInside) {
  Slot slot;
  SecretString* s = slot.make("pin 93817264");
  ASSERT_TRUE(slot.holds("93817264"));
  s->append(40, 'x');  // to a block of its own
  s->~SecretString();
  EXPECT_FALSE(slot.holds("7264"));
}

TEST(SecretString, WorksAsAStringAndComparesWithTexts) {
  SecretString s("template {username}");
  EXPECT_NE(s.find("{username}"), SecretString::npos);
  const std::string_view view = s;
  EXPECT_EQ(view, "template {username}");
  SecretString joined = s + "!";
  EXPECT_EQ(joined.view(), "template {username}!");
  EXPECT_TRUE(SecretString("a") < SecretString("b"));
  SecretBytes bytes{1, 2, 3};
  EXPECT_TRUE(secret_memory::is_locked(bytes.data()));
}

}  // namespace
}  // namespace hollistern
