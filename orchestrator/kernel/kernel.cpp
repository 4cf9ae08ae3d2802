// The headless kernel: start-up, the pump and its events, requests and
// replies, waiting, the external queue and shutting down.
#include "orchestrator/kernel/kernel.h"

#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "engine/payload.h"
#include "orchestrator/kernel/kernelimpl.h"
#include "orchestrator/payloadcheck.h"

namespace orchestrator {

using Clock = std::chrono::steady_clock;

namespace {

// The longest pump turn of wait_until.
constexpr std::chrono::milliseconds TURN{100};
// Passes over the jobs that end_jobs gives them to finish once ended: each
// wait of an ended job returns at once, so a pass or two is what it takes.
constexpr int ENDING_PASSES = 1000;

Clock::time_point after_ms(Clock::time_point from, std::int64_t ms) {
  return from + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
}

}  // namespace

Kernel::Kernel() : impl_(std::make_unique<Impl>()) {}

Kernel::~Kernel() {
  end_jobs();
  shut_down();
  // The workspace goes before the sink it writes to; documents send nothing.
  impl_->external.clear();
  impl_->documents.clear();
  impl_->workspace.reset();
  impl_->tools.reset();
}

std::unique_ptr<Kernel> Kernel::start(KernelOptions const& options) {
  std::unique_ptr<Kernel> kernel(new Kernel());
  Impl& state = *kernel->impl_;
  state.options = options;
  if (options.serves_one_command) state.options.session.warm_recent_files = false;
  state.root = base::canonical_path(options.root.empty() ? base::current_directory() : options.root);
  state.tools.emplace(state.channel, state.options.session);
  // The engine is found and checked as a session finds and checks it: the
  // payload beside the program, or the clangd setting. What is wrong with
  // it is logged and keeps its engine from starting; the kernel goes on, as
  // a session would. The check comes before the workspace, which has no
  // other way to hear of it.
  engine::PayloadPaths payload = engine::resolve_payload(payload_request(state.options.session));
  auto const problems = engine::verify_payload_integrity(payload, payload_integrity_file());
  bool const damaged = note_payload_problems(problems);
  state.options.session.payload_check = std::make_shared<engine::PayloadCheck const>(payload_check_of(problems));
  state.workspace = std::make_unique<Workspace>(state.root, state.root, state.options.session, std::move(payload),
                                                damaged, true, "", state.channel, state.sink);
  state.workspace->set_client_uri(base::path_to_uri(state.root, base::host_path_style()));
  state.workspace->start(kernel_initialize_params(state.root), true, !options.serves_one_command, {});
  state.workspace->allow_status_notifications();
  return kernel;
}

void Kernel::Impl::pump(Clock::time_point deadline) {
  run_jobs();
  answer_engine_requests();
  auto wait = deadline;
  if (auto next = workspace->next_deadline(); next && *next < wait) wait = *next;
  for (auto const& [number, job] : jobs) wait = std::min(wait, job.fresh ? Clock::time_point() : job.wake);
  if (auto event = channel->pop_until(wait)) handle(std::move(*event));
  workspace->handle_timers();
  answer_engine_requests();
  run_jobs();
}

void Kernel::Impl::turn(Clock::time_point deadline) {
  if (running == nullptr) {
    pump(deadline);
    return;
  }
  running->wake = deadline;
  base::Fiber::suspend();
}

void Kernel::Impl::resume(Job& job) {
  running = &job;
  try {
    job.fiber->resume();
  } catch (std::exception const& failure) {
    base::log::error("kernel: a job failed: {}", failure.what());
  } catch (...) {
    base::log::error("kernel: a job failed");
  }
  running = nullptr;
}

void Kernel::Impl::run_jobs() {
  if (running != nullptr) return;
  // A job started meanwhile has a higher number: it is met later in the
  // same pass.
  for (auto it = jobs.begin(); it != jobs.end();) {
    Job& job = it->second;
    job.fresh = false;
    resume(job);
    if (job.fiber->done())
      it = jobs.erase(it);
    else
      ++it;
  }
}

void Kernel::Impl::handle(Event event) {
  bool ours = event.root == workspace->key();
  switch (event.kind) {
    case Event::Kind::client_message: {
      json const* changes = lsp::find_path(event.payload, {"params", "changes"});
      if (lsp::traits_of_message(event.payload).id == lsp::Method::did_change_watched_files && changes != nullptr &&
          changes->is_array())
        workspace->handle_watched_files(*changes);
      return;
    }
    case Event::Kind::engine_event:
      if (ours && event.engine_event) workspace->handle_engine_event(event.source, *event.engine_event);
      return;
    case Event::Kind::loaded_model:
      if (ours) {
        bool const from_producer = loaded_from_producer(event);
        workspace->handle_model_loaded(event.generation, std::move(event.model), from_producer);
      }
      return;
    case Event::Kind::selected_target:
      if (ours) workspace->handle_target_selected(event.generation, event.payload, std::move(event.model));
      return;
    case Event::Kind::external_event:
      if (event.payload.is_null()) {
        input_closed = true;
      } else {
        external.push_back(std::move(event.payload));
        for (Watch& watch : watches)
          if (watch.interrupts(external.back())) watch.interrupted = true;
        for (auto& [number, job] : jobs)
          for (Watch& watch : job.watches)
            if (watch.interrupts(external.back())) watch.interrupted = true;
      }
      return;
    case Event::Kind::tool_run:
      if (ours) workspace->handle_tool_run(event.payload);
      return;
    case Event::Kind::kit_installed:
      if (ours) workspace->handle_kit_installed(event.payload);
      return;
    case Event::Kind::probed_dev_drive:
      if (ours) workspace->handle_dev_drive(event.payload);
      return;
    case Event::Kind::swept_cache:
      if (ours) workspace->handle_cache_swept(event.payload);
      return;
    default: return;
  }
}

void Kernel::Impl::answer_engine_requests() {
  while (!sink.engine_requests.empty()) {
    json message = std::move(sink.engine_requests.front());
    sink.engine_requests.pop_front();
    json const* id = lsp::find(message, "id");
    if (id == nullptr || !id->is_string()) continue;
    auto key = parse_engine_request_key(id->get_ref<std::string const&>());
    if (!key) continue;
    lsp::Method const method = lsp::traits_of_message(message).id;
    json result;
    if (method == lsp::Method::configuration) {
      result = json::array();
      if (json const* items = lsp::find_path(message, {"params", "items"}); items != nullptr && items->is_array())
        for (std::size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
    } else if (method == lsp::Method::apply_edit) {
      result = json{{"applied", false}, {"failureReason", "a headless session applies no edits"}};
    }
    workspace->handle_client_response(*key, json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}});
  }
}

