// Installing the user services and cleaning up the downloaded image. The external programs run
// through PATH with the application's standard streams, one after the other.
#include "setup/user_services.h"

#include <fmt/format.h>

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "enclave_client/client.h"
#include "hollistern/file_io.h"
#include "hollistern/log.h"
#include "hollistern/paths.h"
#include "hollistern/text.h"
#include "setup/layout.h"
#include "setup/resources.h"
#include "setup/verified_file.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

// Installation goes one way: the daemon's bytes are read, checked against the expected digest and
// written to the local bin directory, then the unit files are written from the resulting paths and
// systemctl brings both services up. The cleanup goes the other way: it reads back the application
// unit and undoes the quoting that the installation put on, to tell whether a service still starts
// the image. So exec_start_path and unescape_exec_start must stay exact inverses. The functions
// share no state in memory; what links them is the files on disk and APPIMAGE.
constexpr Logger kLog("[Hollistern] ");

constexpr mode_t kDaemonMode = 0755;
constexpr unsigned kUnitMode = 0644;
constexpr std::string_view kDocumentation = "https://hollistern.com/docs";
// Matched against a lower-cased path, so these must be lower case themselves. The slashes on both
// sides make a whole directory name match: "/home/u/Downloads/a.AppImage" does,
// "/home/u/downloads-old/a.AppImage" does not.
constexpr std::array<std::string_view, 4> kDownloadFragments = {"/downloads/", "/tmp/", "/download/", "/desktop/"};

// The session's display comes from the user manager's environment, which the graphical session
// fills; a fixed DISPLAY or WAYLAND_DISPLAY here would override it and be wrong on any other display.
constexpr std::string_view kDaemonUnitTemplate =
    "# The daemon that holds every secret, started with the graphical session. It is ordered after\n"
    "# the desktop key store's daemon, whose Secret Service it reads at start.\n"
    "[Unit]\n"
    "Description=Hollistern Tarnwick Enclave\n"
    "Documentation={documentation}\n"
    "After=graphical-session.target gnome-keyring-daemon.service plasma-kwallet-5.service\n"
    "Wants=gnome-keyring-daemon.service\n"
    "Wants=plasma-kwallet-5.service\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart={program}\n"
    "Restart=on-failure\n"
    "RestartSec=3s\n"
    "TimeoutStartSec=30\n"
    "Environment=XDG_RUNTIME_DIR=/run/user/%U\n"
    "Environment=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/%U/bus\n"
    "\n"
    "[Install]\n"
    "WantedBy=graphical-session.target\n";

// Requires= together with After= makes the start wait for the daemon's readiness, because the
// daemon's unit is Type=notify; with a simple type there, After= would wait only for its launch.
constexpr std::string_view kAppUnitTemplate =
    "# The application, started from its image once the daemon has reported that it is ready; it\n"
    "# also wants the desktop key store's daemon, which holds the daemon connection's secret.\n"
    "[Unit]\n"
    "Description=Hollistern Authenticator\n"
    "Documentation={documentation}\n"
    "Requires=tarnwick-enclave.service\n"
    "After=tarnwick-enclave.service graphical-session.target\n"
    "Wants=gnome-keyring-daemon.service\n"
    "Wants=plasma-kwallet-5.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart={program}\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "Environment=XDG_RUNTIME_DIR=/run/user/%U\n"
    "Environment=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/%U/bus\n"
    "Environment=WEBKIT_DISABLE_DMABUF_RENDERER=1\n"
    "Environment=__GL_THREADED_OPTIMIZATIONS=0\n"
    "\n"
    "[Install]\n"
    "WantedBy=graphical-session.target\n";

// For error messages only. Unit files need systemd's own escaping, which exec_start_path does.
std::string quoted_text(std::string_view path) {
  std::string out;
  text::append_quoted(out, path, '"');
  return out;
}

bool is_plain_exec_character(char c) {
  // The cast matters: isalnum is undefined for a negative char, which a byte of a UTF-8 path can
  // be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("/._-+,:@~").find(c) != std::string_view::npos;
}

// Takes an unsigned char so that UTF-8 bytes from 0x80 up compare as large numbers; as signed
// values they would fall below 0x20 and every non-ASCII path would be refused.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The path is escaped before it is put in, so a percent sign in it arrives doubled while the
// template's own %U stays a specifier for systemd to expand. fmt reads the template at run time: a
// literal brace in it must be doubled, and an unknown placeholder name throws.
Result<std::string> unit_text(std::string_view unit_template, std::string_view program) {
  auto exec = exec_start_path(program);
  if (!exec) return exec;
  return fmt::format(fmt::runtime(unit_template), fmt::arg("documentation", kDocumentation),
                     fmt::arg("program", *exec));
}

// The value of APPIMAGE when set and valid text.
std::optional<std::string> appimage() { return paths::env_text("APPIMAGE"); }

