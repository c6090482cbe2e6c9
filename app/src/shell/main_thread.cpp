// Hand-over to GTK's main thread through an idle source on GLib's default main context.
#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace hollistern::app::shell {
namespace {

using Task = std::move_only_function<void()>;

std::atomic<std::thread::id> g_main_thread{};

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void adopt_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void run_on_main(Task task) {
  if (on_main_thread()) {
    task();
    return;
  }
  run_on_main_later(std::move(task));
}

void run_on_main_later(Task task) {
  // An idle source, not g_main_context_invoke: that one would run the task on the calling thread
  // whenever the main loop happens not to hold the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task(std::move(task)), drop_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace hollistern::app::shell
