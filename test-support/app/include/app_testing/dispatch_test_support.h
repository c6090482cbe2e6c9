// Helpers of the dispatcher's tests: a window that records what was asked of it, a runtime that runs
// tasks at once on the caller's thread and keeps delayed ones for the test to fire, and a harness
// that builds the managed state around them and sends invocations as the shell's page bridge does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_testing/session_test_support.h"
#include "core/main_window.h"
#include "dispatch/dispatcher.h"
#include "hollistern/testing/fake_clock.h"
#include "pin.h"

namespace hollistern::app::testing {

using dispatch::Answer;

class RecordingWindow final : public MainWindow {
 public:
  void unminimize() override { record("unminimize"); }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void focus() override { record("focus"); }
  void set_always_on_top(bool on_top) override { record(on_top ? "always_on_top true" : "always_on_top false"); }
  void set_skip_taskbar(bool skip) override { record(skip ? "skip_taskbar true" : "skip_taskbar false"); }
  void move_to_corner(WindowPosition corner) override { record("move " + std::string(json::wire_name(corner))); }

  Result<bool> is_visible() const override {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  // What is_visible answers from now on.
  void answer_visible(Result<bool> visible) {
    std::lock_guard lock(mutex_);
    visible_ = std::move(visible);
  }
  Result<bool> has_focus() const override {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  // What has_focus answers from now on.
  void answer_focus(Result<bool> focused) {
    std::lock_guard lock(mutex_);
    focused_ = std::move(focused);
  }

  // The requests in order, e.g. "show", "always_on_top true", "move BottomLeft".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  Result<bool> focused_ = false;
  Result<bool> visible_ = true;
};

// Runs every posted task at once on the posting thread, noting its pool; keeps delayed tasks.
class ManualRunner final : public dispatch::TaskRunner {
 public:
  void post(dispatch::Pool pool, Task task) override {
    {
      std::lock_guard lock(mutex_);
      pools_.push_back(pool);
    }
    task();
  }
  void post_after(std::chrono::milliseconds delay, Task task) override {
    std::lock_guard lock(mutex_);
    delayed_.emplace_back(delay, std::move(task));
  }

  std::vector<dispatch::Pool> pools() const {
    std::lock_guard lock(mutex_);
    return pools_;
  }
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& [delay, task] : delayed_) out.push_back(delay);
    return out;
  }
  // Runs every delayed task as if its time had come, and forgets them.
  void run_delayed() {
    std::vector<std::pair<std::chrono::milliseconds, Task>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(delayed_);
    }
    for (auto& [delay, task] : due) task();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<dispatch::Pool> pools_;
  std::vector<std::pair<std::chrono::milliseconds, Task>> delayed_;
};

// An enclave client for a daemon that is not running: its socket does not exist.
inline EnclaveClient client_without_daemon() {
  auto client = EnclaveClient::create();
  EXPECT_TRUE(client) << client.error().chain();
  return std::move(*client);
}

// A value's compact JSON as a plain string, for building bodies and expectations.
template <class T>
std::string json_text(const T& value) {
  return std::string(json::to_json(value).view());
}

// Every outcome as one text: "ok {json}" or "error: {text}".
inline std::string outcome(const Answer& answer) {
  return answer ? "ok " + std::string(answer->view()) : "error: " + answer.error().message();
}

struct HarnessOptions {
  bool main_window = true;
  // Where tasks run; the manual runner unless a test wants real workers.
  std::shared_ptr<dispatch::TaskRunner> runtime;
  // Removes the PIN hash and failure record first; a test that set up a daemon keeps the daemon's.
  bool without_pin = true;

  static HarnessOptions without_window() {
    HarnessOptions options;
    options.main_window = false;
    return options;
  }
  static HarnessOptions keeping_pin() {
    HarnessOptions options;
    options.without_pin = false;
    return options;
  }
  static HarnessOptions on_worker_pools() {
    HarnessOptions options;
    options.runtime = std::make_shared<dispatch::WorkerPools>();
    return options;
  }
};

// The managed state on a fake clock, with settings saved under a private configuration directory,
// the recording window and events, and a dispatcher over them. Starts locked (by default with no PIN
// stored).
class CommandHarness {
 public:
  explicit CommandHarness(EnclaveClient client = client_without_daemon(), HarnessOptions options = {})
      : config_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        events(std::make_shared<RecordingEvents>(options.main_window)),
        window(std::make_shared<RecordingWindow>()),
        runner(std::make_shared<ManualRunner>()) {
    if (options.without_pin) pin::clear_pin();
    app = make_app_context({.session = std::make_shared<session::SessionManager>(clock, SessionSettings{}),
                            .enclave = std::move(client),
                            .events = events,
                            .window = window});
    std::shared_ptr<dispatch::TaskRunner> runtime = options.runtime ? options.runtime : runner;
    dispatcher = std::make_unique<dispatch::CommandDispatcher>(app, runtime);
  }

  // Sends `name` with `body` (JSON text, or a raw byte body) as the shell does and waits for the one
  // answer; an unknown name gets the shell's "Command {} not found".
  Answer invoke(std::string name, std::string_view body = "{}") { return wait(start(std::move(name), body)); }
  Answer invoke_raw(std::string name, dispatch::RawBody body) {
    return wait(start_with(std::move(name), std::move(body)));
  }

  // Sends without waiting; the future gets the answer.
  std::future<Answer> start(std::string name, std::string_view body = "{}") {
    auto parsed = json::parse(body);
    EXPECT_TRUE(parsed) << "bad test body " << body;
    return start_with(std::move(name), parsed ? std::move(*parsed) : json::Value());
  }

  session::SessionManager& session() { return *app->session; }
  SharedEnclaveClient& enclave() { return *app->enclave; }
  const std::filesystem::path& config_dir() const { return config_.path(); }

  hollistern::testing::FakeClock clock;

 private:
  PrivateConfigDir config_;

 public:
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<RecordingWindow> window;
  std::shared_ptr<ManualRunner> runner;
  std::shared_ptr<AppContext> app;
  std::unique_ptr<dispatch::CommandDispatcher> dispatcher;

 private:
  std::future<Answer> start_with(std::string name, dispatch::InvocationBody body) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    dispatcher->dispatch(dispatch::Invocation{
        std::move(name), std::move(body), dispatch::Reply([answer](Answer a) { answer->set_value(std::move(a)); })});
    return future;
  }
  static Answer wait(std::future<Answer> answer) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no answer";
    return answer.get();
  }
};

}  // namespace hollistern::app::testing
