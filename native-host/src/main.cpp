// hollistern-host: the browser native-messaging host. Its services are added module by module; until then it only
// identifies itself.
#include <cstdio>
#include <cstring>

#include "hollistern/log.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("hollistern-host 0.1.0");
    return 0;
  }
  hollistern::Logger("[Native Host] ").write("hollistern-host 0.1.0: no services are built into this version yet");
  return 0;
}
