// The settings file in a temporary configuration directory: its path rules, the exact form of the
// defaults, the load cases as one table, and what happens to a file that cannot be read at start.
#include "settings_storage.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hollistern/testing/scoped_env.h"

namespace hollistern::app::settings_storage {
namespace {

using hollistern::testing::ScopedEnv;

// A configuration directory of its own for each test.
class SettingsFile : public ::testing::Test {
 protected:
  // The directory is wiped before use, so files left by an earlier run cannot change a result. The
  // environment variable is set last, once the directory it names exists.
  void SetUp() override {
    const char* root = std::getenv("HOLLISTERN_TEST_ROOT");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without the root variable
    // no test goes on to read or write the account's real settings.
    ASSERT_NE(root, nullptr) << "run under scripts/test-env";
    // The running test's name is the directory's name, which keeps the tests of this suite apart
    // under one root.
    config_ = std::filesystem::path(root) / "config" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(config_);
    std::filesystem::create_directories(config_);
    env_.emplace("XDG_CONFIG_HOME", config_.c_str());
  }

  std::filesystem::path file() const { return config_ / "hollistern" / "settings.json"; }

  // Creates the directory itself, because a test may call this before any load or save has done
  // so. Binary mode keeps the bytes exactly as given, and truncation lets each load case replace
  // the one before. The temporary stream closes at the end of the statement, so the text is
  // written out before the next call reads it.
  void write_file(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }

  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of crashing.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path config_;
  // Optional because the value depends on config_, which is known only in SetUp, after the fixture
  // has been constructed.
  std::optional<ScopedEnv> env_;
};

// Fifteen key lines and two brace lines, with no newline after the closing brace. Key order, the
// two-space indent and the blank after each colon all count, since the test compares the whole
// text.
constexpr char kDefaultsFile[] =
    "{\n"
    "  \"inactivity_timeout_minutes\": 5,\n"
    "  \"lock_on_system_sleep\": true,\n"
    "  \"lock_on_screen_lock\": true,\n"
    "  \"lock_on_user_switch\": true,\n"
    "  \"pin_attempts_before_lockout\": 5,\n"
    "  \"lockout_duration_seconds\": 30,\n"
    "  \"totp_frequency_mode\": \"Always\",\n"
    "  \"totp_validity_minutes\": 15,\n"
    "  \"totp_autofill_enabled\": true,\n"
    "  \"totp_autosubmit_enabled\": false,\n"
    "  \"window_position\": \"TopRight\",\n"
    "  \"mask_pin_entry\": false,\n"
    "  \"always_on_top\": true,\n"
    "  \"opaque_background\": true,\n"
    "  \"default_password_length\": 20\n"
    "}";

// The eight keys every record must give, with values other than the defaults.
constexpr char kRequiredOnly[] =
    R"({"inactivity_timeout_minutes": 12, "lock_on_system_sleep": false, "lock_on_screen_lock": true,
        "lock_on_user_switch": false, "pin_attempts_before_lockout": 7, "lockout_duration_seconds": 60,
        "totp_frequency_mode": "TimeBased", "totp_validity_minutes": 30)";

// Closes the object that kRequiredOnly leaves open, so a non-empty argument has to begin with a
// comma. For example, an empty argument gives the eight keys and a brace, while one holding a
// theme key gives a ninth key before the brace.
std::string required_with(const std::string& more) { return std::string(kRequiredOnly) + more + "}"; }

TEST_F(SettingsFile, TheDefaultsAreWrittenInTheirSeventeenLineForm) {
  ASSERT_TRUE(save_settings(SessionSettings{}));
  const std::string text = read(file());
  EXPECT_EQ(text, kDefaultsFile);
  // Seventeen lines hold sixteen newlines because the last line has none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  // The compact form has the same keys in the same order, without blanks or newlines. The load
  // cases below use it to compare whole records as text.
  EXPECT_EQ(to_compact_json(SessionSettings{}),
            R"({"inactivity_timeout_minutes":5,"lock_on_system_sleep":true,"lock_on_screen_lock":true,)"
            R"("lock_on_user_switch":true,"pin_attempts_before_lockout":5,"lockout_duration_seconds":30,)"
            R"("totp_frequency_mode":"Always","totp_validity_minutes":15,"totp_autofill_enabled":true,)"
            R"("totp_autosubmit_enabled":false,"window_position":"TopRight","mask_pin_entry":false,)"
            R"("always_on_top":true,"opaque_background":true,"default_password_length":20})");
}

TEST_F(SettingsFile, NoFileGivesTheDefaultsAndCreatesOnlyTheDirectory) {
  // A missing file is a success that yields the defaults, not an error. The load still creates the
  // directory, but it writes no file for the defaults it returns.
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, SessionSettings{});
  EXPECT_TRUE(std::filesystem::is_directory(file().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFile, LoadCases) {
  // Starts from the defaults and sets only what differs in kRequiredOnly. lock_on_screen_lock is
  // left alone because the text gives true, which is also its default, and the seven optional
  // fields keep their defaults because the text omits them.
  SessionSettings required;
  required.inactivity_timeout_minutes = 12;
  required.lock_on_system_sleep = false;
  required.lock_on_user_switch = false;
  required.pin_attempts_before_lockout = 7;
  required.lockout_duration_seconds = 60;
  required.totp_frequency_mode = TotpFrequencyMode::TimeBased;
  required.totp_validity_minutes = 30;
  SessionSettings moved = required;
  moved.window_position = WindowPosition::BottomLeft;
  // Zero has to come back as zero: a timeout of 0 is a value of its own and is not replaced by the
  // default of 5.
  moved.inactivity_timeout_minutes = 0;

  struct Case {
    const char* name;
    std::string text;
    // The loaded record's compact form, or "error: " and the text.
    std::string expected;
  };
  // Unknown keys are skipped, but a repeated known key is an error: 12 followed by 3 does not let
  // the last one win. The numeric cases sit just outside the range, as 4294967296 is one more than
  // the largest 32-bit value. In the last row the brace added by required_with falls inside the
  // string value, so the text is well-formed JSON except for the byte 0xff, and the error comes
  // from reading the file, not from deserializing it.
  const Case cases[] = {
      {"one key only", R"({"inactivity_timeout_minutes": 10})",
       "error: Failed to deserialize settings: missing field `lock_on_system_sleep`"},
      {"the eight required keys", required_with(""), to_compact_json(required)},
      {"an extra key", required_with(R"(, "theme": {"dark": [1, 2]})"), to_compact_json(required)},
      {"optional keys given, timeout 0",
       R"({"inactivity_timeout_minutes": 0, "lock_on_system_sleep": false, "lock_on_screen_lock": true,
           "lock_on_user_switch": false, "pin_attempts_before_lockout": 7, "lockout_duration_seconds": 60,
           "totp_frequency_mode": "TimeBased", "totp_validity_minutes": 30, "window_position": "BottomLeft"})",
       to_compact_json(moved)},
      {"lower-case mode",
       R"({"inactivity_timeout_minutes": 5, "lock_on_system_sleep": true, "lock_on_screen_lock": true,
           "lock_on_user_switch": true, "pin_attempts_before_lockout": 5, "lockout_duration_seconds": 30,
           "totp_frequency_mode": "always", "totp_validity_minutes": 15})",
       "error: Failed to deserialize settings: unknown variant `always`, expected one of `Always`, "
       "`OncePerSession`, `TimeBased`"},
      {"a duplicate key", required_with(R"(, "inactivity_timeout_minutes": 3)"),
       "error: Failed to deserialize settings: duplicate field `inactivity_timeout_minutes`"},
      {"2^64 for a u64 field",
       R"({"inactivity_timeout_minutes": 18446744073709551616, "lock_on_system_sleep": true,
           "lock_on_screen_lock": true, "lock_on_user_switch": true, "pin_attempts_before_lockout": 5,
           "lockout_duration_seconds": 30, "totp_frequency_mode": "Always", "totp_validity_minutes": 15})",
       "error: Failed to deserialize settings: *"},
      {"2^32 for a u32 field", required_with(R"(, "default_password_length": 4294967296)"),
       "error: Failed to deserialize settings: invalid value: integer `4294967296`, expected u32"},
      {"a negative count", required_with(R"(, "default_password_length": -1)"),
       "error: Failed to deserialize settings: invalid value: integer `-1`, expected u32"},
      {"null for an optional field", required_with(R"(, "mask_pin_entry": null)"),
       "error: Failed to deserialize settings: invalid type: null, expected a boolean"},
      {"the array form", "[5, true, true, true, 5, 30, \"Always\", 15]",
       "error: Failed to deserialize settings: invalid type: sequence, expected struct SessionSettings"},
      {"blanks after the object", required_with("") + " \n\t", to_compact_json(required)},
      {"more after the object", required_with("") + " {}", "error: Failed to deserialize settings: *"},
      {"not UTF-8", required_with(R"(, "x": ")") + "\xff\"}",
       "error: Cannot read settings file: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    auto loaded = load_settings();
    // Success and failure are folded into one string, so a case that loads when it should fail
    // shows the loaded record in the failure output.
    const std::string actual = loaded ? to_compact_json(*loaded) : "error: " + loaded.error().message();
    // A trailing star means that only the text before it has to match. The star itself is cut off
    // before the comparison, which leaves the parser's own wording after the prefix open.
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(actual.starts_with(c.expected.substr(0, c.expected.size() - 1))) << actual;
    } else {
      EXPECT_EQ(actual, c.expected);
    }
    // The page's argument is read by the same rules.
    auto argument = parse_settings(c.text);
    // Only success or failure is compared here, not the record or the message.
    EXPECT_EQ(argument.has_value(), loaded.has_value());
  }
}

