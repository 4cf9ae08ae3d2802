// Throughput of the frame splitter, in MB/s: many small messages, and one
// large body fed in 64 KiB pieces as a pipe would deliver it. The large body
// is measured at several sizes and against parsing it alone, so a cost that
// grows faster than the bytes shows as falling MB/s and a growing ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace {

constexpr std::size_t PIECE = 64 * 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Feeds the stream in pieces and takes every message; returns seconds.
double split(std::string_view stream, std::size_t expected) {
  auto start = std::chrono::steady_clock::now();
  lsp::FrameReader reader;
  std::size_t messages = 0;
  for (std::size_t at = 0; at < stream.size(); at += PIECE) {
    reader.feed(stream.substr(at, PIECE));
    while (auto result = reader.next()) {
      if (!*result) {
        std::fprintf(stderr, "unexpected rejection: %s\n", result->error().message.c_str());
        std::exit(1);
      }
      ++messages;
    }
  }
  double elapsed = seconds_since(start);
  if (messages != expected) {
    std::fprintf(stderr, "expected %zu messages, got %zu\n", expected, messages);
    std::exit(1);
  }
  return elapsed;
}

void small_messages() {
  constexpr std::size_t COUNT = 200000;
  std::string stream;
  for (std::size_t i = 0; i < COUNT; ++i) {
    lsp::json params = {{"textDocument", {{"uri", "file:///src/module.cppm"}, {"version", i}}},
                        {"position", {{"line", i % 500}, {"character", 12}}}};
    stream += lsp::encode_frame(lsp::make_request(i, "textDocument/hover", std::move(params)));
  }
  double elapsed = split(stream, COUNT);
  std::printf("small messages: %zu messages, %.1f MB in %.3f s: %.1f MB/s\n", COUNT,
              static_cast<double>(stream.size()) / 1e6, elapsed, mb_per_s(stream.size(), elapsed));
}

void large_body(std::size_t body_bytes) {
  std::string body = "\"" + std::string(body_bytes - 2, 'a') + "\"";
  std::string stream = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  auto start = std::chrono::steady_clock::now();
  auto parsed = lsp::parse(body);
  double parse_alone = seconds_since(start);
  if (!parsed) std::exit(1);

  double elapsed = split(stream, 1);
  std::printf("one %zu MiB body in 64 KiB pieces: %.3f s: %.1f MB/s (parsing alone %.1f MB/s, ratio %.2f)\n",
              body_bytes >> 20, elapsed, mb_per_s(stream.size(), elapsed), mb_per_s(body.size(), parse_alone),
              elapsed / parse_alone);
}

}  // namespace

int main() {
  small_messages();
  for (std::size_t mib : {4, 16, 64}) large_body(mib << 20);
  return 0;
}
