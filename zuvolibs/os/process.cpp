// The process handle and starting programs: talking to a started program,
// waiting for it and ending it, over the runtime's process, stream and file
// functions. Bounded runs are in process_run.cpp, descriptions of processes
// and threads in process_describe.cpp.
#include "zuvolibs/os/process.h"

#include <algorithm>
#include <deque>
#include <format>
#include <thread>

#include "core/text.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process_state.h"
#include "zuvolibs/os/stdio.h"

namespace os::process {

using os::detail::owned_dir;
using os::detail::owned_file;
using os::detail::owned_stream;

owned_unit::owned_unit() : state_(std::make_shared<state>()) {}

namespace {

constexpr char const* INPUT_WRITE_TEXT = "writing to a program's input";
constexpr char const* WAIT_TEXT = "waiting for a program";

// How long the destructor waits for a program it has just ended. A program
// that does not go within this time is given up rather than waited for.
constexpr std::chrono::milliseconds END_WAIT{5000};
// A bounded run's input goes out in pieces no larger than what a pipe that
// reports room always takes at once, each after a wait of at most this long.
constexpr std::uint64_t FEED_PIECE = 4096;
constexpr std::chrono::milliseconds FEED_STEP{50};

// Writes to the program's input in pieces a pipe that reports room takes
// whole, each after a wait of at most FEED_STEP, so that giving up (when
// `give_up` says so) is seen between pieces even while the pipe is full. A
// stream that cannot be waited on takes the rest in one blocking write.
// Answers the bytes written and the negated status that stopped it, 0 when
// all went or it gave up. Under the input lock, with the input end open.
struct written {
  std::size_t done = 0;
  std::int64_t failure = 0;
};

template <typename GiveUp>
written write_pieces(qrv_stream input, std::string_view bytes, GiveUp&& give_up) {
  written out;
  while (out.done < bytes.size() && !give_up()) {
    std::uint64_t piece = std::min<std::uint64_t>(FEED_PIECE, bytes.size() - out.done);
    std::int64_t wrote = qrv_timeout_write(input, bytes.data() + out.done, piece, detail::to_nanoseconds(FEED_STEP));
    if (wrote == -QRV_EAGAIN) continue;
    if (wrote == -QRV_ENOSYS) wrote = qrv_stream_write(input, bytes.data() + out.done, bytes.size() - out.done);
    if (wrote <= 0) {
      out.failure = wrote == 0 ? -QRV_EIO : wrote;
      break;
    }
    out.done += static_cast<std::size_t>(wrote);
  }
  return out;
}

exit_status status_from(std::uint32_t code, std::int32_t how) {
  return exit_status{static_cast<std::int32_t>(code), how != QRV_ENDED_EXIT};
}

// A read that blocks until bytes or the end arrive, or reading is stopped.
// It waits in steps, so a stop is seen without anything written to the pipe.
std::expected<std::string, os::error> read_stoppable(owned_stream const& end, std::atomic<bool> const& stopped) {
  if (!end) return std::string();
  while (true) {
    bool last = stopped.load();
    auto chunk = detail::read_chunk_for(end.get(), last ? std::chrono::milliseconds(0) : READ_STEP);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->has_value()) return std::move(**chunk);
    if (last) return std::string();
  }
}

// The runtime wait with the wait lock already held.
std::expected<std::optional<exit_status>, os::error> wait_locked(process::state& s, std::optional<std::uint64_t> ns) {
  if (s.reaped) return std::optional<exit_status>(s.status);
  std::uint32_t code = 0;
  std::int32_t how = 0;
  qrv_status status =
      ns ? qrv_timeout_wait_process(s.program.get(), *ns, &code, &how) : qrv_process_wait(s.program.get(), &code, &how);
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
  if (s.own_unit) {
    qrv_process_job_terminate(s.own_unit.get());
    return true;
  }
  return false;
}

bool is_windows() { return os::host() == os::platform::windows; }

bool same_name(std::string_view a, std::string_view b) { return is_windows() ? core::iequals_ascii(a, b) : a == b; }

// A stream that goes nowhere, for a runtime without null-device flags: the
// null device as a file, or one end of a channel whose other end is closed
// (for input) or drained by a thread of its own (for output).
struct null_stream {
  owned_file file;
  owned_stream end;
  qrv_stream stream() const { return file ? qrv_fs_stream(file.get()) : end.get(); }
};

std::expected<null_stream, os::error> open_null(bool input) {
  null_stream made;
  if (!is_windows()) {
    if (auto at = os::fs::locate(os::fs::from_utf8("/dev/null"))) {
      std::uint32_t flags = input ? QRV_OPEN_READ : QRV_OPEN_WRITE;
      if (qrv_fs_open(at->directory, at->relative.data(), at->relative.size(), flags, made.file.out()) == QRV_OK)
        return made;
    }
  }
  owned_stream read_end;
  owned_stream write_end;
  qrv_status status = qrv_process_channel(read_end.out(), write_end.out());
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "making a stream that goes nowhere"));
  if (input) {
    made.end = std::move(read_end);
    return made;
  }
  std::thread([drained = std::move(read_end)] {
    char buffer[4096];
    while (qrv_stream_read(drained.get(), buffer, sizeof buffer) > 0) {
    }
  }).detach();
  made.end = std::move(write_end);
  return made;
}

