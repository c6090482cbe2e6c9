// The host as the browser runs it: headless Chromium with the test extension finds the host through
// the manifest in its profile, starts it for every one-shot message and once per port, and carries
// the requests of the extension's scenario; the application's side is the scripted bridge on the
// real socket path. A message the host cannot read ends the host without a reply, which the browser
// reports as "Native host has exited.".
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "host_testing/headless_browser.h"
#include "host_testing/scripted_bridge.h"

namespace hollistern::host {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::HeadlessBrowser;
using hollistern::testing::kBridgeToken;
using hollistern::testing::ScriptedBridge;
using nlohmann::json;
using How = ScriptedBridge::How;
using Reply = ScriptedBridge::Reply;

constexpr char kSigningKeyReply[] = R"({"type":"signing_public_key","public_key":"ab12","signature":"5e"})";
const json kSigningKeyEnvelope = json::parse(R"({"success":true,"data":{"public_key":"ab12","signature":"5e"}})");

json step(std::string name, std::string form, json message, std::string port = "") {
  json s = {{"name", std::move(name)}, {"form", std::move(form)}, {"message", std::move(message)}};
  if (!port.empty()) s["port"] = std::move(port);
  return s;
}

// The outcome the extension reported for `name`: {"reply": ...} or {"error": ...}.
json outcome(HeadlessBrowser& browser, std::string_view name) {
  auto report = browser.report(name);
  if (!report) {
    ADD_FAILURE() << "no report of " << name << "; so far:\n"
                  <<
        [&] {
          std::string all;
          for (const auto& r : browser.reports()) all += r + "\n";
          return all;
        }() << browser.stderr_text().substr(0, 4000);
    return json::object();
  }
  json value = json::parse(*report);
  value.erase("step");
  return value;
}

TEST(Browser, OneShotMessagesAndPortsCarryTheExtensionsRequestsAndAnUnreadableMessageEndsTheHost) {
  ScriptedBridge bridge(fs::path(std::getenv("XDG_RUNTIME_DIR")), std::string(kBridgeToken),
                        ScriptedBridge::pong_then([](std::string_view request) {
                          if (request == R"({"type":"get_signing_public_key"})")
                            return Reply{How::Sealed, kSigningKeyReply};
                          return Reply{How::Sealed, R"({"type":"error","message":"unexpected"})"};
                        }));
  const json store = {{"action", "store_sites"}, {"data", "AAEC/w=="}};
  const json retrieve = {{"action", "retrieve_sites"}};
  const json key = {{"action", "get_signing_public_key"}};
  const json scenario = {
      {"steps",
       {step("key once", "one_shot", key), step("store", "port", store, "a"), step("retrieve", "port", retrieve, "a"),
        step("key on the port", "port", key, "a"), step("retrieve once", "one_shot", retrieve),
        step("unreadable once", "one_shot", {{"action", "no_such_action"}}),
        step("unreadable on a port", "port", {{"action", 7}}, "b"),
        step("the first port still answers", "port", retrieve, "a")}}};
  HeadlessBrowser browser(
      {HOLLISTERN_HOST_BIN, scenario.dump(), {{"USER", "browser-road"}, {"SPDLOG_LEVEL", "debug"}}});

  const json retrieved = {{"reply", {{"success", true}, {"data", {{"data", "AAEC_w"}}}}}};
  EXPECT_EQ(outcome(browser, "key once"), json({{"reply", kSigningKeyEnvelope}}));
  EXPECT_EQ(outcome(browser, "store"), json({{"reply", {{"success", true}}}}));
  EXPECT_EQ(outcome(browser, "retrieve"), retrieved);
  EXPECT_EQ(outcome(browser, "key on the port"), json({{"reply", kSigningKeyEnvelope}}));
  // A new host for the one-shot message reads what the port's host stored.
  EXPECT_EQ(outcome(browser, "retrieve once"), retrieved);
  EXPECT_EQ(outcome(browser, "unreadable once"), json({{"error", "Native host has exited."}}));
  EXPECT_EQ(outcome(browser, "unreadable on a port"), json({{"error", "Native host has exited."}}));
  EXPECT_EQ(outcome(browser, "the first port still answers"), retrieved);
  ASSERT_TRUE(browser.report("done"));

  // Each signing-key request is one liveness ping and the request, on connections of their own.
  EXPECT_EQ(bridge.requests(),
            (std::vector<std::string>{R"({"type":"ping"})", R"({"type":"get_signing_public_key"})",
                                      R"({"type":"ping"})", R"({"type":"get_signing_public_key"})"}));
  // The hosts that got the unreadable messages said why they ended.
  const std::string log = browser.stderr_text();
  EXPECT_NE(log.find("Failed to read message"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace hollistern::host
