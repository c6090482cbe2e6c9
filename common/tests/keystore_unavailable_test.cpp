// Runs on a session bus where nothing provides the Secret Service: every call must come back at
// once with the "unavailable" error rather than wait, and no value may leak into the error.
#include <gtest/gtest.h>

#include <string>

#include "hollistern/keystore.h"

namespace hollistern::keystore {
namespace {

void expect_unavailable(const Error& error) {
  const std::string prefix = std::string(kUnavailable) + ": ";
  EXPECT_TRUE(error.message().starts_with(prefix)) << error.chain();
  EXPECT_GT(error.message().size(), prefix.size()) << "the cause is missing";
}

TEST(KeystoreUnavailable, EveryCallFailsWithTheUnavailableError) {
  constexpr std::string_view kValue = "value-that-must-not-leak";
  auto w = write("svc", "alice", kValue);
  ASSERT_FALSE(w);
  expect_unavailable(w.error());
  EXPECT_EQ(w.error().chain().find(kValue), std::string::npos);

  auto r = read("svc", "alice");
  ASSERT_FALSE(r);
  expect_unavailable(r.error());

  auto d = remove("svc", "alice");
  ASSERT_FALSE(d);
  expect_unavailable(d.error());

  auto e = exists("svc", "alice");
  ASSERT_FALSE(e);
  expect_unavailable(e.error());

  // A kept probe asks again at every call, and fails the same way each time.
  auto probe = EntryProbe::of("svc", "alice");
  ASSERT_TRUE(probe) << probe.error().chain();
  for (int call = 0; call < 2; ++call) {
    auto answer = probe->exists();
    ASSERT_FALSE(answer) << call;
    expect_unavailable(answer.error());
  }
}

}  // namespace
}  // namespace hollistern::keystore
