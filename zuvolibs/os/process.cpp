// Starting programs, talking to them, waiting for and ending them, bounded
// runs, and descriptions of processes and their threads, over the runtime's
// process, stream and file functions.
#include "zuvolibs/os/process.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <format>
#include <thread>

#include "base/text.h"
#include "runtime/interface/qrv.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/stdio.h"

namespace os::process {

struct process::state {
  qrv_process program = 0;
  qrv_stream input_end = 0;
  qrv_stream output_end = 0;
  qrv_stream error_end = 0;
  bool input_open = false;
  bool output_open = false;
  bool error_open = false;
  qrv_job own_unit = 0;
  bool owns_unit = false;
  std::shared_ptr<owned_unit::state> declared_unit;
  exit_status status;
  bool reaped = false;
  std::atomic<bool> reading_stopped{false};
  std::mutex input_lock;
  std::mutex wait_lock;
};

owned_unit::owned_unit() : state_(std::make_shared<state>()) {}

namespace {

constexpr std::size_t CHUNK = 16384;
constexpr std::uint32_t PROCESS_INFO_SIZE = 72;
constexpr std::uint32_t ALL_PROCESS_INFO = 127;
constexpr const char* OUTPUT_READ_TEXT = "reading a program's output";
constexpr const char* INPUT_WRITE_TEXT = "writing to a program's input";
constexpr const char* WAIT_TEXT = "waiting for a program";

// How long the destructor waits for a program it has just ended. A program
// that does not go within this time is given up rather than waited for.
constexpr std::chrono::milliseconds END_WAIT{5000};
// How long a bounded run waits for a program after ending its unit.
constexpr std::chrono::milliseconds FINAL_WAIT{10000};
// A bounded run's input goes out in pieces no larger than what a pipe that
// reports room always takes at once, each after a wait of at most this long.
constexpr std::uint64_t FEED_PIECE = 4096;
constexpr std::chrono::milliseconds FEED_STEP{50};

std::uint64_t to_nanoseconds(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;
  // Longer than the runtime can wait anyway; keeps the product in range.
  constexpr std::int64_t LONGEST_MS = INT64_C(1) << 40;
  return static_cast<std::uint64_t>(std::min<std::int64_t>(ms.count(), LONGEST_MS)) * 1000000u;
}

exit_status status_from(std::uint32_t code, std::int32_t how) {
  return exit_status{static_cast<std::int32_t>(code), how != QRV_ENDED_EXIT};
}

std::expected<std::string, os::error> read_chunk(qrv_stream stream, bool open) {
  if (!open) return std::string();
  return os::stdio::detail::read_once(stream, CHUNK, OUTPUT_READ_TEXT);
}


std::expected<std::optional<std::string>, os::error> read_chunk_for(qrv_stream stream, bool open,
                                                                    std::chrono::milliseconds ms) {
  if (!open) return std::optional<std::string>(std::string());
  std::string buffer(CHUNK, '\0');
  std::int64_t got = qrv_timeout_read(stream, buffer.data(), buffer.size(), to_nanoseconds(ms));
  if (got >= 0) {
    buffer.resize(static_cast<std::size_t>(got));
    return std::optional<std::string>(std::move(buffer));
  }
  if (got == -QRV_EPIPE) return std::optional<std::string>(std::string());
  if (got == -QRV_EAGAIN) return std::optional<std::string>();
  if (got == -QRV_ENOSYS) {
    auto blocking = read_chunk(stream, open);
    if (!blocking) return std::unexpected(blocking.error());
    return std::optional<std::string>(std::move(*blocking));
  }
  return std::unexpected(os::from_qrv(static_cast<int>(-got), OUTPUT_READ_TEXT));
}

// A read that blocks until bytes or the end arrive, or reading is stopped.
// It waits in steps, so a stop is seen without anything written to the pipe.
std::expected<std::string, os::error> read_stoppable(qrv_stream stream, bool open, const std::atomic<bool>& stopped) {
  while (true) {
    bool last = stopped.load();
    auto chunk = read_chunk_for(stream, open, last ? std::chrono::milliseconds(0) : READ_STEP);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->has_value()) return std::move(**chunk);
    if (last) return std::string();
  }
}

// The runtime wait with the wait lock already held.
std::expected<std::optional<exit_status>, os::error> wait_locked(process::state& s,
                                                                 std::optional<std::uint64_t> ns) {
  if (s.reaped) return std::optional<exit_status>(s.status);
  std::uint32_t code = 0;
  std::int32_t how = 0;
  qrv_status status = ns ? qrv_timeout_wait_process(s.program, *ns, &code, &how)
                         : qrv_process_wait(s.program, &code, &how);
  if (ns && status == QRV_EAGAIN) return std::optional<exit_status>();
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, WAIT_TEXT));
  s.status = status_from(code, how);
  s.reaped = true;
  return std::optional<exit_status>(s.status);
}

