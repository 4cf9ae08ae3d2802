// The logger: level, in-memory tail, rotating log file and sink.
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "zuvolibs/os/stdio.h"

namespace base::log {

namespace {

using Sink = std::function<void(std::string_view)>;

std::atomic<std::int32_t> g_level{static_cast<std::int32_t>(Level::info)};

struct LogFile {
  std::string path;
  std::ofstream stream;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  int keep = 0;
};

struct LogState {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
  std::optional<LogFile> file;
  std::deque<std::string> ring;
  // Lines take numbers in lock order and reach the sink (or standard error)
  // strictly in that order, each delivered by its own writer outside the
  // lock: delivered is the number of the last line handed over, and turn
  // wakes the writer whose line is next.
  std::uint64_t queued = 0;
  std::uint64_t delivered = 0;
  std::condition_variable turn;
};

LogState& state() {
  static LogState* instance = new LogState();
  return *instance;
}

// Set while this thread runs the sink.
thread_local bool t_in_sink = false;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  return "?";
}

std::string escape_breaks(std::string_view message) {
  if (message.find_first_of("\r\n") == std::string_view::npos) return std::string(message);
  std::string out;
  out.reserve(message.size() + 8);
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void rotate(LogFile& file) {
  file.stream.close();
  std::error_code ec;
  if (file.keep > 0) {
    auto backup = [&](int k) { return std::filesystem::path(std::format("{}.{}", file.path, k)); };
    for (int k = file.keep - 1; k >= 1; --k) std::filesystem::rename(backup(k), backup(k + 1), ec);
    std::filesystem::rename(std::filesystem::path(file.path), backup(1), ec);
  } else {
    std::filesystem::remove(std::filesystem::path(file.path), ec);
  }
  file.stream.clear();
  file.stream.open(std::filesystem::path(file.path), std::ios::out | std::ios::trunc);
  file.written = 0;
}

void deliver(const std::shared_ptr<const Sink>& sink, std::string_view line) {
  if (sink && *sink) {
    t_in_sink = true;
    try {
      (*sink)(line);
    } catch (...) {
      // A sink that throws loses its line, not the logger.
    }
    t_in_sink = false;
  } else {
    (void)os::stdio::write_error(line);
  }
}

} // namespace

void set_level(Level level) { g_level.exchange(static_cast<std::int32_t>(level)); }

Level level() { return static_cast<Level>(g_level.load()); }

bool enabled(Level level) {
  if (level == Level::off) return false;
  return static_cast<std::int32_t>(level) >= g_level.load();
}

std::optional<Level> parse_level(std::string_view text) {
  if (text == "debug" || text == "verbose") return Level::debug;
  if (text == "info") return Level::info;
  if (text == "warn" || text == "warning") return Level::warning;
  if (text == "error") return Level::error;
  if (text == "off") return Level::off;
  return std::nullopt;
}

void set_sink(std::function<void(std::string_view)> sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  LogState& s = state();
  std::shared_ptr<const Sink> previous;
  {
    std::unique_lock lock(s.mutex);
    previous = std::exchange(s.sink, std::move(next));
    // Lines already numbered may still be bound for the old sink: once this
    // returns, the old sink is never called again, so its captures may go.
    // From inside the sink itself that wait could never end.
    std::uint64_t last = s.queued;
    if (!t_in_sink) s.turn.wait(lock, [&] { return s.delivered >= last; });
  }
  // previous is released here, outside the lock, in case its captures log.
}

void write(Level level, std::string_view message) {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string line =
      std::format("marnel {:%FT%TZ} [{}] {}\n", now, level_name(level), escape_breaks(message));
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  s.ring.emplace_back(line, 0, line.size() - 1);
  if (s.ring.size() > RECENT_LINES) s.ring.pop_front();
  if (s.file && s.file->stream.good()) {
    LogFile& file = *s.file;
    file.stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    file.stream.flush();
    file.written += line.size();
    if (file.max_bytes > 0 && file.written >= file.max_bytes) rotate(file);
  }
  if (t_in_sink) {
    lock.unlock();
    (void)os::stdio::write_error(line);
    return;
  }
  std::uint64_t number = ++s.queued;
  std::shared_ptr<const Sink> sink = s.sink;
  s.turn.wait(lock, [&] { return s.delivered == number - 1; });
  lock.unlock();
  deliver(sink, line);
  lock.lock();
  s.delivered = number;
  lock.unlock();
  s.turn.notify_all();
}

bool add_file(std::string_view path, std::uint64_t max_bytes, int keep) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  std::filesystem::path target{std::string(path)};
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  LogFile file;
  file.stream.open(target, std::ios::out | std::ios::app);
  if (!file.stream.good()) return false;
  auto size = std::filesystem::file_size(target, ec);
  file.path = std::string(path);
  file.written = ec ? 0 : size;
  file.max_bytes = max_bytes;
  file.keep = keep;
  s.file.reset();
  s.file.emplace(std::move(file));
  return true;
}

std::string file_path() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.file ? s.file->path : std::string();
}

std::vector<std::string> recent(std::uint64_t n) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  std::size_t count = n < s.ring.size() ? static_cast<std::size_t>(n) : s.ring.size();
  return {s.ring.end() - static_cast<std::ptrdiff_t>(count), s.ring.end()};
}

} // namespace base::log
