// hollistern-host: the browser native-messaging host. The browser starts it with the extension's
// origin as its argument, which the host does not need: everything it serves comes over its input.
#include "startup/host_main.h"

int main() { return hollistern::host::host_main(); }
