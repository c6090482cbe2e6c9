// Shared test helpers: where the sources and fixtures are, and running an outside oracle program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace hollistern::testing {

// The repository root (HOLLISTERN_SOURCE_DIR, set by ctest).
std::filesystem::path source_dir();
// A file's whole contents.
std::string read_file(const std::filesystem::path& path);

// The UTF-8 encoding of one code point of the Basic Multilingual Plane.
std::string utf8(char32_t code_point);

struct CommandOutput {
  int status = -1;
  std::string out;
};
// Runs `argv` (no shell), feeding `input` on its standard input; returns its exit status and
// standard output.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input = {});

// A fresh directory under the temporary directory for one test's files (an oracle's key, message and
// signature files); it goes with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  // Writes `bytes` to the file `name` in the directory and gives its path.
  std::string write(const std::string& name, std::span<const std::uint8_t> bytes) const;
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace hollistern::testing
