// The host's entry point: start-up (logger, banner, user name, sync tracker, session store), then
// the loop that reads one request, answers it and writes the reply before it reads the next.
#pragma once

#include <string>

#include "handler/handler.h"

namespace hollistern::host {

// The key-store user: $USER, else $USERNAME, else "hollistern"; a value that is not UTF-8 counts as
// unset, an empty one as set.
std::string os_user_name();

// Serves requests from `in` with replies on `out` until a frame cannot be read or written.
void run_loop(HostState& state, int in, int out);

// Runs the host on standard input and output; returns the exit status, 0 when the input ends.
int host_main();

}  // namespace hollistern::host