// Ends the declared unit, else the own unit; false when there is neither.
bool end_unit_of(process::state& s) {
  if (s.declared_unit && s.declared_unit->job != 0) {
    qrv_process_job_terminate(s.declared_unit->job);
    return true;
  }
  if (s.owns_unit) {
    qrv_process_job_terminate(s.own_unit);
    return true;
  }
  return false;
}

void close_end(qrv_stream& end, bool& open) {
  if (open) qrv_process_channel_close(end);
  open = false;
  end = 0;
}

bool is_windows() { return os::host() == os::platform::windows; }

bool same_name(std::string_view a, std::string_view b) {
  return is_windows() ? base::iequals_ascii(a, b) : a == b;
}

// A stream that goes nowhere, for a runtime without null-device flags.
struct null_stream {
  qrv_stream stream = 0;
  bool pipe = false;
  qrv_file file = 0;
};

std::expected<null_stream, os::error> open_null(bool input) {
  if (!is_windows()) {
    if (auto at = os::fs::locate(os::fs::from_utf8("/dev/null"))) {
      qrv_file file = 0;
      std::uint32_t flags = input ? QRV_OPEN_READ : QRV_OPEN_WRITE;
      if (qrv_fs_open(at->directory, at->relative.data(), at->relative.size(), flags, &file) == QRV_OK)
        return null_stream{qrv_fs_stream(file), false, file};
    }
  }
  qrv_stream read_end = 0;
  qrv_stream write_end = 0;
  qrv_status status = qrv_process_channel(&read_end, &write_end);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "making a stream that goes nowhere"));
  if (input) {
    qrv_process_channel_close(write_end);
    return null_stream{read_end, true, 0};
  }
  std::thread([read_end] {
    char buffer[4096];
    while (qrv_stream_read(read_end, buffer, sizeof buffer) > 0) {
    }
    qrv_process_channel_close(read_end);
  }).detach();
  return null_stream{write_end, true, 0};
}

// What starting opens on the program's behalf, closed when starting returns.
struct spawn_resources {
  std::vector<qrv_stream> child_ends;
  std::vector<null_stream> nulls;
  qrv_dir working = 0;
  bool working_owned = false;
  std::vector<qrv_dir> grant_directories;
  std::vector<qrv_file> record_files;
  std::deque<std::string> grant_names;  // stable storage for qrv_grant names
  std::vector<qrv_grant> grants;

  void close_streams() {
    for (qrv_stream end : child_ends) qrv_process_channel_close(end);
    child_ends.clear();
    for (const null_stream& n : nulls) {
      if (n.pipe) {
        qrv_process_channel_close(n.stream);
      } else {
        qrv_fs_close_file(n.file);
      }
    }
    nulls.clear();
  }

  ~spawn_resources() {
    close_streams();
    for (qrv_dir d : grant_directories) qrv_fs_close_dir(d);
    for (qrv_file f : record_files) qrv_fs_close_file(f);
    if (working_owned) qrv_fs_close_dir(working);
  }
};

// Closes the state's own pipe ends when starting fails.
void release_state_ends(process::state& s) {
  close_end(s.input_end, s.input_open);
  close_end(s.output_end, s.output_open);
  close_end(s.error_end, s.error_open);
}

std::string absolute_generic(const std::filesystem::path& p) {
  return os::fs::generic(os::fs::absolute(p));
}

std::unexpected<os::error> fail(os::condition c, std::string what) {
  return std::unexpected(os::make_error(c, what));
}

