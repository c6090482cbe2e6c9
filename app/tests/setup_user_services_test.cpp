// The user services on a private home: ExecStart quoting, both units through systemd-analyze's
// verifier, the installation's steps against recording stand-ins of systemctl and loginctl on PATH
// (their failure texts included), the daemon's integrity check, and the image clean-up's rules.
#include "setup/user_services.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_testing/install_test_support.h"
#include "hollistern/testing/captured_stderr.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::CapturedStderr;
using hollistern::testing::ScopedEnv;
using hollistern::testing::TempHome;

// A program that stands in for the daemon inside the image.
constexpr const char* kStandIn = "/bin/sleep";

// Each path is written by exec_start_path and read back by unescape_exec_start. The pair has to be
// exact inverses, because the image clean-up compares the path in an installed unit with the
// running image.
TEST(ExecStartPaths, AreWrittenPlainQuotedOrRefused) {
  struct Case {
    std::string path;
    std::string written;  // empty: refused
  };
  // Plain paths stay bare, while a space, a quote, a backslash or a non-ASCII byte brings in
  // double quotes. Percent and dollar signs are doubled because systemd expands specifiers and
  // variables: /home/u/100%/h becomes "/home/u/100%%/h". A newline is refused since it would start
  // a new directive in the unit, and a path that does not begin with a slash is refused too, which
  // covers the leading dash that systemd reads as a prefix.
  const Case cases[] = {
      {"/home/u/Apps/Hollistern-0.6.0_x86-64+b,1:@~.AppImage", "/home/u/Apps/Hollistern-0.6.0_x86-64+b,1:@~.AppImage"},
      {"/home/u/My Apps/h.AppImage", "\"/home/u/My Apps/h.AppImage\""},
      {"/home/u/100%/h", "\"/home/u/100%%/h\""},
      {"/home/u/$HOME/h", "\"/home/u/$$HOME/h\""},
      {"/home/u/a\"b\\c", "\"/home/u/a\\\"b\\\\c\""},
      {"/home/u/caf\xc3\xa9", "\"/home/u/caf\xc3\xa9\""},
      {"/home/u/x\nExecStartPre=/bin/evil", ""},
      {"/home/u/x\ty", ""},
      {"relative/h.AppImage", ""},
      {"-/h.AppImage", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = exec_start_path(c.path);
    if (c.written.empty()) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().message().starts_with("Cannot use \"")) << written.error().message();
      EXPECT_TRUE(written.error().message().ends_with("\" in a unit file"));
    } else {
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, c.written);
      EXPECT_EQ(unescape_exec_start(*written), c.path);
    }
  }
}

// The daemon's unit is checked line by line in order, the application's by two runs of adjacent
// lines.
TEST(UnitFiles, HoldTheKeyLinesInOrderAndNoFixedDisplay) {
  const std::string daemon = daemon_unit_text("/home/u/.local/bin/tarnwick-enclave").value();
  const std::string keys[] = {"[Unit]",
                              "Description=Hollistern Tarnwick Enclave",
                              "Documentation=https://hollistern.com/docs",
                              "After=graphical-session.target gnome-keyring-daemon.service plasma-kwallet-5.service",
                              "Wants=gnome-keyring-daemon.service",
                              "Wants=plasma-kwallet-5.service",
                              "[Service]",
                              "Type=notify",
                              "ExecStart=/home/u/.local/bin/tarnwick-enclave",
                              "Restart=on-failure",
                              "RestartSec=3s",
                              "TimeoutStartSec=30",
                              "Environment=XDG_RUNTIME_DIR=/run/user/%U",
                              "Environment=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/%U/bus",
                              "[Install]",
                              "WantedBy=graphical-session.target"};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    // Whole lines are matched by the newlines around them, so a key cannot be found inside a
    // longer line. This also means that "[Unit]" must have a line before it.
    const std::size_t found = daemon.find("\n" + key + "\n", at);
    ASSERT_NE(found, std::string::npos) << key;
    // Moves just past the leading newline and no further. The newline that ends this key must stay
    // in reach, as it is also the one that begins the next line.
    at = found + 1;
  }
  const std::string app = app_unit_text("/home/u/Apps/h.AppImage").value();
  EXPECT_NE(app.find("\nRequires=tarnwick-enclave.service\nAfter=tarnwick-enclave.service graphical-session.target\n"),
            std::string::npos);
  EXPECT_NE(app.find("\nType=simple\nExecStart=/home/u/Apps/h.AppImage\nRestart=on-failure\nRestartSec=5s\n"),
            std::string::npos);
  for (const std::string& unit : {daemon, app}) {
    // The search text also matches WAYLAND_DISPLAY=, so neither kind of display may be fixed in a
    // unit.
    EXPECT_EQ(unit.find("DISPLAY="), std::string::npos);
  }
}