TEST_F(SettingsFile, TheNextSaveWritesAllFifteenKeysAndDropsUnknownOnes) {
  write_file(required_with(R"(, "theme": "dark")"));
  auto loaded = load_settings();
  ASSERT_TRUE(loaded);
  // The save writes the record and not the text it was loaded from. The theme key has no field in
  // the record, so it is gone after this step.
  ASSERT_TRUE(save_settings(*loaded));
  const std::string text = read(file());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  // The input did not give this key, so its default of 20 is written out. Finding it directly
  // before the closing brace also shows that it is the last key and has no comma after it.
  EXPECT_NE(text.find("\"default_password_length\": 20\n}"), std::string::npos);
  // Compares the two results as wholes: the parse has to succeed and give the same record that was
  // loaded before the save.
  EXPECT_EQ(parse_settings(text), loaded);
  // Only the new file remains: no temporary file is left beside it.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(file().parent_path()), std::filesystem::directory_iterator()),
      1);
}

TEST_F(SettingsFile, AnUnreadableFileAtStartIsKeptAsideAndTheDefaultsApply) {
  write_file(R"({"inactivity_timeout_minutes": 10})");
  // An earlier set-aside copy is already in place, so the start has to replace it and not fail on
  // the existing name. The directory exists by now because write_file made it.
  std::ofstream(file().parent_path() / kUnreadableFileName) << "older";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings_at_start(), SessionSettings{});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The whole captured text is compared, so exactly one line may be logged, with the load's own
  // message after the prefix.
  EXPECT_EQ(log,
            "[Hollistern] Settings file unreadable, using defaults: Failed to deserialize settings: missing field "
            "`lock_on_system_sleep`\n");
  // The file is moved, not copied: its old name is free again, and its bytes are found unchanged
  // under the other name.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(read(file().parent_path() / kUnreadableFileName), R"({"inactivity_timeout_minutes": 10})");

  // A readable file, and no file at all, start quietly.
  write_file(required_with(""));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings_at_start().inactivity_timeout_minutes, 12u);
  std::filesystem::remove(file());
  EXPECT_EQ(load_settings_at_start(), SessionSettings{});
  // One capture spans both starts, so this single check covers the readable file and the missing
  // one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A kill between a save's temporary file and its rename leaves the temporary file; the next start
