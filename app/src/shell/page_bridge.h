// The bridge between the page in the web view and the application: a script injected before the
// page's own defines `window.__hollistern` (invoke, listen, ready); invocations arrive through a
// script-message handler with reply and go to the command dispatcher, their answers return on the
// main thread; events leave through evaluate_javascript once the page has said it is ready, queued
// until then, anew after every load. An answer or an event meant for a page that has since gone is
// dropped.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app_events.h"
#include "dispatch/dispatcher.h"
#include "hollistern/error.h"
#include "hollistern/json.h"

namespace hollistern::app::shell {

// Events held for a page that has not said it is ready; more fail to be emitted.
inline constexpr std::size_t kMaxQueuedEvents = 256;
// The one shell facility besides the application's commands that the page may invoke.
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// "Command {name} not allowed": every other "plugin:" name.
std::string command_not_allowed(std::string_view name);

// The script the web view runs at document start in the top frame.
std::string_view bridge_script();

class PageBridge final : public AppEvents, public std::enable_shared_from_this<PageBridge> {
 public:
  using AnswerSink = std::function<void(dispatch::Answer)>;
  // Sees every event the application sends to the page, on the main thread, in order.
  using EventObserver = std::function<void(std::string_view event, const json::Value& payload)>;

  // Main thread. Creates the user content manager with the script and the handlers. Held by a
  // shared_ptr: work handed to the main thread keeps only a weak reference.
  PageBridge();
  ~PageBridge() override;
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  WebKitUserContentManager* content_manager() const { return content_manager_; }
  // Main thread: the web view of the window "main", created over content_manager(). From here on the
  // window exists for has_window.
  void attach(WebKitWebView* view);
  void set_dispatcher(std::shared_ptr<dispatch::CommandDispatcher> dispatcher);
  void set_event_observer(EventObserver observer);

  // One invocation as the page makes it, from any source (the page, the test control): "plugin:"
  // names by the shell's short list, everything else by the dispatcher. `sink` gets exactly one
  // answer, on any thread.
  void route(std::string name, json::Value args, AnswerSink sink);

  // Main thread: runs `body` in the page as the body of an async function and gives `done` the JSON
  // text of its result (undefined as null) or the message of what it threw.
  void evaluate(std::string_view body, std::function<void(Result<std::string>)> done);

  // AppEvents: any thread.
  Status emit_all(const PageEvent& event, const json::Value& payload) override;
  bool has_window(std::string_view label) const override;
  Status emit_to_window(std::string_view label, const PageEvent& event, const json::Value& payload) override;

 private:
  static void on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
  static void on_ready(WebKitUserContentManager*, JSCValue*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void page_ready();
  void page_started();
  // Main thread.
  void deliver(const std::string& script);
  void observe(std::string event, json::Value payload);

  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<dispatch::CommandDispatcher> dispatcher_;
  EventObserver observer_;

  mutable std::mutex mutex_;
  bool attached_ = false;
  bool ready_ = false;
  // Counts page loads; an answer or event carries the count of its page and is dropped on a change.
  std::uint64_t generation_ = 0;
  std::deque<std::string> queued_;
};

}  // namespace hollistern::app::shell