// What starting opens on the program's behalf; all of it is closed when
// starting returns, whichever way it returns.
struct spawn_resources {
  std::vector<owned_stream> child_ends;
  std::vector<null_stream> nulls;
  qrv_dir working = 0;  // working_owned, or a preopened directory that is not ours to close
  owned_dir working_owned;
  std::vector<owned_dir> grant_directories;
  std::vector<owned_file> record_files;
  std::deque<std::string> grant_names;  // stable storage for qrv_grant names
  std::vector<qrv_grant> grants;
};

std::string absolute_generic(std::filesystem::path const& p) { return os::fs::generic(os::fs::absolute(p)); }

std::unexpected<os::error> fail(os::condition c, std::string what) { return std::unexpected(os::make_error(c, what)); }

// Whether the opened directory is the one the name holds now, itself: a
// link in the name's place, even one swapped back since the opening, gives
// another identity or kind.
bool holds_itself(qrv_dir handle, os::fs::located const& at) {
  qrv_file_info opened{};
  opened.size = sizeof opened;
  qrv_file_info named{};
  named.size = sizeof named;
  if (qrv_fs_info(handle, ".", 1, 0, QRV_INFO_IDENTITY | QRV_INFO_KIND, &opened) != QRV_OK) return false;
  if (qrv_fs_info(at.directory, at.relative.data(), at.relative.size(), QRV_INFO_NOFOLLOW,
                  QRV_INFO_IDENTITY | QRV_INFO_KIND, &named) != QRV_OK)
    return false;
  return (opened.valid & named.valid & QRV_INFO_IDENTITY) != 0 && named.kind == QRV_KIND_DIRECTORY &&
         opened.volume == named.volume && opened.index == named.index;
}

// Grants one directory: opens it, narrows it to the rights asked for, and
// adds its record to the list handed to the runtime.
std::expected<void, os::error> grant_directory(grant const& g, spawn_resources& held) {
  std::string directory_text = os::fs::detail::slashed(g.directory);
  auto at = os::fs::locate(os::fs::from_utf8(absolute_generic(g.directory)));
  if (!at)
    return fail(os::condition::not_found,
                std::format("granting {}: beneath no directory this program was given", directory_text));
  std::string what = "granting " + directory_text;
  qrv_dir handle = at->directory;
  if (at->relative != ".") {
    owned_dir opened;
    qrv_status status = qrv_fs_open_dir(at->directory, at->relative.data(), at->relative.size(), opened.out());
    if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
    handle = opened.get();
    held.grant_directories.push_back(std::move(opened));
  }
  if (g.no_link && !holds_itself(handle, *at))
    return fail(os::condition::permission_denied, what + ": a link stands in its place");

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
    owned_file opened;
    qrv_status status = qrv_fs_open(record_at->directory, record_at->relative.data(), record_at->relative.size(),
                                    QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_APPEND, opened.out());
    if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "recording " + recording_text));
    record = opened.get();
    held.record_files.push_back(std::move(opened));
    rights |= QRV_RIGHT_JOURNALLED;
  }

  if (rights != 0) {
    if ((qrv_fs_props(handle) & QRV_FS_ATTENUATE) == 0)
      return fail(os::condition::not_supported, what + ": this system cannot hold a directory to rights");
    qrv_attenuation request{};
    request.size = sizeof(qrv_attenuation);
    request.rights = rights;
    request.journal = record;
    owned_dir narrowed;
    qrv_status status = qrv_fs_dir_attenuate(handle, &request, narrowed.out());
    if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
    handle = narrowed.get();
    held.grant_directories.push_back(std::move(narrowed));
  }

  std::string const& name = held.grant_names.emplace_back(os::fs::utf8(g.path));
  held.grants.push_back(qrv_grant{handle, name.data(), name.size()});
  return {};
}

}  // namespace

