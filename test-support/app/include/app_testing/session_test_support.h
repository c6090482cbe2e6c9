// Helpers of the session tests: an events sink that records what the session sends to the page,
// and a private configuration directory so that settings saves never leave the test's own tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_events.h"
#include "hollistern/testing/scoped_env.h"

namespace hollistern::app::testing {

class RecordingEvents final : public AppEvents {
 public:
  explicit RecordingEvents(bool has_main_window = true) : has_main_window_(has_main_window) {}

  Status emit_all(const PageEvent& event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    if (refused_event_ == event.name) return fail(refusal_);
    events_.push_back(std::string(event.name) + " " + std::string(json::write(payload).view()));
    return {};
  }
  // From now on `event` is not delivered: emitting it fails with `error`.
  void refuse(std::string event, std::string error) {
    std::lock_guard lock(mutex_);
    refused_event_ = std::move(event);
    refusal_ = std::move(error);
  }
  bool has_window(std::string_view label) const override { return has_main_window_ && label == kMainWindow; }
  Status emit_to_window(std::string_view label, const PageEvent& event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(label) + ":" + std::string(event.name) + " " +
                      std::string(json::write(payload).view()));
    return {};
  }

  // Each event as "{name} {payload}".
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  bool has_main_window_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::string refused_event_;
  std::string refusal_;
};

// XDG_CONFIG_HOME pointed at a fresh directory under the test environment for the scope.
class PrivateConfigDir {
 public:
  explicit PrivateConfigDir(const std::string& name)
      : dir_(std::filesystem::path(root()) / "config" / name), env_("XDG_CONFIG_HOME", prepared(dir_).c_str()) {}
  const std::filesystem::path& path() const { return dir_; }

 private:
  static std::string root() {
    const char* root = std::getenv("HOLLISTERN_TEST_ROOT");
    EXPECT_NE(root, nullptr) << "run under scripts/test-env";
    return root != nullptr ? root : "/nonexistent";
  }
  static const std::filesystem::path& prepared(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path dir_;
  hollistern::testing::ScopedEnv env_;
};

}  // namespace hollistern::app::testing
