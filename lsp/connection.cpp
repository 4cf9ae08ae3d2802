// The child-process connection: a reader, a writer and an error-line thread
// around one child, in Content-Length or newline framing.
#include "lsp/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "lsp/errorlines.h"

namespace lsp {
namespace {

constexpr std::chrono::milliseconds TERMINATE_WAIT{2000};
// How long the readers may still take for output the child wrote before it
// ended, when the stop's own bound has already passed.
constexpr std::chrono::milliseconds DRAIN_WAIT{100};
// The longest pause between looks for a child whose streams have ended but
// which cannot be reaped yet.
constexpr std::chrono::milliseconds REAP_LOOK_MAX{20};
// Room a line buffer may keep between lines.
constexpr std::size_t KEEP_ROOM = std::size_t{1} << 20;

// Takes the line before each "\n" out of buffer, with one trailing "\r"
// removed, and hands it to deliver. Where the search for "\n" stopped is kept
// in scan, so a long line arriving in pieces is searched once.
template <typename Deliver>
void take_lines(std::string& buffer, std::size_t& scan, Deliver&& deliver) {
  std::size_t begin = 0;
  while (true) {
    void const* hit = std::memchr(buffer.data() + scan, '\n', buffer.size() - scan);
    if (hit == nullptr) break;
    auto newline = static_cast<std::size_t>(static_cast<char const*>(hit) - buffer.data());
    std::string_view line(buffer.data() + begin, newline - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    deliver(line);
    begin = newline + 1;
    scan = begin;
  }
  buffer.erase(0, begin);
  scan = buffer.size();
  // The room a long line took is given back once it has been handed on.
  if (buffer.capacity() > KEEP_ROOM && buffer.size() <= KEEP_ROOM) buffer.shrink_to_fit();
}

// Whether an unfinished line of this many bytes is already past the bound.
// One byte more than the bound may still be the "\r" before a "\n" that is
// yet to come, so the answer does not depend on where the chunks split.
bool past_line_bound(std::size_t buffered, std::size_t max_line) {
  return buffered > max_line && buffered - max_line > 1;
}

}  // namespace

Connection::Connection(os::process::process child, Framing framing, ConnectionLimits limits)
    : process_(std::move(child)), framing_(framing), limits_(limits) {}

std::expected<std::unique_ptr<Connection>, base::Error> Connection::start(os::process::spawn_options options,
                                                                          OnMessage on_message, OnClosed on_closed,
                                                                          OnLine on_line, Framing framing,
                                                                          ConnectionLimits limits, OnEnded on_ended) {
  using os::process::stream_mode;
  options.input = stream_mode::pipe;
  options.output = stream_mode::pipe;
  options.error = on_line ? stream_mode::pipe : stream_mode::into_error;
  // Stopping ends the child's whole unit: helpers it started must not hold
  // its output open (and the reader with it) after it is gone.
  if (options.unit == nullptr) options.own_unit = true;
  auto child = os::process::process::spawn(std::move(options));
  if (!child) return base::fail("spawn-failed", child.error());

  std::unique_ptr<Connection> connection(new Connection(std::move(*child), framing, limits));
  Connection* self = connection.get();
  self->error_ended_ = !on_line;  // no error reader: nothing to wait for
  self->on_ended_ = std::move(on_ended);
  self->reader_ = std::thread([self, on_message = std::move(on_message), on_closed = std::move(on_closed)] {
    self->read_loop_(on_message, on_closed);
  });
  self->writer_ = std::thread([self] { self->write_loop_(); });
  if (on_line) {
    self->error_reader_ = std::thread([self, on_line = std::move(on_line)] {
      self->error_loop_(on_line);
      self->reader_ended_(self->error_ended_);
    });
  }
  return connection;
}

Connection::~Connection() { stop(500); }

void Connection::read_loop_(OnMessage on_message, OnClosed on_closed) {
  if (framing_ == Framing::content_length) {
    read_frames_(on_message);
  } else {
    read_lines_(on_message);
  }
  // Bytes of an unfinished frame or line are discarded.
  output_ended_.store(true);
  if (on_closed) on_closed();
  reader_ended_(output_reader_ended_);
}

void Connection::reader_ended_(bool& flag) {
  bool last = false;
  {
    std::lock_guard guard(lock_);
    flag = true;
    last = output_reader_ended_ && error_ended_;
  }
  readers_ended_.notify_all();
  if (last && on_ended_) tell_ended_();
}

void Connection::tell_ended_() {
  // A child's streams close as it ends, a moment before it can be reaped;
  // one that closed them and lives on is reaped by stop(). Each look holds
  // the wait lock only for as long as the look, so stop() is not held up.
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto status = process_.try_wait();
    if (!status || *status) {
      on_ended_(status ? std::optional(**status) : std::nullopt);
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, REAP_LOOK_MAX);
  }
}

void Connection::read_frames_(OnMessage const& on_message) {
  FrameReader frames;
  // An oversized frame is told of once, when its body has passed (or the
  // output ended inside it), however many reads its body takes.
  std::optional<std::uint64_t> oversized;  // the declared length of the one being skipped
  auto tell_oversized = [&] {
    base::log::warning("dropped a frame of {} bytes from a child, more than the {} bytes a frame may have", *oversized,
                       frames.max_body);
    oversized.reset();
  };
  while (true) {
    auto chunk = process_.read_output();
    if (!chunk || chunk->empty()) break;
    frames.feed(*chunk);
    // Told before any message that follows the frame.
    if (oversized && frames.skipping() == 0) tell_oversized();
    std::string result_text;
    while (auto result = frames.next(&result_text)) {
      if (*result) {
        on_message(std::move(**result), std::move(result_text));
      } else if (result->error().message == MESSAGE_TOO_LARGE) {
        oversized = frames.skipped_length();
        if (frames.skipping() == 0) tell_oversized();
      } else {
        base::log::warning("dropped a malformed frame from a child: {}", result->error().message);
      }
    }
  }
  if (oversized) tell_oversized();
}

void Connection::read_lines_(OnMessage const& on_message) {
  std::string buffer;
  std::size_t scan = 0;
  bool skipping = false;  // inside a line that passed the bound, until its "\n"
  while (true) {
    auto chunk = process_.read_output();
    if (!chunk || chunk->empty()) return;
    std::string_view bytes = *chunk;
    if (skipping) {
      std::size_t newline = bytes.find('\n');
      if (newline == std::string_view::npos) continue;
      bytes.remove_prefix(newline + 1);
      skipping = false;
    }
    buffer.append(bytes);
    take_lines(buffer, scan, [&](std::string_view line) {
      if (line.empty()) return;
      if (line.size() > limits_.max_line) {
        base::log::warning("dropped a line from a child that is longer than {} bytes", limits_.max_line);
        return;
      }
      auto message = parse(line);
      if (message) {
        on_message(std::move(*message), std::string());
      } else {
        base::log::warning("dropped a line from a child that is not JSON");
      }
    });
    if (past_line_bound(buffer.size(), limits_.max_line)) {
      base::log::warning("dropped a line from a child that is longer than {} bytes", limits_.max_line);
      buffer.clear();
      buffer.shrink_to_fit();
      scan = 0;
      skipping = true;
    }
  }
}

void Connection::write_loop_() {
  while (true) {
    std::string bytes;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return !queue_.empty() || stopping_; });
      if (output_ended_.load() || queue_.empty()) break;
      bytes = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= bytes.size();
    }
    if (!process_.write(bytes)) {
      write_failed_.store(true);
      break;
    }
  }
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  // A child that reads its input to the end can now finish.
  process_.close_input();
}