// The verifier also looks for the program that ExecStart names, so both paths get a real
// executable before the units are written. The application's path holds a space and a percent sign
// to put the quoting before systemd's own parser.
TEST(UnitFiles, PassSystemdsVerifier) {
  TempHome home;
  const fs::path spaced = home.outside("My Apps/100%/h.AppImage");
  TempHome::put(spaced, TempHome::read(kStandIn), 0755);
  const fs::path daemon = home.bin() / "tarnwick-enclave";
  TempHome::put(daemon, TempHome::read(kStandIn), 0755);
  fs::create_directories(home.units());
  TempHome::put(home.units() / "tarnwick-enclave.service", daemon_unit_text(daemon.string()).value());
  TempHome::put(home.units() / "hollistern.service", app_unit_text(spaced.string()).value());
  for (const char* unit : {"tarnwick-enclave.service", "hollistern.service"}) {
    SCOPED_TRACE(unit);
    // The folder and the unit name are passed as $0 and $1 instead of being pasted into the
    // script, so the shell does not interpret them. Both units lie in that folder, where the
    // application's unit can find the one it requires.
    const auto verified = hollistern::testing::run_command(
        {"/bin/sh", "-c", "cd \"$0\" && systemd-analyze --user verify \"./$1\" 2>&1", home.units().string(), unit});
    EXPECT_EQ(verified.status, 0) << verified.out;
    // A warning can leave the exit status at zero, so the output has to be empty as well.
    EXPECT_EQ(verified.out, "");
  }
}

// Puts recording scripts ahead of the system folders on PATH, so that an installation runs its
// full course without touching the real service manager. The system folders stay on PATH because
// the scripts themselves need dirname.
class InstallServicesTest : public ::testing::Test {
 protected:
  InstallServicesTest()
      : path_("PATH", (shims().string() + ":/usr/bin:/bin").c_str()),
        image_("APPIMAGE", image_file().c_str()),
        user_("USER", "tester") {
    TempHome::put(image_dir() / "tarnwick-enclave", TempHome::read(kStandIn), 0755);
    TempHome::put(image_file(), "image", 0755);
    shim("loginctl", "");
    shim("systemctl", "");
  }
  fs::path shims() const { return home_.outside("shims"); }
  fs::path image_dir() const { return home_.outside("image/usr/bin"); }
  fs::path image_file() const { return home_.outside("Hollistern.AppImage"); }
  fs::path calls() const { return shims() / "calls"; }
  ServiceSources sources() const { return {image_dir(), hollistern::testing::file_digest(kStandIn)}; }
  // A stand-in that records its name and arguments, then runs `then`.
  void shim(const std::string& name, const std::string& then) const {
    TempHome::put(shims() / name, "#!/bin/sh\necho \"" + name + " $*\" >> \"$(dirname \"$0\")/calls\"\n" + then + "\n",
                  0755);
  }
  std::string recorded() const { return TempHome::present(calls()) ? TempHome::read(calls()) : ""; }

  // Must stay the first member: members are constructed in the order of declaration, and path_ and
  // image_ take their values from folders under home_.
  TempHome home_;
  ScopedEnv path_;
  ScopedEnv image_;
  ScopedEnv user_;
};

