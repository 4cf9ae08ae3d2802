// One server instance's lease, driven by the race test: waits for a byte on
// standard input, takes the lease of the folder named by its argument, prints
// "owner" or "shared", holds the lease until standard input ends, releases it.
#include <chrono>
#include <cstdio>

#include "orchestrator/cache/instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::getchar() == EOF) return 3;
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto lease = orchestrator::WorkspaceLease::acquire(argv[1], now, "/root");
  std::printf("%s\n", lease.shared() ? "shared" : "owner");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  lease.release();
  return 0;
}