// Runs `argv` through PATH with our standard streams and waits; the wait status, or the launcher's
// reason when it cannot start.
Result<int> run_waiting(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay unchanged until the call
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Without the stdin flag GLib would give the child /dev/null as input. Its output and error
  // streams are inherited because no buffers are passed for them below.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
  int status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    // Copied before the error that owns the text is freed.
    std::string cause = error->message;
    g_error_free(error);
    return fail(std::move(cause));
  }
  // Success here means only that the program ran; its status is still undecoded and may tell of a
  // failure.
  return status;
}

// Success needs a normal exit with code 0. `joined` holds the arguments after "--user" for the
// message, for example "systemctl --user daemon-reload failed (exit Some(1))".
Status systemctl(std::initializer_list<std::string_view> arguments) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  std::string joined;
  for (std::string_view argument : arguments) {
    argv.emplace_back(argument);
    if (!joined.empty()) joined += ' ';
    joined += argument;
  }
  auto status = run_waiting(argv);
  if (!status) return fail(fmt::format("systemctl error: {}", status.error().message()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  // A program ended by a signal has no exit code, which is reported as "None".
  const std::string exit = WIFEXITED(*status) ? fmt::format("Some({})", WEXITSTATUS(*status)) : "None";
  return fail(fmt::format("systemctl --user {} failed (exit {})", joined, exit));
}

Status write_unit(const fs::path& dir, std::string_view name, const std::string& text) {
  const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = file_io::write_replacing(dir / name, bytes, kUnitMode); !written) {
    return fail(fmt::format("Failed to write {}: {}", name, written.error().chain()));
  }
  return {};
}

Result<fs::path> install_daemon(const ServiceSources& sources) {
  if (!sources.image_dir) return fail("Cannot determine executable directory");
  const fs::path daemon = *sources.image_dir / kInstalledDaemonName;
  // Tested apart from the read so that a missing daemon gets its own message instead of the
  // integrity one.
  if (!is_present(daemon)) {
    return fail(fmt::format("Enclave binary not found inside AppImage at {}", quoted_text(daemon.native())));
  }
  auto content = read_bounded(daemon, kMaxDaemonBytes);
  // A read error and a file above the size limit end in the same message as a wrong digest.
  // Nothing has been written at this point.
  if (!content || !has_digest(*content, sources.expected_daemon_digest)) {
    return fail(fmt::format("Enclave binary at {} failed its integrity check", quoted_text(daemon.native())));
  }
  auto bin = get_local_bin_dir();
  if (!bin) return fail("Cannot determine ~/.local/bin");
  std::error_code error;
  fs::create_directories(*bin, error);
  if (error) return fail(fmt::format("Cannot create {}: {}", quoted_text(bin->native()), error.message()));
  const fs::path target = *bin / kInstalledDaemonName;
  if (auto written = file_io::write_replacing(target, *content, kDaemonMode); !written) {
    return fail(fmt::format("Failed to copy enclave to {}: {}", quoted_text(target.native()), written.error().chain()));
  }
  // A mode given when a file is created is narrowed by the umask, 0755 to 0700 under 077 for
  // example; chmod sets the bits exactly.
  if (::chmod(target.c_str(), kDaemonMode) != 0) {
    return fail(fmt::format("Failed to chmod enclave: {}", std::strerror(errno)));
  }
  return target;
}

// Whether the installed application unit starts `image`.
bool unit_starts(const fs::path& image) {
  auto units = unit_dir();
  if (!units) return false;
  auto content = file_io::read_if_present(*units / kAppUnitName);
  if (!content || !*content) return false;
  const std::string_view text(reinterpret_cast<const char*>((*content)->data()), (*content)->size());
  constexpr std::string_view kKey = "ExecStart=";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // The last line may lack a newline; it then runs to the end of the text, and `at` passes the
    // size and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    // The unit holds the escaped form, so a path with a space or a percent sign would not compare
    // equal without this.
    const fs::path named(unescape_exec_start(line.substr(kKey.size())));
    std::error_code error;
    // Equal text is enough even when the file is gone. Otherwise equivalent compares the files
    // themselves, so another spelling or a link to the same image counts too; its error means no
    // match.
    if (named == image || (fs::equivalent(named, image, error) && !error)) return true;
  }
  return false;
}

