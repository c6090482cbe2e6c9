// tarnwick-enclave: the daemon that holds every secret. Started by the application or as a user
// service; everything it does is in daemon/startup.h.
#include "daemon/startup.h"

int main(int argc, char** argv) { return hollistern::enclave::enclave_main(argc, argv); }
