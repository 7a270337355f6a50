// The port daemon.  For now it brings up the simulated machine and shows what it holds; it grows
// into the program that runs a port for Linux programs.
#include <cstdio>

#include "platform/executor.h"

int main() {
  platform::SimExecutor executor;
  std::printf("vortcom: simulated machine up at t=%lld (100-ns units)\n",
              static_cast<long long>(executor.Now()));
  return 0;
}
