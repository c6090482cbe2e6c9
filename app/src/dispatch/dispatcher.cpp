// The dispatcher: lookup, the choice of thread, and one answer per invocation whatever a body does.
#include "dispatch/dispatcher.h"

#include <exception>

#include "dispatch/command_table.h"
#include "hollistern/log.h"

namespace hollistern::app::dispatch {
namespace {

constexpr Logger kLog("[Hollistern] ");

// Runs the row and answers. A body that throws is a fault of ours: the page gets an error text
// (never the exception's), and the lock of the enclave client, if the body held it, is poisoned.
void run_and_answer(const CommandRow& row, const Call& call, Invocation& invocation) {
  Answer answer = fail(std::string(kNoAnswer));
  try {
    answer = row.run(row, call, invocation.body);
  } catch (const std::exception& e) {
    kLog.line("Command {} failed: {}", row.name, e.what());
    answer = fail(fmt::format("Command {} failed unexpectedly", row.name));
  } catch (...) {
    kLog.line("Command {} failed", row.name);
    answer = fail(fmt::format("Command {} failed unexpectedly", row.name));
  }
  invocation.reply.send(std::move(answer));
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandDispatcher::CommandDispatcher(std::shared_ptr<const AppContext> app, std::shared_ptr<TaskRunner> runtime,
                                     DispatchOptions options)
    : app_(std::move(app)), runtime_(std::move(runtime)), options_(options) {}

bool CommandDispatcher::invoke_handler(Invocation& invocation) {
  const CommandRow* row = find_command(invocation.name);
  if (row == nullptr) return false;
  if (row->runs == Runs::Inline) {
    Invocation taken = std::move(invocation);
    run_and_answer(*row, Call{*app_, *runtime_, options_, row->name}, taken);
    return true;
  }
  const Pool pool = row->runs == Runs::Enclave ? Pool::Enclave : Pool::General;
  runtime_->post(
      pool, [row, app = app_, runtime = runtime_.get(), options = options_, taken = std::move(invocation)]() mutable {
        run_and_answer(*row, Call{*app, *runtime, options, row->name}, taken);
      });
  return true;
}

void CommandDispatcher::dispatch(Invocation invocation) {
  if (invoke_handler(invocation)) return;
  invocation.reply.send(fail(command_not_found(invocation.name)));
}

}  // namespace hollistern::app::dispatch
