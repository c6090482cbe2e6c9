// The test settings file: one table of texts in and settings or refusals out, the loopback routes of
// a test build, the push service that the settings replace, and the application itself ending its
// start with the refusal and status 1 on a file with an unknown key.
#include "test_settings.h"

#include <gtest/gtest.h>

#include "hollistern/testing/child_process.h"
#include "hollistern/testing/support.h"
#include "push_client/service.h"

namespace hollistern::app::test_settings {
namespace {

// Sixty-four lower-case hex digits, the text of a 32-byte digest. It serves as input and as the
// expected output of `to_hex`, so a pin is checked over the round trip.
const std::string kPin(64, 'a');

TEST(TestSettingsFiles, AreOneObjectOfKnownKeysWithValuesOfTheirKinds) {
  auto full = parse(R"({"push_endpoint":"wss://localhost:9443/ws","push_leaf_pin":")" + kPin +
                    R"(","push_intermediate_pin":")" + std::string(64, '0') +
                    R"(","portal_base":"https://portal.hollistern.test:8443","connect_to":{)"
                    R"("portal.hollistern.test:8443":"127.0.0.1:9444","push.hollistern.test:443":"[::1]:9443"},)"
                    R"("resource_dir":"/opt/hollistern/resources"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->push_endpoint, "wss://localhost:9443/ws");
  EXPECT_EQ(cert_pin::to_hex(*full->push_leaf_pin), kPin);
  EXPECT_EQ(full->push_intermediate_pin, cert_pin::Digest{});
  EXPECT_EQ(full->portal_base, "https://portal.hollistern.test:8443");
  // The key stays a `host:port` text, while the value is split into address and port. An IPv6
  // target loses its brackets: `[::1]:9443` becomes `::1` and 9443.
  EXPECT_EQ(full->connect_to.at("portal.hollistern.test:8443"), (LoopbackTarget{"127.0.0.1", 9444}));
  EXPECT_EQ(full->connect_to.at("push.hollistern.test:443"), (LoopbackTarget{"::1", 9443}));
  EXPECT_EQ(full->resource_dir, std::filesystem::path("/opt/hollistern/resources"));
  // No key is required: an empty object equals default settings, with nothing replaced.
  auto empty = parse(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TestSettings{});

  // Pairs of a settings text and a part of the message it must produce. The pin of 64 `A`s has the
  // right length and fails on case, `abc` on length. A null isn't taken as an absent key, port
  // 70000 is above 65535, and `localhost` is refused as a target because a target must be a
  // literal address. Repeated keys are refused inside `connect_to` as well as at the top level.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"push_endpoit":"x"})", "unknown key `push_endpoit`"},
      {R"({"push_endpoint":1})", "`push_endpoint` must be a text"},
      {R"({"portal_base":null})", "`portal_base` must be a text"},
      {R"({"push_leaf_pin":")" + std::string(64, 'A') + "\"}", "`push_leaf_pin` must be 64 lower-case"},
      {R"({"push_intermediate_pin":"abc"})", "`push_intermediate_pin` must be 64 lower-case"},
      {R"({"connect_to":[]})", "`connect_to` must be an object"},
      {R"({"connect_to":{"push.hollistern.test":"127.0.0.1:1"}})", "is not host:port"},
      {R"({"connect_to":{"a:1":"10.0.0.1:1"}})", "must name 127.0.0.1:port or [::1]:port"},
      {R"({"connect_to":{"a:1":"127.0.0.1"}})", "must name 127.0.0.1:port or [::1]:port"},
      {R"({"connect_to":{"a:1":"[::2]:5"}})", "must name 127.0.0.1:port or [::1]:port"},
      {R"({"connect_to":{"a:1":"localhost:5"}})", "must name 127.0.0.1:port or [::1]:port"},
      {R"({"connect_to":{"a:1":"127.0.0.1:70000"}})", "must name 127.0.0.1:port or [::1]:port"},
      {R"({"connect_to":{"a:1":"127.0.0.1:5","a:1":"127.0.0.1:6"}})", "`connect_to` key `a:1` is given twice"},
      {R"({"resource_dir":"relative/dir"})", "`resource_dir` must be an absolute path"},
      {R"({"resource_dir":""})", "`resource_dir` must be an absolute path"},
      {R"({"portal_base":"a","portal_base":"b"})", "`portal_base` is given twice"},
      {R"([])", "the settings must be one JSON object"},
      {R"({"portal_base":"a"} x)", "trailing characters"},
  };
  for (const auto& [text, refusal] : refused) {
    auto read = parse(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message().find(refusal), std::string::npos) << read.error().message();
  }
}

TEST(TestBuildRoutes, AreTheMappedEntriesLocalhostAndLoopbackLiteralsOnly) {
  // Installed settings are shared by the whole process, so the route and push service tests begin
  // and end with none installed; otherwise a mapping left by one would change the answers in
  // another.
  install(std::nullopt);
  // `localhost` yields both loopback addresses without a lookup. The comparison includes their
  // order, IPv4 first.
  EXPECT_EQ(*route("localhost", 8443), (std::vector<LoopbackTarget>{{"127.0.0.1", 8443}, {"::1", 8443}}));
  EXPECT_EQ(*route("127.0.0.1", 1), (std::vector<LoopbackTarget>{{"127.0.0.1", 1}}));
  EXPECT_EQ(*route("127.1.2.3", 1), (std::vector<LoopbackTarget>{{"127.1.2.3", 1}}));
  EXPECT_EQ(*route("::1", 2), (std::vector<LoopbackTarget>{{"::1", 2}}));
  for (const std::string host : {"push.hollistern.com", "10.0.0.1", "::2", "localhost.", "LOCALHOST", "example"}) {
    auto refused = route(host, 443);
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().message(), "Refusing to resolve " + host + " in a test build");
  }

