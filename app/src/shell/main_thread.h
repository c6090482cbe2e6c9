// Work for GTK's main thread. GTK and WebKit may be touched only there, while the page's commands,
// the bridge and the start thread run elsewhere: they hand their window and page operations over
// with these helpers.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace hollistern::app::shell {

// Names the calling thread as GTK's main thread; the shell calls it first thing, before any other
// thread exists.
void adopt_main_thread();
// Whether the caller runs on GTK's main thread.
bool on_main_thread();

// Runs `task` on the main thread: at once when called there, otherwise from the main loop soon,
// in the order of the calls. A task still queued when the loop ends is dropped without running.
void run_on_main(std::move_only_function<void()> task);
// Runs `task` from the main loop soon, also when called on the main thread (after the current
// handler has returned).
void run_on_main_later(std::move_only_function<void()> task);

// Runs `task` on the main thread and waits for its result; called on the main thread it runs `task`
// directly. Nothing when the loop has ended and dropped the task before it could run.
template <class F>
auto call_on_main(F&& task) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return std::forward<F>(task)();
  std::promise<R> promise;
  auto result = promise.get_future();
  run_on_main([promise = std::move(promise), task = std::forward<F>(task)]() mutable { promise.set_value(task()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the loop ended and dropped the task unrun
  }
}

}  // namespace hollistern::app::shell
