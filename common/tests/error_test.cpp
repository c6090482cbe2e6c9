/*
 * Checks how an error carries its text, its cause and its kind through the layers that pass it on.
 * Giving fail a cause keeps the outer message apart from the inner one, while compose joins both
 * into one message. In either case chain() yields the whole story, outermost text first.
 */
#include "hollistern/error.h"

#include <gtest/gtest.h>

namespace hollistern {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

// Adds an outer layer over parse_digit, so 'x' gives "Failed to load" with "not a digit" as its
// cause.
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
  // Two levels deep, to show that compose takes only the inner message into its text and still
  // keeps the deeper cause for chain().
  Error inner("collection is locked", Error("D-Bus timeout"));
  Error e = compose("Failed to save site metadata", inner);
  EXPECT_EQ(e.message(), "Failed to save site metadata: collection is locked");
  EXPECT_EQ(e.chain(), "Failed to save site metadata: collection is locked: D-Bus timeout");
}

// The kind is the failure's, set where it is made: context composed around it keeps it, a new outer
// text with the failure as its cause does not.
TEST(Error, KindStaysWithTheFailureItNames) {
  const Error locked("SESSION_LOCKED", ErrorKind::SessionLocked);
  EXPECT_TRUE(locked.is(ErrorKind::SessionLocked));
  EXPECT_FALSE(Error("SESSION_LOCKED").is(ErrorKind::SessionLocked)) << "a text alone carries no kind";
  // Equality takes in the kind, so the same text without it compares unequal.
  EXPECT_NE(locked, Error("SESSION_LOCKED"));

  const Error composed = compose("Failed to generate password", locked);
  EXPECT_EQ(composed.message(), "Failed to generate password: SESSION_LOCKED");
  EXPECT_TRUE(composed.is(ErrorKind::SessionLocked));

  // The outer error is a new failure of kind Other, so code looking for SessionLocked has to
  // examine the cause.
  const Status wrapped = fail("Setup failed", locked);
  EXPECT_TRUE(wrapped.error().is(ErrorKind::Other));
  EXPECT_TRUE(wrapped.error().cause()->is(ErrorKind::SessionLocked));

  const Status made = fail(ErrorKind::NotEncrypted, "not encrypted");
  EXPECT_EQ(made.error().kind(), ErrorKind::NotEncrypted);
  EXPECT_EQ(made.error().message(), "not encrypted");
}

}  // namespace
}  // namespace hollistern