namespace detail {

std::uint64_t to_nanoseconds(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 1;
  // Longer than the runtime can wait anyway; keeps the product in range.
  constexpr std::int64_t LONGEST_MS = INT64_C(1) << 40;
  return static_cast<std::uint64_t>(std::min<std::int64_t>(ms.count(), LONGEST_MS)) * 1000000u;
}

std::expected<std::optional<std::string>, os::error> read_chunk_for(qrv_stream stream, std::chrono::milliseconds ms) {
  return os::stdio::detail::read_once_for(stream, CHUNK, ms, OUTPUT_READ_TEXT);
}

// The NAME=value texts a program started with these options receives.
std::vector<std::string> environment_for(spawn_options const& options) {
  std::vector<std::string> texts;
  if (!options.clear_environment) texts = os::env::variables();
  for (auto const& change : options.environment) {
    std::erase_if(texts, [&](std::string const& text) {
      std::string_view name = std::string_view(text).substr(0, text.find('='));
      return same_name(name, change.name);
    });
    if (change.value) texts.push_back(change.name + "=" + *change.value);
  }
  return texts;
}

}  // namespace detail

bool can_confine() { return (qrv_process_props() & QRV_PROCESS_CONFINE) != 0; }

// ---- What the bounded runs use ----

std::expected<std::optional<std::string>, os::error> run_access::read_for(process& p, bool output,
                                                                          std::chrono::milliseconds ms) {
  if (!p.state_) return std::optional<std::string>(std::string());
  owned_stream const& end = output ? p.state_->output_end : p.state_->error_end;
  if (!end) return std::optional<std::string>(std::string());
  return detail::read_chunk_for(end.get(), ms);
}

void run_access::terminate_unreaped(process& p) {
  if (!p.state_) return;
  std::lock_guard lock(p.state_->wait_lock);
  if (!p.state_->reaped) qrv_process_terminate(p.state_->program.get());
}

void run_access::feed(process& p, std::string_view bytes, std::atomic<bool> const& stop) {
  if (!p.state_) return;
  process::state& s = *p.state_;
  std::lock_guard lock(s.input_lock);
  // A program that does not read its input is not reported.
  if (s.input_end) (void)write_pieces(s.input_end.get(), bytes, [&] { return stop.load(); });
  s.input_end.reset();
}

bool run_access::end_unit(process& p) {
  if (!p.state_) return false;
  std::lock_guard lock(p.state_->wait_lock);
  return end_unit_of(*p.state_);
}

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
    s.input_end.reset();
  }
  if (!s.reaped) {
    std::lock_guard lock(s.wait_lock);
    qrv_status ended =
        s.own_unit ? qrv_process_job_terminate(s.own_unit.get()) : qrv_process_terminate(s.program.get());
    // A program that could not be ended is not waited for at all; one that
    // was asked to end gets a bounded wait, so a destructor never hangs.
    std::chrono::milliseconds limit = ended == QRV_OK ? END_WAIT : std::chrono::milliseconds(1);
    (void)wait_locked(s, detail::to_nanoseconds(limit));
  }
  // Ended, or given up on: what is left is letting go of the handles.
  detach();
}

