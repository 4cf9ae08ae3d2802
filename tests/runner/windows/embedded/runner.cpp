// qvrun.exe with a payload, as a build that links one in has: the bytes of
// the file MARNEL_TEST_PAYLOAD names, under the name
// MARNEL_TEST_PAYLOAD_NAME. It lives beside the test images, so the images
// a payload needs are found from the runner's own folder.
#include "runner/windows/run_platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char const* path = std::getenv("MARNEL_TEST_PAYLOAD");
  char const* name = std::getenv("MARNEL_TEST_PAYLOAD_NAME");
  if (path == nullptr) return 120;
  static std::string bytes;
  if (std::FILE* in = std::fopen(path, "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.append(buffer, n);
    std::fclose(in);
  }
  if (bytes.empty()) return 121;
  runner::RunPlatform platform;
  runner::windows::windows_platform(&platform);
  platform.payload = reinterpret_cast<uint8_t const*>(bytes.data());
  platform.payload_size = bytes.size();
  platform.payload_name = name;
  return runner::runner_main(argc, argv, &platform);
}
