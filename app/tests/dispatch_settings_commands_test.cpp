// The settings commands: the record read whole in its key order; an update refused while locked,
// outside the panel's ranges or when the save fails, each with nothing changed; otherwise saved, with
// the window changed and the page told only about what changed.
#include "dispatch/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_testing/dispatch_test_support.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::HarnessOptions;
using testing::outcome;
using Calls = std::vector<std::string>;

// The event as sent when both TOTP switches have their default values: autofill on, autosubmit
// off.
constexpr char kSettingsUpdated[] =
    R"(settings-updated {"totp_autofill_enabled":true,"totp_autosubmit_enabled":false})";

// Built with the same serializer as the expected answers, so a body always carries the whole
// record and not just the changed fields.
std::string update_body(const SessionSettings& settings) {
  return R"({"settings":)" + settings_storage::to_compact_json(settings) + "}";
}

// The file the save writes. One test checks that it is absent, another puts a directory in its
// place to make the save fail.
std::filesystem::path settings_file(const CommandHarness& harness) {
  return harness.config_dir() / "hollistern" / "settings.json";
}

// Both changed fields would show if they were applied, one as an event and one as a window move,
// so the empty lists below mean that nothing got through.
TEST(SettingsCommands, AnUpdateWhileLockedIsRefusedAndChangesNothing) {
  CommandHarness harness;
  SessionSettings changed;
  changed.opaque_background = false;
  changed.window_position = WindowPosition::BottomLeft;
  EXPECT_EQ(outcome(harness.invoke("update_session_settings", update_body(changed))),
            "error: Session is locked. Please unlock first.");
  EXPECT_EQ(harness.session().get_settings(), SessionSettings{});
  // No file at all may appear, not even one holding the defaults.
  EXPECT_FALSE(std::filesystem::exists(settings_file(harness)));
  EXPECT_TRUE(harness.events->events().empty());
  EXPECT_TRUE(harness.window->calls().empty());
}

// The window calls and the background event depend on a difference from the settings before, but
// settings-updated is sent after each accepted update, even one that changes nothing.
TEST(SettingsCommands, AnUpdateSavesAndTellsThePageOnlyWhatChanged) {
  struct Case {
    const char* name;
    void (*change)(SessionSettings&);
    Calls window;
    Calls events;
  };
  // The expected lists are compared in order: the move comes before the stacking, and the
  // background event before settings-updated.
  const Case cases[] = {
      {"nothing changed", [](SessionSettings&) {}, {}, {kSettingsUpdated}},
      {"only the background",
       [](SessionSettings& s) { s.opaque_background = false; },
       {},
       {"background-mode-changed false", kSettingsUpdated}},
      {"corner and stacking",
       [](SessionSettings& s) {
         s.window_position = WindowPosition::BottomLeft;
         s.always_on_top = false;
         s.totp_autosubmit_enabled = true;
       },
       {"move BottomLeft", "always_on_top false"},
       {R"(settings-updated {"totp_autofill_enabled":true,"totp_autosubmit_enabled":true})"}},
  };
  // Without a main window the window calls fall away, but the save, the events and the answer must
  // stay the same.
  for (const bool main_window : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (main_window ? "" : ", no window"));
      // A fresh harness for each case starts from the default settings and empty recordings, so a
      // difference from the defaults is exactly what the case changed.
      CommandHarness harness(testing::client_without_daemon(),
                             main_window ? HarnessOptions() : HarnessOptions::without_window());
      harness.session().unlock();
      SessionSettings settings;
      c.change(settings);
      EXPECT_EQ(outcome(harness.invoke("update_session_settings", update_body(settings))), "ok null");
      EXPECT_EQ(harness.session().get_settings(), settings);
      // Reads the file back, so the update must have reached the disk and not only the session.
      EXPECT_EQ(settings_storage::load_settings(), Result<SessionSettings>(settings)) << "the file was not rewritten";
      EXPECT_EQ(harness.window->calls(), main_window ? c.window : Calls{});
      EXPECT_EQ(harness.events->events(), c.events);
      EXPECT_EQ(outcome(harness.invoke("get_session_settings")), "ok " + settings_storage::to_compact_json(settings));
    }
  }
}