void Connection::error_loop_(OnLine on_line) {
  ErrorLines lines(limits_.max_error_line);
  while (true) {
    auto chunk = process_.read_error();
    if (!chunk || chunk->empty()) break;
    lines.feed(*chunk, on_line);
    if (auto so_far = lines.notice_due(ErrorLines::Clock::now())) {
      base::log::warning(
          "a child ({}) writes a line of {} bytes so far to its standard error; past its first {} "
          "bytes it is skipped",
          process_.id(), *so_far, lines.bound());
    }
  }
  if (auto rest = lines.finish()) on_line(std::move(*rest));
}

std::expected<void, base::Error> Connection::send(json message) {
  if (output_ended_.load()) return base::fail("connection-closed", "the peer has exited");
  if (write_failed_.load()) {
    return base::fail("connection-write", "the connection could not encode or write its queued input");
  }
  std::string bytes;
  if (framing_ == Framing::newline) {
    bytes = dump(message);
    bytes += '\n';
  } else {
    bytes = encode_frame(message);
  }
  {
    std::lock_guard guard(lock_);
    if (stopping_) return base::fail("connection-closed", "the peer is being stopped");
    if (framing_ == Framing::newline && bytes.size() > limits_.max_queued - queued_bytes_) {
      return base::fail("connection-full", "the peer is not reading its input");
    }
    queued_bytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
  }
  wake_.notify_one();
  return {};
}

void Connection::stop(std::int64_t wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(wait_ms, 0));
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  // On an empty handle every step below returns at once.
  auto ended = process_.wait_for(std::chrono::milliseconds(wait_ms));
  if (!ended || !*ended) {
    process_.terminate();
    auto after = process_.wait_for(TERMINATE_WAIT);
    if (!after || !*after) process_.kill();
  }
  (void)process_.wait();
  // What the child left running in its unit ends with it.
  process_.kill();
  // The readers finish the output the child wrote. Something beyond the
  // unit's reach may still hold the pipes open: once the bound has passed
  // (or at once when it already has), the pipes are no longer read, and the
  // writer no longer waits for room in a full input.
  {
    std::unique_lock guard(lock_);
    readers_ended_.wait_until(guard, std::max(deadline, std::chrono::steady_clock::now() + DRAIN_WAIT),
                              [this] { return output_reader_ended_ && error_ended_; });
  }
  process_.stop_streams();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
}

std::optional<std::int32_t> Connection::exit_code() {
  auto status = exit_status();
  if (!status) return std::nullopt;
  return status->abnormal ? -1 : status->code;
}

std::optional<os::process::exit_status> Connection::exit_status() {
  auto status = process_.try_wait();
  if (!status || !*status) return std::nullopt;
  return **status;
}

std::optional<std::uint64_t> Connection::native_pid() const {
  std::uint64_t id = process_.id();
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace lsp
