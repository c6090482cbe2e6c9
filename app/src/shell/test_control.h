// The test builds' control socket: a Unix stream socket (mode 0600) at the path that
// HOLLISTERN_TEST_CONTROL names, read one JSON object per line, each with an "id" that its answer
// repeats: {"invoke", "args"} answered as a page invocation is, {"eval"} run in the page as the body
// of an async function, {"events": true} after which every event sent to the page is written too,
// {"quit": true}, which ends the application as the tray's "Quit" does, and the browser's side of a
// passkey: {"passkey_request": {...}} queues a request as the bridge does (the manager's request, then
// "passkey-request" to the page) and answers its id; {"passkey_status": id} answers {"status",
// "result"} as the bridge would read them. Main thread only.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "hollistern/error.h"
#include "passkey_manager/passkey_manager.h"
#include "shell/page_bridge.h"

namespace hollistern::app::shell {

inline constexpr const char* kTestControlVariable = "HOLLISTERN_TEST_CONTROL";

class TestControl {
 public:
  // Listens at `path` (a stale socket there is removed first).
  static Result<std::unique_ptr<TestControl>> start(const std::filesystem::path& path,
                                                    std::shared_ptr<PageBridge> bridge,
                                                    std::shared_ptr<passkey_manager::SharedPasskeyManager> passkeys,
                                                    std::function<void()> quit);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

 private:
  struct Peer;
  TestControl() = default;
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);
  void handle(const std::shared_ptr<Peer>& peer, std::string_view line);
  Result<std::string> queue_passkey_request(const json::Value& fields);
  Result<std::string> passkey_status(const json::Value& id);

  std::filesystem::path path_;
  GSocketService* service_ = nullptr;
  std::shared_ptr<PageBridge> bridge_;
  std::shared_ptr<passkey_manager::SharedPasskeyManager> passkeys_;
  std::function<void()> quit_;
  std::vector<std::shared_ptr<Peer>> peers_;
  // Reads still pending when this goes end without touching it: they hold this token weakly.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  GCancellable* cancel_reads_ = g_cancellable_new();
};

}  // namespace hollistern::app::shell