std::expected<void, os::error> process::write(std::string_view bytes) {
  if (!state_) return fail(os::condition::closed, INPUT_WRITE_TEXT);
  state& s = *state_;
  std::lock_guard lock(s.input_lock);
  if (!s.input_end) return fail(os::condition::closed, INPUT_WRITE_TEXT);
  written out = write_pieces(s.input_end.get(), bytes, [&] { return s.streams_stopped.load(); });
  if (out.failure != 0) return std::unexpected(os::from_qrv(static_cast<int>(-out.failure), INPUT_WRITE_TEXT));
  if (out.done < bytes.size()) return fail(os::condition::closed, INPUT_WRITE_TEXT);
  return {};
}

void process::close_input() {
  if (!state_) return;
  std::lock_guard lock(state_->input_lock);
  state_->input_end.reset();
}

std::expected<std::string, os::error> process::read_output() {
  if (!state_) return std::string();
  return read_stoppable(state_->output_end, state_->streams_stopped);
}

std::expected<std::string, os::error> process::read_error() {
  if (!state_) return std::string();
  return read_stoppable(state_->error_end, state_->streams_stopped);
}

void process::stop_streams() {
  if (state_) state_->streams_stopped.store(true);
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
  return wait_locked(*state_, detail::to_nanoseconds(ms));
}

std::expected<std::optional<exit_status>, os::error> process::try_wait() {
  return wait_for(std::chrono::milliseconds(0));
}

void process::terminate() {
  if (!state_) return;
  std::lock_guard lock(state_->wait_lock);
  if (!state_->reaped) qrv_process_terminate(state_->program.get());
}

void process::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->wait_lock);
  if (!end_unit_of(*state_) && !state_->reaped) qrv_process_terminate(state_->program.get());
}

void process::detach() {
  if (!state_) return;
  state& s = *state_;
  {
    std::lock_guard lock(s.input_lock);
    s.input_end.reset();
  }
  s.output_end.reset();
  s.error_end.reset();
  s.own_unit.reset();  // the unit's programs keep running
  s.program.reset();
  state_.reset();
}

std::uint64_t process::id() const {
  if (!state_) return 0;
  qrv_process_info_record record{};
  record.size = detail::PROCESS_INFO_SIZE;
  if (qrv_process_info(state_->program.get(), QRV_PINFO_ID, &record) != QRV_OK) return 0;
  return record.id;
}

