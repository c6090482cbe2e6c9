// hollistern-app: the desktop application. Everything happens in the shell's run.
#include "shell/app_shell.h"

int main(int argc, char** argv) { return hollistern::app::shell::run(argc, argv); }
