#include "engine/clangd/engine.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <format>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/sha256.h"
#include "base/uri.h"
#include "base/version.h"
#include "engine/clangd/backoff.h"
#include "engine/clangd/crashreport.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/hazards.h"
#include "engine/clangd/ledger.h"
#include "engine/clangd/locks.h"
#include "engine/clangd/notices.h"
#include "engine/clangd/workarounds.h"
#include "project/scan.h"
#include "project/sources.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

bool is_interactive(std::string_view method) {
  static constexpr std::array<std::string_view, 9> METHODS{
      "textDocument/definition",        "textDocument/declaration",    "textDocument/hover",
      "textDocument/completion",        "textDocument/signatureHelp",  "textDocument/documentHighlight",
      "textDocument/typeDefinition",    "textDocument/implementation", "completionItem/resolve"};
  return std::ranges::find(METHODS, method) != METHODS.end();
}

bool builds_main_file(std::string_view method) {
  static constexpr std::array<std::string_view, 10> METHODS{
      "textDocument/codeLens",       "textDocument/inlayHint",          "textDocument/codeAction",
      "textDocument/foldingRange",   "textDocument/documentLink",       "textDocument/documentSymbol",
      "textDocument/documentHighlight", "textDocument/semanticTokens/full", "textDocument/semanticTokens/range",
      "textDocument/semanticTokens/full/delta"};
  return std::ranges::find(METHODS, method) != METHODS.end();
}

std::chrono::milliseconds typing_pause(std::optional<std::chrono::nanoseconds> last_build) {
  using std::chrono::milliseconds;
  if (!last_build) return milliseconds(400);
  if (*last_build < milliseconds(250)) return milliseconds(300);
  if (*last_build > std::chrono::nanoseconds(834'999'999)) return milliseconds(1000);
  auto whole = std::chrono::duration_cast<milliseconds>(*last_build).count();
  return milliseconds(whole * 6 / 5);
}

std::string side_document_path(std::string_view path) {
  std::string_view extension = base::extension(path);
  std::string_view stem = path.substr(0, path.size() - extension.size());
  return std::format("{}.marnel-format{}", stem, extension);
}

bool is_side_document(std::string_view uri) {
  return uri.find(".marnel-format.") != std::string_view::npos || uri.ends_with(".marnel-format");
}

EngineTraits traits_for_version(std::string_view version, std::span<std::string const> disabled,
                                std::span<std::string const> features) {
  auto on = [&](std::string_view id) {
    return needs(id, version) && !fixed_by_verified_features(id, features) &&
           std::ranges::find(disabled, id) == disabled.end();
  };
  EngineTraits traits;
  traits.dot_name_rewrite = on("WA-CLANGD-001");
  traits.stand_in_units = on("WA-CLANGD-002");
  traits.own_import_stand_ins = traits.stand_in_units && on("WA-CLANGD-013");
  traits.parallel_preparation = on("WA-CLANGD-003");
  traits.unit_hints = on("WA-CLANGD-004");
  traits.msvc_aligned_allocation = on("WA-CLANGD-005");
  traits.directive_diagnostic_move = on("WA-CLANGD-006");
  traits.buffer_import_notes = on("WA-CLANGD-007");
  traits.foreground_implementations = on("WA-CLANGD-008");
  traits.modules_support_on_demand = on("WA-CLANGD-009");
  traits.view_const_drop = on("WA-CLANGD-010");
  traits.failed_module_fallback = on("WA-CLANGD-014");
  traits.llvm_base = std::string(base::llvm_base_version(version));
  traits.tested = version == "23.1.0-marnel.13" || version == "23.1.0";
  return traits;
}

