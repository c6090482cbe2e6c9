// For benchmarks that talk to the real daemon, which serves only callers whose executable carries the
// application's name: before main, the program copies itself under that name into a temporary
// directory and replaces itself with the copy, after noting where the daemon is.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hollistern::testing {

inline constexpr char kCallerName[] = "hollistern-app";
inline constexpr char kDaemonVariable[] = "TARNWICK_ENCLAVE";

// True once running as kCallerName (the copy); false when the copy could not be started. Sets
// $TARNWICK_ENCLAVE, when unset, to the daemon built beside the benchmark's directory.
inline bool run_as_caller(const char* temp_prefix) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  if (self.filename() == kCallerName) return true;
  if (std::getenv(kDaemonVariable) == nullptr) {
    const auto daemon = self.parent_path().parent_path() / "tarnwick-enclave" / "tarnwick-enclave";
    ::setenv(kDaemonVariable, daemon.c_str(), 1);
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string dir = (root / (std::string(temp_prefix) + ".XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) return false;
  const auto copy = std::filesystem::path(dir) / kCallerName;
  std::filesystem::copy_file(self, copy);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(copy.c_str(), argv.data());
  std::perror("execv");
  return false;
}

}  // namespace hollistern::testing