// Grants one directory: opens it, narrows it to the rights asked for, and
// adds its record to the list handed to the runtime.
std::expected<void, os::error> grant_directory(const grant& g, spawn_resources& held) {
  std::string directory_text = os::fs::detail::slashed(g.directory);
  auto at = os::fs::locate(os::fs::from_utf8(absolute_generic(g.directory)));
  if (!at)
    return fail(os::condition::not_found,
                std::format("granting {}: beneath no directory this program was given", directory_text));
  std::string what = "granting " + directory_text;
  qrv_dir handle = at->directory;
  if (at->relative != ".") {
    qrv_status status = qrv_fs_open_dir(at->directory, at->relative.data(), at->relative.size(), &handle);
    if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
    held.grant_directories.push_back(handle);
  }

  std::uint64_t rights = 0;
  if (g.read_only) rights |= QRV_RIGHT_READ_ONLY;
  if (g.unchanging) rights |= QRV_RIGHT_UNCHANGING;
  qrv_file record = 0;
  if (!g.recording.empty()) {
    std::string recording_text = os::fs::detail::slashed(g.recording);
    auto record_at = os::fs::locate(os::fs::from_utf8(absolute_generic(g.recording)));
    if (!record_at)
      return fail(os::condition::not_found,
                  std::format("recording {}: beneath no directory this program was given", recording_text));
    qrv_status status = qrv_fs_open(record_at->directory, record_at->relative.data(), record_at->relative.size(),
                                    QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_APPEND, &record);
    if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "recording " + recording_text));
    held.record_files.push_back(record);
    rights |= QRV_RIGHT_JOURNALLED;
  }

  if (rights != 0) {
    if ((qrv_fs_props(handle) & QRV_FS_ATTENUATE) == 0)
      return fail(os::condition::not_supported, what + ": this system cannot hold a directory to rights");
    qrv_attenuation request{};
    request.size = sizeof(qrv_attenuation);
    request.rights = rights;
    request.journal = record;
    qrv_dir narrowed = 0;
    qrv_status status = qrv_fs_dir_attenuate(handle, &request, &narrowed);
    if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
    held.grant_directories.push_back(narrowed);
    handle = narrowed;
  }

  const std::string& name = held.grant_names.emplace_back(os::fs::utf8(g.path));
  held.grants.push_back(qrv_grant{handle, name.data(), name.size()});
  return {};
}

} // namespace

// Gives the bounded run's collectors and its ending their internal access.
struct run_access {
  static std::expected<std::optional<std::string>, os::error> read_for(process& p, bool output,
                                                                       std::chrono::milliseconds ms) {
    if (!p.state_) return std::optional<std::string>(std::string());
    process::state& s = *p.state_;
    return output ? read_chunk_for(s.output_end, s.output_open, ms)
                  : read_chunk_for(s.error_end, s.error_open, ms);
  }

  // Holds the wait lock only around the terminate, so the waits that follow
  // can take it again.
  static void terminate_unreaped(process& p) {
    if (!p.state_) return;
    std::lock_guard lock(p.state_->wait_lock);
    if (!p.state_->reaped) qrv_process_terminate(p.state_->program);
  }

  // Feeds a bounded run's input in pieces a ready pipe takes whole, looking
  // at the stop flag between them, so a reader that never drains the pipe
  // (a background process that kept the input) cannot hold the feeder, and
  // with it the handle, beyond the run. Closes the input at the end.
  static void feed(process& p, std::string_view bytes, const std::atomic<bool>& stop) {
    if (!p.state_) return;
    process::state& s = *p.state_;
    std::lock_guard lock(s.input_lock);
    std::size_t done = 0;
    while (s.input_open && done < bytes.size() && !stop.load()) {
      std::uint64_t piece = std::min<std::uint64_t>(FEED_PIECE, bytes.size() - done);
      std::int64_t wrote = qrv_timeout_write(s.input_end, bytes.data() + done, piece, to_nanoseconds(FEED_STEP));
      if (wrote == -QRV_EAGAIN) continue;
      // A stream that cannot be waited on takes the rest in one blocking write.
      if (wrote == -QRV_ENOSYS) wrote = qrv_stream_write(s.input_end, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) break;  // the program does not read its input: not reported
      done += static_cast<std::size_t>(wrote);
    }
    close_end(s.input_end, s.input_open);
  }