// Tries values at and just beyond the limits of four numeric settings. The limits themselves are
// accepted, and a refusal names the setting, the value and the range.
TEST(SettingsCommands, ValuesOutsideThePanelsRangesAreRefused) {
  struct Case {
    void (*set)(SessionSettings&, std::uint64_t);
    std::uint64_t value;
    std::string refusal;  // empty: accepted
  };
  auto timeout = [](SessionSettings& s, std::uint64_t v) { s.inactivity_timeout_minutes = v; };
  // The setters share one signature, so the value is narrowed to this field's 32 bits here; the
  // cases pass only 2 to 11.
  auto attempts = [](SessionSettings& s, std::uint64_t v) {
    s.pin_attempts_before_lockout = static_cast<std::uint32_t>(v);
  };
  // The largest 64-bit value, 18446744073709551615, must come through the JSON exactly and be
  // refused with all its digits, not wrapped into the range.
  auto lockout = [](SessionSettings& s, std::uint64_t v) { s.lockout_duration_seconds = v; };
  auto validity = [](SessionSettings& s, std::uint64_t v) { s.totp_validity_minutes = v; };
  const Case cases[] = {
      {timeout, 0, "Invalid setting inactivity_timeout_minutes: 0 is outside 1 to 60"},
      {timeout, 1, ""},
      {timeout, 60, ""},
      {timeout, 61, "Invalid setting inactivity_timeout_minutes: 61 is outside 1 to 60"},
      {attempts, 2, "Invalid setting pin_attempts_before_lockout: 2 is outside 3 to 10"},
      {attempts, 3, ""},
      {attempts, 10, ""},
      {attempts, 11, "Invalid setting pin_attempts_before_lockout: 11 is outside 3 to 10"},
      {lockout, 9, "Invalid setting lockout_duration_seconds: 9 is outside 10 to 300"},
      {lockout, 300, ""},
      {lockout, 18446744073709551615u,
       "Invalid setting lockout_duration_seconds: 18446744073709551615 is outside 10 to 300"},
      {validity, 4, "Invalid setting totp_validity_minutes: 4 is outside 5 to 60"},
      {validity, 60, ""},
      {validity, 61, "Invalid setting totp_validity_minutes: 61 is outside 5 to 60"},
  };
  // One harness serves all cases, so an accepted value stays in force for the next one.
  CommandHarness harness;
  harness.session().unlock();
  for (const auto& c : cases) {
    SessionSettings settings;
    // The other fields keep their defaults, so a refusal can only be about the field set here.
    c.set(settings, c.value);
    SCOPED_TRACE(settings_storage::to_compact_json(settings));
    // Taken anew for each case, because a refusal must leave the last accepted settings in place,
    // which need not be the defaults.
    const SessionSettings before = harness.session().get_settings();
    const auto answer = outcome(harness.invoke("update_session_settings", update_body(settings)));
    if (c.refusal.empty()) {
      EXPECT_EQ(answer, "ok null");
    } else {
      EXPECT_EQ(answer, "error: " + c.refusal);
      EXPECT_EQ(harness.session().get_settings(), before);
    }
  }
}

TEST(SettingsCommands, AFailedSaveIsAnsweredAndChangesNothing) {
  CommandHarness harness;
  // Unlocked first, so that the update gets past the lock check and fails in the save.
  harness.session().unlock();
  // A directory where the file would be: the save's final rename cannot replace it.
  std::filesystem::create_directories(settings_file(harness));
  SessionSettings changed;
  changed.opaque_background = false;
  changed.window_position = WindowPosition::TopLeft;
  const auto answer = outcome(harness.invoke("update_session_settings", update_body(changed)));
  // Only the beginning is compared; the text after it is left open.
  EXPECT_TRUE(answer.starts_with("error: Failed to save settings: Cannot write settings file")) << answer;
  // The save has to come before the session, the window and the page are touched: a failure then
  // leaves nothing to undo, and not even settings-updated is sent.
  EXPECT_EQ(harness.session().get_settings(), SessionSettings{});
  EXPECT_TRUE(harness.events->events().empty());
  EXPECT_TRUE(harness.window->calls().empty());
}

}  // namespace
}  // namespace hollistern::app::dispatch