namespace {

using Steady = std::chrono::steady_clock;
using SteadyTime = Steady::time_point;
constexpr SteadyTime NEVER = SteadyTime::max();

// FNV-1a over the text's bytes: the one hash every comparison of sent texts uses.
std::uint64_t text_hash(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool folds() { return base::host_folds_case(); }
std::string key_of(std::string_view path) { return base::path_key(path, folds()); }

bool is_regular_file(std::string const& path) {
  auto kind = os::fs::detail::kind_of(os::fs::from_utf8(path));
  return kind && *kind == os::fs::kind::file;
}

std::uint64_t bytes_under(std::string const& path) {
  auto kind = os::fs::detail::kind_of(os::fs::from_utf8(path));
  if (!kind) return 0;
  if (*kind == os::fs::kind::directory) {
    std::uint64_t sum = 0;
    for (std::string const& child : base::children(path)) sum += bytes_under(child);
    return sum;
  }
  auto stamp = base::file_stamp(path);
  return *kind == os::fs::kind::file && stamp ? stamp->size : 0;
}

bool is_cxx_source(std::string_view path) {
  std::string ext = base::to_lower_ascii(base::extension(path));
  static constexpr std::array<std::string_view, 12> EXTENSIONS{".cpp", ".cc", ".cxx", ".c++", ".c",   ".cppm",
                                                               ".ixx", ".mpp", ".cxxm", ".ccm", ".c++m", ".mxx"};
  return std::ranges::find(EXTENSIONS, ext) != EXTENSIONS.end();
}

std::string uri_of(json const& message) {
  if (json const* uri = lsp::find_path(message, {"params", "textDocument", "uri"}); uri != nullptr && uri->is_string())
    return uri->get<std::string>();
  return {};
}

struct PendingRequest {
  std::int32_t kind = 0;  // 0 for an editor's request, 1 for the engine's own
  json client_id;
  std::string method;
  std::string uri;
  SteadyTime deadline;
  std::int32_t generation = 0;
  Reply reply;
  SteadyTime sent_at;
  bool detached = false;
  std::optional<std::int64_t> version;
};

struct Waiting {
  json message;
  Reply reply;  // empty for a notification
  SteadyTime deadline = NEVER;
};

struct Typing {
  std::string path;
  std::int64_t version = 0;
  SteadyTime pause_at;
  std::vector<Waiting> waiting;
};

struct HeldFile {
  SteadyTime held_at;
  bool returning = false;
};

class ClangdEngine final : public Engine {
 public:
  explicit ClangdEngine(Options options)
      : options_(std::move(options)),
        traits_(traits_for_version(options_.version, options_.disabled_workarounds, options_.features)),
        log_ring_(std::make_shared<LogRing>(4000, 4194304)) {
    methods_ = {{"*", Role::primary, 0},
                {"textDocument/documentSymbol", Role::merge, 0},
                {"workspace/symbol", Role::merge, 0},
                {"textDocument/semanticTokens/full", Role::merge, 0},
                {"textDocument/semanticTokens/range", Role::merge, 0}};
  }

  ~ClangdEngine() override {
    if (reaper_.joinable()) reaper_.join();
    if (disk_reader_.joinable()) disk_reader_.join();
    if (unit_scanner_.joinable()) unit_scanner_.join();
    if (process_) process_->stop(0);
  }

  std::string_view id() const override { return "clangd"; }
  std::span<MethodCapability const> methods() const override { return methods_; }
  EngineTraits traits() const override { return traits_; }

  EngineStatus status() const override {
    EngineStatus s;
    s.engine = "clangd";
    s.version = options_.version.empty() ? "unknown" : options_.version;
    s.role = "core";
    s.state = unavailable_ ? "unavailable" : ready_ ? "ready" : "starting";
    s.accepting = ready_;
    s.incompatible = options_.payload_corrupt || incompatible_;
    s.restarts = restarts_;
    s.issues = issues_;
    if (!unavailable_ && !traits_.tested && !options_.version.empty())
      s.notices.push_back({"engine-version-untested",
                           std::format("clangd {} has not been run through this server's conformance suite; every "
                                       "workaround for clangd 23.1 stays on",
                                       options_.version),
                           "", "engine"});
    return s;
  }

  void start(Host& host) override {
    host_ = &host;
    event_sink_ = host.event_sink("clangd");
    // Reading a large executable would stall the session loop; only a crash
    // settlement waits for it, and then rarely.
    executable_sha256_ = std::async(std::launch::async, [program = options_.clangd] {
                           auto bytes = os::fs::read(os::fs::from_utf8(program));
                           return bytes ? base::sha256_hex(*bytes) : std::string();
                         }).share();
    auto style = base::host_path_style();
    std::string const context = options_.context.empty() ? "default" : options_.context;
    std::string const contexts = base::join_path(host.cache_directory(), "contexts", style);
    std::string const context_dir = base::join_path(contexts, context, style);
    database_directory_ = base::join_path(context_dir, "cdb", style);
    prime_directory_ = base::join_path(context_dir, "prime", style);
    hints_directory_ = base::join_path(context_dir, "module-hints", style);
    stubs_directory_ = base::join_path(context_dir, "stubs", style);
    std::error_code ignored;
    std::filesystem::create_directories(os::fs::from_utf8(database_directory_), ignored);
    retire_other_contexts_(contexts, context, base::join_path(context_dir, "trash", style));
    // A database an earlier server left is never shown to the new clangd.
    (void)os::fs::remove_tree(os::fs::from_utf8(base::join_path(database_directory_, "compile_commands.json", style)));

    std::string const shown_version = options_.version.empty() ? "?" : options_.version;
    base::log::info("clangd {} at {}", shown_version, options_.clangd.empty() ? "(none)" : options_.clangd);
    if (!options_.clangd.empty()) {
      std::string list;
      for (std::string_view id : active_workarounds(options_.version)) {
        if (fixed_by_verified_features(id, options_.features)) continue;
        bool off = std::ranges::find(options_.disabled_workarounds, id) != options_.disabled_workarounds.end();
        list += std::format("{}{}{}", list.empty() ? "" : ", ", id, off ? " (turned off)" : "");
      }
      for (std::string const& name : options_.disabled_workarounds)
        if (find_workaround(name) == nullptr) base::log::warning("--disable-workaround {}: no such workaround", name);
      base::log::info("workarounds for clangd {}: {}", shown_version, list.empty() ? "none" : list);
    }
    start_process_();
  }

  void shut_down() override {
    unavailable_after_shut_down_ = true;
    reaping_ = false;
    ready_ = false;
    unavailable_ = true;
    restart_at_.reset();
    flush_deferred_without_engine_();
    answer_pending_();
    if (process_) {
      if (process_->running() && initialized_) (void)send_(lsp::make_notification("exit", nullptr));
      process_->stop(2000);
    }
    if (reaper_.joinable()) reaper_.join();
    if (disk_reader_.joinable()) disk_reader_.join();
    if (unit_scanner_.joinable()) unit_scanner_.join();
  }

  void configure_plan(normalize::PlanInput&) const override {}

  void apply(normalize::EnginePlan const* plan) override {
    // Until plans are made, the engine database is the project's own: the
    // compile_commands.json at the root, whose entries name absolute files.
    if (plan == nullptr) publish_project_database_();
    if (!plan_known_) {
      plan_known_ = true;
      accept_traffic_if_ready_();
    }
  }

  void document(DocumentEvent const& event) override {
    DocumentView const& view = event.view;
    SteadyTime const now = now_();
    switch (event.change) {
      case DocumentChange::open:
        touch_(view.path);
        (void)check_disk_(view.path, true);
        keep_ledger_hold_(view.path);
        if (ready_ && !quarantined_(view.path)) {
          close_index_unit_(key_of(view.path));
          queue_implementations_of_(view.path);
          last_activity_at_ = now;
          // The copy opened ahead of the editor becomes the editor's document.
          if (adopt_warm_(view, now)) break;
          if (warmed_.erase(view.uri) > 0)
            (void)send_(lsp::make_notification("textDocument/didClose",
                                               {{"textDocument", {{"uri", host_->engine_uri(view.uri)}}}}));
          open_or_hold_(view, false, now);
        }
        break;
      case DocumentChange::change:
        touch_(view.path);
        last_edit_at_ = now;
        last_activity_at_ = now;
        if (ready_ && open_versions_.contains(view.uri) && !held_files_.contains(key_of(view.path)) &&
            event.message != nullptr)
          send_change_(view, *event.message, now);
        break;
      case DocumentChange::close: {
        forget_typing_(view.uri);
        std::string const key = key_of(view.path);
        held_files_.erase(key);
        release_held_requests_(key, false);
        // clangd is told of every close of a document it holds, whatever
        // became of the file since: otherwise it keeps the text and its
        // diagnostics forever.
        if (open_versions_.erase(view.uri) > 0 && process_ && !unavailable_) {
          (void)send_(lsp::make_notification(
              "textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(view.uri)}}}}));
        }
        sent_hashes_.erase(view.uri);
        insertions_.erase(view.uri);
        break;
      }
      case DocumentChange::save:
        // A text on disk that would stall clangd is not announced to it.
        if (!check_disk_(view.path, true) && ready_ && open_versions_.contains(view.uri) && event.message != nullptr)
          (void)send_(to_engine_(*event.message));
        break;
    }
  }

  void notify(json const& message) override {
    if (ready_ && lsp::string_at(message, "method") == "workspace/didChangeWatchedFiles") {
      notify_watched_files_(message);
    } else if (ready_) {
      (void)send_(to_engine_(message));
    } else if (!unavailable_ && lsp::string_at(message, "method").value_or("") != "workspace/didChangeWatchedFiles") {
      queued_.push_back({message, nullptr, NEVER});
    }
  }

  void sources_changed() override { sources_changed_at_ = now_(); }

  void warm(std::span<std::string const> paths) override {
    warm_list_.clear();
    for (std::string const& path : paths) {
      if (warm_list_.size() > 4) break;
      if (path.empty() || !project::is_cxx_source_name(path)) continue;
      warm_list_.push_back(path);
    }
    if (warm_list_.empty()) return;
    warm_until_ = now_() + std::chrono::seconds(60);
    warm_at_ = now_();
  }

  bool claims(RequestView const&) const override { return !unavailable_; }

  static bool formatting_(std::string_view method) {
    return method == "textDocument/formatting" || method == "textDocument/rangeFormatting" ||
           method == "textDocument/rangesFormatting" || method == "textDocument/onTypeFormatting";
  }

  // The engine database has no entry for the file, so clangd would format
  // it only after the hold for its database ends.
  bool excluded_path_(std::string_view path) const {
    return database_written_ && !path.empty() && !database_files_.contains(key_of(path));
  }

  bool formats_aside_(std::string_view method, std::string_view path) const {
    return formatting_(method) && excluded_path_(path);
  }

  void format_aside_(RequestView const& view, json const& message, Reply reply, SteadyTime deadline) {
    if (!ready_ || view.path.empty()) {
      reply(Answer::declined());
      return;
    }
    std::string const uri = uri_of(message);
    // The editor's text when it holds the file open; otherwise the file as
    // it is on disk, never an empty text that would format to nothing.
    std::string text(view.text);
    if (!host_->has_document(uri)) {
      auto read = os::fs::read(os::fs::from_utf8(view.path));
      if (!read) {
        reply(Answer::declined());
        return;
      }
      text = std::move(*read);
    }
    auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
    std::string const side_uri = base::path_to_uri(side_document_path(view.path), style);
    // ".C" is the C++ spelling on case-sensitive systems.
    bool const c = base::extension(view.path) == ".c";
    if (!send_(lsp::make_notification("textDocument/didOpen", {{"textDocument",
                                                                 {{"uri", side_uri},
                                                                  {"languageId", c ? "c" : "cpp"},
                                                                  {"version", 1},
                                                                  {"text", std::move(text)}}}}))) {
      reply(Answer::declined());
      return;
    }
    ++formatted_aside_;
    json copy = message;
    copy["params"]["textDocument"]["uri"] = side_uri;
    request_now_(copy, [this, side_uri, reply = std::move(reply)](Answer answer) {
      (void)send_(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", side_uri}}}}));
      reply(std::move(answer));
    }, deadline, false);
  }

  void request(RequestView const& view, json const& message, Reply reply) override {
    if (unavailable_) {
      reply(Answer::declined());
      return;
    }
    SteadyTime const now = now_();
    auto budget = std::chrono::milliseconds(options_.request_timeout_ms);
    if (is_interactive(view.method)) budget = std::min<std::chrono::milliseconds>(budget, std::chrono::seconds(30));
    SteadyTime const deadline = now + budget;
    if (formats_aside_(view.method, view.path)) {
      format_aside_(view, message, std::move(reply), deadline);
      return;
    }
    if (!ready_) {
      queued_.push_back({message, std::move(reply), deadline});
      return;
    }
    std::string const uri = uri_of(message);
    if (auto typing = typing_.find(uri); typing != typing_.end()) {
      if (view.method == "textDocument/diagnostic") {
        end_typing_(uri);
      } else if (builds_main_file(view.method)) {
        typing->second.waiting.push_back({message, std::move(reply), deadline});
        return;
      }
    }
    if (!view.path.empty()) {
      std::string const key = key_of(view.path);
      if (quarantine_.contains(key)) {
        reply(Answer::declined());
        return;
      }
      if (held_files_.contains(key)) {
        held_requests_[key].push_back({message, std::move(reply), deadline});
        return;
      }
    }
    request_now_(message, std::move(reply), deadline, is_interactive(view.method));
  }

  void cancel(json const& id) override {
    auto take = [&](std::vector<Waiting>& list) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        json const* wid = lsp::find(it->message, "id");
        if (it->reply && wid != nullptr && *wid == id) {
          Reply reply = std::move(it->reply);
          list.erase(it);
          reply(Answer::cancelled());
          return true;
        }
      }
      return false;
    };
    if (take(queued_)) return;
    for (auto& [key, list] : held_requests_)
      if (take(list)) return;
    for (auto& [uri, hold] : typing_)
      if (take(hold.waiting)) return;
    for (auto& [engine_id, pending] : pending_) {
      if (pending.kind == 0 && pending.client_id == id) {
        (void)send_(lsp::make_notification("$/cancelRequest", {{"id", engine_id}}));
        return;
      }
    }
  }

  void detach(json const& id) override {
    for (auto& [engine_id, pending] : pending_) {
      if (pending.kind == 0 && pending.client_id == id) {
        pending.detached = true;
        return;
      }
    }
    cancel(id);
  }

  void client_response(std::int32_t generation, json const& id, json const& response) override {
    if (generation != generation_) return;
    json copy = response;
    copy["id"] = id;
    (void)send_(std::move(copy));
  }

  void handle_event(json const& event) override {
    std::string const kind = lsp::string_at(event, "kind").value_or("");
    if (kind == "units-scanned") {
      take_unit_scan_();
      return;
    }
    if (kind == "disk-read") {
      // Judged even when clangd was restarted meanwhile: the hazards stand.
      handle_disk_read_();
      return;
    }
    if (kind == "reaped") {
      if (reaping_ && !unavailable_after_shut_down_) {
        reaping_ = false;
        start_process_();
      }
      return;
    }
    auto generation = lsp::int_at(event, "generation");
    if (!generation || *generation != generation_) return;  // of an earlier clangd
    if (kind == "message") {
      if (json const* message = lsp::find(event, "message")) handle_message_(*message);
    } else if (kind == "load-failure") {
      std::string line = lsp::string_at(event, "line").value_or("");
      if (initialized_ || incompatible_ || line.empty()) return;
      load_failure_ = line;
      // The line and the close come on different threads: a close handled
      // first was taken for a crash.
      if (closed_generation_ == generation_) become_incompatible_(line);
    } else if (kind == "closed") {
      handle_closed_();
    } else if (kind == "ast-build") {
      note_ast_build_(lsp::string_at(event, "file").value_or(""));
    } else if (kind == "crash-context") {
      crash_file_ = lsp::string_at(event, "file").value_or("");
    } else if (kind == "module-failed") {
      handle_module_failure_(event.contains("failure") ? event["failure"] : json::object());
    } else if (kind == "module-lock-wait") {
      handle_module_lock_wait_(lsp::string_at(event, "path").value_or(""));
    }
  }

  std::optional<TimePoint> next_deadline() const override {
    SteadyTime next = NEVER;
    auto earliest = [&](SteadyTime t) { next = std::min(next, t); };
    if (restart_at_) earliest(*restart_at_);
    if (warm_at_) earliest(*warm_at_);
    for (auto const& [uri, hold] : typing_) {
      earliest(hold.pause_at);
      for (Waiting const& w : hold.waiting) earliest(w.deadline);
    }
    for (auto const& [id, pending] : pending_) earliest(pending.deadline);
    for (Waiting const& w : queued_) earliest(w.deadline);
    for (auto const& [key, list] : held_requests_)
      for (Waiting const& w : list) earliest(w.deadline);
    if (ready_)
      for (auto const& [key, held] : held_files_) earliest(held.held_at + HOLD_FOR_DATABASE);
    if (auto due = quarantine_.next_due()) earliest(*due);
    recovery_deadlines_(earliest);
    if (next == NEVER) return std::nullopt;
    return next;
  }

  void handle_timers() override {
    SteadyTime const now = now_();
    if (settle_at_ && *settle_at_ <= now) settle_exit_();
    confirm_recovery_(now);
    if (restart_at_ && *restart_at_ <= now && !wait_for_typing_(now)) {
      restart_(restart_reason_, restart_cause_);
      return;
    }
    if (warm_at_ && *warm_at_ <= now) {
      warm_at_.reset();
      pump_warm_(now);
    }
    std::vector<std::string> paused;
    for (auto const& [uri, hold] : typing_)
      if (hold.pause_at <= now) paused.push_back(uri);
    for (std::string const& uri : paused) end_typing_(uri);
    open_held_files_(now);
    sweep_overdue_(now);
    if (disk_recheck_at_ && *disk_recheck_at_ <= now) recheck_disk_(now);
    if (!disk_builds_.empty()) settle_disk_builds_(now);
    if (!index_units_.empty() || !implementation_queue_.empty()) watch_index_units_(now);
    release_due_files_(now);
    if (ledger_check_at_ && *ledger_check_at_ <= now) hand_back_ledger_files_();
    if (ready_ && !deferred_reclaims_.empty()) run_deferred_reclaims_(now);
  }

  json report() const override {
    json workarounds = json::array();
    for (Workaround const& row : clangd::workarounds()) {
      if (!needs(row, options_.version) || fixed_by_verified_features(row.id, options_.features)) continue;
      workarounds.push_back({{"id", row.id},
                             {"title", row.title},
                             {"upstream", row.upstream},
                             {"removeWhen", row.remove_when},
                             {"premise", row.premise},
                             {"turnedOff", std::ranges::find(options_.disabled_workarounds, row.id) !=
                                               options_.disabled_workarounds.end()}});
    }
    json build_times = json::object();
    for (auto const& [file, t] : build_times_->times())
      build_times[file] = {{"preambles", t.preambles},
                           {"preambleSeconds", t.preamble_seconds},
                           {"preambleMaxSeconds", t.preamble_max_seconds},
                           {"moduleBuilds", t.module_builds},
                           {"moduleSeconds", t.module_seconds},
                           {"moduleMaxSeconds", t.module_max_seconds},
                           {"asts", t.asts}};
    EngineStatus const now = status();
    auto listed = [](std::vector<Issue> const& list) {
      json out = json::array();
      for (Issue const& issue : list)
        out.push_back({{"code", issue.code}, {"message", issue.message}, {"category", issue.category}});
      return out;
    };
    return {{"state", now.state},
            {"notices", listed(now.notices)},
            {"version", options_.version},
            {"issues", listed(now.issues)},
            {"generation", generation_},
            {"arguments", clangd_arguments(process_config_)},
            {"pendingRequests", pending_.size()},
            {"heldFiles", held_files_.size()},
            {"queuedRequests", queued_.size()},
            {"restarts", restarts_},
            {"lastExit", last_exit_},
            {"startBudget", start_budget_json(start_budget_, 0, paused_)},
            {"restartBudget", restart_budget_json(restart_gate_, now_())},
            {"restartHistory", restart_history_json_()},
            {"workarounds", std::move(workarounds)},
            {"backgroundIndexing", background_indexing_},
            {"formattedAside", formatted_aside_},
            {"modulesThatDidNotCompile", [&] {
               json names = json::array();
               for (auto const& [module, at] : compile_failed_at_) names.push_back(module);
               return names;
             }()},
            {"buildTimes", std::move(build_times)},
            {"logLinesLeftOut", log_ring_->left_out()}};
  }

  bool restart_on_request() override {
    if (options_.payload_corrupt || incompatible_ || options_.clangd.empty()) return false;
    // Asking for a restart gives every file set aside another try.
    hand_back_on_request_();
    restart_("the user asked for it", RestartCause::user);
    return true;
  }

  std::int64_t generation_started_at() const override { return started_at_; }

  bool busy_with(std::string_view path) const override {
    std::string const key = key_of(path);
    if (held_files_.contains(key)) return false;
    for (DocumentView const& view : host_->documents()) {
      if (view.path.empty() || key_of(view.path) != key) continue;
      if (awaiting_first_diagnostics_.contains(view.uri)) return true;
      auto state = file_states_.find(view.uri);
      return state != file_states_.end() && engine_working(state->second);
    }
    return false;
  }

 private:
  static constexpr std::chrono::seconds HOLD_FOR_DATABASE{15};

  SteadyTime now_() const { return options_.clock.now(); }

  bool quarantined_(std::string_view path) const { return !path.empty() && quarantine_.contains(key_of(path)); }

  // clangd began building a file: should it end now, the file is a suspect.
  void note_ast_build_(std::string file) {
    if (os::host() == os::platform::windows) std::ranges::replace(file, '\\', '/');
    std::string const key = key_of(file);
    if (key.empty()) return;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key) file = doc.path;
    builds_in_flight_.began(key, file);
  }

  void retire_other_contexts_(std::string const& contexts, std::string const& context, std::string const& trash) {
    auto const now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (std::string const& child : base::children(contexts)) {
      std::string const name(base::file_name(child));
      if (name == context) continue;
      auto kind = os::fs::detail::kind_of(os::fs::from_utf8(child));
      if (!kind || *kind != os::fs::kind::directory) continue;
      std::error_code error;
      std::filesystem::create_directories(os::fs::from_utf8(trash), error);
      std::string const target = base::join_path(trash, std::format("context-{}-{}", name, now), base::host_path_style());
      std::filesystem::rename(os::fs::from_utf8(child), os::fs::from_utf8(target), error);
      if (!error) base::log::info("retired the cache context of another engine, {} ({})", name, host_->root_directory());
    }
  }

  // Module builds for commands no unit has any more go to the trash and
  // are deleted away from the session thread.
  void move_stale_builds_aside_() {
    auto style = base::host_path_style();
    std::string const trash = base::join_path(base::parent_path(database_directory_, style), "trash", style);
    auto const now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string const batch = base::join_path(trash, std::format("{}", now), style);
    std::size_t moved = 0;
    for (std::string const& build : stale_module_builds(database_directory_, 2)) {
      std::error_code error;
      if (moved == 0) std::filesystem::create_directories(os::fs::from_utf8(batch), error);
      std::string const target = base::join_path(
          batch,
          std::format("{}-{}-{}", moved, base::file_name(base::parent_path(build, style)), base::file_name(build)),
          style);
      std::filesystem::rename(os::fs::from_utf8(build), os::fs::from_utf8(target), error);
      if (!error) ++moved;
    }
    std::vector<std::string> entries = base::children(trash);
    if (entries.empty()) return;
    std::thread([entries = std::move(entries), root = host_->root_directory()] {
      std::uint64_t bytes = 0;
      for (std::string const& entry : entries) {
        bytes += bytes_under(entry);
        (void)os::fs::remove_tree(os::fs::from_utf8(entry));
      }
      if (bytes != 0)
        base::log::info("freed {:.1f} MB of BMIs built for commands no unit has any more ({})",
                        static_cast<double>(bytes) / 1e6, root);
    }).detach();
  }

  // One warming step: the next of the last files in use is opened in clangd
  // ahead of the editor; when the time for warming is up, the copies the
  // editor did not open are closed again.
  void pump_warm_(SteadyTime now) {
    if (!ready_) return;
    auto style = base::host_path_style();
    while (!warm_list_.empty()) {
      std::string const path = warm_list_.front();
      warm_list_.erase(warm_list_.begin());
      std::string const uri = base::path_to_uri(path, style);
      if (host_->has_document(host_->client_uri(uri)) || open_versions_.contains(uri)) continue;
      auto text = os::fs::read(os::fs::from_utf8(path));
      if (!text) continue;
      std::string storage;
      std::string const sent = engine_text_(uri, *text, storage);
      if (!send_(lsp::make_notification("textDocument/didOpen", {{"textDocument",
                                                                   {{"uri", host_->engine_uri(uri)},
                                                                    {"languageId", "cpp"},
                                                                    {"version", 1},
                                                                    {"text", sent}}}})))
        break;
      base::log::info("opening {} in clangd ahead of the editor: it was among the last files in use ({})", path,
                      host_->root_directory());
      warmed_[uri] = {path, now, text_hash(sent)};
      break;
    }
    if (now >= warm_until_) warm_list_.clear();
    // A copy the editor has not opened within two minutes is closed again.
    std::optional<SteadyTime> next;
    if (!warm_list_.empty()) next = now + std::chrono::seconds(1);
    for (auto it = warmed_.begin(); it != warmed_.end();) {
      SteadyTime const close_at = it->second.opened_at + WARM_FOR;
      if (now < close_at) {
        if (!next || close_at < *next) next = close_at;
        ++it;
        continue;
      }
      base::log::info("closing {} in clangd: the editor did not open it ({})", it->second.path,
                      host_->root_directory());
      (void)send_(
          lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(it->first)}}}}));
      insertions_.erase(it->first);
      it = warmed_.erase(it);
    }
    warm_at_ = next;
  }

  // The editor opens a file clangd has held since it was warmed: it keeps
  // what clangd built, and is told only what differs.
  bool adopt_warm_(DocumentView const& view, SteadyTime now) {
    auto it = warmed_.find(view.uri);
    if (it == warmed_.end() || !ready_) return false;
    WarmUnit unit = std::move(it->second);
    warmed_.erase(it);
    std::string storage;
    std::string const text = engine_text_(view.uri, view.text, storage);
    bool const same = text_hash(text) == unit.text_hash;
    auto const ahead = std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.opened_at).count();
    std::string const root = host_->root_directory();
    if (same && unit.built && unit.diagnostics.is_array()) {
      json diagnostics = std::move(unit.diagnostics);
      if (auto insertions = insertions_.find(view.uri); insertions != insertions_.end())
        map_out_of_rewrite_(insertions->second, diagnostics);
      host_->publish_engine_diagnostics("clangd", view.uri, rewrite_diagnostics_(view.uri, std::move(diagnostics)),
                                        view.version);
      base::log::info("{} was ready in clangd {} ms before the editor opened it ({})", view.path, ahead, root);
    } else if (same && !unit.built && view.version == 1) {
      awaiting_first_diagnostics_.insert(view.uri);
      base::log::info("{} was opened in clangd {} ms before the editor and is still being built there; the editor "
                      "takes it as it is ({})",
                      view.path, ahead, root);
    } else {
      json params = {{"textDocument", {{"uri", host_->engine_uri(view.uri)}, {"version", view.version}}},
                     {"contentChanges", json::array({{{"text", text}}})}};
      if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) {
        warmed_[view.uri] = std::move(unit);
        return false;
      }
      awaiting_first_diagnostics_.insert(view.uri);
      base::log::info("{} was opened in clangd {} ms before the editor, which has {}; clangd takes it as a change ({})",
                      view.path, ahead, same ? "another version of the same text" : "other text", root);
    }
    sent_hashes_[view.uri] = text_hash(view.text);
    open_versions_[view.uri] = view.version;
    files_opened_ = true;
    host_->record_event("warm-adopted",
                        {{"file", view.path}, {"aheadMs", ahead}, {"sameText", same}, {"built", unit.built}});
    return true;
  }

  void add_issue_(Issue issue) {
    for (Issue const& have : issues_)
      if (have.code == issue.code) return;
    issues_.push_back(std::move(issue));
  }

  void remove_issue_(std::string_view code) {
    std::erase_if(issues_, [&](Issue const& issue) { return issue.code == code; });
  }

  void give_up_(Issue issue) {
    add_issue_(std::move(issue));
    unavailable_ = true;
    flush_deferred_without_engine_();
    host_->engine_settled("clangd", json::object());
    host_->status_changed();
  }

  void start_process_() {
    warmed_.clear();
    builds_in_flight_.clear();
    files_opened_ = false;
    first_opened_at_.reset();
    disk_builds_.clear();
    index_units_.clear();
    implementation_queue_.clear();
    queued_implementation_keys_.clear();
    implementations_built_.clear();
    awaiting_first_diagnostics_.clear();
    file_states_.clear();
    build_since_.clear();
    initialized_ = false;
    ready_ = false;
    load_failure_.clear();
    open_versions_.clear();
    sent_hashes_.clear();
    insertions_.clear();
    if (options_.payload_corrupt) {
      give_up_({"payload-corrupt", "the extension's payload is corrupt or was modified; reinstall the extension",
                "marnel.showLogs", "environment"});
      return;
    }
    if (options_.clangd.empty() || !is_regular_file(options_.clangd)) {
      give_up_({"engine-missing", "clangd was not found; only module-level features are available",
                "marnel.showLogs", "environment"});
      return;
    }
    if (std::uint64_t n = clear_module_locks(database_directory_); n > 0) {
      base::log::info("removed {} module locks an earlier clangd left in {} ({})", n,
                      module_lock_directory(database_directory_), host_->root_directory());
      host_->record_event("module-locks-cleared", {{"count", n}});
    }
    move_stale_builds_aside_();
    started_at_ = base::file_time_now();
    host_->cache_sweep_due(started_at_);
    ++generation_;

    ProcessConfig config;
    config.clangd = options_.clangd;
    config.runner = options_.runner;
    config.version = options_.version;
    config.database_directory = database_directory_;
    config.root = host_->root_directory();
    config.verbose_log = options_.verbose_log;
    config.workers = engine_workers(std::max(1u, std::thread::hardware_concurrency()), total_memory_bytes(),
                                    options_.workers, options_.resources);
    config.resources = options_.resources;
    // Confinement is never dropped silently: a system that cannot confine
    // clangd refuses the start below.
    config.confine = options_.confine;
    config.fallback_style =
        format_fallback_style(options_.fallback_style, options_.declares_zuvo_style,
                              is_regular_file(base::join_path(config.root, "zuvo.toml", base::host_path_style())));
    if (base::to_lower_ascii(options_.fallback_style) == "zuvo" && !options_.declares_zuvo_style)
      add_issue_({"format-style-unavailable", "the selected engine does not declare the zuvo formatting style",
                  "marnel.showLogs", "environment"});
    config.modules = true;
    if (options_.limit_results != 0) config.limit_results = options_.limit_results;
    config.pch_storage =
        preamble_storage(options_.pch_storage, os::host() == os::platform::windows, total_memory_bytes());
    auto has = [&](std::string_view feature) { return std::ranges::find(options_.features, feature) != options_.features.end(); };
    if (!options_.features.empty() && has("owned-module-cache")) config.cache_payload_mib = options_.cache_payload_mib;
    if (has("persistent-module-memos"))
      config.memo_directory = base::join_path(host_->cache_directory(), "clangd-memos", base::host_path_style());
    if (has("module-input-recheck")) config.input_recheck = 10;
    if (has("interactive-actions")) config.interactive_actions = 2;
    config.extra_arguments = options_.extra_arguments;
    if (auto extra = os::env::get("MARNEL_ENGINE_ARGUMENTS")) {
      for (std::string& word : split_arguments(*extra)) config.extra_arguments.push_back(std::move(word));
    }
    process_config_ = config;
    // No directory grants are given here: the budget stays unbounded.
    start_budget_.set_capacity(0);
    start_budget_.started(0);
    if (!process_) process_ = options_.process_factory ? options_.process_factory() : make_clangd_process();

    host_->record_event("engine-start", {{"engine", "clangd"},
                                         {"generation", generation_},
                                         {"arguments", clangd_arguments(config)},
                                         {"resources", config.resources},
                                         {"grants", json::array()}});
    log_ring_->add(std::format("--- clangd {} started (generation {}) ---", options_.version, generation_));

    std::int32_t const generation = generation_;
    auto sink = event_sink_;
    auto limits = std::make_shared<StderrLimits>(options_.verbose_log, options_.clock);
    std::string const root = host_->root_directory();
    auto on_message = [sink, generation](json message) {
      sink({{"kind", "message"}, {"generation", generation}, {"message", std::move(message)}});
    };
    auto on_closed = [sink, generation] { sink({{"kind", "closed"}, {"generation", generation}}); };
    auto on_line = [sink, generation, limits, root, ring = log_ring_, times = build_times_,
                    report = std::make_shared<SignalReport>()](std::string line) {
      ring->add(line);
      times->add(line);
      if (auto file = report->read(line)) sink({{"kind", "crash-context"}, {"generation", generation}, {"file", *file}});
      if (auto build = parse_ast_build(line))
        sink({{"kind", "ast-build"}, {"generation", generation}, {"file", build->file}, {"version", build->version}});
      if (rejected_option(line) || loader_failure(line)) {
        sink({{"kind", "load-failure"}, {"generation", generation}, {"line", std::string(base::trim(line))}});
      } else if (auto failure = parse_module_failure(line)) {
        sink({{"kind", "module-failed"},
              {"generation", generation},
              {"failure",
               {{"module", failure->module}, {"reason", failure->reason}, {"source", failure->source}, {"importer", failure->importer}}}});
      } else if (auto lock = parse_module_lock_wait(line)) {
        sink({{"kind", "module-lock-wait"}, {"generation", generation}, {"path", *lock}});
      }
      limits->pass_on(root, line);
    };
    auto started = process_->start(config, std::move(on_message), std::move(on_closed), std::move(on_line));
    if (!started) {
      start_failed_(started.error().message);
      return;
    }
    unavailable_ = false;
    json params = host_->client_initialize_params();
    if (!params.is_object()) params = json::object();
    params["initializationOptions"] = {{"clangdFileStatus", true}};
    params["processId"] = nullptr;
    if (json* capabilities = find_object_(params, "capabilities")) {
      capabilities->erase("offsetEncoding");
      if (json* general = find_object_(*capabilities, "general")) general->erase("positionEncodings");
    }
    std::int64_t const id = next_request_id_++;
    PendingRequest pending;
    pending.kind = 1;
    pending.method = "initialize";
    pending.deadline = now_() + std::chrono::seconds(60);
    pending.generation = generation_;
    pending.sent_at = now_();
    pending_.emplace(id, std::move(pending));
    (void)send_(lsp::make_request(id, "initialize", std::move(params)));
  }

  static json* find_object_(json& value, std::string_view key) {
    auto it = value.find(std::string(key));
    return it != value.end() && it->is_object() ? &*it : nullptr;
  }

  void start_failed_(std::string const& message) {
    unavailable_ = true;
    std::string text;
    Issue issue;
    if (options_.confine) {
      // Asked to run confined, clangd runs confined or not at all.
      text = std::format(
          "clangd was not started: marnel.engine.confine asks for it to be confined to its directories and this "
          "system cannot do that ({}); only module-level features are available",
          message);
      issue = {"engine-confinement-unavailable", text, "marnel.showLogs", "environment"};
    } else if (message.size() > 14 && message.ends_with(": not supported")) {
      text = std::format(
          "clangd could not be started: {}. This system refused to start a program the way marnel starts one (as "
          "PRoot does without support for execveat); only module-level features are available",
          message);
      issue = {"engine-start-failed", text, "marnel.showLogs", "environment"};
    } else {
      text = std::format("clangd could not be started: {}", message);
      issue = {"engine-start-failed", text, "marnel.showLogs", "environment"};
    }
    base::log::warning("{} ({})", text, host_->root_directory());
    host_->record_event("engine-start-failed",
                        {{"why", text}, {"starts", start_budget_.starts()}, {"tableSpent", false}});
    remove_issue_(issue.code);
    add_issue_(std::move(issue));
    flush_deferred_without_engine_();
    host_->engine_settled("clangd", json::object());
    host_->status_changed();
  }

  // Standard-error lines reach the server log under two limits per ten
  // seconds; a verbose clangd log passes whole.
  struct StderrLimits {
    StderrLimits(bool verbose, EngineClock clock) : verbose(verbose), clock(std::move(clock)) {}
    void pass_on(std::string const& root, std::string const& line) {
      base::log::Level level = clangd_log_level(line);
      if (!verbose) {
        std::lock_guard guard(lock);
        auto [admitted, left_out] = (level >= base::log::Level::info ? first : second).admit(clock.now());
        if (left_out > 0) base::log::info("clangd ({}): {} lines left out", root, left_out);
        if (!admitted) return;
      }
      base::log::write(level, std::format("clangd ({}): {}", root, line));
    }
    bool verbose;
    EngineClock clock;
    std::mutex lock;
    LineLimiter first{40, 10000};
    LineLimiter second{200, 10000};
  };

  std::expected<void, base::Error> send_(json message) {
    if (!process_) return base::fail("engine-not-running", "clangd is not running");
    return process_->send(std::move(message));
  }

  json to_engine_(json message) const {
    if (json* params = find_object_(message, "params")) {
      if (json* document = find_object_(*params, "textDocument")) {
        if (auto it = document->find("uri"); it != document->end() && it->is_string())
          *it = host_->engine_uri(it->get<std::string>());
      }
    }
    return message;
  }

  void request_now_(json const& message, Reply reply, SteadyTime deadline, bool interactive) {
    if (now_() >= deadline) {
      if (reply) reply(Answer::declined());
      return;
    }
    std::int64_t const id = next_request_id_++;
    json copy = to_engine_(message);
    json client_id = copy.contains("id") ? copy["id"] : json(nullptr);
    copy["id"] = id;
    std::string const uri = uri_of(message);
    if (!send_(std::move(copy))) {
      if (reply) reply(Answer::declined());
      return;
    }
    SteadyTime const now = now_();
    PendingRequest pending;
    pending.client_id = std::move(client_id);
    pending.method = lsp::string_at(message, "method").value_or("");
    pending.uri = uri;
    pending.deadline = interactive ? std::min(deadline, now + INTERACTIVE_TIMEOUT) : deadline;
    pending.generation = generation_;
    pending.reply = std::move(reply);
    pending.sent_at = now;
    if (auto v = open_versions_.find(uri); v != open_versions_.end()) pending.version = v->second;
    pending_.emplace(id, std::move(pending));
  }

  std::string engine_text_(std::string const& uri, std::string_view text, std::string& storage) {
    if (traits_.dot_name_rewrite) {
      Sanitized sanitized = sanitize_module_names(text);
      if (sanitized.changed()) {
        if (!insertions_.contains(uri))
          base::log::debug("{} is given to clangd with ';' after a module name that ends in '.' ({}, {})", uri,
                           sanitized.insertions.front().line + 1, sanitized.insertions.front().character + 1);
        insertions_[uri] = std::move(sanitized.insertions);
        storage = std::move(sanitized.text);
        return storage;
      }
    }
    insertions_.erase(uri);
    return std::string(text);
  }

  bool ready_for_engine_(std::string const& path, std::string const& key, HeldFile const& held,
                         SteadyTime now) const {
    if (database_files_.contains(key)) return true;
    if (database_written_ && is_cxx_source(path) && base::is_within(path, host_->root_directory(), folds()) &&
        !held.returning)
      return now >= held.held_at + HOLD_FOR_DATABASE;
    return true;
  }

  void open_or_hold_(DocumentView const& view, bool returning, SteadyTime now) {
    std::string const key = key_of(view.path);
    auto [it, fresh] = held_files_.try_emplace(key, HeldFile{now, returning});
    if (ready_for_engine_(view.path, key, it->second, now)) {
      held_files_.erase(it);
      open_in_engine_(view);
      release_held_requests_(key, true);
      return;
    }
    if (fresh) {
      base::log::info("{} waits for clangd to read an engine database that has it ({})", view.path,
                      host_->root_directory());
      host_->record_event("file-waits-for-database", {{"file", view.path}});
    }
  }

  void open_in_engine_(DocumentView const& view) {
    std::string storage;
    std::string const text = engine_text_(view.uri, view.text, storage);
    json params = {{"textDocument",
                    {{"uri", host_->engine_uri(view.uri)},
                     {"languageId", view.language_id.empty() ? "cpp" : view.language_id},
                     {"version", view.version},
                     {"text", text}}}};
    if (!send_(lsp::make_notification("textDocument/didOpen", std::move(params)))) return;
    sent_hashes_[view.uri] = text_hash(view.text);
    open_versions_[view.uri] = view.version;
    awaiting_first_diagnostics_.insert(view.uri);
    if (!files_opened_) first_opened_at_ = now_();
    files_opened_ = true;
  }

  void open_held_files_(SteadyTime now) {
    if (held_files_.empty() || !ready_) return;
    for (DocumentView const& view : host_->documents()) {
      std::string const key = key_of(view.path);
      auto it = held_files_.find(key);
      if (it == held_files_.end() || !ready_for_engine_(view.path, key, it->second, now)) continue;
      held_files_.erase(it);
      if (quarantined_(view.path)) {
        release_held_requests_(key, false);
        continue;
      }
      host_->record_event("file-given-to-engine", {{"file", view.path}});
      open_in_engine_(view);
      release_held_requests_(key, true);
    }
    // A hold whose time is up and whose document is gone ends too, or its
    // deadline would stay in the past.
    std::vector<std::string> gone;
    for (auto const& [key, held] : held_files_)
      if (held.held_at + HOLD_FOR_DATABASE <= now) gone.push_back(key);
    for (std::string const& key : gone) {
      held_files_.erase(key);
      release_held_requests_(key, false);
    }
  }

  void release_held_requests_(std::string const& key, bool send) {
    auto it = held_requests_.find(key);
    if (it == held_requests_.end()) return;
    std::vector<Waiting> list = std::move(it->second);
    held_requests_.erase(it);
    for (Waiting& w : list) {
      if (send) {
        bool interactive = is_interactive(lsp::string_at(w.message, "method").value_or(""));
        request_now_(w.message, std::move(w.reply), w.deadline, interactive);
      } else if (w.reply) {
        w.reply(Answer::declined());
      }
    }
  }

  void send_change_(DocumentView const& view, json const& message, SteadyTime now) {
    std::uint64_t const hash = text_hash(view.text);
    auto sent = sent_hashes_.find(view.uri);
    bool const new_text = sent == sent_hashes_.end() || sent->second != hash;
    sent_hashes_[view.uri] = hash;
    open_versions_[view.uri] = view.version;
    bool hold = !options_.diagnostics_while_typing && !view.path.empty() && new_text &&
                !project::scan_source(view.text, false).declaration.has_value();
    if (hold) {
      Typing& typing = typing_[view.uri];
      typing.path = view.path;
      typing.version = view.version;
      typing.pause_at = now + typing_pause(last_build_(view.uri));
    }
    bool const rewritten_before = insertions_.contains(view.uri);
    std::string storage;
    std::string const text = engine_text_(view.uri, view.text, storage);
    if (rewritten_before || insertions_.contains(view.uri)) {
      json params = {{"textDocument", {{"uri", host_->engine_uri(view.uri)}, {"version", view.version}}},
                     {"contentChanges", json::array({{{"text", text}}})}};
      if (hold) params["wantDiagnostics"] = false;
      (void)send_(lsp::make_notification("textDocument/didChange", std::move(params)));
      return;
    }
    json copy = to_engine_(message);
    if (hold) copy["params"]["wantDiagnostics"] = false;
    (void)send_(std::move(copy));
  }

  std::optional<std::chrono::nanoseconds> last_build_(std::string const& uri) const {
    auto it = last_build_time_.find(uri);
    if (it == last_build_time_.end()) return std::nullopt;
    return it->second;
  }

  void end_typing_(std::string const& uri) {
    auto it = typing_.find(uri);
    if (it == typing_.end()) return;
    Typing typing = std::move(it->second);
    typing_.erase(it);
    bool const finish = ready_ && !held_files_.contains(key_of(typing.path));
    if (!finish) {
      for (Waiting& w : typing.waiting)
        if (w.reply) w.reply(Answer::declined());
      return;
    }
    (void)send_(lsp::make_notification(
        "textDocument/didChange", {{"textDocument", {{"uri", host_->engine_uri(uri)}, {"version", typing.version}}},
                                   {"contentChanges", json::array()},
                                   {"wantDiagnostics", true}}));
    for (Waiting& w : typing.waiting) request_now_(w.message, std::move(w.reply), w.deadline, true);
  }

  void forget_typing_(std::string const& uri) {
    auto it = typing_.find(uri);
    if (it == typing_.end()) return;
    std::vector<Waiting> waiting = std::move(it->second.waiting);
    typing_.erase(it);
    for (Waiting& w : waiting)
      if (w.reply) w.reply(Answer::declined());
  }

  void publish_project_database_() {
    auto style = base::host_path_style();
    std::string const source = base::join_path(host_->root_directory(), "compile_commands.json", style);
    auto text = os::fs::read(os::fs::from_utf8(source));
    if (!text) return;
    auto parsed = lsp::parse(*text);
    if (!parsed || !parsed->is_array()) {
      base::log::warning("{} is not a compilation database; clangd reads none ({})", source, host_->root_directory());
      return;
    }
    std::string const target = base::join_path(database_directory_, "compile_commands.json", style);
    if (!os::fs::write_atomic(os::fs::from_utf8(target), *text)) return;
    database_written_ = true;
    database_files_.clear();
    database_paths_.clear();
    for (json const& entry : *parsed) {
      std::string file = lsp::string_at(entry, "file").value_or("");
      std::string directory = lsp::string_at(entry, "directory").value_or("");
      if (file.empty()) continue;
      if (!base::is_absolute_path(file, style)) file = base::join_path(directory, file, style);
      database_files_.insert(key_of(base::normalize_path(file, style)));
      database_paths_.push_back(base::normalize_path(file, style));
    }
    scan_database_units_();
  }

  void accept_traffic_if_ready_() {
    if (!initialized_ || !plan_known_ || ready_ || unavailable_) return;
    ready_ = true;
    SteadyTime const now = now_();
    // Documents first, so that what waited for them finds them open.
    for (DocumentView const& view : host_->documents())
      if (!open_versions_.contains(view.uri) && !quarantined_(view.path)) open_or_hold_(view, true, now);
    std::vector<Waiting> queued = std::move(queued_);
    queued_.clear();
    for (Waiting& w : queued) {
      if (!w.reply) {
        (void)send_(to_engine_(w.message));
        continue;
      }
      std::string const uri = uri_of(w.message);
      std::string const path = uri.empty() ? std::string() : host_->path_of_uri(uri);
      if (!path.empty() && held_files_.contains(key_of(path))) {
        held_requests_[key_of(path)].push_back(std::move(w));
        continue;
      }
      request_now_(w.message, std::move(w.reply), w.deadline, true);
    }
    if (!warm_list_.empty()) {
      warm_at_ = now;
      pump_warm_(now);
    }
    for (DocumentView const& view : host_->documents()) queue_implementations_of_(view.path);
    pump_implementations_(now);
    host_->status_changed();
  }

  void handle_message_(json const& message) {
    auto kind = lsp::kind_of(message);
    if (kind == lsp::MessageKind::response) {
      handle_response_(message);
    } else if (kind == lsp::MessageKind::notification) {
      handle_notification_(message);
    } else if (kind == lsp::MessageKind::request) {
      // clangd's own requests go to the editor under an id the workspace
      // routes back to client_response.
      json copy = message;
      copy["id"] = host_->client_request_id("clangd", generation_, message["id"]);
      host_->send_to_client(copy);
    }
  }

  void handle_response_(json const& message) {
    auto id = lsp::int_at(message, "id");
    if (!id) return;
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    PendingRequest pending = std::move(it->second);
    pending_.erase(it);
    if (pending.kind == 1) {
      if (pending.method == "initialize") handle_initialized_(message);
      return;
    }
    last_heard_ = now_();
    if (!pending.uri.empty()) quarantine_.answered(key_of(host_->path_of_uri(pending.uri)));
    if (!pending.reply) return;
    if (json const* error = lsp::find(message, "error")) {
      pending.reply(Answer::error(*error));
      return;
    }
    json result = message.contains("result") ? message["result"] : json(nullptr);
    host_->client_view(result);
    pending.reply(Answer::result(std::move(result), pending.version));
  }

  void handle_initialized_(json const& message) {
    if (lsp::find(message, "error") != nullptr) {
      base::log::warning("clangd refused initialize ({}): {}", host_->root_directory(), lsp::dump(message["error"]));
      return;
    }
    initialized_ = true;
    early_exits_ = 0;
    up_since_ = now_();
    recovery_pending_ = true;
    json capabilities = json::object();
    if (json const* found = lsp::find_path(message, {"result", "capabilities"}); found != nullptr && found->is_object())
      capabilities = *found;
    (void)send_(lsp::make_notification("initialized", json::object()));
    host_->engine_settled("clangd", capabilities);
    accept_traffic_if_ready_();
  }

  void handle_notification_(json const& message) {
    std::string const method = lsp::string_at(message, "method").value_or("");
    json const* params = lsp::find(message, "params");
    // Side documents exist only between clangd and this engine.
    if (params != nullptr && params->is_object())
      if (auto uri = lsp::string_at(*params, "uri"); uri && is_side_document(*uri)) return;
    if (method == "textDocument/clangd.fileStatus") {
      if (params != nullptr && params->is_object()) note_file_status_(*params);
    } else if (method == "textDocument/publishDiagnostics") {
      if (params != nullptr && params->is_object()) publish_diagnostics_(message, *params);
    } else if (method == "window/showMessage") {
      json copy = message;
      copy["method"] = "window/logMessage";
      host_->send_to_client(copy);
    } else {
      if (method == "$/progress" && params != nullptr && lsp::string_at(*params, "token") == "backgroundIndexProgress")
        if (json const* value = lsp::find(*params, "value"); value != nullptr && value->is_object()) {
          std::string kind = lsp::string_at(*value, "kind").value_or("");
          if (kind == "begin" || kind == "report") background_indexing_ = true;
          if (kind == "end") background_indexing_ = false;
        }
      host_->send_to_client(message);
    }
  }

  void note_file_status_(json const& params) {
    std::string const uri = host_->client_uri(lsp::string_at(params, "uri").value_or(""));
    std::string const state = lsp::string_at(params, "state").value_or("");
    SteadyTime const now = now_();
    if (host_->has_document(uri)) file_states_[uri] = state;
    bool const idle = !engine_working(state);
    if (idle)
      if (std::string path = host_->path_of_uri(uri); !path.empty()) builds_in_flight_.ended(key_of(path));
    if (idle && disk_builds_.contains(uri)) settle_disk_builds_(now);
    if (!idle && !build_since_.contains(uri)) build_since_[uri] = now;
    if (idle) {
      if (auto it = build_since_.find(uri); it != build_since_.end()) {
        last_build_time_[uri] = now - it->second;
        build_since_.erase(it);
      }
    }
  }

  void publish_diagnostics_(json const& message, json const& params) {
    std::string const uri = host_->client_uri(lsp::string_at(params, "uri").value_or(""));
    if (uri.empty()) return;
    if (std::string path = host_->path_of_uri(uri); !path.empty()) builds_in_flight_.ended(key_of(path));
    if (index_unit_built_(uri)) return;
    // A copy opened ahead of the editor keeps its diagnostics to itself,
    // for the editor to have at once should it open the file.
    if (auto warm = warmed_.find(uri); warm != warmed_.end()) {
      warm->second.built = true;
      warm->second.diagnostics = params.contains("diagnostics") ? params["diagnostics"] : json::array();
      return;
    }
    if (!host_->has_document(uri)) {
      json copy = message;
      host_->client_view(copy["params"]);
      host_->send_to_client(copy);
      host_->status_changed();
      return;
    }
    awaiting_first_diagnostics_.erase(uri);
    ledger_survived_(host_->path_of_uri(uri));
    json diagnostics = params.contains("diagnostics") && params["diagnostics"].is_array() ? params["diagnostics"]
                                                                                          : json::array();
    if (auto insertions = insertions_.find(uri); insertions != insertions_.end())
      map_out_of_rewrite_(insertions->second, diagnostics);
    diagnostics = rewrite_diagnostics_(uri, std::move(diagnostics));
    host_->publish_engine_diagnostics("clangd", uri, std::move(diagnostics), lsp::int_at(params, "version"));
    host_->status_changed();
  }

  static void map_out_of_rewrite_(std::span<Insertion const> insertions, json& diagnostics) {
    for (json& diagnostic : diagnostics) {
      if (!diagnostic.is_object()) continue;
      auto range = diagnostic.find("range");
      if (range == diagnostic.end() || !range->is_object()) continue;
      for (char const* end : {"start", "end"}) {
        auto point = range->find(end);
        if (point == range->end() || !point->is_object()) continue;
        auto line = lsp::int_at(*point, "line");
        auto character = lsp::int_at(*point, "character");
        if (!line || !character) continue;
        TextPosition original = to_original(
            insertions, {static_cast<std::int32_t>(*line), static_cast<std::int32_t>(*character)});
        (*point)["character"] = original.character;
      }
    }
  }

  static std::optional<std::string> hinted_module_name(std::string_view message) {
    constexpr std::string_view HINTS = "module-hints";
    std::size_t at = message.find(HINTS);
    if (message.size() < 12 || at == std::string_view::npos || at + HINTS.size() + 1 > message.size()) return std::nullopt;
    std::string_view rest = message.substr(at + HINTS.size() + 1);
    if (rest.size() < 4) return std::nullopt;
    std::string_view name = rest.substr(0, rest.find(".pcm"));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }

  json rewrite_diagnostics_(std::string const& uri, json diagnostics) const {
    if (!diagnostics.is_array()) return diagnostics;
    if (traits_.view_const_drop) {
      json kept = json::array();
      for (json& d : diagnostics) {
        bool drop = d.is_object() && lsp::string_at(d, "code") == "misc-const-correctness" &&
                    const_correctness_on_non_const_view(lsp::string_at(d, "message").value_or(""));
        if (!drop) kept.push_back(std::move(d));
      }
      diagnostics = std::move(kept);
    }
    std::string text;
    bool found = false;
    for (DocumentView const& view : host_->documents()) {
      if (view.uri != uri) continue;
      text = std::string(view.text);
      found = true;
      break;
    }
    if (!found) return diagnostics;
    for (json& d : diagnostics) {
      if (!d.is_object()) continue;
      std::string const code = lsp::string_at(d, "code").value_or("");
      std::string const message = lsp::string_at(d, "message").value_or("");
      if (code == "expected_semi_after_module_or_import" || code == "pp_unexpected_tok_after_module_name") {
        if (!traits_.directive_diagnostic_move) continue;
        json const* line = lsp::find_path(d, {"range", "start", "line"});
        if (line == nullptr || !line->is_number_integer()) continue;
        if (auto range = directive_missing_semicolon(text, line->get<std::int32_t>()))
          d["range"] = {{"start", {{"line", range->line}, {"character", range->start}}},
                        {"end", {{"line", range->line}, {"character", range->end}}}};
      } else if (code == "ast_file_not_found") {
        if (auto name = hinted_module_name(message)) {
          d["message"] = std::format("clangd built no BMI for module {}; the log (marnel: Show Logs) says why", *name);
          d["code"] = "module-not-built";
        }
      }
    }
    return diagnostics;
  }

  void answer_pending_() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, request] : pending)
      if (request.kind == 0 && request.reply) request.reply(Answer::declined());
  }

  void flush_deferred_without_engine_() {
    std::vector<Waiting> all = std::move(queued_);
    queued_.clear();
    for (auto& [key, list] : held_requests_)
      for (Waiting& w : list) all.push_back(std::move(w));
    held_requests_.clear();
    for (auto& [uri, hold] : typing_)
      for (Waiting& w : hold.waiting) all.push_back(std::move(w));
    typing_.clear();
    for (Waiting& w : all)
      if (w.reply) w.reply(Answer::declined());
  }

  void sweep_overdue_(SteadyTime now) {
    std::vector<std::int64_t> overdue;
    for (auto const& [id, pending] : pending_)
      if (pending.deadline <= now) overdue.push_back(id);
    bool stalled = false;
    bool initialize_timed_out = false;
    for (std::int64_t id : overdue) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      PendingRequest pending = std::move(it->second);
      pending_.erase(it);
      if (pending.kind == 1) {
        base::log::warning("clangd did not answer {} in time; restarting it ({})", pending.method,
                           host_->root_directory());
        initialize_timed_out = true;
        continue;
      }
      (void)send_(lsp::make_notification("$/cancelRequest", {{"id", id}}));
      if (pending.reply) pending.reply(Answer::declined());
      if (!pending.detached) {
        base::log::warning("{} waited too long for {} ({}); the next engine answers it", pending.method, "clangd",
                           host_->root_directory());
        host_->record_event("request-timeout", {{"method", pending.method}, {"uri", pending.uri}});
        stalled = charge_timeout_(pending, now) || stalled;
      }
    }
    if (stalled) {
      engine_stalled_();
    } else if (initialize_timed_out) {
      request_restart_("clangd did not answer initialize", RestartCause::recovery);
    }
    auto sweep = [&](std::vector<Waiting>& list) {
      std::vector<Waiting> due;
      std::erase_if(list, [&](Waiting& w) {
        if (w.deadline > now) return false;
        due.push_back(std::move(w));
        return true;
      });
      for (Waiting& w : due)
        if (w.reply) w.reply(Answer::declined());
    };
    sweep(queued_);
    for (auto& [key, list] : held_requests_) sweep(list);
    for (auto& [uri, hold] : typing_) sweep(hold.waiting);
  }

  // A file whose requests keep timing out while clangd answers others is
  // kept from clangd for a term; the next engine answers it meanwhile. True
  // when clangd as a whole stopped answering.
  bool charge_timeout_(PendingRequest const& pending, SteadyTime now) {
    std::string const path = pending.uri.empty() ? std::string() : host_->path_of_uri(pending.uri);
    if (path.empty()) return false;
    std::string const key = key_of(path);
    TimeoutVerdict const verdict =
        quarantine_.timed_out(key, pending.sent_at, now, last_heard_, changed_recently_(path, now));
    if (verdict == TimeoutVerdict::quarantined)
      set_aside_(path, "it stopped answering its requests", Reclaim::restart, false, std::nullopt, false);
    return verdict == TimeoutVerdict::engine_stalled;
  }

  // Several files timed out while clangd answered nothing: the engine is
  // stuck, not a file. The file asked first waits out a term.
  void engine_stalled_() {
    std::optional<std::string> const first = quarantine_.first_stalled();
    base::log::warning("clangd answers nothing on several files ({})", host_->root_directory());
    host_->record_event("engine-stalled", {{"firstFile", first.value_or("")}});
    std::vector<std::string> files;
    for (auto const& [id, pending] : pending_)
      if (pending.kind == 0 && !pending.uri.empty())
        if (std::string path = host_->path_of_uri(pending.uri); !path.empty()) files.push_back(path);
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    incident_("engine-stalled", {{"firstFile", first.value_or("")}}, files, true);
    if (first)
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty() && key_of(doc.path) == *first)
          set_aside_(doc.path, "clangd stopped answering after it", Reclaim::keep, false, std::nullopt, false);
    add_issue_({"engine-timeout", "clangd stopped answering; it was restarted", "marnel.restartServer", "engine"});
    request_restart_("clangd stopped answering", RestartCause::recovery);
  }

  void update_quarantine_issue_() {
    std::erase_if(issues_, [](Issue const& issue) { return quarantine_issue(issue.code); });
    for (Issue& issue : quarantine_issues(quarantine_.members(), disk_hazards_, ledger_)) issues_.push_back(std::move(issue));
    host_->status_changed();
  }

  std::string ledger_path_() const {
    return base::join_path(host_->cache_directory(), "crash-ledger.json", base::host_path_style());
  }

  void read_ledger_() {
    if (ledger_read_) return;
    ledger_read_ = true;
    LedgerRead read = read_crash_ledger(ledger_path_());
    ledger_ = std::move(read.ledger);
    if (read.damaged) host_->record_event("crash-ledger-damaged", {{"keptAs", read.set_aside}});
    // Entries of another clangd or older than 30 days no longer count.
    auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock.wall_now());
    if (!ledger_.empty() && ledger_.prune(executable_identity_(), wall)) write_ledger_();
  }

  std::string executable_identity_() const {
    return executable_sha256_.valid() ? executable_sha256_.get() : std::string();
  }

  void write_ledger_() {
    if (auto written = write_crash_ledger(ledger_path_(), ledger_); !written)
      base::log::info("the crash ledger of {} could not be written: {}", host_->root_directory(),
                      written.error().message);
  }

  std::string content_identity_(std::string_view key, std::string const& path) const {
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key) return base::sha256_hex(doc.text);
    auto bytes = os::fs::read(os::fs::from_utf8(path));
    return bytes ? base::sha256_hex(*bytes) : std::string();
  }

  // ---- Exits, restarts and files set aside ----

  enum class Reclaim : std::int32_t { keep = 0, restart = 1, spin = 2, settle = 3 };

  // What the end of one clangd leaves for its settlement half a second later,
  // when its exit status and the last lines of its log have arrived.
  struct PendingExit {
    std::int32_t generation = 0;
    SteadyTime noticed_at{};
    std::set<std::string> candidates;  // files of unanswered requests and of recent edits
    std::vector<std::string> unanswered;
    std::vector<std::string> in_flight;
    std::optional<ExitCondition> condition;
  };

  struct Aside {
    std::string structure;
    bool for_failed_module = false;
    std::optional<std::uint64_t> content_hash;
    bool from_disk = false;
  };

  static std::string utc_text_(std::chrono::system_clock::time_point at) {
    return std::format("{:%FT%TZ}", std::chrono::floor<std::chrono::milliseconds>(at));
  }

  json restart_history_json_() const {
    json out = json::array();
    for (auto const& [at, reason] : restart_history_) out.push_back({{"at", at}, {"reason", reason}});
    return out;
  }

  void touch_(std::string_view path) {
    if (path.empty()) return;
    touched_at_[key_of(path)] = now_();
  }

  // The file changed in the last ten seconds: clangd is rebuilding it, not stuck on it.
  bool changed_recently_(std::string_view path, SteadyTime now) const {
    auto it = touched_at_.find(key_of(path));
    return it != touched_at_.end() && now - it->second < std::chrono::seconds(10);
  }

  // The clangd that ended: what it was asked and building, kept for the
  // settlement, and when it may start again.
  void handle_closed_() {
    if (closed_generation_ == generation_) return;
    closed_generation_ = generation_;
    recovery_pending_ = false;
    bool const was_initialized = initialized_;
    SteadyTime const now = now_();
    PendingExit exit;
    exit.generation = generation_;
    exit.noticed_at = now;
    for (auto const& [id, pending] : pending_) {
      if (pending.kind != 0) continue;
      std::string const path = pending.uri.empty() ? std::string() : host_->path_of_uri(pending.uri);
      if (!path.empty()) exit.candidates.insert(path);
      exit.unanswered.push_back(pending.method);
    }
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && changed_recently_(doc.path, now)) exit.candidates.insert(doc.path);
    exit.in_flight = builds_in_flight_.files();
    builds_in_flight_.clear();
    drop_session_();
    host_->forget_engine_diagnostics("clangd");
    if (!was_initialized && !load_failure_.empty()) {
      become_incompatible_(load_failure_);
      return;
    }
    std::optional<os::process::exit_status> status = process_ ? process_->exit_status() : std::nullopt;
    // The runtime reports an end by a signal as abnormal, with 128 + the signal.
    if (status) exit.condition = exit_condition(status->code, status->abnormal, exit_host());
    std::string const how = exit.condition ? exit.condition->text() : std::string("exit status unknown");
    base::log::warning("clangd ended ({}): {}{}", host_->root_directory(), how,
                       was_initialized ? "" : ", before it answered initialize");
    pending_exit_ = std::move(exit);
    settle_at_ = now + std::chrono::milliseconds(500);
    if (!was_initialized) {
      ++early_exits_;
      if (early_exits_ >= 2) host_->engine_settled("clangd", json::object());
    }
    add_issue_({"engine-crashed", std::format("clangd ended unexpectedly ({}); it is being restarted", how),
                "marnel.exportDiagnosticBundle", "engine"});
    ExitBackoff::Next const next = exit_backoff_.exited(now, restart_gate_);
    restart_cause_ = RestartCause::crash;
    restart_at_ = next.restart_at;
    if (next.crash_loop) {
      // A clangd that keeps ending is left alone for minutes; meanwhile
      // everything that waited for it is answered without it.
      unavailable_ = true;
      flush_deferred_without_engine_();
      host_->engine_settled("clangd", json::object());
      restart_reason_ = "clangd kept crashing";
      remove_issue_("engine-crash-loop");
      issues_.push_back({"engine-crash-loop", crash_loop_message(next.exits, next.minutes), "marnel.restartClangd",
                         "engine"});
      base::log::warning("clangd ({}) exited {} times in five minutes: starting it again in {} minute(s)",
                         host_->root_directory(), next.exits, next.minutes);
      host_->record_event("engine-crash-loop", {{"exits", static_cast<std::uint64_t>(next.exits)},
                                                {"restartInMinutes", next.minutes}});
    } else {
      restart_reason_ = "recovering from an exit";
    }
    withhold_restart_(restart_reason_, RestartCause::crash);
    host_->status_changed();
  }

  // The exit is accounted for: its record, the files suspected of it (set
  // aside at once when the evidence is conclusive, at a second exit within
  // ten minutes otherwise) and the crash ledger.
  void settle_exit_() {
    if (!pending_exit_) return;
    PendingExit exit = std::move(*pending_exit_);
    pending_exit_.reset();
    settle_at_.reset();
    SteadyTime const now = now_();
    std::optional<ExitCondition> condition = exit.condition;
    if (!condition && process_)
      if (auto status = process_->exit_status()) condition = exit_condition(status->code, status->abnormal, exit_host());
    bool const abnormal = condition && condition->kind != 0;
    std::optional<std::string> named;
    std::string const reported = std::exchange(crash_file_, std::string());
    if (!reported.empty()) {
      std::string file = base::canonical_path(reported);
      if (file.empty()) file = reported;
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty() && base::same_path(doc.path, file, folds())) file = doc.path;
      named = file;
    }
    ExitCondition const known = condition.value_or(ExitCondition{});
    ExitSuspects const suspects = exit_suspects(
        known, named, exit.in_flight, std::vector<std::string>(exit.candidates.begin(), exit.candidates.end()));
    std::vector<std::string> sorted = suspects.files;
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    json record = {{"at", utc_text_(options_.clock.wall_now())},
                   {"exitCode", condition ? json(condition->code) : json(nullptr)},
                   {"exitCondition", abnormal ? json(condition->text()) : json(nullptr)},
                   {"endedByEnvironment", abnormal},
                   {"endedFromOutside", condition && condition->kind == 2},
                   {"crashFile", named ? json(reported) : json(nullptr)},
                   {"clangd", {{"version", options_.version}, {"sha256", executable_identity_()}}},
                   {"unansweredRequests", exit.unanswered},
                   {"buildsInFlight", exit.in_flight},
                   {"suspectRule", to_string(suspects.rule)},
                   {"suspects", sorted}};
    if (!sorted.empty())
      record["reproduce"] = {{"file", sorted.front()},
                             {"command", std::format("{} --check={}", options_.clangd, sorted.front())},
                             {"directory", process_config_.root}};
    last_exit_ = record;
    host_->record_event("engine-exit", {{"recentExits", exit_backoff_.recent()},
                                        {"suspects", sorted},
                                        {"exitCode", record["exitCode"]},
                                        {"exitCondition", record["exitCondition"]},
                                        {"suspectRule", record["suspectRule"]},
                                        {"crashFile", record["crashFile"]}});
    std::string const root = host_->root_directory();
    std::string while_text;
    if (suspects.rule == ExitSuspects::Rule::in_flight)
      while_text = suspects.files.size() == 1 ? std::format(" while building {}", suspects.files.front())
                                              : std::format(" while building {} files", suspects.files.size());
    if (named) {
      base::log::warning("clangd crashed while building {} ({}{})", reported, root,
                         abnormal ? std::format("; ended by {}", condition->text()) : std::string());
      remove_issue_("engine-crashed");
      add_issue_({"engine-crashed",
                  std::format("clangd crashed while building {}; it was restarted without it", base::file_name(*named)),
                  "marnel.exportDiagnosticBundle", "engine"});
    } else if (abnormal) {
      base::log::warning("clangd ended by {}{} ({})", condition->text(), while_text, root);
      remove_issue_("engine-crashed");
      std::string message =
          suspects.conclusive
              ? std::format("clangd ended by {} while building {}; that file is answered by marnel's own engine "
                            "meanwhile",
                            condition->text(), base::file_name(suspects.files.front()))
              : std::format("clangd ended by {}{}", condition->text(),
                            suspects.rule == ExitSuspects::Rule::in_flight
                                ? std::format(" while building {} files", suspects.files.size())
                                : std::string());
      add_issue_({"engine-crashed", std::move(message), "marnel.exportDiagnosticBundle", "engine"});
    } else if (condition) {
      base::log::warning("clangd exited with {}{} ({})", condition->code, while_text, root);
    }
    incident_("engine-crash", record, sorted, false);

    std::erase_if(exit_strikes_, [&](auto const& strike) { return now - strike.second > std::chrono::seconds(600); });
    bool ledger_changed = false;
    for (std::string const& file : suspects.files) {
      std::string const key = key_of(file);
      bool const on_disk = disk_hazards_.contains(key);
      if (!on_disk && !suspects.conclusive && !exit_strikes_.contains(key)) {
        exit_strikes_[key] = now;
        base::log::info("clangd exited while working on {} ({}); it stays with clangd, and a second exit within {} "
                        "minutes sets it aside",
                        file, root, 10);
        host_->record_event("exit-strike", {{"file", file}});
        continue;
      }
      exit_strikes_.erase(key);
      std::string const why =
          named ? "clangd crashed while building it"
                : suspects.rule == ExitSuspects::Rule::in_flight && abnormal
                      ? std::format("clangd ended by {} while building it", condition->text())
                      : std::string("clangd exited while working on it");
      set_aside_(file, why, Reclaim::keep, false, std::nullopt, on_disk);
      if (on_disk || suspects.rule == ExitSuspects::Rule::guessed) continue;
      std::string const text = abnormal ? condition->text() : named ? "crash" : "exit";
      read_ledger_();
      auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock.wall_now());
      auto const& entry = ledger_.exited(key, file, executable_identity_(), text, content_identity_(key, file), "", wall);
      ledger_changed = true;
      base::log::info("{} has ended clangd {} time{} ({}); it is not given back for {} minutes, whatever changes ({})",
                      file, entry.exits, entry.exits == 1 ? "" : "s", entry.condition, entry.term, root);
      host_->record_event("crash-ledger", {{"file", file},
                                           {"exits", entry.exits},
                                           {"termMinutes", entry.term},
                                           {"condition", entry.condition}});
    }
    if (ledger_changed) {
      write_ledger_();
      schedule_ledger_check_();
      update_quarantine_issue_();
    }
    host_->status_changed();
  }

  // Takes a file from clangd: closed there, answered by the next engine,
  // and clangd won back as `reclaim` says.
  void set_aside_(std::string const& file, std::string const& why, Reclaim reclaim, bool for_failed_module,
                  std::optional<std::uint64_t> content_hash, bool from_disk) {
    std::string const key = key_of(file);
    SteadyTime const now = now_();
    if (auto it = asides_.find(key); it != asides_.end() && quarantine_.contains(key)) {
      if (from_disk) it->second.from_disk = true;
      return;
    }
    if (!quarantine_.contains(key)) quarantine_.put(key, now);
    Aside aside{{}, for_failed_module, content_hash, from_disk};
    std::optional<std::string> state;
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key) continue;
      aside.structure = structure_of_text_(doc.text);
      if (auto s = file_states_.find(doc.uri); s != file_states_.end()) state = s->second;
      forget_typing_(doc.uri);
      bool const was_open = open_versions_.erase(doc.uri) > 0;
      sent_hashes_.erase(doc.uri);
      insertions_.erase(doc.uri);
      awaiting_first_diagnostics_.erase(doc.uri);
      if (!ready_ || !was_open) continue;
      auto s = file_states_.find(doc.uri);
      if (reclaim == Reclaim::settle && s != file_states_.end() && engine_working(s->second)) {
        // Closing a file clangd is building can leave it spinning: it is
        // closed once the build ends, or clangd restarted without it.
        auto const last = last_build_(doc.uri);
        disk_builds_[doc.uri] = {file, last ? now + 3 * std::max<std::chrono::nanoseconds>(*last, std::chrono::milliseconds(500))
                                            : now + std::chrono::seconds(20)};
        continue;
      }
      (void)send_(lsp::make_notification("textDocument/didClose",
                                         {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
    }
    asides_[key] = std::move(aside);
    std::string const root = host_->root_directory();
    base::log::warning("setting {} aside from clangd for a while ({}): {}; clangd was {}; marnel's engine answers for it",
                       file, root, why, state.value_or("in an unknown state"));
    json detail = {{"file", file}, {"why", why}, {"clangdState", state.value_or("")}};
    host_->record_event("file-set-aside", detail);
    incident_("file-set-aside", detail, {file}, true);
    update_quarantine_issue_();
    if (reclaim == Reclaim::spin) {
      reclaim_spin_(file);
    } else if (reclaim == Reclaim::restart && ready_) {
      if (state && !engine_working(*state)) return;
      if (changed_recently_(file, now)) {
        base::log::info("not restarting clangd ({}) for {} yet: it is rebuilding after a source changed", root,
                        base::file_name(file));
        host_->record_event("restart-deferred", {{"file", file}, {"why", "a source it needs changed recently"}});
        deferred_reclaims_[key] = file;
        return;
      }
      schedule_restart_(std::format("clangd kept working on {} after it was set aside", base::file_name(file)));
    }
  }

  // The module it provides and those it imports: a changed structure may
  // build where the old one did not.
  static std::string structure_of_text_(std::string_view text) {
    project::ScanResult const scan = project::scan_source(text, false);
    std::string key(project::provided_name(scan));
    for (std::string const& name : project::required_names(scan)) key += "|" + name;
    return key;
  }

  // A clangd that will not finish a file it was told to let go of is
  // restarted, past the restart cap when need be.
  void reclaim_spin_(std::string const& file) {
    if (!ready_) return;
    SteadyTime const now = now_();
    if (restart_gate_.at_cap(now, RestartCause::recovery)) {
      base::log::warning(
          "restarting clangd ({}) past the restart cap: it cannot be left spinning on {}, which stays with marnel's "
          "engine",
          host_->root_directory(), base::file_name(file));
      host_->record_event("engine-restart-past-cap", {{"file", file}});
    }
    restart_(std::format("clangd would not finish {}", base::file_name(file)), RestartCause::recovery);
  }

  // A recovery restart at the restart gate's earliest time.
  void schedule_restart_(std::string const& reason) {
    SteadyTime const now = now_();
    if (unavailable_ && restart_at_ && restart_cause_ == RestartCause::crash) return;
    SteadyTime const earliest = restart_gate_.earliest(now, RestartCause::recovery);
    if (restart_gate_.at_cap(now, RestartCause::recovery)) note_backoff_(reason, RestartCause::recovery, earliest);
    if (restart_at_ && *restart_at_ <= earliest) return;
    restart_at_ = earliest;
    restart_reason_ = reason;
    restart_cause_ = RestartCause::recovery;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(earliest - now).count();
    host_->record_event("engine-restart-scheduled", {{"reason", reason}, {"cause", "recovery"}, {"seconds", seconds}});
    base::log::info("restarting clangd ({}) in {} s: {}", host_->root_directory(), seconds, reason);
  }

  void request_restart_(std::string const& reason, RestartCause cause) {
    SteadyTime const now = now_();
    if (cause != RestartCause::user && unavailable_ && restart_at_ && restart_cause_ == RestartCause::crash) return;
    SteadyTime const earliest = restart_gate_.earliest(now, cause);
    if (earliest <= now) {
      restart_(reason, cause);
      return;
    }
    if (restart_gate_.at_cap(now, cause)) note_backoff_(reason, cause, earliest);
    if (restart_at_ && *restart_at_ <= earliest) return;
    restart_at_ = earliest;
    restart_reason_ = reason;
    restart_cause_ = cause;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(earliest - now).count();
    host_->record_event("engine-restart-deferred", {{"reason", reason}, {"cause", to_string(cause)}, {"seconds", seconds}});
    base::log::info("restarting clangd ({}) in {} s: {}", host_->root_directory(), seconds, reason);
  }

  void note_backoff_(std::string const& reason, RestartCause cause, SteadyTime earliest) {
    SteadyTime const now = now_();
    auto const delay = earliest - now;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(delay).count() + 1;
    std::size_t const recent = restart_gate_.recent(now, cause);
    std::string message = std::format(
        "clangd was restarted {} times in the last {} minutes ({}); the next restart waits about {} minute{}. Restart "
        "clangd to try now",
        recent, 10, cause == RestartCause::plan ? "the engine database kept changing" : "clangd kept stopping", minutes,
        delay < std::chrono::seconds(60) ? "" : "s");
    bool const first = std::ranges::none_of(issues_, [](Issue const& i) { return i.code == "engine-restart-capped"; });
    remove_issue_("engine-restart-capped");
    issues_.push_back({"engine-restart-capped", std::move(message), "marnel.restartClangd", "engine"});
    if (!first) return;
    base::log::warning("restarting clangd ({}) only in {} s: already {} restarts in the last {} minutes ({})",
                       host_->root_directory(), seconds, recent, 10, reason);
    json detail = {{"reason", reason}, {"cause", to_string(cause)}, {"seconds", seconds}};
    host_->record_event("engine-restart-capped", detail);
    incident_("restart-backoff", detail, {}, false);
    host_->status_changed();
  }

  // The runner's table of granted directories lasts the session: its last
  // starts are kept for the user. No grants are given yet, so every start is
  // free and nothing is withheld.
  bool withhold_restart_(std::string const& reason, RestartCause cause) {
    std::uint64_t const per_start = 0;
    if (start_budget_.automatic(per_start)) return false;
    std::uint64_t const left = start_budget_.left(per_start).value_or(0);
    restart_at_.reset();
    std::string const plural = left == 1 ? " is" : "s are";
    std::string const root = host_->root_directory();
    if (closed_generation_ != generation_ && process_ && process_->running()) {
      base::log::warning("clangd ({}) is not restarted ({}): {} start{} left this session, kept for the person", root,
                         reason, left, plural);
      host_->record_event("engine-restart-withheld",
                          {{"startsLeft", left}, {"reason", reason}, {"cause", to_string(cause)}});
      remove_issue_("engine-restart-withheld");
      issues_.push_back({"engine-restart-withheld",
                         std::format("clangd was not restarted ({}): {} start{} left this session before the server "
                                     "must be restarted. Restart clangd to use one, or Restart Server to have them "
                                     "all back",
                                     reason, left, plural),
                         "marnel.restartClangd", "engine"});
    } else {
      if (!paused_) {
        paused_ = true;
        unavailable_ = true;
        flush_deferred_without_engine_();
        host_->engine_settled("clangd", json::object());
        base::log::warning("clangd ({}) is paused: it was started {} times this session and {} start{} left before "
                           "the server must be restarted; not restarting it for: {}",
                           root, start_budget_.starts(), left, plural, reason);
        host_->record_event("engine-paused", {{"starts", start_budget_.starts()},
                                              {"startsLeft", left},
                                              {"reason", reason},
                                              {"cause", to_string(cause)}});
      }
      remove_issue_("engine-paused");
      remove_issue_("engine-crash-loop");
      issues_.push_back({"engine-paused",
                         std::format("clangd is paused: it was started {} times this session and {} start{} left "
                                     "before the server must be restarted. marnel's own engine answers meanwhile. "
                                     "Restart clangd to use one, or Restart Server to have them all back",
                                     start_budget_.starts(), left, plural),
                         "marnel.restartClangd", "engine"});
    }
    host_->status_changed();
    return true;
  }

  // The old clangd is stopped on a thread of its own, which owns it; the
  // next one starts when that thread reports it reaped.
  void restart_(std::string const& reason, RestartCause cause) {
    if (incompatible_) return;
    settle_exit_();
    if (cause != RestartCause::user && withhold_restart_(reason, cause)) return;
    SteadyTime const now = now_();
    base::log::info("restarting clangd ({}): {} ({})", host_->root_directory(), reason,
                    cause == RestartCause::user ? std::string_view("not counted against clangd") : to_string(cause));
    restart_gate_.record(now, cause);
    ++restarts_;
    restart_history_.emplace_back(utc_text_(options_.clock.wall_now()), reason);
    while (restart_history_.size() > 20) restart_history_.pop_front();
    host_->record_event("engine-restart", {{"reason", reason}, {"cause", to_string(cause)}});
    restart_at_.reset();
    restart_postponed_at_.reset();
    remove_issue_("engine-restart-capped");
    was_initialized_for_exit_ = initialized_;
    drop_session_();
    closed_generation_ = generation_;
    if (reaper_.joinable()) reaper_.join();
    if (!process_) {
      start_process_();
      return;
    }
    if (process_->running() && was_initialized_for_exit_) (void)send_(lsp::make_notification("exit", nullptr));
    reaping_ = true;
    reaper_ = std::thread([process = std::move(process_), sink = event_sink_]() mutable {
      process->stop(500);
      process.reset();
      sink({{"kind", "reaped"}});
    });
  }

  // A restart the engine chose waits while the user types: until 3 s after
  // the last edit, and a minute at most. One after a crash does not wait.
  bool wait_for_typing_(SteadyTime now) {
    if (restart_cause_ == RestartCause::crash || !last_edit_at_ || now - *last_edit_at_ >= std::chrono::seconds(3)) {
      restart_postponed_at_.reset();
      return false;
    }
    if (!restart_postponed_at_) restart_postponed_at_ = now;
    SteadyTime const latest = *restart_postponed_at_ + std::chrono::seconds(60);
    if (now >= latest) {
      restart_postponed_at_.reset();
      return false;
    }
    restart_at_ = std::min(*last_edit_at_ + std::chrono::seconds(3), latest);
    return true;
  }

  // A file that ended clangd in an earlier run stays away from it until its
  // term on the crash ledger is over.
  void keep_ledger_hold_(std::string const& path) {
    if (path.empty() || quarantined_(path)) return;
    if (!ledger_read_ && !is_regular_file(ledger_path_())) return;
    std::string const key = key_of(path);
    read_ledger_();
    if (ledger_.find(key) == nullptr || ledger_verdict_(key) != CrashLedger::Verdict::hold) return;
    set_aside_(path, "it ended clangd before and its term is not over", Reclaim::keep, false, std::nullopt, false);
    schedule_ledger_check_();
  }

  // clangd built a file that had ended it without ending: it is cleared.
  void ledger_survived_(std::string const& path) {
    if (path.empty() || !ledger_read_ || quarantined_(path)) return;
    if (!ledger_.survived(key_of(path))) return;
    base::log::info("clangd built {} without ending; the crash ledger forgets it ({})", path, host_->root_directory());
    write_ledger_();
    update_quarantine_issue_();
  }

  // One minute after clangd came back, the Issues of its troubles go.
  void confirm_recovery_(SteadyTime now) {
    if (!recovery_pending_ || !up_since_ || now - *up_since_ < std::chrono::seconds(60)) return;
    recovery_pending_ = false;
    std::size_t const removed = std::erase_if(issues_, [](Issue const& i) { return timer_issue(i.code); });
    if (removed == 0) return;
    base::log::info("clangd ({}) has been up for {} s: it recovered", host_->root_directory(), 60);
    host_->status_changed();
  }

  // 0 no ledger entry (or one of another clangd), 1 hold, 2 it may go back.
  CrashLedger::Verdict ledger_verdict_(std::string const& key) {
    read_ledger_();
    CrashLedger::Entry const* entry = ledger_.find(key);
    if (entry == nullptr) return CrashLedger::Verdict::clear;
    auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock.wall_now());
    return ledger_.verdict(key, executable_identity_(), wall, content_identity_(key, entry->file), "");
  }

  // Gives a set-aside file back to clangd: open again, or held until a
  // database has it.
  void hand_back_(std::string const& key, std::string_view why) {
    quarantine_.release(key);
    asides_.erase(key);
    deferred_reclaims_.erase(key);
    SteadyTime const now = now_();
    for (DocumentView const& doc : host_->documents()) {
      if (doc.path.empty() || key_of(doc.path) != key) continue;
      base::log::info("handing {} back to clangd ({}): {}", doc.path, host_->root_directory(), why);
      host_->record_event("file-handed-back", {{"file", doc.path}, {"why", why}});
      if (disk_builds_.erase(doc.uri) > 0 && ready_)
        (void)send_(lsp::make_notification("textDocument/didClose",
                                           {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
      if (ready_ && !excluded_path_(doc.path) && !open_versions_.contains(doc.uri)) open_or_hold_(doc, true, now);
    }
  }

  // Files whose quarantine term is over go back, unless the crash ledger
  // still holds them or their text is the one clangd spun on.
  void release_due_files_(SteadyTime now) {
    std::vector<std::string> const due = quarantine_.due(now);
    if (due.empty()) return;
    for (std::string const& key : due) {
      if (ledger_verdict_(key) == CrashLedger::Verdict::hold) {
        quarantine_.put(key, now);
        continue;
      }
      auto aside = asides_.find(key);
      if (aside != asides_.end() && aside->second.content_hash) {
        bool const same = std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
          return !doc.path.empty() && key_of(doc.path) == key && text_hash(doc.text) == *aside->second.content_hash;
        });
        if (same) {
          quarantine_.put(key, now);
          continue;
        }
      }
      if (aside != asides_.end() && aside->second.from_disk && disk_hazards_.contains(key)) {
        quarantine_.put(key, now);
        continue;
      }
      hand_back_(key, "its time was up");
    }
    update_quarantine_issue_();
  }

  // The crash ledger's terms run on the wall clock, across server runs:
  // the next check is one second after the earliest term of a held file.
  void schedule_ledger_check_() {
    ledger_check_at_.reset();
    auto const wall = std::chrono::time_point_cast<std::chrono::microseconds>(options_.clock.wall_now());
    SteadyTime const now = now_();
    for (std::string const& key : ledger_.keys()) {
      CrashLedger::Entry const* entry = ledger_.find(key);
      if (entry == nullptr || !quarantine_.contains(key) || entry->retry_at <= wall) continue;
      SteadyTime const at = now + (entry->retry_at - wall) + std::chrono::seconds(1);
      if (!ledger_check_at_ || at < *ledger_check_at_) ledger_check_at_ = at;
    }
  }

  void hand_back_ledger_files_() {
    ledger_check_at_.reset();
    if (!ledger_read_ || ledger_.empty()) return;
    std::vector<std::string> back;
    for (auto const& [key, aside] : asides_)
      if (!aside.content_hash && !aside.from_disk && quarantine_.contains(key) && ledger_.find(key) != nullptr &&
          ledger_verdict_(key) == CrashLedger::Verdict::retry)
        back.push_back(key);
    for (std::string const& key : back) hand_back_(key, "its term is over");
    schedule_ledger_check_();
    if (!back.empty()) update_quarantine_issue_();
  }

  // A set-aside file whose reclaiming restart waited for its edits to
  // settle: restart now unless clangd has gone idle on it.
  void run_deferred_reclaims_(SteadyTime now) {
    std::map<std::string, std::string> entries = std::move(deferred_reclaims_);
    deferred_reclaims_.clear();
    for (auto const& [key, path] : entries) {
      if (!asides_.contains(key)) continue;
      if (changed_recently_(path, now)) {
        deferred_reclaims_[key] = path;
        continue;
      }
      std::optional<std::string> status;
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty() && key_of(doc.path) == key)
          if (auto s = file_states_.find(doc.uri); s != file_states_.end()) status = s->second;
      if (status && !engine_working(*status)) continue;
      schedule_restart_(std::format("clangd kept working on {} after it was set aside", base::file_name(path)));
      deferred_reclaims_.clear();
      return;
    }
  }

  // The user's restart gives every set-aside file another try, except those
  // held for their text on disk, and those the crash ledger holds while
  // automatic restarts are paused.
  void hand_back_on_request_() {
    read_ledger_();
    bool const ledger_holds_stay = paused_ || !start_budget_.automatic(0);
    if (!ledger_holds_stay) ledger_.try_all_again();
    json back = json::array();
    std::vector<std::string> keys;
    for (auto const& [key, aside] : asides_)
      if (!aside.from_disk && !(ledger_holds_stay && ledger_.find(key) != nullptr)) keys.push_back(key);
    for (std::string const& key : keys) {
      quarantine_.release(key);
      asides_.erase(key);
      back.push_back(key);
    }
    for (std::string const& member : quarantine_.members())
      if (!asides_.contains(member)) quarantine_.release(member);
    deferred_reclaims_.clear();
    paused_ = false;
    for (std::string_view code : {"engine-crashed", "engine-timeout", "engine-crash-loop", "engine-paused",
                                  "engine-restart-withheld"})
      remove_issue_(code);
    exit_backoff_.reset();
    exit_strikes_.clear();
    if (!incompatible_) unavailable_ = false;
    host_->record_event("engine-restart-requested", {{"filesHandedBack", back}});
    update_quarantine_issue_();
  }

  // ---- Texts on disk that would stall clangd ----

  std::optional<std::string> disk_hazard_(std::string_view text, SteadyTime now, std::string const& key) const {
    HazardContext context;
    context.dot_names = traits_.dot_name_rewrite;
    context.unit_stand_ins = traits_.own_import_stand_ins;
    context.database_published = plan_published_;
    context.files_opened = files_opened_;
    context.first_opened_at = first_opened_at_;
    context.pending = disk_unsafe_since_.contains(key);
    context.unit_planned_at = &unit_planned_at_;
    context.unprovided_imports = &unprovided_imports_;
    auto imports = file_imports_.find(key);
    context.file_imports = imports == file_imports_.end() ? nullptr : &imports->second;
    return disk_hazard(text, now, context);
  }

  bool checks_disk_(std::string_view path) const {
    return !path.empty() && project::is_cxx_source_name(path) &&
           (traits_.dot_name_rewrite || traits_.own_import_stand_ins);
  }

  // Reads the file and keeps it from clangd while its text on disk would
  // stall it; true when it is kept.
  bool check_disk_(std::string const& path, bool open) {
    if (!checks_disk_(path)) return false;
    auto text = os::fs::read(os::fs::from_utf8(path));
    return judge_disk_(path, text ? std::optional<std::string_view>(*text) : std::nullopt, open);
  }

  bool judge_disk_(std::string const& path, std::optional<std::string_view> text, bool open) {
    std::string const key = key_of(path);
    SteadyTime const now = now_();
    // An unreadable file is safe: clangd cannot read it either.
    std::optional<std::string> const reason = text ? disk_hazard_(*text, now, key) : std::nullopt;
    if (!reason) {
      disk_unsafe_since_.erase(key);
      if (disk_hazards_.erase(key) > 0) hand_back_from_disk_(key);
      return false;
    }
    if (reason->find("UP-02") != std::string::npos) disk_unsafe_since_.try_emplace(key, now);
    else disk_unsafe_since_.erase(key);
    if (auto it = disk_hazards_.find(key); it != disk_hazards_.end()) {
      it->second = {path, *reason};
    } else {
      disk_hazards_.emplace(key, DiskHazardNote{path, *reason});
      base::log::info("{} on disk would stall clangd ({}): {}; it is not given to clangd until that changes", path,
                      host_->root_directory(), *reason);
      host_->record_event("disk-unsafe", {{"file", path}, {"why", *reason}});
      std::string const id = reason->find("UP-01") != std::string::npos ? "WA-CLANGD-001" : "WA-CLANGD-002";
      Workaround const* row = find_workaround(id);
      incident_("workaround-premise",
                {{"workaround", id}, {"file", path}, {"why", *reason}, {"premise", row ? row->premise : ""}}, {path},
                true);
    }
    schedule_disk_recheck_(now);
    open = open || std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
             return !doc.path.empty() && key_of(doc.path) == key;
           });
    if (open && !excluded_path_(path))
      set_aside_(path, std::format("its text on disk would stall clangd: {}", *reason), Reclaim::settle, false,
                 std::nullopt, true);
    return true;
  }

  // A missing unit is waited for 6 s after the plan gave it, and 30 s at most.
  void schedule_disk_recheck_(SteadyTime now) {
    if (disk_hazards_.empty()) {
      disk_recheck_at_.reset();
      return;
    }
    std::optional<SteadyTime> at;
    auto consider = [&](SteadyTime t) {
      if (t > now && (!at || t < *at)) at = t;
    };
    for (auto const& [module, planned] : unit_planned_at_) consider(planned + UNIT_READ_GRACE);
    for (auto const& [key, since] : disk_unsafe_since_) consider(since + std::chrono::seconds(30));
    disk_recheck_at_ = at.value_or(now + UNIT_READ_GRACE);
  }

  void recheck_disk_(SteadyTime now) {
    disk_recheck_at_.reset();
    std::vector<std::pair<std::string, std::string>> files;
    for (auto const& [key, hazard] : disk_hazards_) files.emplace_back(key, hazard.path);
    for (auto const& [key, path] : files) {
      auto text = os::fs::read(os::fs::from_utf8(path));
      if (!text) continue;
      std::optional<std::string> hazard = disk_hazard_(*text, now, key);
      auto since = disk_unsafe_since_.find(key);
      if (hazard && hazard->find("UP-02") != std::string::npos && since != disk_unsafe_since_.end() &&
          now - since->second >= std::chrono::seconds(30)) {
        base::log::warning("{}: the plan has given no unit for what it imports in {} s; clangd reads it as it is ({})",
                           key, 30, host_->root_directory());
        host_->record_event("disk-unsafe-given-up", {{"file", key}, {"why", *hazard}});
        hazard.reset();
      }
      if (hazard) {
        disk_hazards_[key].reason = *hazard;
        continue;
      }
      disk_hazards_.erase(key);
      disk_unsafe_since_.erase(key);
      hand_back_from_disk_(key);
    }
    if (!disk_hazards_.empty()) schedule_disk_recheck_(now);
  }

  // A file set aside for its text on disk goes back, unless it was also set
  // aside for something else.
  void hand_back_from_disk_(std::string const& key) {
    auto it = asides_.find(key);
    if (it == asides_.end() || !it->second.from_disk) return;
    if (it->second.content_hash || it->second.for_failed_module) {
      it->second.from_disk = false;
      update_quarantine_issue_();
      return;
    }
    hand_back_(key, "its text on disk is safe for clangd again");
    update_quarantine_issue_();
  }

  // Files clangd was still building when they were found unsafe on disk are
  // closed once the build ends; one still building at its deadline costs a
  // restart without it.
  void settle_disk_builds_(SteadyTime now) {
    for (auto it = disk_builds_.begin(); it != disk_builds_.end();) {
      auto state = file_states_.find(it->first);
      bool const working = state != file_states_.end() && engine_working(state->second);
      if (working && now < it->second.deadline) {
        ++it;
        continue;
      }
      std::string const uri = it->first;
      std::string const path = it->second.path;
      it = disk_builds_.erase(it);
      if (!ready_) continue;
      (void)send_(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(uri)}}}}));
      if (working) {
        base::log::warning("clangd ({}) is still building {} {} ms after its text on disk was found to spin it: "
                           "restarting clangd without it",
                           host_->root_directory(), base::file_name(path), 1500);
        reclaim_spin_(path);
        return;
      }
    }
  }

  // Changes of files whose text on disk would stall clangd are kept from
  // it. Many changes at once are read on a thread of their own, so the
  // session keeps answering meanwhile.
  void notify_watched_files_(json const& message) {
    json const* changes = lsp::find_path(message, {"params", "changes"});
    if (changes == nullptr || !changes->is_array()) {
      (void)send_(to_engine_(message));
      return;
    }
    std::vector<std::string> paths;
    for (json const& change : *changes) {
      std::string const uri = change.is_object() ? change.value("uri", "") : std::string();
      std::string const path = uri.empty() ? std::string() : host_->path_of_uri(uri);
      paths.push_back(checks_disk_(path) ? path : std::string());
    }
    if (changes->size() <= 20) {
      std::vector<std::optional<std::string>> texts;
      for (std::string const& path : paths) {
        if (path.empty()) {
          texts.emplace_back();
          continue;
        }
        auto text = os::fs::read(os::fs::from_utf8(path));
        texts.push_back(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
      }
      forward_watched_files_(message, paths, texts);
      return;
    }
    // The texts stay off the event, which must hold only valid UTF-8.
    if (disk_reader_.joinable()) disk_reader_.join();
    auto read = std::make_shared<DiskRead>(DiskRead{message, std::move(paths), {}});
    disk_reads_.push_back(read);
    disk_reader_ = std::thread([read, sink = event_sink_] {
      for (std::string const& path : read->paths) {
        auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
        read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
      }
      sink({{"kind", "disk-read"}});
    });
  }

  void handle_disk_read_() {
    if (disk_reads_.empty()) return;
    if (disk_reader_.joinable()) disk_reader_.join();
    std::shared_ptr<DiskRead> read = std::move(disk_reads_.front());
    disk_reads_.pop_front();
    forward_watched_files_(read->message, read->paths, read->texts);
  }

  void forward_watched_files_(json const& message, std::vector<std::string> const& paths,
                              std::vector<std::optional<std::string>> const& texts) {
    json const& changes = message["params"]["changes"];
    json kept = json::array();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      bool const held = i < paths.size() && !paths[i].empty() &&
                        judge_disk_(paths[i], texts[i] ? std::optional<std::string_view>(*texts[i]) : std::nullopt,
                                    false);
      if (!held) kept.push_back(changes[i]);
    }
    if (!ready_ || kept.empty()) return;
    if (kept.size() == changes.size()) {
      (void)send_(to_engine_(message));
      return;
    }
    json copy = message;
    copy["params"]["changes"] = std::move(kept);
    (void)send_(to_engine_(copy));
  }

  // ---- Implementation units for clangd's index ----

  // The module structure of every file of the engine database, read on a
  // thread of its own: which files implement which module.
  void scan_database_units_() {
    if (!options_.prime_implementations || !traits_.foreground_implementations || database_paths_.empty()) return;
    if (unit_scanner_.joinable()) unit_scanner_.join();
    auto scan = std::make_shared<UnitScan>();
    scan->paths = database_paths_;
    unit_scans_.push_back(scan);
    unit_scanner_ = std::thread([scan, sink = event_sink_] {
      for (std::string const& path : scan->paths) {
        auto text = os::fs::read(os::fs::from_utf8(path));
        scan->scans.push_back(text ? project::scan_source(*text, false) : project::ScanResult{});
      }
      sink({{"kind", "units-scanned"}});
    });
  }

  void take_unit_scan_() {
    if (unit_scans_.empty()) return;
    if (unit_scanner_.joinable()) unit_scanner_.join();
    std::shared_ptr<UnitScan> scan = std::move(unit_scans_.front());
    unit_scans_.pop_front();
    implementation_units_.clear();
    module_of_file_.clear();
    interface_units_.clear();
    unit_imports_.clear();
    for (std::size_t i = 0; i < scan->paths.size() && i < scan->scans.size(); ++i) {
      project::ScanResult const& result = scan->scans[i];
      std::string const key = key_of(scan->paths[i]);
      unit_imports_[key] = project::required_names(result);
      if (!result.declaration || result.declaration->name.empty()) continue;
      module_of_file_[key] = result.declaration->name;
      if (result.declaration->exported) interface_units_.insert(key);
      else if (result.declaration->partition.empty())
        implementation_units_[result.declaration->name].push_back(scan->paths[i]);
    }
    for (DocumentView const& view : host_->documents()) queue_implementations_of_(view.path);
    pump_implementations_(now_());
  }

  // The units that hold the definitions of what an opened file uses go
  // first: those of its own module, then of the modules it imports.
  void queue_implementations_of_(std::string_view path) {
    if (path.empty() || !options_.prime_implementations || !traits_.foreground_implementations) return;
    std::string const key = key_of(path);
    std::vector<std::string> modules;
    auto add = [&](std::string name) {
      name = name.substr(0, name.find(':'));
      if (!name.empty() && std::ranges::find(modules, name) == modules.end()) modules.push_back(std::move(name));
    };
    if (auto own = module_of_file_.find(key); own != module_of_file_.end()) add(own->second);
    if (auto imports = unit_imports_.find(key); imports != unit_imports_.end())
      for (std::string const& name : imports->second)
        if (!name.starts_with(':')) add(name);
    std::size_t count = 0;
    for (std::string const& module : modules) {
      auto units = implementation_units_.find(module);
      if (units == implementation_units_.end()) continue;
      for (std::string const& unit : units->second) {
        if (count > 15) return;
        if (base::same_path(unit, path, folds())) continue;
        if (queue_implementation_(unit, module, true)) ++count;
      }
    }
  }

  bool queue_implementation_(std::string const& path, std::string const& module, bool front) {
    std::string const key = key_of(path);
    if (queued_implementation_keys_.contains(key) || !database_files_.contains(key)) return false;
    if (auto built = implementations_built_.find(key);
        built != implementations_built_.end() && built->second == base::file_stamp(path))
      return false;
    bool const open = std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
      return !doc.path.empty() && key_of(doc.path) == key;
    });
    if (open) return false;
    queued_implementation_keys_.insert(key);
    if (front) implementation_queue_.emplace_front(path, module);
    else implementation_queue_.emplace_back(path, module);
    return true;
  }

  // One unit at a time, and none while the editor is busy: clangd's
  // workers are the editor's first.
  void pump_implementations_(SteadyTime now) {
    if (!ready_ || implementation_queue_.empty()) return;
    if (std::ranges::any_of(index_units_, [](auto const& unit) { return !unit.second.built; })) return;
    auto const quiet = std::chrono::milliseconds(options_.implementation_quiet_ms);
    if (last_activity_at_ && now - *last_activity_at_ < quiet) return;
    while (!implementation_queue_.empty()) {
      auto [path, module] = std::move(implementation_queue_.front());
      implementation_queue_.pop_front();
      std::string const key = key_of(path);
      queued_implementation_keys_.erase(key);
      std::string const uri = base::path_to_uri(path, base::host_path_style());
      if (index_units_.contains(key) || host_->has_document(host_->client_uri(uri))) continue;
      if (auto stamp = not_reopened_.find(key); stamp != not_reopened_.end()) {
        if (stamp->second == base::file_stamp(path)) continue;
        not_reopened_.erase(stamp);
      }
      auto text = os::fs::read(os::fs::from_utf8(path));
      if (!text) continue;
      std::string storage;
      std::string const sent = engine_text_(uri, *text, storage);
      if (!send_(lsp::make_notification("textDocument/didOpen", {{"textDocument",
                                                                   {{"uri", host_->engine_uri(uri)},
                                                                    {"languageId", "cpp"},
                                                                    {"version", 1},
                                                                    {"text", sent}}}})))
        return;
      base::log::info("opening {} in clangd for its index: it implements module {} ({})", path, module,
                      host_->root_directory());
      index_units_[key] = {path, uri, now, now, false};
      return;
    }
  }

  // clangd published diagnostics for a unit opened for its index: built.
  bool index_unit_built_(std::string const& uri) {
    for (auto& [key, unit] : index_units_) {
      if (host_->client_uri(unit.uri) != uri) continue;
      if (!unit.built) {
        unit.built = true;
        unit.used_at = now_();
        implementations_built_[key] = base::file_stamp(unit.path);
        host_->record_event("implementation-indexed", {{"file", unit.path}});
        pump_implementations_(now_());
      }
      return true;
    }
    return false;
  }

  void close_index_unit_(std::string const& key) {
    auto it = index_units_.find(key);
    if (it == index_units_.end()) return;
    (void)send_(
        lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(it->second.uri)}}}}));
    insertions_.erase(it->second.uri);
    index_units_.erase(it);
  }

  // A unit that does not build in two minutes is closed and not opened
  // again until it changes; a built one is closed ten minutes after its use.
  void watch_index_units_(SteadyTime now) {
    std::vector<std::string> closing;
    for (auto const& [key, unit] : index_units_) {
      if (!unit.built && now - unit.opened_at >= std::chrono::seconds(120)) {
        base::log::warning("{} did not build in clangd in {} minutes; it is not opened without the editor again until "
                           "it changes ({})",
                           unit.path, 2, host_->root_directory());
        host_->record_event("background-unit-stuck", {{"file", unit.path}, {"clangdState", ""}});
        not_reopened_[key] = base::file_stamp(unit.path);
        closing.push_back(key);
      } else if (unit.built && now - unit.used_at >= std::chrono::seconds(600)) {
        closing.push_back(key);
      }
    }
    for (std::string const& key : closing) close_index_unit_(key);
    pump_implementations_(now);
  }

  template <typename Earliest>
  void index_deadlines_(Earliest&& earliest) const {
    if (!ready_) return;
    bool building = false;
    for (auto const& [key, unit] : index_units_) {
      if (unit.built) {
        earliest(unit.used_at + std::chrono::seconds(600));
      } else {
        building = true;
        earliest(unit.opened_at + std::chrono::seconds(120));
      }
    }
    if (!building && !implementation_queue_.empty() && last_activity_at_)
      earliest(*last_activity_at_ + std::chrono::milliseconds(options_.implementation_quiet_ms));
  }

  template <typename Earliest>
  void recovery_deadlines_(Earliest&& earliest) const {
    if (settle_at_) earliest(*settle_at_);
    // Only while there is an Issue to clear, so an idle engine has no timer.
    if (recovery_pending_ && up_since_ && std::ranges::any_of(issues_, [](Issue const& i) { return timer_issue(i.code); }))
      earliest(*up_since_ + std::chrono::seconds(60));
    if (ledger_check_at_) earliest(*ledger_check_at_);
    if (disk_recheck_at_) earliest(*disk_recheck_at_);
    index_deadlines_(earliest);
    for (auto const& [uri, build] : disk_builds_) earliest(build.deadline);
    if (ready_)
      for (auto const& [key, path] : deferred_reclaims_) {
        auto touched = touched_at_.find(key);
        earliest(touched == touched_at_.end() ? SteadyTime{} : touched->second + std::chrono::seconds(10));
      }
  }

  // What clangd was doing, for whoever looks into it later; one incident of
  // a kind a minute.
  void incident_(std::string const& kind, json detail, std::vector<std::string> const& files, bool with_pid) {
    SteadyTime const now = now_();
    if (auto last = incident_times_.find(kind);
        last != incident_times_.end() && now - last->second < std::chrono::seconds(60))
      return;
    incident_times_[kind] = now;
    json listed = json::array();
    for (std::string const& file : files) {
      json entry = {{"file", file}};
      std::string const key = key_of(file);
      for (DocumentView const& doc : host_->documents()) {
        if (doc.path.empty() || key_of(doc.path) != key) continue;
        entry["version"] = doc.version;
        auto disk = os::fs::read(os::fs::from_utf8(file));
        entry["excerpts"] = incident_excerpts(doc.text, disk ? std::optional<std::string_view>(*disk) : std::nullopt);
      }
      listed.push_back(std::move(entry));
    }
    json members = json::array();
    for (std::string const& member : quarantine_.members()) members.push_back(member);
    detail["files"] = std::move(listed);
    detail["generation"] = generation_;
    detail["clangdVersion"] = options_.version;
    detail["restartBudget"] = restart_budget_json(restart_gate_, now);
    detail["filesSetAside"] = std::move(members);
    detail["lastExit"] = last_exit_;
    detail["restarts"] = restart_history_json_();
    detail["startBudget"] = start_budget_json(start_budget_, 0, paused_);
    std::optional<std::int64_t> pid;
    if (with_pid && process_)
      if (auto id = process_->pid()) pid = static_cast<std::int64_t>(*id);
    host_->record_incident(kind, std::move(detail), {{"clangd.log", log_ring_->text()}}, pid);
  }

  // What a clangd that is gone leaves: no session, waiting requests and
  // typing holds answered.
  void drop_session_() {
    initialized_ = false;
    ready_ = false;
    answer_pending_();
    for (auto& [uri, hold] : typing_)
      for (Waiting& w : hold.waiting)
        if (w.reply) w.reply(Answer::declined());
    typing_.clear();
  }

  // clangd tells of module failures only in its log; each module's failure
  // is journaled once, and those that did not compile are reported.
  void handle_module_failure_(json const& failure) {
    ModuleFailure const f{lsp::string_at(failure, "module").value_or(""), lsp::string_at(failure, "reason").value_or(""),
                          lsp::string_at(failure, "source").value_or(""),
                          lsp::string_at(failure, "importer").value_or("")};
    std::string const root = host_->root_directory();
    if (f.module.empty()) {
      if (f.importer.empty() || f.reason.empty()) return;
      auto [it, added] = unplaced_failures_.insert_or_assign(key_of(f.importer), f.reason);
      if (!added) return;
      base::log::warning("clangd could not build a module {} imports ({}): {}", f.importer, root, f.reason);
      host_->record_event("module-failed-unplaced", {{"importer", f.importer}, {"reason", f.reason}});
      return;
    }
    FailureKind const kind = failure_kind(f);
    if (kind == FailureKind::unresolved) {
      if (!unresolved_modules_.insert(f.module).second) return;
      base::log::warning("clangd could not find module {} ({}): {}", f.module, root, f.reason);
      host_->record_event("module-failed", {{"module", f.module}, {"kind", "unresolved"}, {"reason", f.reason}});
      return;
    }
    if (kind == FailureKind::compile) compile_failed_at_[f.module] = now_();
    if (!reported_failures_.insert(f.module).second) return;
    base::log::warning("clangd could not build module {} ({}): {}", f.module, root, f.reason);
    host_->record_event("module-failed", {{"module", f.module},
                                          {"kind", kind == FailureKind::compile ? "compile" : "other"},
                                          {"reason", f.reason}});
  }

  // A lock left by a clangd that is gone would keep this one waiting for
  // ever; anything else it waits for is left alone.
  void handle_module_lock_wait_(std::string const& path) {
    LockJudgement judged = remove_stale_module_lock(path, module_lock_directory(database_directory_),
                                                    process_ ? process_->pid() : std::nullopt);
    if (judged.outcome != LockJudgement::Outcome::removed) {
      base::log::info("clangd waits for the module lock {} ({}): {}", path, host_->root_directory(),
                      to_string(judged.outcome));
      return;
    }
    base::log::warning("clangd ({}) was waiting for module lock {}, held by process {}; it was not held by this "
                       "clangd and was removed",
                       host_->root_directory(), path, *judged.owner);
    host_->record_event("module-lock-stale", {{"lock", path}, {"owner", *judged.owner}});
  }

  void become_incompatible_(std::string const& line) {
    base::log::error("{}", line);
    incompatible_ = true;
    unavailable_ = true;
    restart_at_.reset();
    remove_issue_("engine-crashed");
    std::optional<std::string> option = rejected_option(line);
    std::string message =
        option ? std::format("clangd {} does not accept the option {} and exits at once; it is not started again. "
                             "Check the engine arguments (MARNEL_ENGINE_ARGUMENTS) and the engine settings",
                             options_.version.empty() ? "?" : options_.version, *option)
               : std::format("clangd cannot run on this system: {}", line);
    add_issue_({"engine-incompatible", std::move(message), "marnel.showLogs", "environment"});
    flush_deferred_without_engine_();
    host_->engine_settled("clangd", json::object());
    host_->status_changed();
  }

  Options options_;
  EngineTraits traits_;
  std::vector<MethodCapability> methods_;
  Host* host_ = nullptr;
  std::function<void(json)> event_sink_;
  std::string database_directory_, prime_directory_, hints_directory_, stubs_directory_;
  std::shared_ptr<LogRing> log_ring_;
  std::shared_ptr<BuildTimesLog> build_times_ = std::make_shared<BuildTimesLog>();
  ProcessConfig process_config_;
  std::int32_t generation_ = 0;
  std::int32_t closed_generation_ = -1;
  std::int64_t started_at_ = 0;
  bool initialized_ = false;
  bool ready_ = false;
  bool unavailable_ = false;
  bool incompatible_ = false;
  bool plan_known_ = false;
  bool reaping_ = false;
  std::vector<std::string> warm_list_;
  std::optional<SteadyTime> warm_at_;
  SteadyTime warm_until_{};
  struct WarmUnit {
    std::string path;
    SteadyTime opened_at;
    std::uint64_t text_hash = 0;  // of the text clangd was given
    bool built = false;
    json diagnostics = nullptr;
  };
  static constexpr std::chrono::seconds WARM_FOR{120};
  std::map<std::string, WarmUnit> warmed_;  // URI opened ahead of the editor
  std::optional<SteadyTime> sources_changed_at_;
  bool was_initialized_for_exit_ = false;
  bool unavailable_after_shut_down_ = false;
  std::thread reaper_;
  bool database_written_ = false;
  bool background_indexing_ = false;
  std::uint64_t formatted_aside_ = 0;
  std::uint32_t early_exits_ = 0;
  std::string load_failure_;
  json last_exit_ = nullptr;
  std::uint64_t restarts_ = 0;
  std::optional<SteadyTime> restart_at_;
  RestartGate restart_gate_;
  Quarantine quarantine_;
  std::optional<SteadyTime> last_heard_;
  CrashLedger ledger_;
  bool ledger_read_ = false;
  std::map<std::string, std::string> unplaced_failures_;
  std::set<std::string> unresolved_modules_;
  std::set<std::string> reported_failures_;
  std::map<std::string, SteadyTime> compile_failed_at_;
  std::map<std::string, SteadyTime> incident_times_;
  std::shared_future<std::string> executable_sha256_;
  std::optional<PendingExit> pending_exit_;
  std::string crash_file_;
  std::optional<SteadyTime> settle_at_;
  ExitBackoff exit_backoff_;
  std::string restart_reason_ = "recovering from an exit";
  RestartCause restart_cause_ = RestartCause::crash;
  std::deque<std::pair<std::string, std::string>> restart_history_;
  bool paused_ = false;
  std::optional<SteadyTime> up_since_;
  bool recovery_pending_ = false;
  BuildsInFlight builds_in_flight_;
  std::map<std::string, SteadyTime> touched_at_;
  std::map<std::string, SteadyTime> exit_strikes_;
  std::map<std::string, Aside> asides_;
  std::map<std::string, std::string> deferred_reclaims_;
  std::map<std::string, DiskHazardNote, std::less<>> disk_hazards_;
  std::optional<SteadyTime> ledger_check_at_;
  std::optional<SteadyTime> last_edit_at_;
  std::optional<SteadyTime> restart_postponed_at_;
  std::map<std::string, SteadyTime> disk_unsafe_since_;
  std::optional<SteadyTime> disk_recheck_at_;
  struct DiskBuild {
    std::string path;
    SteadyTime deadline;
  };
  std::map<std::string, DiskBuild> disk_builds_;  // client URI -> the file clangd still builds
  std::thread disk_reader_;
  struct DiskRead {
    json message;
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> texts;
  };
  std::deque<std::shared_ptr<DiskRead>> disk_reads_;
  std::vector<std::string> database_paths_;
  struct UnitScan {
    std::vector<std::string> paths;
    std::vector<project::ScanResult> scans;
  };
  std::thread unit_scanner_;
  std::deque<std::shared_ptr<UnitScan>> unit_scans_;
  struct IndexUnit {
    std::string path;
    std::string uri;
    SteadyTime opened_at;
    SteadyTime used_at;
    bool built = false;
  };
  std::map<std::string, IndexUnit> index_units_;  // path key -> unit opened for clangd's index
  std::map<std::string, std::vector<std::string>> implementation_units_;  // module -> its implementation units
  std::map<std::string, std::string> module_of_file_;                     // path key -> module
  std::set<std::string> interface_units_;                                 // path keys
  std::map<std::string, std::vector<std::string>> unit_imports_;          // path key -> modules it imports
  std::deque<std::pair<std::string, std::string>> implementation_queue_;  // (path, module)
  std::set<std::string> queued_implementation_keys_;
  std::map<std::string, std::optional<os::fs::stamp>> implementations_built_;
  std::map<std::string, std::optional<os::fs::stamp>> not_reopened_;
  std::optional<SteadyTime> last_activity_at_;
  bool files_opened_ = false;
  std::optional<SteadyTime> first_opened_at_;
  // Kept by plan application: when each module's unit reached the engine
  // database, modules no unit will come for, and what each file imports.
  bool plan_published_ = false;
  std::map<std::string, SteadyTime, std::less<>> unit_planned_at_;
  std::set<std::string, std::less<>> unprovided_imports_;
  std::map<std::string, std::vector<std::string>> file_imports_;
  StartBudget start_budget_;
  std::map<std::int64_t, PendingRequest> pending_;
  std::int64_t next_request_id_ = 1;
  std::vector<Waiting> queued_;
  std::map<std::string, std::vector<Waiting>> held_requests_;
  std::map<std::string, Typing> typing_;
  std::map<std::string, HeldFile> held_files_;
  std::set<std::string> database_files_;
  std::map<std::string, std::int64_t> open_versions_;
  std::map<std::string, std::uint64_t> sent_hashes_;
  std::map<std::string, std::vector<Insertion>> insertions_;
  std::map<std::string, SteadyTime> build_since_;
  std::map<std::string, std::string> file_states_;
  std::set<std::string> awaiting_first_diagnostics_;
  std::map<std::string, std::chrono::nanoseconds> last_build_time_;
  std::vector<Issue> issues_;
  // Declared last: destroyed first, so no callback of a live clangd
  // outlives the state it would post about.
  std::unique_ptr<Process> process_;
};

}  // namespace

std::unique_ptr<Engine> make_engine(Options options) { return std::make_unique<ClangdEngine>(std::move(options)); }

}  // namespace engine::clangd