  static bool end_unit(process& p) {
    if (!p.state_) return false;
    std::lock_guard lock(p.state_->wait_lock);
    return end_unit_of(*p.state_);
  }
};

// ---- The handle ----

process::process() = default;

process::process(process&& other) noexcept : state_(std::move(other.state_)) {}

process& process::operator=(process&& other) noexcept {
  if (this != &other) {
    release_();
    state_ = std::move(other.state_);
  }
  return *this;
}

process::~process() { release_(); }

void process::release_() {
  if (!state_) return;
  state& s = *state_;
  {
    std::lock_guard lock(s.input_lock);
    close_end(s.input_end, s.input_open);
  }
  if (!s.reaped) {
    std::lock_guard lock(s.wait_lock);
    qrv_status ended = s.owns_unit ? qrv_process_job_terminate(s.own_unit) : qrv_process_terminate(s.program);
    // A program that could not be ended is not waited for at all; one that
    // was asked to end gets a bounded wait, so a destructor never hangs.
    std::chrono::milliseconds limit = ended == QRV_OK ? END_WAIT : std::chrono::milliseconds(1);
    (void)wait_locked(s, to_nanoseconds(limit));
  }
  // Ended, or given up on: what is left is letting go of the handles.
  detach();
}

std::expected<void, os::error> process::write(std::string_view bytes) {
  if (!state_) return fail(os::condition::closed, INPUT_WRITE_TEXT);
  state& s = *state_;
  std::lock_guard lock(s.input_lock);
  if (!s.input_open) return fail(os::condition::closed, INPUT_WRITE_TEXT);
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::int64_t wrote = qrv_stream_write(s.input_end, bytes.data() + done, bytes.size() - done);
    if (wrote == 0) return std::unexpected(os::from_qrv(QRV_EIO, INPUT_WRITE_TEXT));
    if (wrote < 0) return std::unexpected(os::from_qrv(static_cast<int>(-wrote), INPUT_WRITE_TEXT));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

void process::close_input() {
  if (!state_) return;
  std::lock_guard lock(state_->input_lock);
  close_end(state_->input_end, state_->input_open);
}

std::expected<std::string, os::error> process::read_output() {
  if (!state_) return std::string();
  return read_stoppable(state_->output_end, state_->output_open, state_->reading_stopped);
}

std::expected<std::string, os::error> process::read_error() {
  if (!state_) return std::string();
  return read_stoppable(state_->error_end, state_->error_open, state_->reading_stopped);
}

void process::stop_reading() {
  if (state_) state_->reading_stopped.store(true);
}

std::expected<exit_status, os::error> process::wait() {
  if (!state_) return fail(os::condition::invalid_argument, "waiting for no program");
  std::lock_guard lock(state_->wait_lock);
  auto result = wait_locked(*state_, std::nullopt);
  if (!result) return std::unexpected(result.error());
  return **result;
}

std::expected<std::optional<exit_status>, os::error> process::wait_for(std::chrono::milliseconds ms) {
  if (!state_) return fail(os::condition::invalid_argument, "waiting for no program");
  std::lock_guard lock(state_->wait_lock);
  return wait_locked(*state_, to_nanoseconds(ms));
}

std::expected<std::optional<exit_status>, os::error> process::try_wait() {
  return wait_for(std::chrono::milliseconds(0));
}

void process::terminate() {
  if (!state_) return;
  std::lock_guard lock(state_->wait_lock);
  if (!state_->reaped) qrv_process_terminate(state_->program);
}

void process::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->wait_lock);
  if (!end_unit_of(*state_) && !state_->reaped) qrv_process_terminate(state_->program);
}

void process::detach() {
  if (!state_) return;
  state& s = *state_;
  {
    std::lock_guard lock(s.input_lock);
    close_end(s.input_end, s.input_open);
  }
  close_end(s.output_end, s.output_open);
  close_end(s.error_end, s.error_open);
  if (s.owns_unit) qrv_process_job_close(s.own_unit);
  qrv_process_close(s.program);
  state_.reset();
}

