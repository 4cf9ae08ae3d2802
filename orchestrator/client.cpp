// The client sink, its write statistics, and the progress token and engine
// request key formats.
#include "orchestrator/client.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "zuvolibs/os/stdio.h"

namespace orchestrator {
namespace {

constexpr std::chrono::nanoseconds SLOW_WRITE = std::chrono::milliseconds(100);

std::mutex gWriteStatsMutex;
StdioWriteStats gWriteStats;

// Reads a number the way strtoull/strtoll do (leading white space and a sign
// allowed, reading stops at the first non-digit), from text that is not
// NUL-terminated.
std::optional<unsigned long long> read_unsigned(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
  if (end == copy.c_str()) return std::nullopt;
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::optional<std::int32_t> read_int32(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str() || errno == ERANGE) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// A "{length}:{bytes}:" field at the front of rest; rest moves past it.
std::optional<std::string_view> take_field(std::string_view& rest) {
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto length = read_unsigned(rest.substr(0, colon));
  if (!length) return std::nullopt;
  rest.remove_prefix(colon + 1);
  if (*length >= rest.size() || rest[*length] != ':') return std::nullopt;
  std::string_view field = rest.substr(0, *length);
  rest.remove_prefix(*length + 1);
  return field;
}

void append_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ':';
}

}  // namespace

void ClientSink::reply(json const& id, json result) { send(lsp::make_result(id, std::move(result))); }

void ClientSink::reply_error(json const& id, std::int32_t code, std::string_view message) {
  send(lsp::make_error(id, code, message, nullptr));
}

void ClientSink::notify(std::string_view method, json params) {
  send(lsp::make_notification(method, std::move(params)));
}

void StdioSink::send(json const& message) {
  std::string frame = lsp::encode_frame(message);
  auto started = std::chrono::steady_clock::now();
  auto written = os::stdio::write_output(frame);
  auto elapsed = std::chrono::steady_clock::now() - started;
  note_stdio_write(frame.size(), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  if (!written) base::log::error("cannot write to the client: {}", written.error().message());
}

void note_stdio_write(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  auto ms = static_cast<std::int64_t>(elapsed.count() / 1000000);
  std::lock_guard lock(gWriteStatsMutex);
  gWriteStats.count += 1;
  gWriteStats.bytes += static_cast<std::int64_t>(bytes);
  gWriteStats.total_ms += ms;
  if (ms > gWriteStats.max_ms) gWriteStats.max_ms = ms;
  if (elapsed >= SLOW_WRITE) gWriteStats.slow += 1;
}

StdioWriteStats stdio_write_stats() {
  std::lock_guard lock(gWriteStatsMutex);
  return gWriteStats;
}

std::string status_progress_token(std::string_view name) {
  std::string token(STATUS_PROGRESS_PREFIX);
  token += name;
  return token;
}

bool is_status_progress_token(std::string_view token) { return token.starts_with(STATUS_PROGRESS_PREFIX); }

std::string make_engine_request_key(std::string_view root, std::string_view engine, std::int32_t serial,
                                    json const& id) {
  std::string key = "e:";
  append_field(key, root);
  append_field(key, engine);
  key += std::to_string(serial);
  key += ':';
  key += lsp::dump(id);
  return key;
}

std::optional<EngineRequestKey> parse_engine_request_key(std::string_view text) {
  if (!text.starts_with("e:")) return std::nullopt;
  std::string_view rest = text.substr(2);
  auto root = take_field(rest);
  if (!root) return std::nullopt;
  auto engine = take_field(rest);
  if (!engine) return std::nullopt;
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto serial = read_int32(rest.substr(0, colon));
  if (!serial) return std::nullopt;
  auto id = lsp::parse(rest.substr(colon + 1));
  if (!id) return std::nullopt;
  return EngineRequestKey{std::string(*root), std::string(*engine), *serial, std::move(*id)};
}

}  // namespace orchestrator
