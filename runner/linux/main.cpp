// qvload: the Linux test loader. The runner's run sequence, admission,
// loader and binding behind a loader host of mmap and mprotect, bound to
// the Linux layer of the runtime interface, so every image runs natively
// too: under a debugger and under the sanitizers.
//
//   qvload <image> [arguments...]
#include "runner/linux/host.h"

int main(int argc, char** argv) {
  runner::RunPlatform platform;
  runner::linux_platform(&platform);
  return runner::runner_main(argc, argv, &platform);
}