// removes such files, and only them.
TEST_F(SettingsFile, TheStartRemovesTemporaryFilesThatAKilledSaveLeft) {
  // A valid settings file lies beside the leftovers, and the start has to load it as well as clean
  // up around it.
  write_file(required_with(""));
  const auto dir = file().parent_path();
  // Both names end in six characters after the dash, and both are regular files. Their content is
  // cut-off JSON, which must not matter, because they are removed and never loaded.
  for (const char* left : {"settings.json.tmp-Ab12Cd", "settings.json.tmp-zzzzzz"}) std::ofstream(dir / left) << "{";
  // Each name misses the pattern in one way: five characters after the dash, eight characters,
  // another base name, and the set-aside copy, which has no temporary suffix at all.
  const std::vector<std::string> kept = {"settings.json.tmp-short", "settings.json.tmp-toolong1",
                                         "notes.json.tmp-Ab12Cd", "settings.json.unreadable"};
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  // This name fits the pattern with its six characters, but a directory is not a file that a save
  // could have left.
  std::filesystem::create_directory(dir / "settings.json.tmp-dir123");
  // The link points at the real settings file. A check that followed links would see a regular
  // file here and remove the link, so the entry's own type has to decide.
  std::filesystem::create_symlink(file(), dir / "settings.json.tmp-link12");

  EXPECT_EQ(load_settings_at_start().inactivity_timeout_minutes, 12u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::ranges::sort(left);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"settings.json", "settings.json.tmp-dir123", "settings.json.tmp-link12"});
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