bool in_download_location(std::string_view path) {
  const std::string lower = text::to_lower_unicode(path);
  for (std::string_view fragment : kDownloadFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<std::string> exec_start_path(std::string_view path) {
  // An empty path is refused here as well, since it does not start with a slash.
  const bool refused = !path.starts_with('/') || std::any_of(path.begin(), path.end(), [](char c) {
    return is_control(static_cast<unsigned char>(c));
  });
  if (refused) return fail(fmt::format("Cannot use {} in a unit file", quoted_text(path)));
  if (std::all_of(path.begin(), path.end(), is_plain_exec_character)) return std::string(path);
  // A space needs only the quotes, while a percent sign is also doubled: /opt/My App/50% becomes
  // "/opt/My App/50%%" with the quotes included.
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Reads just the program and drops its arguments: "/opt/a b/50%%" --flag, quoted as shown, gives
// /opt/a b/50%.
std::string unescape_exec_start(std::string_view value) {
  std::string out;
  const bool in_quotes = value.starts_with('"');
  if (in_quotes) value.remove_prefix(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The null character stands for the end and completes no pair, so a lone percent or dollar
    // sign at the end is copied as it is.
    const char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (in_quotes && c == '"') break;
    if (in_quotes && c == '\\' && (next == '\\' || next == '"')) {
      out += next;
      // Skipping the second character keeps it from being read again: after an escaped backslash,
      // a following quote still closes the value.
      ++i;
    } else if ((c == '%' && next == '%') || (c == '$' && next == '$')) {
      out += c;
      ++i;
    } else if (!in_quotes && (c == ' ' || c == '\t')) {
      // Outside quotes a blank ends the program and starts its arguments.
      break;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> daemon_unit_text(std::string_view daemon) { return unit_text(kDaemonUnitTemplate, daemon); }
Result<std::string> app_unit_text(std::string_view image) { return unit_text(kAppUnitTemplate, image); }

ServiceSources installed_service_sources() { return {executable_dir(), std::string(kBuiltInDaemonDigest)}; }

Status install_systemd_services(const ServiceSources& sources) {
  // Asked first, so a run outside an image changes nothing on disk.
  auto image = appimage();
  if (!image) return fail(std::string(kNotRunningFromImage));
  auto daemon = install_daemon(sources);
  if (!daemon) return std::unexpected(std::move(daemon.error()));
  auto home = home_dir();
  auto units = unit_dir();
  if (!home || !units) return fail("Cannot determine home directory");
  std::error_code error;
  fs::create_directories(*units, error);
  if (error) return fail(fmt::format("Cannot create systemd user dir: {}", error.message()));
  // Both texts are made before either is written, so a path that cannot be used leaves the
  // existing unit files alone.
  auto daemon_unit = daemon_unit_text(path_display_text(*daemon));
  if (!daemon_unit) return std::unexpected(std::move(daemon_unit.error()));
  auto app_unit = app_unit_text(*image);
  if (!app_unit) return std::unexpected(std::move(app_unit.error()));
  if (auto written = write_unit(*units, kDaemonUnitName, *daemon_unit); !written) return written;
  if (auto written = write_unit(*units, kAppUnitName, *app_unit); !written) return written;
  if (auto user = paths::env("USER")) {
    // Lingering is best effort: without logind the services still start with the next session.
    (void)run_waiting({"loginctl", "enable-linger", *user});
  }
  // The manager keeps unit definitions in memory; without the reload it would go on with the ones
  // it had before.
  if (auto done = systemctl({"daemon-reload"}); !done) return done;
  if (auto done = systemctl({"enable", kDaemonUnitName}); !done) return done;
  if (auto done = systemctl({"enable", kAppUnitName}); !done) return done;
  // Blocks until the daemon reports readiness or its 30 second start limit passes. A failure here
  // means the application is not started.
  if (auto done = systemctl({"start", kDaemonUnitName}); !done) return done;
  return systemctl({"start", kAppUnitName});
}

Result<std::optional<std::string>> cleanup_appimage() {
  // An empty answer means the image was kept on purpose; an error is returned only when the
  // removal itself fails.
  auto image = appimage();
  if (!image) {
    kLog.write("Not running from AppImage, skipping cleanup");
    return std::optional<std::string>();
  }
  struct stat st {};
  // lstat does not follow a link, so a link shows up as one and the regular-file test below turns
  // it away.
  if (::lstat(image->c_str(), &st) != 0) {
    kLog.line("AppImage path does not exist: {}", *image);
    return std::optional<std::string>();
  }
  if (!in_download_location(*image)) {
    kLog.line("AppImage not in a download location, skipping cleanup: {}", *image);
    return std::optional<std::string>();
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    kLog.line("AppImage is not a file of ours, skipping cleanup: {}", *image);
    return std::optional<std::string>();
  }
  // Removing an image that the unit names would leave the service with nothing to start.
  if (unit_starts(fs::path(*image))) {
    kLog.line("AppImage is used by the installed user service, skipping cleanup: {}", *image);
    return std::optional<std::string>();
  }
  if (::unlink(image->c_str()) != 0) {
    // Taken before logging, which may change errno.
    const std::string cause = std::strerror(errno);
    kLog.line("Failed to clean up AppImage: {}", cause);
    return fail(fmt::format("Failed to remove AppImage: {}", cause));
  }
  kLog.line("Cleaned up downloaded AppImage: {}", *image);
  return std::optional<std::string>(*image);
}

}  // namespace hollistern::app::setup
