// qvrun: runs an image for the runtime interface inside this process.
//
//   qvrun <image|qvk> [arguments...]
#include "runner/windows/internal.h"
#include "runner/windows/run_platform.h"

#include <cstdint>

namespace {

// The payload linked into the runner: two zero bytes, that is none. A build
// that embeds an image or archive puts it here with its name.
__attribute__((section(".qve"), used)) unsigned char const qve_section[2] = {0, 0};
uint8_t const* const payload_begin = qve_section;
uint8_t const* const payload_end = qve_section;
char const* const payload_name = reinterpret_cast<char const*>(qve_section);

// The arguments as UTF-8, from the runner's own command line (the C
// runtime's argv is in the ANSI code page).
char const* const* utf8_arguments(int* count) {
  using namespace runner::windows;
  uint64_t n = win_arg_count();
  auto** out = reinterpret_cast<char**>(qrv_alloc((n + 1) * sizeof(char*), 16));
  if (out == nullptr) return nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    int64_t length = win_arg(i, nullptr, 0);
    if (length < 0) length = 0;
    out[i] = reinterpret_cast<char*>(qrv_alloc(static_cast<uint64_t>(length) + 1, 16));
    if (out[i] == nullptr) return nullptr;
    win_arg(i, out[i], static_cast<uint64_t>(length));
    out[i][length] = 0;
  }
  out[n] = nullptr;
  *count = static_cast<int>(n);
  return out;
}

}  // namespace

int main(int, char**) {
  int argc = 0;
  char const* const* argv = utf8_arguments(&argc);
  if (argv == nullptr) return 127;
  runner::RunPlatform platform;
  runner::windows::windows_platform(&platform);
  platform.payload = payload_begin;
  platform.payload_size = static_cast<uint64_t>(payload_end - payload_begin);
  platform.payload_name = payload_name;
  return runner::runner_main(argc, argv, &platform);
}