// ---- Starting ----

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

  // Whatever is opened from here on is held by `held` or by the new state,
  // and closed when starting fails.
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
    return fail(os::condition::not_found, std::format("starting {}: {} is beneath no directory this program was given",
                                                      program_text, working_text));
  if (working_at->relative == ".") {
    held.working = working_at->directory;
  } else {
    qrv_status status = qrv_fs_open_dir(working_at->directory, working_at->relative.data(), working_at->relative.size(),
                                        held.working_owned.out());
    if (status != QRV_OK)
      return std::unexpected(os::from_qrv(status, std::format("starting {} in {}", program_text, working_text)));
    held.working = held.working_owned.get();
  }

  auto s = std::make_unique<state>();
  std::uint64_t props = qrv_process_props();
  bool null_flags = (props & QRV_PROCESS_NULL_STREAMS) != 0;
  std::uint64_t flags = 0;
  qrv_spawn_streams streams{};

  // A channel whose one end the program gets and whose other end is kept.
  auto make_channel = [&](qrv_stream& slot, owned_stream& kept, bool program_reads,
                          char const* what) -> std::optional<os::error> {
    owned_stream read_end;
    owned_stream write_end;
    qrv_status status = qrv_process_channel(read_end.out(), write_end.out());
    if (status != QRV_OK) return os::from_qrv(status, what);
    slot = program_reads ? read_end.get() : write_end.get();
    kept = std::move(program_reads ? write_end : read_end);
    held.child_ends.push_back(std::move(program_reads ? read_end : write_end));
    return std::nullopt;
  };
  // The null device through a flag, else a stream that goes nowhere.
  auto connect_null = [&](qrv_stream& slot, std::uint64_t null_flag, bool input) -> std::optional<os::error> {
    if (null_flags) {
      flags |= null_flag;
      return std::nullopt;
    }
    auto n = open_null(input);
    if (!n) return n.error();
    slot = n->stream();
    held.nulls.push_back(std::move(*n));
    return std::nullopt;
  };

  // Standard input.
  if (options.input == pipe) {
    if (auto e = make_channel(streams.input, s->input_end, true, "making the program's input"))
      return std::unexpected(*e);
  } else if (options.input == null) {
    if (auto e = connect_null(streams.input, QRV_SPAWN_NULL_STDIN, true)) return std::unexpected(*e);
  }

  // Standard output and error share the output pipe, null device or
  // stream when the error goes into the output.
  auto connect_output = [&](stream_mode mode, qrv_stream& slot, owned_stream& kept, std::uint64_t null_flag,
                            char const* pipe_text) -> std::optional<os::error> {
    if (mode == pipe) return make_channel(slot, kept, false, pipe_text);
    if (mode == null) return connect_null(slot, null_flag, false);
    if (mode == into_error) slot = qrv_stderr();
    return std::nullopt;
  };
  if (auto e = connect_output(options.output, streams.output, s->output_end, QRV_SPAWN_NULL_STDOUT,
                              "making the program's output"))
    return std::unexpected(*e);
  if (options.error == into_output) {
    if (options.output == inherit) {
      streams.error = qrv_stdout();
    } else if ((flags & QRV_SPAWN_NULL_STDOUT) != 0) {
      flags |= QRV_SPAWN_NULL_STDERR;
    } else {
      streams.error = streams.output;
    }
  } else if (auto e = connect_output(options.error, streams.error, s->error_end, QRV_SPAWN_NULL_STDERR,
                                     "making the program's error output")) {
    return std::unexpected(*e);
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
  auto pointers = [](std::vector<std::string> const& texts) {
    std::vector<char const*> out;
    for (auto const& t : texts) out.push_back(t.data());
    return out;
  };
  auto lengths = [](std::vector<std::string> const& texts) {
    std::vector<std::uint64_t> out;
    for (auto const& t : texts) out.push_back(t.size());
    return out;
  };
  std::vector<char const*> argv_pointers = pointers(argv);
  std::vector<std::uint64_t> argv_lengths = lengths(argv);
  std::vector<char const*> env_pointers = pointers(environment);
  std::vector<std::uint64_t> env_lengths = lengths(environment);

  if (options.verbatim && (props & QRV_PROCESS_VERBATIM) == 0)
    return fail(os::condition::not_supported,
                std::format("starting {}: a program here receives a vector, not one string", program_text));
  if (options.grants) {
    if ((props & QRV_PROCESS_GRANTS) == 0)
      return fail(os::condition::not_supported,
                  std::format("starting {}: this system grants a started program no directories", program_text));
    for (grant const& g : *options.grants) {
      if (auto granted = grant_directory(g, held); !granted) return std::unexpected(granted.error());
    }
  }
  if (options.confine && (props & QRV_PROCESS_CONFINE) == 0)
    return fail(os::condition::not_supported,
                std::format("starting {}: this system cannot hold a program to its grants", program_text));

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
      return fail(os::condition::invalid_argument, "a declared process unit conflicts with own_unit or is empty");
    s->declared_unit = options.unit->shared();
    unit_lock = std::unique_lock(s->declared_unit->lock);
    if (s->declared_unit->retired) return fail(os::condition::closed, "a retired process unit accepts no new program");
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
  static char const* const NO_ENTRIES[1] = {nullptr};
  static std::uint64_t const NO_LENGTHS[1] = {0};
  char const* const* env_array = env_pointers.empty() ? NO_ENTRIES : env_pointers.data();
  std::uint64_t const* env_length_array = env_lengths.empty() ? NO_LENGTHS : env_lengths.data();
  qrv_status status = qrv_process_spawn(&request, program_at->relative.data(), program_at->relative.size(),
                                        argv_pointers.data(), argv_lengths.data(), argv_pointers.size(), env_array,
                                        env_length_array, env_pointers.size(), &streams, s->program.out());
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "starting " + program_text));
  if (unit_pointer == &fresh_unit) s->own_unit = os::detail::owned_job(fresh_unit);
  process handle;
  handle.state_ = std::move(s);
  return handle;
}

}  // namespace os::process
