// Shared test helpers: where the sources and fixtures are, and running an outside oracle program.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace hollistern::testing
