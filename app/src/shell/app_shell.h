// The entry of hollistern-app: the managed state, the bridge token and its file, single-instance
// registration with the session bus, the generated configuration, GTK's event loop with the set-up
// step, and the clean-up when the loop ends (by the tray's "Quit" or a SIGTERM, SIGINT or SIGHUP).
#pragma once

namespace hollistern::app::shell {

// The whole run of the program; its result is the exit status. A second launch hands over to the
// running instance and returns 0. Fatal start-up failures end the process with a message.
int run(int argc, char** argv);

}  // namespace hollistern::app::shell
