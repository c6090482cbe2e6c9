// Settings commands: the range check, the save, then window changes and events for what changed.
#include "dispatch/settings_commands.h"

#include "hollistern/log.h"

namespace hollistern::app::dispatch {
namespace {

constexpr Logger kLog("[Hollistern] ");

struct SettingRange {
  std::string_view key;
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t (*value)(const SessionSettings&);
};

// What the settings panel offers; a page command may not set more (the file reader takes any value).
constexpr SettingRange kSettingRanges[] = {
    {"inactivity_timeout_minutes", 1, 60, [](const SessionSettings& s) { return s.inactivity_timeout_minutes; }},
    {"pin_attempts_before_lockout", 3, 10,
     [](const SessionSettings& s) { return std::uint64_t{s.pin_attempts_before_lockout}; }},
    {"lockout_duration_seconds", 10, 300, [](const SessionSettings& s) { return s.lockout_duration_seconds; }},
    {"totp_validity_minutes", 5, 60, [](const SessionSettings& s) { return s.totp_validity_minutes; }},
};

Status check_setting_ranges(const SessionSettings& settings) {
  for (const SettingRange& range : kSettingRanges) {
    const std::uint64_t value = range.value(settings);
    if (value < range.min || value > range.max) {
      return fail(fmt::format("Invalid setting {}: {} is outside {} to {}", range.key, value, range.min, range.max));
    }
  }
  return {};
}

}  // namespace

Result<SessionSettings> get_session_settings(const Call& call) { return call.app.session->get_settings(); }

Status update_session_settings(const Call& call, SessionSettings settings) {
  if (auto in_range = check_setting_ranges(settings); !in_range) return in_range;
  const AppContext& app = call.app;
  const SessionSettings before = app.session->get_settings();
  if (auto saved = app.session->update_settings(settings); !saved) {
    return fail_composed("Failed to save settings", saved.error());
  }

  if (main_window_exists(app)) {
    if (settings.window_position != before.window_position) app.window->move_to_corner(settings.window_position);
    if (settings.always_on_top != before.always_on_top) app.window->set_always_on_top(settings.always_on_top);
  }
  if (settings.opaque_background != before.opaque_background) {
    // The page reads the setting again whenever it shows; a lost event only delays the change.
    (void)app.events->emit_all(kBackgroundModeChangedEvent, json::Value::boolean(settings.opaque_background));
  }
  const json::Value updated = json::Value::object({
      {"totp_autofill_enabled", json::Value::boolean(settings.totp_autofill_enabled)},
      {"totp_autosubmit_enabled", json::Value::boolean(settings.totp_autosubmit_enabled)},
  });
  if (auto emitted = app.events->emit_all(kSettingsUpdatedEvent, updated); !emitted) {
    kLog.line("Failed to emit settings-updated event: {}", emitted.error().message());
  }
  return {};
}

}  // namespace hollistern::app::dispatch
