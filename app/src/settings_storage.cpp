// The settings file: its path rules, its pretty form written through a temporary file, and the
// strict reader of the common JSON layer.
#include "settings_storage.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "hollistern/file_io.h"
#include "hollistern/log.h"
#include "hollistern/paths.h"
#include "hollistern/text.h"

namespace hollistern::app::settings_storage {
namespace {

constexpr Logger kLog("[Hollistern] ");

constexpr std::string_view kNoConfigDir = "Cannot find config directory";
constexpr std::string_view kCannotCreateDir = "Cannot create app directory";
constexpr std::string_view kCannotRead = "Cannot read settings file";
constexpr std::string_view kCannotParse = "Failed to deserialize settings";
constexpr std::string_view kCannotWrite = "Cannot write settings file";
// Settings hold no secret; other programs of the user may read them.
constexpr unsigned kFileMode = 0644;

// "{context}: {cause with its whole chain}": these texts reach a log line and the page whole.
Error with_cause(std::string_view context, const Error& cause) {
  return Error(std::string(context) + ": " + cause.chain());
}

std::optional<std::filesystem::path> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// The file's record, or nothing when there is no file.
Result<std::optional<SessionSettings>> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<SessionSettings>();
  auto bytes = file_io::read_if_present(path);
  if (!bytes) return std::unexpected(with_cause(kCannotRead, bytes.error()));
  if (!*bytes) return std::optional<SessionSettings>();
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(with_cause(kCannotRead, Error("stream did not contain valid UTF-8")));
  }
  auto settings = parse_settings(text);
  if (!settings) return std::unexpected(with_cause(kCannotParse, settings.error()));
  return std::optional<SessionSettings>(std::move(*settings));
}

}  // namespace

Result<SessionSettings> read_settings(const json::Value& value) {
  // The record is an object; the array form that protocol records allow is no settings file.
  if (value.kind() != json::Kind::Object) {
    return fail(json::invalid_type(value, std::string("struct ") + std::string(SessionSettings::kName)));
  }
  return json::read_described<SessionSettings>(value);
}

Result<SessionSettings> parse_settings(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_settings(*value);
}

std::string to_pretty_json(const SessionSettings& settings) {
  std::string out = "{";
  bool first = true;
  std::apply(
      [&](auto... bindings) {
        auto add = [&](auto binding) {
          using Member = std::remove_cvref_t<decltype(settings.*(binding.pointer))>;
          json::Writer value;
          json::Codec<Member>::write(value, settings.*(binding.pointer));
          out += first ? "\n  " : ",\n  ";
          first = false;
          json::append_string(out, binding.name);
          out += ": ";
          out += value.text();
        };
        (add(bindings), ...);
      },
      SessionSettings::members());
  out += "\n}";
  return out;
}

std::string to_compact_json(const SessionSettings& settings) { return std::string(json::to_json(settings).view()); }

Result<std::filesystem::path> config_dir() {
  if (auto xdg = paths::env("XDG_CONFIG_HOME")) {
    std::filesystem::path dir(*xdg);
    if (dir.is_absolute()) return dir;
  }
  if (auto home = paths::env("HOME")) return std::filesystem::path(*home) / ".config";
  if (auto home = home_from_password_database()) return *home / ".config";
  return fail(std::string(kNoConfigDir));
}

Result<std::filesystem::path> get_settings_file_path() {
  auto base = config_dir();
  if (!base) return std::unexpected(std::move(base.error()));
  const std::filesystem::path dir = *base / kAppDirName;
  std::error_code ec;
  // A directory whose status cannot be read counts as missing: creating it then says why. It is
  // made for the user alone, as are its missing parents, whatever the umask.
  if (!std::filesystem::is_directory(dir, ec)) {
    auto made = paths::ensure_dir(*base, std::string(kAppDirName));
    if (!made) return std::unexpected(with_cause(kCannotCreateDir, made.error()));
    if (!std::filesystem::is_directory(dir, ec)) {
      return std::unexpected(with_cause(kCannotCreateDir, Error(dir.string() + ": not a directory")));
    }
  }
  return dir / kSettingsFileName;
}

Result<SessionSettings> load_settings() {
  auto path = get_settings_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto stored = read_file(*path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->value_or(SessionSettings{});
}

Status save_settings(const SessionSettings& settings) {
  auto path = get_settings_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string text = to_pretty_json(settings);
  if (auto written = file_io::write_replacing(*path, crypto::bytes_of(text), kFileMode); !written) {
    return std::unexpected(with_cause(kCannotWrite, written.error()));
  }
  return {};
}

SessionSettings load_settings_at_start() {
  // Without a configuration directory there is no file to report: the defaults, as on a first start.
  auto path = get_settings_file_path();
  if (!path) return SessionSettings{};
  // A save that a kill interrupted leaves its temporary file; nothing of ours writes yet.
  (void)file_io::remove_leftover_temporaries(*path);  // the count only matters to tests
  auto stored = read_file(*path);
  if (stored) return stored->value_or(SessionSettings{});
  kLog.line("Settings file unreadable, using defaults: {}", stored.error().message());
  const std::filesystem::path kept = path->parent_path() / kUnreadableFileName;
  if (auto moved = file_io::rename_replacing(*path, kept); !moved) {
    kLog.line("Could not keep the unreadable settings file as {}: {}", kept.string(), moved.error().chain());
  }
  return SessionSettings{};
}

}  // namespace hollistern::app::settings_storage