std::uint64_t process::id() const {
  if (!state_) return 0;
  qrv_process_info_record record{};
  record.size = PROCESS_INFO_SIZE;
  if (qrv_process_info(state_->program, QRV_PINFO_ID, &record) != QRV_OK) return 0;
  return record.id;
}

// ---- Starting ----

namespace detail {

std::vector<std::string> environment_for(const spawn_options& options) {
  std::vector<std::string> texts;
  if (!options.clear_environment) texts = os::env::variables();
  for (const auto& change : options.environment) {
    std::erase_if(texts, [&](const std::string& text) {
      std::string_view name = std::string_view(text).substr(0, text.find('='));
      return same_name(name, change.name);
    });
    if (change.value) texts.push_back(change.name + "=" + *change.value);
  }
  return texts;
}

} // namespace detail


std::expected<process, os::error> process::spawn(spawn_options options) {
  using enum stream_mode;
  if (options.input == into_error || options.input == into_output)
    return fail(os::condition::invalid_argument, "a program's input cannot be an output of this program");
  if (options.output == into_output)
    return fail(os::condition::invalid_argument, "a program's output cannot be its own output");

  std::filesystem::path program = options.program;
  if (!os::fs::names_a_place(os::fs::generic_utf8(program))) {
    auto found = os::env::find_executable(os::fs::utf8(program));
    if (!found)
      return fail(os::condition::not_found, std::format("{} is not on PATH", os::fs::detail::slashed(program)));
    program = *found;
  }
  std::string program_text = absolute_generic(program);
  auto program_at = os::fs::locate(os::fs::from_utf8(program_text));
  if (!program_at)
    return fail(os::condition::not_found,
                std::format("starting {}: beneath no directory this program was given", program_text));

  spawn_resources held;
  std::filesystem::path working = options.working_directory;
  if (working.empty()) {
    std::error_code ec;
    working = std::filesystem::current_path(ec);
    if (ec) working.clear();
  }
  std::string working_text = os::fs::detail::slashed(working);
  auto working_at = os::fs::locate(working);
  if (!working_at)
    return fail(os::condition::not_found,
                std::format("starting {}: {} is beneath no directory this program was given", program_text,
                            working_text));
  if (working_at->relative == ".") {
    held.working = working_at->directory;
  } else {
    qrv_status status = qrv_fs_open_dir(working_at->directory, working_at->relative.data(),
                                        working_at->relative.size(), &held.working);
    if (status != QRV_OK)
      return std::unexpected(os::from_qrv(status, std::format("starting {} in {}", program_text, working_text)));
    held.working_owned = true;
  }

  auto s = std::make_unique<state>();
  std::uint64_t props = qrv_process_props();
  bool null_flags = (props & QRV_PROCESS_NULL_STREAMS) != 0;
  std::uint64_t flags = 0;
  qrv_spawn_streams streams{};

  auto failed = [&](os::error e) -> std::expected<process, os::error> {
    held.close_streams();
    release_state_ends(*s);
    return std::unexpected(std::move(e));
  };

  // Standard input.
  if (options.input == pipe) {
    qrv_stream read_end = 0;
    qrv_stream write_end = 0;
    qrv_status status = qrv_process_channel(&read_end, &write_end);
    if (status != QRV_OK) return failed(os::from_qrv(status, "making the program's input"));
    held.child_ends.push_back(read_end);
    streams.input = read_end;
    s->input_end = write_end;
    s->input_open = true;
  } else if (options.input == null) {
    if (null_flags) {
      flags |= QRV_SPAWN_NULL_STDIN;
    } else {
      auto n = open_null(true);
      if (!n) return failed(n.error());
      held.nulls.push_back(*n);
      streams.input = n->stream;
    }
  }

  // Standard output and error share the output pipe, null device or
  // stream when the error goes into the output.
  auto connect_output = [&](stream_mode mode, qrv_stream& slot, qrv_stream& kept, bool& kept_open,
                            std::uint64_t null_flag, const char* pipe_text) -> std::optional<os::error> {
    if (mode == pipe) {
      qrv_stream read_end = 0;
      qrv_stream write_end = 0;
      qrv_status status = qrv_process_channel(&read_end, &write_end);
      if (status != QRV_OK) return os::from_qrv(status, pipe_text);
      held.child_ends.push_back(write_end);
      slot = write_end;
      kept = read_end;
      kept_open = true;
    } else if (mode == null) {
      if (null_flags) {
        flags |= null_flag;
      } else {
        auto n = open_null(false);
        if (!n) return n.error();
        held.nulls.push_back(*n);
        slot = n->stream;
      }
    } else if (mode == into_error) {
      slot = qrv_stderr();
    }
    return std::nullopt;
  };
  if (auto e = connect_output(options.output, streams.output, s->output_end, s->output_open,
                              QRV_SPAWN_NULL_STDOUT, "making the program's output"))
    return failed(*e);
  if (options.error == into_output) {
    if (options.output == inherit) {
      streams.error = qrv_stdout();
    } else if ((flags & QRV_SPAWN_NULL_STDOUT) != 0) {
      flags |= QRV_SPAWN_NULL_STDERR;
    } else {
      streams.error = streams.output;
    }
  } else if (auto e = connect_output(options.error, streams.error, s->error_end, s->error_open,
                                     QRV_SPAWN_NULL_STDERR, "making the program's error output")) {
    return failed(*e);
  }

  // Arguments and environment as parallel arrays of pointers and lengths.
  std::vector<std::string> argv;
  if (options.argv0) {
    argv.push_back(*options.argv0);
  } else {
    std::string first = program_text;
    if (is_windows()) std::replace(first.begin(), first.end(), '/', '\\');
    argv.push_back(std::move(first));
  }
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = detail::environment_for(options);
  auto pointers = [](const std::vector<std::string>& texts) {
    std::vector<const char*> out;
    for (const auto& t : texts) out.push_back(t.data());
    return out;
  };
  auto lengths = [](const std::vector<std::string>& texts) {
    std::vector<std::uint64_t> out;
    for (const auto& t : texts) out.push_back(t.size());
    return out;
  };
  std::vector<const char*> argv_pointers = pointers(argv);
  std::vector<std::uint64_t> argv_lengths = lengths(argv);
  std::vector<const char*> env_pointers = pointers(environment);
  std::vector<std::uint64_t> env_lengths = lengths(environment);

  if (options.verbatim && (props & QRV_PROCESS_VERBATIM) == 0)
    return failed(os::make_error(os::condition::not_supported,
                                 std::format("starting {}: a program here receives a vector, not one string",
                                             program_text)));
  if (options.grants) {
    if ((props & QRV_PROCESS_GRANTS) == 0)
      return failed(os::make_error(
          os::condition::not_supported,
          std::format("starting {}: this system grants a started program no directories", program_text)));
    for (const grant& g : *options.grants) {
      if (auto granted = grant_directory(g, held); !granted) return failed(granted.error());
    }
  }
  if (options.confine && (props & QRV_PROCESS_CONFINE) == 0)
    return failed(os::make_error(
        os::condition::not_supported,
        std::format("starting {}: this system cannot hold a program to its grants", program_text)));

  if (options.tied && (props & QRV_PROCESS_TIED) != 0) flags |= QRV_SPAWN_TIED;
  if (options.verbatim) flags |= QRV_SPAWN_VERBATIM;
  if (options.confine) flags |= QRV_SPAWN_CONFINE;
  switch (options.resource_class) {
    case 1: flags |= QRV_SPAWN_BALANCED; break;
    case 2: flags |= QRV_SPAWN_PERFORMANCE; break;
    case 3: flags |= QRV_SPAWN_ECONOMY; break;
    default: break;
  }

  qrv_job fresh_unit = 0;
  qrv_job* unit_pointer = nullptr;
  std::unique_lock<std::mutex> unit_lock;
  if (options.unit != nullptr) {
    if (options.own_unit || options.unit->empty())
      return failed(os::make_error(os::condition::invalid_argument,
                                   "a declared process unit conflicts with own_unit or is empty"));
    s->declared_unit = options.unit->shared();
    unit_lock = std::unique_lock(s->declared_unit->lock);
    if (s->declared_unit->retired)
      return failed(os::make_error(os::condition::closed, "a retired process unit accepts no new program"));
    unit_pointer = &s->declared_unit->job;
  } else if (options.own_unit && (props & QRV_PROCESS_JOBS) != 0) {
    unit_pointer = &fresh_unit;
  }

  qrv_spawn_options request{};
  request.program_directory = program_at->directory;
  request.working_directory = held.working;
  request.job = unit_pointer;
  request.grants = held.grants.empty() ? nullptr : held.grants.data();
  request.grant_count = held.grants.size();
  request.flags = flags;

  // The environment always goes over as the whole list, so an empty one (a
  // cleared environment, or every variable removed) must still name an array:
  // a null array with no entries would have the child inherit ours.
  static const char* const NO_ENTRIES[1] = {nullptr};
  static const std::uint64_t NO_LENGTHS[1] = {0};
  const char* const* env_array = env_pointers.empty() ? NO_ENTRIES : env_pointers.data();
  const std::uint64_t* env_length_array = env_lengths.empty() ? NO_LENGTHS : env_lengths.data();
  qrv_status status = qrv_process_spawn(&request, program_at->relative.data(), program_at->relative.size(),
                                        argv_pointers.data(), argv_lengths.data(), argv_pointers.size(),
                                        env_array, env_length_array, env_pointers.size(), &streams,
                                        &s->program);
  held.close_streams();
  if (status != QRV_OK) return failed(os::from_qrv(status, "starting " + program_text));
  if (unit_pointer == &fresh_unit) {
    s->own_unit = fresh_unit;
    s->owns_unit = true;
  }
  process handle;
  handle.state_ = std::move(s);
  return handle;
}