TEST_F(InstallServicesTest, CopiesTheDaemonWritesBothUnitsAndRunsTheManager) {
  auto installed = install_systemd_services(sources());
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(TempHome::read(home_.bin() / "tarnwick-enclave"), TempHome::read(kStandIn));
  EXPECT_EQ(TempHome::read(home_.units() / "tarnwick-enclave.service"),
            daemon_unit_text((home_.bin() / "tarnwick-enclave").string()).value());
  EXPECT_EQ(TempHome::read(home_.units() / "hollistern.service"), app_unit_text(image_file().string()).value());
  // The order matters. The manager has to reload before it can enable unit files that were just
  // written, and the daemon's unit comes before the application's because the latter requires it.
  EXPECT_EQ(recorded(),
            "loginctl enable-linger tester\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user enable tarnwick-enclave.service\n"
            "systemctl --user enable hollistern.service\n"
            "systemctl --user start tarnwick-enclave.service\n"
            "systemctl --user start hollistern.service\n");
  // Installing again over the copy (as over a daemon the service runs) works the same.
  EXPECT_TRUE(install_systemd_services(sources()));
}

TEST_F(InstallServicesTest, AFailingRunStopsWithItsExitText) {
  shim("loginctl", "exit 3");  // lingering is best effort
  // Fails for one call only; the other calls fall through the case and exit with zero, so the run
  // gets as far as the second enable.
  shim("systemctl", "case \"$*\" in *\"enable hollistern.service\"*) exit 1;; esac");
  auto failed = install_systemd_services(sources());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "systemctl --user enable hollistern.service failed (exit Some(1))");
  // No call made before the failure contains the word, so finding it would mean that a unit was
  // started after all.
  EXPECT_EQ(recorded().find("start"), std::string::npos) << recorded();

  // The script ends by a signal and so has no exit code, which the message shows as None. The
  // reload is named because it is the first systemctl call.
  shim("systemctl", "kill -9 $$");
  auto killed = install_systemd_services(sources());
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "systemctl --user daemon-reload failed (exit None)");

  fs::remove(shims() / "loginctl");
  fs::remove(shims() / "systemctl");
  // PATH now holds the emptied folder alone; with the system folders still on it, a real systemctl
  // could be found. The missing loginctl goes unreported, and the error names systemctl.
  ScopedEnv bare("PATH", shims().c_str());
  auto missing = install_systemd_services(sources());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("systemctl error: ")) << missing.error().message();
}

TEST_F(InstallServicesTest, RefusesWithoutAnImageADaemonOfAnotherBuildOrAnUnsafePath) {
  {
    // Limited to this block, so the later cases run with the fixture's image again.
    ScopedEnv unset("APPIMAGE", nullptr);
    auto refused = install_systemd_services(sources());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNotRunningFromImage);
    // The refusal comes before anything is created: not even the folder for the daemon exists.
    EXPECT_FALSE(TempHome::present(home_.bin()));
  }
  // The daemon is present but its digest differs from the one given, so it must not be copied.
  auto foreign = install_systemd_services({image_dir(), std::string(64, 'a')});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "Enclave binary at \"" + (image_dir() / "tarnwick-enclave").string() + "\" failed its integrity check");
  EXPECT_FALSE(TempHome::present(home_.bin() / "tarnwick-enclave"));

  auto absent = install_systemd_services({home_.outside("empty"), hollistern::testing::file_digest(kStandIn)});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().message().starts_with("Enclave binary not found inside AppImage at \""));

  ScopedEnv newline("APPIMAGE", (image_file().string() + "\nExecStartPre=/bin/evil").c_str());
  auto unsafe = install_systemd_services(sources());
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().message().starts_with("Cannot use \"")) << unsafe.error().message();
  EXPECT_FALSE(TempHome::present(home_.units() / "hollistern.service"));
  // The record is never cleared in this test, so this one check shows that none of the four
  // refusals ran a command.
  EXPECT_EQ(recorded(), "");
}

class CleanupTest : public ::testing::Test {
 protected:
  CleanupTest() {
    // Every path under the temporary directory holds "/tmp/"; this one holds no download fragment.
    char dir[] = "/dev/shm/hollistern-cleanup-XXXXXX";
    // shm_ stays empty when the folder cannot be made. The destructor then removes nothing, and
    // the test that needs the folder stops at its first assertion.
    if (::mkdtemp(dir) != nullptr) shm_ = dir;
  }
  ~CleanupTest() override {
    if (!shm_.empty()) fs::remove_all(shm_);
  }
  // The clean-up with APPIMAGE naming `path`.
  std::optional<std::string> clean_up(const fs::path& path) {
    ScopedEnv image("APPIMAGE", path.c_str());
    auto removed = cleanup_appimage();
    EXPECT_TRUE(removed) << removed.error().chain();
    // An error has already failed the test on the line above; it is flattened to nullopt here so
    // that callers compare only the removed path.
    return removed ? *removed : std::nullopt;
  }
  TempHome home_;
  fs::path shm_;
};