std::optional<json> Kernel::request(std::string_view method, json params, std::int64_t timeout_ms, bool authoritative) {
  Impl& state = *impl_;
  std::int64_t n = state.next_request++;
  std::string id = std::format("{}:{}", authoritative ? "ka" : "k", n);
  state.sink.await(id);
  state.workspace->route_client_request(lsp::make_request(json(id), method, std::move(params)));
  auto deadline = after_ms(Clock::now(), timeout_ms);
  while (true) {
    if (auto reply = state.sink.take(id)) {
      state.sink.give_up(id);
      return reply;
    }
    if (Clock::now() >= deadline || state.interrupted()) break;
    state.turn(deadline);
  }
  state.workspace->cancel(json(id));
  // Whatever the cancel answered, and whatever comes later, is dropped.
  state.sink.give_up(id);
  return std::nullopt;
}

bool Kernel::wait_until(std::function<bool()> const& predicate, std::int64_t timeout_ms) {
  auto start = Clock::now();
  auto end = after_ms(start, timeout_ms);
  while (true) {
    if (predicate()) return true;
    auto now = Clock::now();
    if (now >= end || impl_->interrupted()) return false;
    impl_->turn(std::min(now + TURN, end));
  }
}

bool Kernel::wait_settled(std::int64_t timeout_ms) {
  return wait_until(
      [this] {
        json const& status = impl_->sink.status;
        if (!status.is_object() || impl_->workspace->model_loading()) return false;
        std::string state = lsp::string_at(status, "state").value_or("");
        return state == "ready" || state == "degraded" || state == "error";
      },
      timeout_ms);
}

json Kernel::status() const { return impl_->sink.status; }

void Kernel::on_status(std::function<void(json const&)> observer) { impl_->sink.status_changed = std::move(observer); }

