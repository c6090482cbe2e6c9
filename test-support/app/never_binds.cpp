// A stand-in daemon for the start-up tests: it takes the secret from standard input like the real
// one, then never binds its socket, so the client's socket wait must run out. It waits until it is
// stopped; reading the secret first keeps the client's write from racing the stand-in's exit.
#include <unistd.h>

#include <iostream>
#include <string>

int main() {
  std::string line;
  std::getline(std::cin, line);
  for (;;) ::pause();
}
