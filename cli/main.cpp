// Program entry of marnel.
#include "base/version.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(base::VERSION.size()), base::VERSION.data());
    return 0;
  }
  std::fputs("usage: marnel --version\n", stderr);
  return 2;
}