  TestSettings settings;
  settings.connect_to.emplace("push.hollistern.test:443", LoopbackTarget{"127.0.0.1", 9443});
  // An IPv6 host has brackets in the key, although `route` is called with the bare `::1`.
  settings.connect_to.emplace("[::1]:7", LoopbackTarget{"::1", 9444});
  install(settings);
  EXPECT_EQ(*route("push.hollistern.test", 443), (std::vector<LoopbackTarget>{{"127.0.0.1", 9443}}));
  // A mapped entry comes before the built-in loopback rule: `::1` port 7 leads to port 9444, where
  // without the entry it would lead to port 7 itself.
  EXPECT_EQ(*route("::1", 7), (std::vector<LoopbackTarget>{{"::1", 9444}}));
  EXPECT_FALSE(route("push.hollistern.test", 444)) << "an entry is for its port only";
  install(std::nullopt);
}

TEST(TestBuildRoutes, ThePushServiceTakesTheSettingsInPlaceOfTheBuildsOwn) {
  install(std::nullopt);
  // Taken before settings are installed and kept as the reference for the values that must survive
  // a partial replacement.
  const push_client::PushService built_in = push_client::built_in_push_service();
  EXPECT_EQ(built_in.endpoint, "wss://push.hollistern.com/ws");
  EXPECT_EQ(push_client::configured_push_service(), built_in);
  TestSettings settings;
  // The endpoint and the leaf pin are set and the intermediate pin is left out, to show that the
  // settings are applied field by field: the last comparison expects the built-in intermediate pin
  // unchanged.
  settings.push_endpoint = "wss://localhost:9443/ws";
  settings.push_leaf_pin = *cert_pin::digest_from_hex(kPin);
  install(settings);
  const push_client::PushService configured = push_client::configured_push_service();
  EXPECT_EQ(configured.endpoint, "wss://localhost:9443/ws");
  EXPECT_EQ(cert_pin::to_hex(configured.pins.leaf), kPin);
  EXPECT_EQ(configured.pins.intermediate, built_in.pins.intermediate);
  install(std::nullopt);
}

// The application started with the settings file `path`: its exit status and standard error.
std::pair<std::optional<int>, std::string> start_app_with(const std::string& path) {
  // The settings path reaches the application through its environment, not its arguments. Standard
  // input is empty and closed, so a start that wrongly goes ahead gets no input from the test.
  hollistern::testing::ChildProcess app({.argv = {HOLLISTERN_APP_BIN},
                                         .env = {{std::string(kSettingsVariable), path}},
                                         .stdin_text = "",
                                         .keep_stdin_open = false,
                                         .working_directory = std::nullopt});
  // The exit is awaited before standard error is read, so that the text is complete. The status is
  // optional, and an empty one doesn't compare equal to 1, so a child without an exit status fails
  // the tests.
  const std::optional<int> status = app.wait();
  return {status, app.stderr_text()};
}

TEST(TestSettingsFiles, AnUnknownKeyOrAMissingFileEndsTheApplicationsStartWithStatus1) {
  hollistern::testing::ScratchDir dir;
  // A valid endpoint stands beside the misspelt pin key. Were the unknown key merely skipped, the
  // application would start without the pin its user meant to set.
  const std::string text = R"({"push_endpoint":"wss://localhost/ws","pus_leaf_pin":"x"})";
  const auto [status, errors] =
      start_app_with(dir.write("settings.json", std::vector<std::uint8_t>(text.begin(), text.end())));
  EXPECT_EQ(status, 1);
  EXPECT_NE(errors.find("Invalid test settings: unknown key `pus_leaf_pin`"), std::string::npos) << errors;

  // The path lies in the scratch folder but no such file was written. A settings file that is
  // named and can't be read ends the start too, rather than falling back to the built-in values.
  const auto [missing_status, missing_errors] = start_app_with(dir.path("none.json"));
  EXPECT_EQ(missing_status, 1);
  EXPECT_NE(missing_errors.find("Invalid test settings: cannot read "), std::string::npos) << missing_errors;
}

}  // namespace
}  // namespace hollistern::app::test_settings