TEST_F(SettingsFile, ARegularFileWhereTheDirectoryBelongsFailsTheSaveAndTheLoad) {
  // Tests run as root, whom permissions do not stop: a file in the directory's place stops everyone.
  std::ofstream(config_ / "hollistern") << "not a directory";
  auto saved = save_settings(SessionSettings{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("Cannot create app directory: ")) << saved.error().message();
  // The failed save must not replace or empty the file that stands in its way.
  EXPECT_EQ(read(config_ / "hollistern"), "not a directory");
  auto loaded = load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("Cannot create app directory: "));
  // At start that is no unreadable file: the defaults, quietly.
  ::testing::internal::CaptureStderr();
  // The load fails while making the directory, before there is any settings file to judge, so
  // nothing is set aside and nothing is logged.
  EXPECT_EQ(load_settings_at_start(), SessionSettings{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SettingsFile, TheConfigurationDirectoryFollowsTheEnvironment) {
  const std::string home = (config_ / "home").string();
  // HOME is redirected for the whole test, so the relative-path block below resolves to a
  // directory under config_ and not to the real home. Each inner block then overrides the
  // variables only for its own scope.
  ScopedEnv home_env("HOME", home.c_str());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (config_ / "xdg").c_str());
    EXPECT_EQ(*config_dir(), config_ / "xdg");
    auto path = get_settings_file_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, config_ / "xdg" / "hollistern" / "settings.json");
    EXPECT_TRUE(std::filesystem::is_directory(config_ / "xdg" / "hollistern"));
    // Made for the user alone, the missing parent too.
    EXPECT_EQ(std::filesystem::status(config_ / "xdg" / "hollistern").permissions(), std::filesystem::perms::owner_all);
    // Equality with owner_all means mode 0700 exactly. A directory made with the usual 0755 would
    // fail here.
    EXPECT_EQ(std::filesystem::status(config_ / "xdg").permissions(), std::filesystem::perms::owner_all);
  }
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    // A relative XDG_CONFIG_HOME is treated as if it were unset, so the result does not depend on
    // the working directory.
    EXPECT_EQ(*config_dir(), std::filesystem::path(home) / ".config");
  }
  {
    ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
    // An empty HOME counts as missing too, which leaves the user database as the last source.
    ScopedEnv empty_home("HOME", "");
    // Only looked up, never created: it is the real account's home.
    passwd* entry = ::getpwuid(::getuid());
    // getpwuid returns null when the user has no entry, and the next line dereferences the result.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*config_dir(), std::filesystem::path(entry->pw_dir) / ".config");
  }
}

}  // namespace
}  // namespace hollistern::app::settings_storage
