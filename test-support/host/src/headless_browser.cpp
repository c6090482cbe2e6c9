// Headless Chromium with the test extension, a fresh profile and the two registered hosts.
#include "host_testing/headless_browser.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/testing/support.h"

namespace hollistern::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs Chromium on a temporary directory tree and learns what the extension did through files in
// it. The constructor lays out the extension copy, its scenario, the results host and the host
// manifests, and starts the browser last. After that, report() polls the results file while
// provide_input() puts files in the inputs directory beside it. The id worked out from the
// extension's key ties the manifests to the extension. The destructor ends the browser before it
// deletes the tree.
constexpr auto kPollInterval = 20ms;
constexpr auto kExitWait = 15s;

fs::path extension_source() { return source_dir() / "native-host" / "tests" / "extension"; }
fs::path results_host_source() { return source_dir() / "test-support" / "host" / "python" / "native_results_host.py"; }

fs::path fresh_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp != nullptr ? tmp : "/tmp") / "browser-XXXXXX").string();
  // mkdtemp overwrites the six X's in the string's own buffer, so the pattern returned below is
  // the path of the new directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for the browser's profile");
  return pattern;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The reports in the results file, one JSON text a line; a line still being written is left out.
std::vector<std::string> read_reports(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of the file only when the last line has no line feed: of "A\nB" just
    // A is kept, and B is picked up by a later call once its line feed is there.
    if (in.eof()) break;  // no line feed yet
    out.push_back(line);
  }
  return out;
}

std::string step_of(const std::string& report) {
  // With exceptions turned off, malformed text parses to a discarded value that is not an object,
  // so such a report gets an empty step name instead of ending the test.
  auto value = nlohmann::json::parse(report, nullptr, false);
  if (!value.is_object() || !value.contains("step") || !value["step"].is_string()) return {};
  return value["step"].get<std::string>();
}

}  // namespace

// Chromium derives an extension's id from its public key in the same way: the first 16 bytes of
// the SHA-256, each half byte written as a letter from a to p. The byte 0x2f becomes "cp", and the
// whole id has 32 letters.
std::string HeadlessBrowser::extension_id() {
  const auto manifest = nlohmann::json::parse(read_file(extension_source() / "manifest.json"));
  auto key = codec::base64_decode_checked(manifest.at("key").get<std::string>());
  if (!key) throw std::runtime_error("the extension's key is not Base64");
  auto digest = crypto::sha256(*key);
  if (!digest) throw std::runtime_error("sha256 failed");
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>('a' + ((*digest)[i] >> 4)));
    id.push_back(static_cast<char>('a' + ((*digest)[i] & 0x0f)));
  }
  return id;
}

std::string HeadlessBrowser::host_manifest(std::string_view name, const fs::path& path, std::string_view id) {
  nlohmann::ordered_json manifest;
  // The braces make this an array of one origin. Chromium expects the trailing slash.
  manifest["allowed_origins"] = {"chrome-extension://" + std::string(id) + "/"};
  manifest["description"] = "Hollistern Native Messaging Host";
  manifest["name"] = std::string(name);
  manifest["path"] = path.string();
  manifest["type"] = "stdio";
  return manifest.dump();
}

HeadlessBrowser::HeadlessBrowser(HeadlessBrowserOptions options) : HeadlessBrowser(std::move(options), fs::path()) {}

// An empty `profile` means a new one under root_, with both hosts registered. A given profile must
// already hold the manifest of the host under test, and it outlives this object unless it lies
// under root_. The initialisers use root_, so it has to be declared before the other two paths.
HeadlessBrowser::HeadlessBrowser(HeadlessBrowserOptions options, const fs::path& profile)
    : root_(fresh_root()), profile_(profile.empty() ? root_ / "profile" : profile), results_dir_(root_ / "results") {
  const std::string id = extension_id();
  const fs::path hosts = profile_ / "NativeMessagingHosts";
  const fs::path extension = root_ / "extension";
  fs::create_directories(hosts);
  fs::create_directories(results_dir_ / "inputs");
  // The scenario is written into a copy, which leaves the source tree untouched.
  fs::copy(extension_source(), extension, fs::copy_options::recursive);
  write_text(extension / "scenario.json", options.scenario);
  // The results host writes beside itself, so each run has its own copy.
  const fs::path results_host = results_dir_ / "native_results_host.py";
  fs::copy_file(results_host_source(), results_host);
  // The manifest names the script itself as the program, so it needs execute permission.
  fs::permissions(results_host, fs::perms::owner_all);
  if (profile.empty()) {
    // Chromium wants an absolute path here on Linux, and the browser also starts in another
    // directory than the test.
    write_text(hosts / (std::string(kHostName) + ".json"),
               host_manifest(kHostName, fs::absolute(options.host_binary), id));
  }
  // Written for a given profile too, because the script's path changes with each root_.
  write_text(hosts / (std::string(kResultsHostName) + ".json"), host_manifest(kResultsHostName, results_host, id));

  ChildOptions child;
  // The basic password store keeps Chromium away from the desktop's keyring.
  child.argv = {"/usr/bin/chromium",
                "--headless=new",
                "--no-sandbox",
                "--password-store=basic",
                "--user-data-dir=" + profile_.string(),
                "--load-extension=" + extension.string(),
                "--no-first-run",
                "--no-default-browser-check",
                "about:blank"};
  child.env = std::move(options.env);
  child.working_directory = root_;
  chromium_.emplace(std::move(child));
}

HeadlessBrowser::~HeadlessBrowser() {
  if (chromium_ && chromium_->running()) {
    ::kill(chromium_->pid(), SIGTERM);
    // SIGTERM lets the browser shut down in order; it is killed only if it still runs after
    // kExitWait.
    if (!chromium_->wait(kExitWait)) chromium_->kill();
  }
  chromium_.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

std::vector<std::string> HeadlessBrowser::reports() const { return read_reports(results_dir_ / "results.jsonl"); }

std::optional<std::string> HeadlessBrowser::report(std::string_view step, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Read before looking at the browser, so a report written just before it ended still counts.
    bool done = false;
    for (const std::string& r : reports()) {
      const std::string name = step_of(r);
      if (name == step) return r;
      done = done || name == "done";
    }
    // All reports have been searched by now, so a "done" without the wanted step ends the wait
    // early. Even a zero timeout gets one full look at the file.
    if (done || !chromium_->running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void HeadlessBrowser::provide_input(std::string_view step, std::string_view request) {
  // Written whole under another name, then renamed, so the results host never reads half of it.
  const fs::path target = results_dir_ / "inputs" / (std::string(step) + ".json");
  // The suffix gives "x.json.part" in the same directory, so the rename stays on one file system
  // and replaces an earlier input for the step.
  const fs::path partial = target.string() + ".part";
  write_text(partial, request);
  fs::rename(partial, target);
}

}  // namespace hollistern::testing