TEST_F(CleanupTest, RemovesOnlyAnImageOfOursInADownloadLocation) {
  ASSERT_FALSE(shm_.empty());
  // The names differ in case, in number and in depth, as in "download" and "x/DESKTOP/y", and each
  // has to count as a download location.
  for (const char* place : {"Downloads", "Desktop", "download", "x/DESKTOP/y"}) {
    const fs::path image = shm_ / place / "Hollistern.AppImage";
    TempHome::put(image, "image", 0755);
    EXPECT_EQ(clean_up(image), image.string()) << place;
    EXPECT_FALSE(TempHome::present(image));
  }
  const fs::path in_tmp = home_.outside("deep/inside/Hollistern.AppImage");  // under the temporary directory
  TempHome::put(in_tmp, "image", 0755);
  EXPECT_EQ(clean_up(in_tmp), in_tmp.string());

  // The same file name in a folder that matches no download location, so the place alone decides
  // that it is kept.
  const fs::path elsewhere = shm_ / "Apps/Hollistern.AppImage";
  TempHome::put(elsewhere, "image", 0755);
  CapturedStderr log;
  EXPECT_EQ(clean_up(elsewhere), std::nullopt);
  EXPECT_TRUE(TempHome::present(elsewhere));
  EXPECT_NE(
      log.text().find("[Hollistern] AppImage not in a download location, skipping cleanup: " + elsewhere.string()),
      std::string::npos);
}

// Every path here lies in a Downloads folder, so its location would allow removal and some other
// rule must be what keeps it.
TEST_F(CleanupTest, KeepsALinkADirectoryAMissingPathAndTheImageTheServiceStarts) {
  const fs::path target = home_.home() / "Downloads/real.AppImage";
  TempHome::put(target, "image", 0755);
  const fs::path link = home_.home() / "Downloads/link.AppImage";
  fs::create_symlink(target, link);
  EXPECT_EQ(clean_up(link), std::nullopt);
  EXPECT_TRUE(TempHome::present(link));
  // Following the link would have deleted the real image, so both ends are checked.
  EXPECT_TRUE(TempHome::present(target));

  const fs::path directory = home_.home() / "Downloads/dir.AppImage";
  fs::create_directories(directory);
  EXPECT_EQ(clean_up(directory), std::nullopt);
  EXPECT_TRUE(fs::is_directory(directory));

  CapturedStderr log;
  EXPECT_EQ(clean_up(home_.home() / "Downloads/gone.AppImage"), std::nullopt);
  EXPECT_NE(log.text().find("[Hollistern] AppImage path does not exist: "), std::string::npos);

  const fs::path served = home_.home() / "Downloads/My 100% Apps/served.AppImage";
  TempHome::put(served, "image", 0755);
  // The unit holds this path in its escaped form, in quotes and with "100%" written as "100%%".
  // The clean-up has to undo that before comparing; a comparison of the raw text would miss the
  // match and delete the image that the service starts.
  TempHome::put(home_.units() / "hollistern.service", app_unit_text(served.string()).value());
  EXPECT_EQ(clean_up(served), std::nullopt);
  EXPECT_TRUE(TempHome::present(served));
  EXPECT_NE(log.text().find("[Hollistern] AppImage is used by the installed user service, skipping cleanup: " +
                            served.string()),
            std::string::npos)
      << log.text();

  // Without an image there is nothing to clean up, which counts as success with no path, not as an
  // error.
  ScopedEnv unset("APPIMAGE", nullptr);
  auto outside = cleanup_appimage();
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, std::nullopt);
  EXPECT_NE(log.text().find("[Hollistern] Not running from AppImage, skipping cleanup\n"), std::string::npos);
}

}  // namespace
}  // namespace hollistern::app::setup