std::optional<json> Kernel::diagnostics(std::string_view uri) const {
  auto it = impl_->sink.diagnostics.find(uri);
  if (it == impl_->sink.diagnostics.end()) return std::nullopt;
  return it->second;
}

bool Kernel::indexing() const { return !impl_->sink.progress.empty(); }
std::int32_t Kernel::progress_begun() const { return impl_->sink.progress_begun; }

void Kernel::post_external(json message) {
  if (message.is_null()) return;
  Event event;
  event.kind = Event::Kind::external_event;
  event.payload = std::move(message);
  impl_->channel->push(std::move(event));
}

void Kernel::close_external() {
  Event event;
  event.kind = Event::Kind::external_event;
  impl_->channel->push(std::move(event));
}

std::optional<json> Kernel::next_external(std::int64_t timeout_ms) {
  auto end = after_ms(Clock::now(), timeout_ms);
  auto wanted = [this](json const& message) {
    for (auto const& [number, job] : impl_->jobs)
      if (job.wants != nullptr && (*job.wants)(message)) return true;
    return false;
  };
  while (true) {
    auto& queue = impl_->external;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (wanted(*it)) continue;
      json message = std::move(*it);
      queue.erase(it);
      return message;
    }
    // Once the input has ended, the jobs still running are given their
    // turns: what they answer was asked before the end.
    if ((impl_->input_closed && impl_->jobs.empty()) || impl_->interrupted() || Clock::now() >= end)
      return std::nullopt;
    impl_->turn(end);
  }
}

std::optional<json> Kernel::take_external(std::function<bool(json const&)> const& predicate, std::int64_t timeout_ms) {
  auto end = after_ms(Clock::now(), timeout_ms);
  while (true) {
    auto& queue = impl_->external;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!predicate(*it)) continue;
      json message = std::move(*it);
      queue.erase(it);
      return message;
    }
    if (impl_->input_closed || impl_->interrupted() || Clock::now() >= end) return std::nullopt;
    // While it waits, the owner leaves it what it takes.
    if (impl_->running != nullptr) impl_->running->wants = &predicate;
    impl_->turn(end);
    if (impl_->running != nullptr) impl_->running->wants = nullptr;
  }
}

bool Kernel::input_closed() const { return impl_->input_closed && impl_->external.empty(); }

void Kernel::watch_external(std::function<bool(json const&)> interrupts) {
  Impl::Watch watch{std::move(interrupts)};
  if (!watch.interrupts) watch.interrupts = [](json const&) { return false; };
  for (json const& message : impl_->external)
    if (watch.interrupts(message)) watch.interrupted = true;
  impl_->current_watches().push_back(std::move(watch));
}

void Kernel::clear_watch() {
  auto& watches = impl_->current_watches();
  if (!watches.empty()) watches.pop_back();
}

bool Kernel::interrupted() const { return impl_->interrupted(); }

std::uint64_t Kernel::start_job(std::function<void()> body) {
  std::uint64_t const number = impl_->next_job++;
  Impl::Job& job = impl_->jobs[number];
  job.fiber = std::make_unique<base::Fiber>(std::move(body));
  job.wake = Clock::now();
  job.fresh = impl_->running != nullptr;
  if (!job.fresh) {
    // Runs until its first wait, as a call made here would.
    impl_->resume(job);
    if (job.fiber->done()) impl_->jobs.erase(number);
  }
  return number;
}

void Kernel::end_job(std::uint64_t number) {
  if (auto it = impl_->jobs.find(number); it != impl_->jobs.end()) it->second.ended = true;
}

std::size_t Kernel::jobs() const { return impl_->jobs.size(); }

void Kernel::end_jobs() {
  if (impl_->running != nullptr) return;
  for (int pass = 0; pass < ENDING_PASSES && !impl_->jobs.empty(); ++pass) {
    for (auto& [number, job] : impl_->jobs) job.ended = true;
    impl_->run_jobs();
  }
  if (!impl_->jobs.empty()) base::log::error("kernel: {} jobs did not end when asked", impl_->jobs.size());
}

void Kernel::shut_down() {
  if (impl_->shut_down || !impl_->workspace) return;
  impl_->shut_down = true;
  impl_->workspace->shut_down();
}

Workspace& Kernel::workspace() { return *impl_->workspace; }
std::string const& Kernel::root() const { return impl_->root; }

}  // namespace orchestrator
