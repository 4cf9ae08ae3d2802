// Stands in for the server's own review command in the review-run tests:
// "review_standin MODE review --format lsp --root R [--base B] ...".
//   result  one finding in file:///r/a.cpp, against the base when one is given
//   empty   writes nothing
//   slow    waits a second and a half, then as result
//   flood   writes a mebibyte of text
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "result";
  std::string base;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--base") base = argv[i + 1];
  }
  if (mode == "empty") return 0;
  if (mode == "flood") {
    std::string block(4096, 'x');
    for (int i = 0; i < 256; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string base_member = base.empty() ? "" : "\"base\":\"" + base + "\",";
  std::printf(
      "{%s\"diagnostics\":{\"file:///r/a.cpp\":[{\"range\":{\"start\":{\"line\":0,\"character\":0},\"end\":{\"line\":0,"
      "\"character\":1}},\"severity\":1,\"message\":\"m\"}]},\"counts\":{\"error\":1}}",
      base_member.c_str());
  return 0;
}