// ---- Bounded runs ----

namespace {

struct capture {
  std::mutex lock;
  std::string text;
  std::uint64_t limit = 0;
  bool truncated = false;
};

struct collection {
  std::mutex lock;
  std::condition_variable changed;
  int running = 2;
  std::atomic<bool> stop{false};
};

constexpr std::chrono::milliseconds COLLECT_STEP{50};
constexpr std::chrono::milliseconds STOP_WAIT{200};

void collect(std::shared_ptr<process> handle, std::shared_ptr<capture> into,
             std::shared_ptr<collection> shared, bool output) {
  while (!shared->stop.load()) {
    auto chunk = run_access::read_for(*handle, output, COLLECT_STEP);
    if (!chunk) break;
    if (!chunk->has_value()) continue;
    const std::string& bytes = **chunk;
    if (bytes.empty()) break;
    std::lock_guard lock(into->lock);
    std::uint64_t room = into->limit - std::min<std::uint64_t>(into->limit, into->text.size());
    if (room > 0) {
      into->text.append(bytes, 0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
      if (bytes.size() > room) into->truncated = true;
    } else {
      into->truncated = true;
    }
  }
  {
    std::lock_guard lock(shared->lock);
    --shared->running;
  }
  shared->changed.notify_all();
}

} // namespace

std::expected<bounded_output, os::error> run(spawn_options options, const bounds& limits,
                                             std::string_view input) {
  options.input = stream_mode::pipe;
  options.output = stream_mode::pipe;
  options.error = stream_mode::pipe;
  options.own_unit = true;
  auto started = std::chrono::steady_clock::now();

  auto spawned = process::spawn(std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  auto handle = std::make_shared<process>(std::move(*spawned));

  auto output = std::make_shared<capture>();
  output->limit = limits.output_limit;
  auto error = std::make_shared<capture>();
  error->limit = limits.error_limit;
  auto shared = std::make_shared<collection>();

  // The input is fed from its own thread: a program that does not read it
  // would otherwise block this thread in the write, before the time limit
  // starts counting.
  if (input.empty()) {
    handle->close_input();
  } else {
    std::thread([handle, shared, bytes = std::string(input)] {
      run_access::feed(*handle, bytes, shared->stop);
    }).detach();
  }
  std::thread(collect, handle, output, shared, true).detach();
  std::thread(collect, handle, error, shared, false).detach();

  bounded_output result;
  auto first = handle->wait_for(limits.time_limit);
  if (!first) {
    // The helpers let go of the handle at their next step; its release
    // then ends the program.
    shared->stop.store(true);
    return std::unexpected(first.error());
  }
  if (first->has_value()) {
    result.status = **first;
  } else {
    result.timed_out = true;
    // Each step takes the wait lock itself; none is held across another.
    run_access::terminate_unreaped(*handle);
    (void)handle->wait_for(limits.grace);
    run_access::end_unit(*handle);
    auto last = handle->wait_for(FINAL_WAIT);
    if (last && last->has_value()) {
      result.status = **last;
    } else {
      result.status = exit_status{-1, true};
    }
  }

  {
    std::unique_lock lock(shared->lock);
    shared->changed.wait_for(lock, limits.drain, [&] { return shared->running == 0; });
    result.output_held_open = shared->running > 0;
  }
  if (result.output_held_open) {
    run_access::end_unit(*handle);
    shared->stop.store(true);
    std::unique_lock lock(shared->lock);
    shared->changed.wait_for(lock, STOP_WAIT, [&] { return shared->running == 0; });
  }

  {
    std::lock_guard lock(output->lock);
    result.output = std::move(output->text);
    result.output_truncated = output->truncated;
  }
  {
    std::lock_guard lock(error->lock);
    result.error = std::move(error->text);
    result.error_truncated = error->truncated;
  }
  result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Whatever still runs for this run (a collector past the drain, the input
  // feeder of a program that ended without reading) ends at its next step.
  shared->stop.store(true);
  return result;
}

// ---- Descriptions ----

std::expected<program, os::error> self() {
  qrv_process handle = 0;
  qrv_status status = qrv_process_self(&handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "naming this program"));
  qrv_process_info_record record{};
  record.size = PROCESS_INFO_SIZE;
  status = qrv_process_info(handle, ALL_PROCESS_INFO, &record);
  qrv_process_close(handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "naming this program"));
  return program{record.id, record.start};
}

std::expected<description, os::error> describe(std::uint64_t id) {
  std::string what = std::format("asking about program {}", id);
  qrv_process handle = 0;
  qrv_status status = qrv_process_open_id(id, &handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
  qrv_process_info_record record{};
  record.size = PROCESS_INFO_SIZE;
  status = qrv_process_info(handle, ALL_PROCESS_INFO, &record);
  qrv_process_close(handle);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
  return description{record.id, record.start, record.cpu, record.exited != 0};
}

namespace {

// from_chars takes no sign for an unsigned value, so only digits pass whole.
std::optional<std::uint64_t> digits_only(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A clock tick of the stat file, taken as 10 ms.
constexpr std::uint64_t TICK_NS = 10000000;

} // namespace

std::optional<thread_info> parse_thread_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  if (open == 0 || text.size() - (close + 1) < 2) return std::nullopt;

  std::vector<std::string_view> pieces;
  std::string_view rest = text.substr(close + 2);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) pieces.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() < 13) return std::nullopt;
  auto id = digits_only(text.substr(0, open - 1));
  auto user = digits_only(pieces[11]);
  auto system = digits_only(pieces[12]);
  if (!id || !user || !system) return std::nullopt;
  std::uint64_t ticks = *user + *system;
  if (ticks < *user) ticks = UINT64_MAX;
  std::uint64_t cpu = ticks > UINT64_MAX / TICK_NS ? UINT64_MAX : ticks * TICK_NS;
  return thread_info{*id, std::string(text.substr(open + 1, close - open - 1)), cpu};
}

std::vector<thread_info> threads(std::uint64_t id) {
  std::vector<thread_info> out;
  if (os::host() != os::platform::linux || id == 0) return out;
  std::string directory = std::format("/proc/{}/task", id);
  auto entries = os::fs::detail::list_directory(os::fs::from_utf8(directory));
  if (!entries) return out;
  for (const std::string& entry : *entries) {
    auto text = os::fs::read(os::fs::from_utf8(directory + "/" + entry + "/stat"));
    if (!text) continue;
    if (auto info = parse_thread_stat(*text)) out.push_back(std::move(*info));
  }
  return out;
}

} // namespace os::process
