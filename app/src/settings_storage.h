// The user's session and window preferences and their file "settings.json" in the configuration
// directory "hollistern": where the file is, its exact pretty form, and the strict reader that the
// file and the page's settings argument share. The session manager keeps the one current copy.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"

namespace hollistern::app {

// When the session gate asks for a session code before a password is released.
enum class TotpFrequencyMode { Always, OncePerSession, TimeBased };
inline constexpr std::array<std::string_view, 3> kTotpFrequencyModeNames{"Always", "OncePerSession", "TimeBased"};
constexpr std::span<const std::string_view> wire_names(TotpFrequencyMode) { return kTotpFrequencyModeNames; }

// The screen corner of the window "main".
enum class WindowPosition { TopRight, TopLeft, BottomRight, BottomLeft };
inline constexpr std::array<std::string_view, 4> kWindowPositionNames{"TopRight", "TopLeft", "BottomRight",
                                                                      "BottomLeft"};
constexpr std::span<const std::string_view> wire_names(WindowPosition) { return kWindowPositionNames; }

// The record, its members in the order of the file's keys. The initial values are the defaults that
// apply whenever no readable file exists.
struct SessionSettings {
  std::uint64_t inactivity_timeout_minutes = 5;
  bool lock_on_system_sleep = true;
  bool lock_on_screen_lock = true;
  bool lock_on_user_switch = true;
  std::uint32_t pin_attempts_before_lockout = 5;
  std::uint64_t lockout_duration_seconds = 30;
  TotpFrequencyMode totp_frequency_mode = TotpFrequencyMode::Always;
  std::uint64_t totp_validity_minutes = 15;
  bool totp_autofill_enabled = true;
  bool totp_autosubmit_enabled = false;
  WindowPosition window_position = WindowPosition::TopRight;
  bool mask_pin_entry = false;
  bool always_on_top = true;
  bool opaque_background = true;
  std::uint32_t default_password_length = 20;

  // The first eight keys must be given; the others keep their defaults when absent (a null is a
  // wrong type, not an absent key).
  HOLLISTERN_JSON(SessionSettings, inactivity_timeout_minutes, lock_on_system_sleep, lock_on_screen_lock,
                  lock_on_user_switch, pin_attempts_before_lockout, lockout_duration_seconds, totp_frequency_mode,
                  totp_validity_minutes, (totp_autofill_enabled, Default), (totp_autosubmit_enabled, Default),
                  (window_position, Default), (mask_pin_entry, Default), (always_on_top, Default),
                  (opaque_background, Default), (default_password_length, Default))
};

namespace settings_storage {

inline constexpr std::string_view kAppDirName = "hollistern";
inline constexpr std::string_view kSettingsFileName = "settings.json";
// Where a file that could not be read at start is kept, so that the next save cannot destroy it.
inline constexpr std::string_view kUnreadableFileName = "settings.json.unreadable";

// The record from a JSON value: an object by the rules of the common record reader (unknown keys
// skipped, a repeated key, a missing required key, a wrong type or width, or an enumeration name
// that is not one of the listed ones, compared exactly, refused). The reader's text is the error.
Result<SessionSettings> read_settings(const json::Value& value);
// As read_settings, from a whole text after which only blanks may follow.
Result<SessionSettings> parse_settings(std::string_view text);
// The file's form: the brace alone on the first line, one key per line indented by two spaces with
// ": " before the value, a comma after every pair but the last, the brace alone on the last line
// and no line break after it.
std::string to_pretty_json(const SessionSettings& settings);
// The compact object of all fifteen keys in order, as the page receives it.
std::string to_compact_json(const SessionSettings& settings);

// $XDG_CONFIG_HOME when it holds an absolute path, else ".config" under $HOME, else under the home
// directory of the user's entry in the password database. Fails with "Cannot find config directory".
Result<std::filesystem::path> config_dir();
// The settings file's path. Creates the directory "hollistern" (with missing parents) when it does
// not exist, but never the file. Fails with "Cannot find config directory" or
// "Cannot create app directory: {cause}".
Result<std::filesystem::path> get_settings_file_path();
// The defaults when no file exists, else the record read from the file. Fails with the path's
// error, "Cannot read settings file: {cause}" or "Failed to deserialize settings: {cause}".
Result<SessionSettings> load_settings();
// Writes the record to a temporary file beside the settings file and renames it over the file, so
// a crash leaves the old or the new settings whole. Fails with the path's error or
// "Cannot write settings file: {cause}"; the old file is then untouched.
Status save_settings(const SessionSettings& settings);
// The record the application starts with: load_settings, and on any failure the defaults. A file
// that exists but cannot be read or parsed is reported in one line on standard error ("[Hollistern]
// Settings file unreadable, using defaults: {cause}") and renamed to "settings.json.unreadable"
// (replacing an older one). Temporary files that a killed save left beside it are removed first
// (file_io::remove_leftover_temporaries). Never fails.
SessionSettings load_settings_at_start();

}  // namespace settings_storage
}  // namespace hollistern::app
