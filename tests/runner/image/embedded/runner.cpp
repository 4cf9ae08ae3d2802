// A runner with a payload, as a build that links one in has: the bytes of
// the file MARNEL_TEST_PAYLOAD names, under the name
// MARNEL_TEST_PAYLOAD_NAME. It lives beside the test images, so the images
// a payload needs are found from the runner's own folder.
#include "runner/linux/host.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  char const* path = std::getenv("MARNEL_TEST_PAYLOAD");
  char const* name = std::getenv("MARNEL_TEST_PAYLOAD_NAME");
  if (path == nullptr) return 120;
  std::ifstream in(path, std::ios::binary);
  static std::string const bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.empty()) return 121;
  runner::RunPlatform platform;
  runner::linux_platform(&platform);
  platform.payload = reinterpret_cast<uint8_t const*>(bytes.data());
  platform.payload_size = bytes.size();
  platform.payload_name = name;
  return runner::runner_main(argc, argv, &platform);
}
