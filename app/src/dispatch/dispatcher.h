// The page's command dispatcher: matches an invocation's name against the command table and has its
// row run it, inline or as a task in the pool the row names, so that every invocation is answered
// exactly once.
#pragma once

#include <memory>
#include <string_view>

#include "core/app_context.h"
#include "dispatch/command.h"
#include "dispatch/invocation.h"
#include "dispatch/runtime.h"

namespace hollistern::app::dispatch {

// What the shell answers for a name that is none of the commands.
std::string command_not_found(std::string_view name);

class CommandDispatcher {
 public:
  // The context and the runtime must outlive every task this dispatcher starts.
  CommandDispatcher(std::shared_ptr<const AppContext> app, std::shared_ptr<TaskRunner> runtime,
                    DispatchOptions options = {});

  // Whether the invocation's name is one of the commands, compared exactly. When it is, the
  // dispatcher takes the invocation over (it is left moved from): an inline command is answered
  // before this returns, any other runs as a task and this returns at once. When it is not, the
  // invocation is left untouched for the shell to answer.
  bool invoke_handler(Invocation& invocation);

  // invoke_handler, answering an unknown name with command_not_found as the shell does.
  void dispatch(Invocation invocation);

 private:
  std::shared_ptr<const AppContext> app_;
  std::shared_ptr<TaskRunner> runtime_;
  DispatchOptions options_;
};

}  // namespace hollistern::app::dispatch
