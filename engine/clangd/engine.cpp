#include "engine/clangd/engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <format>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/workers.h"
#include "base/sha256.h"
#include "base/uri.h"
#include "base/version.h"
#include "engine/clangd/backoff.h"
#include "engine/clangd/builtmodules.h"
#include "engine/clangd/crashreport.h"
#include "engine/clangd/database.h"
#include "engine/clangd/definition.h"
#include "engine/clangd/searches.h"
#include "engine/clangd/errors.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/spill.h"
#include "engine/clangd/fileidentity.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/hazards.h"
#include "engine/clangd/ledger.h"
#include "engine/clangd/locks.h"
#include "engine/clangd/moduletrouble.h"
#include "engine/clangd/notices.h"
#include "engine/clangd/sampler.h"
#include "engine/clangd/units.h"
#include "engine/clangd/watchdogs.h"
#include "engine/clangd/plandiff.h"
#include "engine/clangd/primer.h"
#include "engine/clangd/workarounds.h"
#include "tools/toolrun.h"
#include "normalize/plan.h"
#include "project/scan.h"
#include "project/sources.h"
#include "zuvolibs/os/dirs.h"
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

// The largest document text handed to clangd. clangd's memory grows with a
// document's size many times over (a 74 MB file took it past 16 GB); a
// larger document stays with marnel's own engine, and the status says so.
constexpr std::size_t CLANGD_TEXT_BOUND = 8u << 20;

// A full cache volume is looked at this often; clangd starts again once this
// much is free.
constexpr std::chrono::seconds ROOM_CHECK_EVERY{30};
constexpr std::uint64_t ROOM_NEEDED = 256ull << 20;

// The one hash every comparison of sent texts uses. It runs on every
// keystroke over the whole document, so it reads eight bytes at a time in four
// independent lanes (multiply and rotate, then a final mix) rather than one
// byte at a time; only equality within one run of the server matters.
std::uint64_t text_hash(std::string_view text) {
  constexpr std::uint64_t K1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t K2 = 0xC2B2AE3D27D4EB4FULL;
  auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + at, sizeof w);
    return w;
  };
  auto round = [](std::uint64_t lane, std::uint64_t w) { return std::rotl(lane + w * K2, 31) * K1; };
  std::uint64_t lanes[4] = {K1 + K2, K2, 0, 0 - K1};
  std::size_t at = 0;
  for (; at + 32 <= text.size(); at += 32)
    for (int i = 0; i < 4; ++i) lanes[i] = round(lanes[i], word(at + 8 * static_cast<std::size_t>(i)));
  std::uint64_t hash = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
  hash += text.size();
  for (; at + 8 <= text.size(); at += 8) hash = std::rotl(hash ^ round(0, word(at)), 27) * K1 + K2;
  for (; at < text.size(); ++at) hash = std::rotl(hash ^ (static_cast<unsigned char>(text[at]) * K2), 11) * K1;
  hash ^= hash >> 33;
  hash *= K2;
  hash ^= hash >> 29;
  return hash;
}

bool folds() { return base::host_folds_case(); }

// Positions from clangd are outside input: a value past the 32-bit range is
// held at its end rather than wrapped.
std::int32_t saturate32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
std::string key_of(std::string_view path) { return base::path_key(path, folds()); }

bool is_regular_file(std::string const& path) {
  auto kind = os::fs::detail::kind_of(os::fs::from_utf8(path));
  return kind && *kind == os::fs::kind::file;
}

// The names under which the engine moves things into its trash: a batch of
// stale builds (a decimal time) or a retired context ("context-...").
bool moved_aside_name(std::string_view name) {
  if (name.starts_with("context-")) return true;
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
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
  // The editor's request as it came, kept for one more try after a document
  // clangd dropped is opened there again; null once tried again.
  json message;
  bool interactive = false;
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
    reaper_.finish();
    disk_reader_.stop_and_join();
    unit_scanner_.stop_and_join();
    cleaners_.stop_and_join();
    if (process_) process_->stop(0);
    remove_module_spill(module_spill_);
    remove_module_spill(module_spill_gone_);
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
    s.rebuilds = rebuilds_.counts();
    s.module_builds = module_build_counts_;
    s.issues = issues_;
    bool const busy = primer_.busy();
    bool const stalled = preparation_stalled_();
    // Ready means every open file has been built once: a file still waiting
    // for its first diagnostics or held for the engine database keeps the
    // engine preparing, a stalled preparation alone does not.
    s.preparing = ready_ && ((busy && !stalled) || !awaiting_first_diagnostics_.empty() || !held_files_.empty());
    if (busy) std::tie(s.prepared, s.to_prepare) = primer_.progress();
    s.progress_done = s.prepared;
    s.progress_total = s.to_prepare;
    if (stalled && doomed_module_set_.empty())
      s.issues.push_back({"preparation-stalled",
                          std::format("module preparation made no progress for a minute ({}/{} done)", s.prepared,
                                      s.to_prepare),
                          "marnel.showLogs", "engine"});
    if (process_config_.module_build_workers) {
      ModuleBuildsInUse const in_use = module_builds_in_use(clangd_arguments(process_config_));
      s.module_workers = in_use.workers;
      s.owned_module_cache = in_use.owned_cache;
    }
    if (!unavailable_ && s.preparing) s.state = "preparing";
    if (!unavailable_ && !traits_.tested && !options_.version.empty())
      s.notices.push_back({"engine-version-untested",
                           series_22(options_.version)
                               ? std::format("clangd {} has not been run through this server's conformance suite; it "
                                             "gets the workarounds decided for the 22 series",
                                             options_.version)
                               : std::format("clangd {} has not been run through this server's conformance suite; "
                                             "every workaround for clangd 23.1 stays on",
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
    if (traits_.modules_support_on_demand)
      if (auto verdict = os::fs::read(os::fs::from_utf8(modules_verdict_path_()), 64)) {
        modules_verdict_ = std::string(base::trim(*verdict));
        modules_support_ = modules_support_from(*verdict);
      }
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
    for (std::string const& problem : options_.grant_warnings) base::log::warning("{}", problem);
    // A confined clangd's grants need the plan's directories, so under the
    // runner it waits for the first plan unless it is given everything.
    waits_for_plan_ = !options_.runner.empty() && !options_.grants_all;
    if (!waits_for_plan_) start_process_();
  }

  void shut_down() override {
    (void)built_modules_.write(records_path_());
    unavailable_after_shut_down_ = true;
    reaping_ = false;
    ready_ = false;
    unavailable_ = true;
    restart_at_.reset();
    flush_deferred_without_engine_();
    answer_pending_();
    answer_searches_();
    if (process_) {
      if (process_->running() && initialized_) (void)send_(lsp::make_notification("exit", nullptr));
      process_->stop(2000);
    }
    // Shutting down: the owner's loop is over, so these joins hold up no
    // request.
    reaper_.finish();
    disk_reader_.stop_and_join();
    unit_scanner_.stop_and_join();
  }

  void configure_plan(normalize::PlanInput& input) const override { configure_plan_(input); }

  void apply(normalize::EnginePlan const* plan) override {
    if (waits_for_plan_) {
      if (plan != nullptr) pending_plan_ = *plan;
      plan_arrived_ = true;
      plan_arrived_empty_ = plan == nullptr;
      return;
    }
    if (plan != nullptr) {
      apply_plan_(*plan);
      return;
    }
    if (plan_applied_) return;
    plan_applied_ = true;
    // Without a model to plan from, clangd gets the project's own database
    // (the compile_commands.json at the root) rather than none.
    publish_project_database_();
    accept_traffic_if_ready_();
  }

  void document(DocumentEvent const& event) override {
    DocumentView const& view = event.view;
    SteadyTime const now = now_();
    switch (event.change) {
      case DocumentChange::open:
        touch_(view.path);
        touch_(view.path);
        (void)check_disk_(view.path, true);
        keep_ledger_hold_(view.path);
        if (doomed_path_(view.path)) {
          publish_doom_diagnostic_(view, doomed_files_.at(key_of(view.path)));
          break;
        }
        if (ready_ && !quarantined_(view.path)) {
          queue_implementations_of_(view.path);
          last_activity_at_ = now;
          // The copy opened ahead of the editor becomes the editor's document.
          if (adopt_warm_(view, now)) break;
          if (std::string const key = key_of(view.path); background_units_.contains(key)) close_background_(key);
          open_or_hold_(view, false, now);
        }
        break;
      case DocumentChange::change:
        touch_(view.path);
        last_edit_at_ = now;
        last_activity_at_ = now;
        if (doomed_path_(view.path)) {
          publish_doom_diagnostic_(view, doomed_files_.at(key_of(view.path)));
          break;
        }
        if (too_large_.contains(view.uri)) {
          // Back under the bound: clangd gets the document whole.
          if (ready_ && !oversized_(view) && !held_files_.contains(key_of(view.path))) open_in_engine_(view);
          break;
        }
        if (ready_ && open_versions_.contains(view.uri) && oversized_(view)) {
          open_versions_.erase(view.uri);
          sent_hashes_.erase(view.uri);
          (void)send_(lsp::make_notification("textDocument/didClose",
                                             {{"textDocument", {{"uri", host_->engine_uri(view.uri)}}}}));
          break;
        }
        if (ready_ && open_versions_.contains(view.uri) && !held_files_.contains(key_of(view.path)) &&
            event.message != nullptr)
          send_change_(view, *event.message, now);
        break;
      case DocumentChange::close: {
        forget_typing_(view.uri);
        state_history_.erase(view.uri);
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
        reopened_at_.erase(view.uri);
        if (too_large_.erase(view.uri) > 0 && too_large_.empty()) remove_issue_("document-too-large");
        opened_at_.erase(view.uri);
        awaiting_first_diagnostics_.erase(view.uri);
        spin_watch_.forget(view.uri);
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
      requeue_changed_units_(message);
      notify_watched_files_(message);
      rebuild_importers_of_deleted_(message);
    } else if (ready_) {
      (void)send_(to_engine_(message));
    } else if (!unavailable_ && lsp::string_at(message, "method").value_or("") != "workspace/didChangeWatchedFiles") {
      queued_.push_back({message, nullptr, NEVER});
    }
  }

  void sources_changed() override {
    sources_changed_at_ = now_();
    lock_retries_.clear();
    unplaced_failures_.clear();
    compile_failed_at_.clear();
    retry_doom_when_quiet_(*sources_changed_at_);
    if (forget_changed_unresolved_()) host_->request_replan();
  }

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

  bool claims(RequestView const& request) const override { return !unavailable_ && !doomed_path_(request.path); }

  static bool formatting_(std::string_view method) {
    return method == "textDocument/formatting" || method == "textDocument/rangeFormatting" ||
           method == "textDocument/rangesFormatting" || method == "textDocument/onTypeFormatting";
  }

  // The engine database has no entry for the file, so clangd would format
  // it only after the hold for its database ends.
  bool excluded_path_(std::string_view path) const {
    if (path.empty()) return false;
    std::string const key = key_of(path);
    return excluded_files_.contains(key) || (database_written_ && !database_files_.contains(key));
  }

  // A file set aside or answered without clangd gets no formatting from it either.
  bool formats_aside_(std::string_view method, std::string_view path) const {
    return formatting_(method) && excluded_path_(path) && !quarantined_(path) && !doomed_path_(path);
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
      spin_watch_.forget(side_uri);
      reply(std::move(answer));
    }, deadline, false);
  }

  void request(RequestView const& view, json const& message, Reply reply) override {
    if (unavailable_) {
      reply(Answer::declined());
      return;
    }
    SteadyTime const now = now_();
    last_activity_at_ = now;  // the units for the index wait for the editor's quiet
    auto budget = std::chrono::milliseconds(options_.request_timeout_ms);
    if (is_interactive(view.method)) budget = std::min<std::chrono::milliseconds>(budget, std::chrono::seconds(30));
    SteadyTime const deadline = now + budget;
    if (formats_aside_(view.method, view.path)) {
      format_aside_(view, message, std::move(reply), deadline);
      return;
    }
    if (!ready_) {
      // A clangd that ended before it answered initialize may never start:
      // nothing waits on it until one has answered.
      if (early_exits_ > 0) {
        reply(Answer::declined());
        return;
      }
      queued_.push_back({message, std::move(reply), deadline});
      return;
    }
    std::string const uri = uri_of(message);
    if (too_large_.contains(uri)) {
      reply(Answer::declined());
      return;
    }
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
    // A reading of an earlier clangd still ends the reading in flight; it
    // is judged against what the running one leaves unanswered.
    if (kind == "cpu") {
      cpu_sampler_.done();
      json const* seconds = lsp::find(event, "seconds");
      cpu_read_(event.value("endOfWatch", false),
                seconds != nullptr && seconds->is_number() ? std::optional<double>(seconds->get<double>()) : std::nullopt);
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
    } else if (kind == "crash-context") {
      crash_file_ = lsp::string_at(event, "file").value_or("");
    } else if (kind == "file-identity") {
      note_file_identity(file_identity_, lsp::string_at(event, "identity").value_or(""));
    } else if (kind == "disk-full") {
      disk_full_line_ = lsp::string_at(event, "line").value_or("");
    } else if (kind == "module-failed") {
      handle_module_failure_(event.contains("failure") ? event["failure"] : json::object());
    } else if (kind == "module-lock-wait") {
      handle_module_lock_wait_(lsp::string_at(event, "path").value_or(""));
    } else if (kind == "scan-failed") {
      note_scan_failure_({lsp::string_at(event, "file").value_or(""), lsp::string_at(event, "reason").value_or(""),
                          event.value("driver", false)});
    } else if (kind == "module-rebuild") {
      rebuilds_.add(lsp::string_at(event, "module").value_or(""), lsp::string_at(event, "reason").value_or(""));
    } else if (kind == "ast-build") {
      note_ast_build_(lsp::string_at(event, "file").value_or(""), lsp::int_at(event, "version").value_or(0));
    } else if (kind == "kept-module-read") {
      if (auto path = lsp::string_at(event, "path"); path && !path->empty()) kept_reads_.insert(*path);
    } else if (kind == "module-built") {
      note_module_built_(lsp::string_at(event, "module").value_or(""));
    }
  }

  void note_module_built_(std::string const& module) {
    ++completed_module_builds_;
    ++module_build_counts_[module];
    last_completed_module_ = module;
    last_module_build_at_ = now_();
    if (primer_.busy() && primer_.state(module) != Primer::State{}) {
      preparation_progress_at_ = last_module_build_at_;
      host_->status_changed();
    }
    host_->record_event("module-built", {{"module", module}});
  }

  std::optional<TimePoint> next_deadline() const override {
    if (waits_for_plan_ && plan_arrived_) return now_();
    SteadyTime next = NEVER;
    auto earliest = [&](SteadyTime t) { next = std::min(next, t); };
    if (restart_at_) earliest(*restart_at_);
    if (room_check_at_) earliest(*room_check_at_);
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
    watch_deadlines_(earliest);
    for (auto const& [module, at] : prime_deadlines_) earliest(at);
    if (doom_retry_at_) earliest(*doom_retry_at_);
    if (auto search = definition_searches_.next_due()) earliest(*search);
    if (ready_)
      if (auto retry = next_lock_retry(lock_retries_)) earliest(*retry);
    if (primer_.busy() && preparation_progress_at_ && stall_announced_for_ != preparation_progress_at_)
      earliest(*preparation_progress_at_ + std::chrono::milliseconds(options_.preparation_stall_ms));
    if (next == NEVER) return std::nullopt;
    return next;
  }

  void handle_timers() override {
    if (waits_for_plan_ && plan_arrived_) {
      start_waiting_for_plan_();
      return;
    }
    SteadyTime const now = now_();
    check_room_(now);
    if (settle_at_ && *settle_at_ <= now) settle_exit_();
    if (restart_at_ && *restart_at_ <= now && !wait_for_typing_(now)) {
      restart_(restart_reason_.empty() ? std::string("recovering from an exit") : restart_reason_, restart_cause_);
      return;
    }
    confirm_recovery_(now);
    implementations_step_(now);
    pump_warm_(now);
    std::vector<std::string> paused;
    for (auto const& [uri, hold] : typing_)
      if (hold.pause_at <= now) paused.push_back(uri);
    for (std::string const& uri : paused) end_typing_(uri);
    stall_step_(now);
    spin_step_(now);
    open_held_files_(now);
    prime_timers_(now);
    lock_retry_step_(now);
    sweep_overdue_(now);
    release_due_files_(now);
    if (disk_recheck_at_ && *disk_recheck_at_ <= now) recheck_disk_(now);
    if (!disk_builds_.empty()) settle_disk_builds_(now);
    background_units_step_(now);
    if (ledger_check_at_ && *ledger_check_at_ <= now) hand_back_ledger_files_();
    if (ready_ && !deferred_reclaims_.empty()) run_deferred_reclaims_(now);
    if (files_check_at_ && *files_check_at_ <= now) {
      files_check_at_.reset();
      files_check_step_(now);
    }
    thread_sample_step_(now);
    definition_search_timers_(now);
    stall_announcement_step_();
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
    // The files that cost clangd most, largest first: the report stays
    // small however many files clangd built.
    auto hundredths = [](double seconds) { return std::round(seconds * 100.0) / 100.0; };
    std::vector<std::pair<double, json>> weighed;
    for (auto const& [file, t] : build_times_->times())
      weighed.emplace_back(t.preamble_seconds + t.module_seconds,
                           json{{"file", file},
                                {"preambles", t.preambles},
                                {"preambleSeconds", hundredths(t.preamble_seconds)},
                                {"preambleMaxSeconds", hundredths(t.preamble_max_seconds)},
                                {"moduleBuilds", t.module_builds},
                                {"moduleSeconds", hundredths(t.module_seconds)},
                                {"moduleMaxSeconds", hundredths(t.module_max_seconds)},
                                {"asts", t.asts}});
    std::ranges::stable_sort(weighed, [](auto const& a, auto const& b) { return a.first > b.first; });
    json build_times = json::array();
    for (std::size_t i = 0; i < weighed.size() && i < 20; ++i) build_times.push_back(std::move(weighed[i].second));
    EngineStatus const now = status();
    auto listed = [](std::vector<Issue> const& list) {
      json out = json::array();
      for (Issue const& issue : list)
        out.push_back({{"code", issue.code}, {"message", issue.message}, {"category", issue.category}});
      return out;
    };
    auto keys = [](auto const& map) {
      json out = json::array();
      for (auto const& entry : map) out.push_back(entry.first);
      return out;
    };
    std::size_t held_requests = 0;
    for (auto const& [key, list] : held_requests_) held_requests += list.size();
    json set_aside = json::array();
    for (std::string const& key : quarantine_.members()) set_aside.push_back(key);
    json routed = json::array();
    for (auto const& [file, doomed] : doomed_files_)
      routed.push_back({{"file", file}, {"rootModule", doomed.root_module}, {"viaModule", doomed.via_module}});
    json doomed_modules = json::object();
    for (auto const& [module, root] : doom_roots_)
      doomed_modules[module] = {{"reason", root.reason}, {"provider", root.provider}};
    json unsafe = json::array();
    for (auto const& [key, hazard] : disk_hazards_) unsafe.push_back({{"file", hazard.path}, {"why", hazard.reason}});
    json in_flight = json::array();
    for (std::string const& file : builds_in_flight_.files()) in_flight.push_back(file);
    json ledger = ledger_.to_json();
    json out = {{"executable", options_.clangd},
                {"arguments", clangd_arguments(process_config_)},
                {"generation", generation_},
                {"handshakeDone", initialized_},
                {"accepting", ready_},
                {"unavailable", unavailable_},
                {"recentExits", exit_backoff_.recent()},
                {"restarts", restart_history_json_()},
                {"rebuilds", rebuilds_json_()},
                {"restartScheduled", restart_at_.has_value()},
                {"filesSetAside", std::move(set_aside)},
                {"filesWaitingForDatabase", keys(held_files_)},
                {"fileStates", file_states_},
                {"backgroundIndex", {{"active", background_indexing_}}},
                {"definitionSearches", definition_searches_.size()},
                {"unresolvedModules", [&] {
                   json out = json::object();
                   for (auto const& [module, record] : unresolved_)
                     out[module] = {{"reason", record.reason}, {"provider", record.provider}};
                   return out;
                 }()},
                {"modulesThatDidNotCompile", keys(compile_failed_at_)},
                {"doomedModules", std::move(doomed_modules)},
                {"filesRoutedToOwnEngine", std::move(routed)},
                {"stdFromSemanticKit", std_from_kit_},
                {"preparation", preparation_report_()},
                {"pendingRequests", pending_.size()},
                {"deferredRequests", queued_.size()},
                {"heldRequests", held_requests},
                {"filesAwaitingDiagnostics", awaiting_first_diagnostics_.size()},
                {"logLinesLeftOut", log_ring_->left_out()},
                {"databaseDirectory", database_directory_},
                {"workarounds", std::move(workarounds)},
                {"lastExit", last_exit_},
                {"buildsInFlight", std::move(in_flight)},
                {"crashLedger", ledger.contains("files") ? ledger["files"] : json::object()},
                {"startBudget", start_budget_json(start_budget_, slots_per_start_(), paused_)},
                {"fileIdentity", file_identity_.empty() ? json(nullptr) : json(file_identity_)},
                {"scanFailures", {{"count", scan_records_.count},
                                  {"files", scan_records_.files},
                                  {"firstReason", scan_records_.first_reason}}},
                {"restartBudget", restart_budget_json(restart_gate_, now_())},
                {"filesUnsafeOnDisk", std::move(unsafe)},
                {"lastPlanDiff", last_plan_diff_},
                {"stdFollows", last_std_follows_},
                {"formattedAside", formatted_aside_},
                {"logRingLines", log_ring_->size()},
                {"buildTimes", std::move(build_times)},
                // Beyond the report proper: the snapshot the status is made
                // from and the plan, which the logs and tools read here.
                {"state", now.state},
                {"notices", listed(now.notices)},
                {"version", options_.version},
                {"issues", listed(now.issues)},
                {"heldFiles", held_files_.size()},
                {"queuedRequests", queued_.size()},
                {"restartHistory", restart_history_json_()},
                {"backgroundIndexing", background_indexing_},
                {"plan", plan_report_()}};
    out.update(implementation_index_report_());
    return out;
  }

  bool restart_on_request() override {
    if (options_.payload_corrupt || incompatible_ || options_.clangd.empty()) return false;
    // Asking for a restart gives every file set aside another try.
    hand_back_on_request_();
    restart_("the user asked for it", RestartCause::user);
    return true;
  }

  // clangd stays stopped: the workspace plans again and restarts it, so the
  // next clangd starts from an empty context and a fresh engine database.
  bool clear_cache_on_request(std::string_view aside) override {
    settle_exit_();
    bool const was_initialized = initialized_;
    drop_session_();
    forget_primes_();
    ++generation_;
    closed_generation_ = generation_;
    if (process_) {
      if (process_->running() && was_initialized) (void)send_(lsp::make_notification("exit", nullptr));
      process_->stop(500);
      process_.reset();
    }
    // A clangd still being stopped on the reaper ends there; its "reaped"
    // starts nothing now.
    reaping_ = false;
    modules_verdict_.clear();
    restart_at_.reset();
    restart_postponed_at_.reset();
    open_versions_.clear();
    sent_hashes_.clear();
    insertions_.clear();
    reopened_at_.clear();
    host_->forget_engine_diagnostics("clangd");

    // One rename: the caller removes the old context off the session thread
    // while the next clangd starts in an empty one.
    auto style = base::host_path_style();
    std::string const context = base::parent_path(database_directory_, style);
    std::string const target =
        base::join_path(aside, std::format("context-{}", base::file_name(context)), style);
    bool moved = false;
    std::error_code status_error;
    if (std::filesystem::symlink_status(os::fs::from_utf8(context), status_error).type() ==
        std::filesystem::file_type::directory) {
      auto renamed = os::fs::rename(os::fs::from_utf8(context), os::fs::from_utf8(target));
      moved = renamed.has_value();
      if (!renamed)
        base::log::warning("clangd's cache {} could not be set aside: {}", context, renamed.error().message());
    }
    std::error_code ignored;
    std::filesystem::create_directories(os::fs::from_utf8(database_directory_), ignored);

    forget_plan_state_();
    base::log::info("cleared clangd's cache of {}", host_->root_directory());
    host_->record_event("engine-cache-cleared", {{"movedTo", moved ? target : std::string()}});
    host_->status_changed();
    return moved;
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

  // clangd began building a file: should it end now, the file is a
  // suspect, and the spin watch times the build.
  void note_ast_build_(std::string file, std::int64_t version) {
    if (os::host() == os::platform::windows) std::ranges::replace(file, '\\', '/');
    std::string const key = key_of(file);
    if (key.empty()) return;
    SteadyTime const now = now_();
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key) {
        file = doc.path;
        spin_watch_.began(doc.uri, version, now);
      }
    builds_in_flight_.began(key, file);
  }

  void retire_other_contexts_(std::string const& contexts, std::string const& context, std::string const& trash) {
    auto const now = std::chrono::duration_cast<std::chrono::microseconds>(
                         options_.clock.wall_now().time_since_epoch())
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
                         options_.clock.wall_now().time_since_epoch())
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
    // Only what this engine moved aside is deleted: its batches (named by a
    // time) and the contexts it retired; the deletion never follows a link.
    std::vector<std::string> entries = base::children(trash);
    std::erase_if(entries, [](std::string const& entry) { return !moved_aside_name(base::file_name(entry)); });
    if (entries.empty()) return;
    auto failure = cleaners_.start([entries = std::move(entries), root = host_->root_directory()](std::stop_token stop) {
      std::uint64_t bytes = 0;
      for (std::string const& entry : entries) {
        // What is left stays moved aside, and the next start deletes it.
        if (stop.stop_requested()) break;
        bytes += directory_bytes(entry);
        (void)os::fs::remove_tree(os::fs::from_utf8(entry));
      }
      if (bytes != 0)
        base::log::info("freed {:.1f} MB of BMIs built for commands no unit has any more ({})",
                        static_cast<double>(bytes) / 1e6, root);
    });
    if (failure) base::log::warning("the BMIs moved aside in {} stay until the next start: {}", trash, *failure);
  }

  // One warming step a second: the last files in use that the engine
  // database has are opened in clangd ahead of the editor; the others wait
  // for a later step until the time for warming is up. Copies the editor
  // did not open within two minutes are closed again.
  void pump_warm_(SteadyTime now) {
    if (warm_at_ && *warm_at_ <= now) {
      warm_at_.reset();
      if (ready_) {
        std::set<std::string> open_keys;
        for (DocumentView const& doc : host_->documents())
          if (!doc.path.empty()) open_keys.insert(key_of(doc.path));
        std::erase_if(warm_list_, [&](std::string const& path) {
          std::string const key = key_of(path);
          if (open_keys.contains(key) || background_units_.contains(key) || doomed_path_(path)) return true;
          if (!database_files_.contains(key)) return false;
          if (open_in_background_(path, "", now, false)) background_units_.at(key).ahead_of_editor = true;
          return true;
        });
      }
      if (now >= warm_until_) warm_list_.clear();
      else if (!warm_list_.empty()) warm_at_ = now + std::chrono::seconds(1);
    }
    std::vector<std::string> closing;
    for (auto const& [key, unit] : background_units_)
      if (unit.ahead_of_editor && now - unit.opened_at >= WARM_FOR) closing.push_back(key);
    for (std::string const& key : closing) {
      base::log::info("closing {} in clangd: the editor did not open it ({})", background_units_.at(key).name,
                      host_->root_directory());
      close_background_(key);
    }
  }

  void warm_now_(SteadyTime now) {
    if (warm_list_.empty()) return;
    warm_at_ = now;
    pump_warm_(now);
  }

  // The editor opens a file clangd has held since it was warmed: it keeps
  // what clangd built, and is told only what differs.
  bool adopt_warm_(DocumentView const& view, SteadyTime now) {
    auto it = background_units_.find(key_of(view.path));
    if (view.path.empty() || it == background_units_.end() || !it->second.ahead_of_editor || !ready_) return false;
    BackgroundUnit unit = std::move(it->second);
    background_units_.erase(it);
    std::string storage;
    std::string const text = engine_text_(view.uri, view.text, storage);
    std::uint64_t const hash = text_hash(text);
    spin_watch_.sent(view.uri, text_hash(view.text), now);
    if (!files_opened_) first_opened_at_ = now;
    files_opened_ = true;
    bool const same = hash == unit.text_hash;
    auto const ahead = std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.opened_at).count();
    std::string const root = host_->root_directory();
    if (same && unit.built && unit.diagnostics.is_array()) {
      json diagnostics = std::move(unit.diagnostics);
      if (auto insertions = insertions_.find(view.uri); insertions != insertions_.end())
        map_out_of_rewrite_(insertions->second, diagnostics);
      host_->publish_engine_diagnostics("clangd", view.uri, rewrite_diagnostics_(view.uri, std::move(diagnostics)),
                                        view.version);
      last_diagnostics_at_ = now;
      base::log::info("{} was ready in clangd {} ms before the editor opened it ({})", view.path, ahead, root);
    } else if (same && !unit.built && view.version == 1) {
      await_first_diagnostics_(view.uri, now);
      base::log::info("{} was opened in clangd {} ms before the editor and is still being built there; the editor "
                      "takes it as it is ({})",
                      view.path, ahead, root);
    } else {
      json params = {{"textDocument", {{"uri", host_->engine_uri(view.uri)}, {"version", view.version}}},
                     {"contentChanges", json::array({{{"text", text}}})}};
      // The unit has left clangd's background either way: the editor's
      // file is then opened the ordinary way.
      if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) return false;
      await_first_diagnostics_(view.uri, now);
      base::log::info("{} was opened in clangd {} ms before the editor, which has {}; clangd takes it as a change ({})",
                      view.path, ahead, same ? "another version of the same text" : "other text", root);
    }
    sent_hashes_[view.uri] = text_hash(view.text);
    open_versions_[view.uri] = view.version;
    host_->record_event("warm-adopted",
                        {{"file", view.path}, {"aheadMs", ahead}, {"sameText", same}, {"built", unit.built}});
    return true;
  }

  void await_first_diagnostics_(std::string const& uri, SteadyTime now) {
    awaiting_first_diagnostics_.insert(uri);
    opened_at_[uri] = now;
    arm_files_check_(now + FIRST_DIAGNOSTICS_WITHIN);
  }

  void add_issue_(Issue issue) {
    for (Issue const& have : issues_)
      if (have.code == issue.code) return;
    issues_.push_back(std::move(issue));
  }

  void remove_issue_(std::string_view code) {
    std::erase_if(issues_, [&](Issue const& issue) { return issue.code == code; });
  }

  // The folder whose volume holds clangd's module files and database.
  std::string cache_volume_folder_() const { return base::parent_path(database_directory_, base::host_path_style()); }

  // Free bytes on the volume of the cache folder; none when it cannot tell.
  std::optional<std::uint64_t> cache_volume_free_() const {
    std::error_code error;
    auto space = std::filesystem::space(os::fs::from_utf8(cache_volume_folder_()), error);
    if (error) return std::nullopt;
    return space.available;
  }

  // clangd ended because it could not write to a full volume: starting it
  // again would end the same way, at once, for ever. It stays stopped, the
  // status names the volume, and it starts again once there is room.
  void stop_on_full_volume_(SteadyTime now) {
    if (module_spill_.empty() && spill_module_files_()) return;
    std::string const folder = cache_volume_folder_();
    std::optional<std::uint64_t> const free = cache_volume_free_();
    std::string const message = std::format(
        "clangd ended: the volume of {} is full{}; it is started again once there is room (or with marnel: Restart "
        "clangd)",
        folder, free ? std::format(" ({} MiB free)", *free >> 20) : std::string());
    base::log::error("{} ({}); clangd said: {}", message, host_->root_directory(), disk_full_line_);
    host_->record_event("engine-volume-full", {{"folder", folder}, {"line", disk_full_line_}});
    remove_issue_("engine-crashed");
    remove_issue_("engine-volume-full");
    restart_at_.reset();
    settle_at_.reset();
    pending_exit_.reset();
    room_check_at_ = now + ROOM_CHECK_EVERY;
    give_up_({"engine-volume-full", message, "marnel.restartClangd", "environment"});
  }

  // The first end on a full cache volume: clangd starts again with its
  // module files in a private temporary folder, when the temporary volume
  // has room; false when it has none or the folder cannot be made.
  bool spill_module_files_() {
    std::string const temp = os::fs::utf8(os::dirs::temp());
    std::optional<std::uint64_t> const room = free_bytes(temp);
    if (!room || *room < ROOM_NEEDED) return false;
    auto made = make_module_spill(temp, database_directory_);
    if (!made) {
      base::log::warning("clangd's module files cannot be kept aside while the cache volume is full: {} ({})",
                         made.error().message, host_->root_directory());
      return false;
    }
    module_spill_ = *made;
    std::string const folder = cache_volume_folder_();
    std::optional<std::uint64_t> const free = cache_volume_free_();
    std::string const message = std::format(
        "the volume of {} is full{}; clangd keeps its module files in {} until there is room", folder,
        free ? std::format(" ({} MiB free)", *free >> 20) : std::string(), module_spill_);
    base::log::warning("{} ({}); clangd said: {}", message, host_->root_directory(), disk_full_line_);
    host_->record_event("engine-volume-full",
                        {{"folder", folder}, {"line", disk_full_line_}, {"moduleFiles", module_spill_}});
    remove_issue_("engine-crashed");
    remove_issue_("engine-volume-full");
    add_issue_({"engine-volume-full", message, "", "environment"});
    restart_at_.reset();
    settle_at_.reset();
    pending_exit_.reset();
    restart_("the cache volume is full; module files go to a private temporary folder", RestartCause::recovery);
    host_->status_changed();
    return true;
  }

  // Room came back on the volume: clangd is started again, with its module
  // files where they belong.
  void check_room_(SteadyTime now) {
    if (!room_check_at_ || *room_check_at_ > now) return;
    std::optional<std::uint64_t> const free = cache_volume_free_();
    if (!free || *free < ROOM_NEEDED) {
      room_check_at_ = now + ROOM_CHECK_EVERY;
      return;
    }
    room_check_at_.reset();
    module_spill_gone_ = std::exchange(module_spill_, {});
    remove_issue_("engine-volume-full");
    unavailable_ = false;
    base::log::info("the volume of {} has room again ({} MiB free); clangd starts again ({})", cache_volume_folder_(),
                    *free >> 20, host_->root_directory());
    restart_("room came back on the cache volume", RestartCause::recovery);
  }

  void give_up_(Issue issue) {
    add_issue_(std::move(issue));
    unavailable_ = true;
    flush_deferred_without_engine_();
    host_->engine_settled("clangd", json::object());
    host_->status_changed();
  }

  // The first plan arrived while clangd waited for it: clangd starts on it,
  // or, told there is none, on the project's own database.
  void start_waiting_for_plan_() {
    bool const none = plan_arrived_empty_;
    start_process_();
    if (none) apply(nullptr);
  }

  void start_process_() {
    waits_for_plan_ = false;
    disk_full_line_.clear();
    // While module files are kept aside, the cache volume is still watched.
    if (module_spill_.empty()) {
      room_check_at_.reset();
    } else {
      room_check_at_ = now_() + ROOM_CHECK_EVERY;
    }
    // The clangd that wrote into a folder set aside before has been reaped.
    remove_module_spill(std::exchange(module_spill_gone_, {}));
    plan_arrived_ = false;
    plan_arrived_empty_ = false;
    grants_.clear();
    watches_started_();
    lock_retries_.clear();
    background_units_.clear();
    closing_in_background_.clear();
    implementations_queued_ = false;
    implementations_at_.reset();
    builds_in_flight_.clear();
    files_opened_ = false;
    first_opened_at_.reset();
    disk_builds_.clear();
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
    reopened_at_.clear();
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
    if (pending_plan_) {
      normalize::EnginePlan plan = *pending_plan_;
      if (!publish_database_(plan)) {
        unavailable_ = true;
        flush_deferred_without_engine_();
        host_->engine_settled("clangd", json::object());
        host_->status_changed();
        return;
      }
      pending_plan_.reset();
      clangd_has_documents_ = false;
      // The clangd about to start follows this plan, so nothing it decides
      // restarts it.
      applying_at_start_ = true;
      apply_plan_(plan);
      applying_at_start_ = false;
    }
    clangd_has_documents_ = false;
    database_additions_.clear();
    move_stale_builds_aside_();
    started_at_ = base::file_time_now();
    host_->cache_sweep_due(started_at_);
    ++generation_;

    ProcessConfig config;
    config.clangd = options_.clangd;
    config.runner = options_.runner;
    config.version = options_.version;
    config.database_directory = module_spill_.empty() ? database_directory_ : module_spill_;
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
    config.modules = !traits_.modules_support_on_demand || modules_support_;
    if (options_.limit_results != 0) config.limit_results = options_.limit_results;
    config.pch_storage =
        preamble_storage(options_.pch_storage, os::host() == os::platform::windows, total_memory_bytes());
    auto has = [&](std::string_view feature) { return std::ranges::find(options_.features, feature) != options_.features.end(); };
    if (!options_.features.empty() && has("owned-module-cache")) config.cache_payload_mib = options_.cache_payload_mib;
    if (has("managed-input-roots")) config.managed_input_roots = managed_package_stores();
    config.module_build_workers = has("module-build-workers");
    if (has("persistent-module-memos"))
      config.memo_directory = base::join_path(host_->cache_directory(), "clangd-memos", base::host_path_style());
    if (has("module-input-recheck")) config.input_recheck = 10;
    if (has("interactive-actions")) config.interactive_actions = 2;
    config.extra_arguments = options_.extra_arguments;
    if (auto extra = os::env::get("MARNEL_ENGINE_ARGUMENTS")) {
      for (std::string& word : split_arguments(*extra)) config.extra_arguments.push_back(std::move(word));
    }
    grant_directories_(config);
    process_config_ = config;
    if (!process_) process_ = options_.process_factory ? options_.process_factory() : make_clangd_process();
    // The runner never recycles a slot of its grant table: every read-only
    // grant of every start spends one.
    start_budget_.set_capacity(grants_.empty() ? 0 : 64);
    start_budget_.started(read_only_grants(grants_));

    json granted = json::array();
    for (Grant const& g : grants_)
      granted.push_back({{"path", g.path}, {"writable", g.writable}, {"unchanging", g.unchanging}});
    host_->record_event("engine-start", {{"engine", "clangd"},
                                         {"generation", generation_},
                                         {"arguments", clangd_arguments(config)},
                                         {"resources", config.resources},
                                         {"grants", std::move(granted)}});
    if (!grants_.empty())
      base::log::info("clangd ({}) is given {} directories (marnel.grants: `all` gives it the runner's own)",
                      config.root, grants_.size());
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
                    report = std::make_shared<SignalReport>(),
                    scans = std::make_shared<ScanFailureReader>()](std::string line) {
      ring->add(line);
      times->add(line);
      if (auto rebuild = parse_module_rebuild(line))
        sink({{"kind", "module-rebuild"}, {"generation", generation}, {"module", rebuild->module},
              {"reason", rebuild->reason}});
      if (auto identity = parse_file_identity(line))
        sink({{"kind", "file-identity"}, {"generation", generation}, {"identity", std::string(*identity)}});
      if (auto kept = parse_kept_module_read(line))
        sink({{"kind", "kept-module-read"}, {"generation", generation}, {"path", *kept}});
      ScanFailureReader::Read const scan = scans->read(line);
      if (scan.failure)
        sink({{"kind", "scan-failed"}, {"generation", generation}, {"file", scan.failure->file},
              {"reason", scan.failure->reason}, {"driver", scan.failure->driver}});
      if (auto file = report->read(line)) sink({{"kind", "crash-context"}, {"generation", generation}, {"file", *file}});
      if (line.find("No space left on device") != std::string::npos)
        sink({{"kind", "disk-full"}, {"generation", generation},
              {"line", std::string(base::whole_characters(std::string_view(base::trim(line)).substr(0, 512)))}});
      if (rejected_option(line) || loader_failure(line)) {
        sink({{"kind", "load-failure"}, {"generation", generation}, {"line", std::string(base::trim(line))}});
      } else if (auto failure = parse_module_failure(line)) {
        sink({{"kind", "module-failed"},
              {"generation", generation},
              {"failure",
               {{"module", failure->module}, {"reason", failure->reason}, {"source", failure->source}, {"importer", failure->importer}}}});
      } else if (auto lock = parse_module_lock_wait(line)) {
        sink({{"kind", "module-lock-wait"}, {"generation", generation}, {"path", *lock}});
      } else if (auto build = parse_ast_build(line)) {
        sink({{"kind", "ast-build"}, {"generation", generation}, {"file", build->file}, {"version", build->version}});
      } else if (auto module = parse_module_built(line)) {
        sink({{"kind", "module-built"}, {"generation", generation}, {"module", *module}});
      }
      limits->pass_on(root, line, scan.important);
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

  // Under the runner, unless given everything, clangd reaches only the
  // directories granted here.
  void grant_directories_(ProcessConfig& config) {
    if (options_.runner.empty() || options_.grants_all) return;
    // A plan held for this start was applied above, which kept its directories.
    StartGrantPlaces places;
    places.root = config.root;
    places.cache_directory = host_->cache_directory();
    places.context_directory = database_directory_;
    places.clangd = options_.clangd;
    places.runner = options_.runner;
    places.plan = planned_directories_;
    places.setting = options_.user_grants;
    grants_ = engine_grants(start_grant_inputs(places));
    config.grants = grants_;
  }

  static std::optional<std::string> find_program_(std::string_view name) { return toolrun::find_program(name); }

  static json* find_object_(json& value, std::string_view key) {
    auto it = value.find(std::string(key));
    return it != value.end() && it->is_object() ? &*it : nullptr;
  }

  void start_failed_(std::string const& message) {
    unavailable_ = true;
    bool table_spent = false;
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
      table_spent = message.size() >= 13 && message.starts_with("granting ") && message.contains("out of memory");
      if (table_spent) {
        std::uint64_t const starts = start_budget_.starts();
        text += std::format(
            ". This is not memory: the sandbox keeps a small table of granted directories that is never recycled, "
            "and this session's {} engine start{} spent it ({} read-only grants each). Restart Server restores it, "
            "and `marnel.grants: [\"all\"]` does without the sandbox",
            starts, starts == 1 ? "" : "s", read_only_grants(grants_));
      }
      issue = {"engine-start-failed", text, table_spent ? "marnel.restartServer" : "marnel.showLogs", "environment"};
    }
    base::log::warning("{} ({})", text, host_->root_directory());
    host_->record_event("engine-start-failed",
                        {{"why", text}, {"starts", start_budget_.starts()}, {"tableSpent", table_spent}});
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
    // Lines of a scan failure pass whole: they say why modules are missing.
    void pass_on(std::string const& root, std::string const& line, bool whole = false) {
      base::log::Level level = clangd_log_level(line);
      if (!base::log::enabled(level)) return;
      if (!verbose && !whole) {
        std::lock_guard guard(lock);
        auto [admitted, left_out] = (level >= base::log::Level::info ? first : second).admit(clock.now());
        if (left_out > 0) base::log::info("clangd ({}): {} more lines left out of this log", root, left_out);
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
    if (lsp::string_at(message, "method") == "textDocument/didClose") let_go_at_ = now_();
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

  // `fresh` is false for a definition request sent again by its search,
  // which must not start another.
  void request_now_(json const& message, Reply reply, SteadyTime deadline, bool interactive, bool fresh = true) {
    if (now_() >= deadline) {
      if (reply) reply(Answer::declined());
      return;
    }
    if (fresh && reply && !units_by_module_.empty() && lsp::string_at(message, "method") == "textDocument/definition")
      reply = [this, request = message, reply = std::move(reply), deadline](Answer answer) {
        search_definition_(request, std::move(answer), reply, deadline);
      };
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
    if (fresh && !uri.empty()) pending.message = message;
    pending.interactive = interactive;
    pending_.emplace(id, std::move(pending));
    if (!uri.empty()) spin_watch_.asked(uri, now);
  }

  // Opens in clangd a file the editor does not hold, at version 1; the text
  // sent, or none when clangd is gone.
  std::optional<std::string> open_unheld_(std::string const& uri, std::string_view text) {
    std::string storage;
    std::string sent = engine_text_(uri, text, storage);
    if (!send_(lsp::make_notification("textDocument/didOpen", {{"textDocument",
                                                                 {{"uri", host_->engine_uri(uri)},
                                                                  {"languageId", "cpp"},
                                                                  {"version", 1},
                                                                  {"text", sent}}}})))
      return std::nullopt;
    return sent;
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
    if (doomed_path_(view.path)) return;
    std::string const key = key_of(view.path);
    // A file set aside stays with the next engine until it is handed back.
    if (asides_.contains(key) && quarantine_.contains(key)) return;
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

  // A document past the bound is not given to clangd; requests on it are
  // declined, so the next engine answers. Said once per document.
  bool oversized_(DocumentView const& view) {
    if (view.text.size() <= CLANGD_TEXT_BOUND) {
      if (too_large_.erase(view.uri) > 0 && too_large_.empty()) remove_issue_("document-too-large");
      return false;
    }
    if (too_large_.insert(view.uri).second) {
      std::string const file = view.path.empty() ? view.uri : view.path;
      std::string const message =
          std::format("{} is {} MiB, more than the {} MiB marnel gives clangd; marnel's own engine answers for it",
                      base::file_name(file), (view.text.size() + (1u << 20) - 1) >> 20, CLANGD_TEXT_BOUND >> 20);
      base::log::warning("{} ({})", message, host_->root_directory());
      host_->record_event("document-too-large", {{"file", file}, {"bytes", view.text.size()}});
      remove_issue_("document-too-large");
      add_issue_({"document-too-large", message, "", "engine"});
    }
    return true;
  }

  void open_in_engine_(DocumentView const& view) {
    if (oversized_(view)) return;
    std::string storage;
    std::string const text = engine_text_(view.uri, view.text, storage);
    json params = {{"textDocument",
                    {{"uri", host_->engine_uri(view.uri)},
                     {"languageId", view.language_id.empty() ? "cpp" : view.language_id},
                     {"version", view.version},
                     {"text", text}}}};
    if (!send_(lsp::make_notification("textDocument/didOpen", std::move(params)))) return;
    SteadyTime const now = now_();
    sent_hashes_[view.uri] = text_hash(view.text);
    open_versions_[view.uri] = view.version;
    awaiting_first_diagnostics_.insert(view.uri);
    if (!files_opened_) first_opened_at_ = now_();
    files_opened_ = true;
    spin_watch_.sent(view.uri, sent_hashes_[view.uri], now);
    opened_at_[view.uri] = now;
    arm_files_check_(now + FIRST_DIAGNOSTICS_WITHIN);
    clangd_has_documents_ = true;
    prepare_imports_of_(view, true);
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
    spin_watch_.sent(view.uri, hash, now);
    bool hold = !options_.diagnostics_while_typing && !view.path.empty() && new_text &&
                !view.declares_module.value_or(project::scan_source(view.text, false).declaration.has_value());
    if (hold) {
      Typing& typing = typing_[view.uri];
      typing.path = view.path;
      typing.version = view.version;
      typing.pause_at = now + typing_pause(last_build_(view.uri));
    }
    bool const rewritten_before = insertions_.contains(view.uri);
    // A keystroke away from every module line cannot need the rewrite, so
    // the editor's change goes as it is without reading the text again.
    std::string storage;
    std::string const text = !rewritten_before && view.module_lines_kept ? std::string()
                                                                         : engine_text_(view.uri, view.text, storage);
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
    if (!initialized_ || !plan_applied_ || ready_ || unavailable_) return;
    ready_ = true;
    SteadyTime const now = now_();
    traffic_opened_(now);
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
    warm_now_(now);
    for (DocumentView const& view : host_->documents()) queue_implementations_of_(view.path);
    pump_implementations_(now);
    prepare_modules_();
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
    stall_.clear();
    if (lsp::find(message, "error") == nullptr) last_result_at_ = last_heard_;
    if (!pending.uri.empty()) quarantine_.answered(key_of(host_->path_of_uri(pending.uri)));
    if (!pending.reply) return;
    if (json const* error = lsp::find(message, "error")) {
      if (dropped_document_(*error) && reopen_dropped_(pending.uri, pending.sent_at) && !pending.message.is_null()) {
        request_now_(pending.message, std::move(pending.reply), pending.deadline, pending.interactive, false);
        return;
      }
      pending.reply(answer_for_error(*error, pending.method));
      return;
    }
    json result = message.contains("result") ? message["result"] : json(nullptr);
    host_->client_view(result);
    pending.reply(Answer::result(std::move(result), pending.version));
  }

  // clangd drops a document when a change cannot be applied to its copy (a
  // range past its end, say) and from then on refuses every request on it.
  static bool dropped_document_(json const& error) {
    std::string const text = error.is_object() ? lsp::string_at(error, "message").value_or("") : std::string();
    return text.find("non-added document") != std::string::npos;
  }

  // Opens again in clangd, with the editor's text as the server holds it, a
  // document clangd dropped. Once for all the requests sent before it; false
  // when the editor does not hold the document (or clangd is gone).
  bool reopen_dropped_(std::string const& uri, SteadyTime sent_at) {
    if (uri.empty() || !open_versions_.contains(uri)) return false;
    if (auto done = reopened_at_.find(uri); done != reopened_at_.end() && done->second >= sent_at) return true;
    for (DocumentView const& view : host_->documents()) {
      if (view.uri != uri) continue;
      base::log::warning("clangd dropped {} ({}); it is opened there again with the editor's text, version {}",
                         view.path.empty() ? uri : view.path, host_->root_directory(), view.version);
      host_->record_event("document-reopened", {{"file", view.path}, {"version", view.version}});
      open_in_engine_(view);
      if (open_versions_.contains(uri)) reopened_at_[uri] = now_();
      return open_versions_.contains(uri);
    }
    return false;
  }

  void handle_initialized_(json const& message) {
    if (lsp::find(message, "error") != nullptr) {
      base::log::warning("clangd refused initialize ({}): {}", host_->root_directory(), lsp::dump(message["error"]));
      // A refused start is a failed one: nothing waits on it, and it is
      // tried again behind the restart gate.
      ++early_exits_;
      flush_deferred_without_engine_();
      host_->engine_settled("clangd", json::object());
      request_restart_("clangd refused initialize", RestartCause::recovery);
      return;
    }
    initialized_ = true;
    early_exits_ = 0;
    if (restarts_ > 0) {
      recovery_pending_ = true;
      up_since_ = now_();
    }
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
      if (params == nullptr || !params->is_object()) return;
      if (finish_prime_(lsp::string_at(*params, "uri").value_or(""), lsp::find(*params, "diagnostics"))) return;
      publish_diagnostics_(message, *params);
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

  // The last states clangd told of an open document, for incidents.
  void note_state_history_(std::string const& uri, std::string const& state) {
    auto& history = state_history_[uri];
    if (!history.empty() && history.back().second == state) return;
    history.emplace_back(utc_text_(options_.clock.wall_now()), state);
    while (history.size() > 10) history.pop_front();
  }

  void note_file_status_(json const& params) {
    std::string const uri = host_->client_uri(lsp::string_at(params, "uri").value_or(""));
    std::string const state = lsp::string_at(params, "state").value_or("");
    SteadyTime const now = now_();
    if (host_->has_document(uri)) {
      file_states_[uri] = state;
      note_state_history_(uri, state);
    } else if (std::string path = host_->path_of_uri(uri); !path.empty()) {
      if (auto unit = background_units_.find(key_of(path)); unit != background_units_.end()) unit->second.state = state;
    }
    bool const idle = !engine_working(state);
    if (idle)
      if (std::string path = host_->path_of_uri(uri); !path.empty()) builds_in_flight_.ended(key_of(path));
    if (idle && disk_builds_.contains(uri)) settle_disk_builds_(now);
    spin_watch_.state(uri, state, now);
    if (std::string path = host_->path_of_uri(uri); !path.empty()) {
      working_files_[path] = !idle;
      if (!idle) working_since_[path] = now;
    }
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
    std::string const built_path = host_->path_of_uri(uri);
    if (!built_path.empty()) builds_in_flight_.ended(key_of(built_path));
    if (!definition_searches_.empty() && !built_path.empty()) unit_built_(key_of(built_path));
    if (background_diagnostics_(uri, params)) return;
    if (!host_->has_document(uri)) {
      json copy = message;
      host_->client_view(copy["params"]);
      host_->send_to_client(copy);
      host_->status_changed();
      return;
    }
    if (doomed_diagnostics_kept_(uri)) return;
    awaiting_first_diagnostics_.erase(uri);
    ledger_survived_(host_->path_of_uri(uri));
    opened_at_.erase(uri);
    last_diagnostics_at_ = now_();
    json diagnostics = params.contains("diagnostics") && params["diagnostics"].is_array() ? params["diagnostics"]
                                                                                          : json::array();
    if (auto insertions = insertions_.find(uri); insertions != insertions_.end())
      map_out_of_rewrite_(insertions->second, diagnostics);
    diagnostics = rewrite_diagnostics_(uri, std::move(diagnostics));
    host_->publish_engine_diagnostics("clangd", uri, std::move(diagnostics), lsp::int_at(params, "version"));
    host_->status_changed();
  }

  // A file whose module did not compile shows why, whatever clangd still
  // says of it: clangd empties a file's diagnostics when the file is closed
  // in it, and a build of it may have been under way when the module failed.
  // Either would hide the failure until the file changed again.
  bool doomed_diagnostics_kept_(std::string const& uri) const {
    if (!traits_.failed_module_fallback) return false;
    std::string const path = host_->path_of_uri(uri);
    return doomed_path_(path) && !open_versions_.contains(uri);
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
        TextPosition original = to_original(insertions, {saturate32(*line), saturate32(*character)});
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
    if (!traits_.directive_diagnostic_move && !traits_.buffer_import_notes) return diagnostics;
    std::string text, path;
    bool found = false;
    for (DocumentView const& view : host_->documents()) {
      if (view.uri != uri) continue;
      text = std::string(view.text);
      path = view.path;
      found = true;
      break;
    }
    if (!found) return diagnostics;
    // Scanned at most once a call, and only for an import clangd missed.
    std::optional<std::vector<std::string>> buffer_imports, disk_imports;
    auto imported = [](std::optional<std::vector<std::string>>& list, auto&& read, std::string const& name) {
      if (!list) list = read();
      return std::ranges::find(*list, name) != list->end();
    };
    auto read_buffer = [&] { return project::required_names(project::scan_source(text, false)); };
    auto read_disk = [&] {
      if (path.empty()) return std::vector<std::string>{};
      auto bytes = os::fs::read(os::fs::from_utf8(path));
      return bytes ? project::required_names(project::scan_source(*bytes, false)) : std::vector<std::string>{};
    };
    for (json& d : diagnostics) {
      if (!d.is_object()) continue;
      std::string const code = lsp::string_at(d, "code").value_or("");
      std::string const message = lsp::string_at(d, "message").value_or("");
      if (code == "expected_semi_after_module_or_import" || code == "pp_unexpected_tok_after_module_name") {
        if (!traits_.directive_diagnostic_move) continue;
        json const* start = lsp::find_path(d, {"range", "start"});
        std::optional<std::int64_t> line = start != nullptr ? lsp::int_at(*start, "line") : std::nullopt;
        if (!line) continue;
        if (auto range = directive_missing_semicolon(text, saturate32(*line)))
          d["range"] = {{"start", {{"line", range->line}, {"character", range->start}}},
                        {"end", {{"line", range->line}, {"character", range->end}}}};
      } else if (code == "module_not_found" || code == "ast_file_not_found") {
        std::optional<std::string> const name =
            code == "module_not_found" ? module_not_found_name(message) : hinted_module_name(message);
        if (!name) continue;
        if (doomed_module_set_.contains(*name)) {
          d["message"] = doomed_module_message_(*name);
          d["code"] = "module-failed";
        } else if (code == "ast_file_not_found") {
          auto failure = path.empty() ? unplaced_failures_.end()
                                      : unplaced_failures_.find(key_of(base::normalize_path(path, base::host_path_style())));
          if (failure != unplaced_failures_.end()) {
            d["message"] = std::format("module {} could not be built: {}", *name, failure->second);
            d["code"] = "module-failed";
          } else {
            d["message"] =
                std::format("clangd built no BMI for module {}; the log (marnel: Show Logs) says why", *name);
            d["code"] = "module-not-built";
          }
        } else if (traits_.buffer_import_notes && !path.empty()) {
          auto unit = module_sources_.find(*name);
          if (unit == module_sources_.end() || generated_path_(unit->second)) continue;
          if (imported(buffer_imports, read_buffer, *name) && !imported(disk_imports, read_disk, *name)) {
            d["severity"] = 3;
            d["code"] = "unsaved-import";
            d["source"] = "marnel";
            d["message"] = std::format("module '{}' is in the project; clangd loads it once the file is saved", *name);
          }
        }
      }
    }
    return diagnostics;
  }

  // Why a module that cannot be built is missing: its own failure, or the
  // failure of a module it imports directly or through others.
  std::string doomed_module_message_(std::string const& name) const {
    for (auto const& [root, record] : doom_roots_) {
      if (root == name) return std::format("module {} did not compile: {}", name, record.reason);
      if (doomed_modules(module_imports_, root).contains(name))
        return std::format("module {} cannot be built because {} did not compile: {}", name, root, record.reason);
    }
    return std::format("module {} did not compile", name);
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
        if (pending.method != "initialize") continue;
        base::log::error("clangd ({}) did not answer initialize", host_->root_directory());
        add_issue_({"engine-timeout", "clangd did not answer initialize", "marnel.restartServer", "engine"});
        host_->engine_settled("clangd", json::object());
        initialize_timed_out = true;
        continue;
      }
      if (pending.detached) {
        if (pending.reply) pending.reply(Answer::declined());
        (void)send_(lsp::make_notification("$/cancelRequest", {{"id", id}}));
        continue;
      }
      bool const preparing = primer_.busy();
      std::size_t const building = background_building_();
      base::log::warning("clangd ({}) did not answer {} in time{}", host_->root_directory(), pending.method,
                         preparing || building != 0
                             ? std::format(" (while {}{}{})", preparing ? "preparing modules" : "",
                                           preparing && building != 0 ? " and " : "",
                                           building != 0 ? std::format("building {} unit(s) in the background", building)
                                                         : "")
                             : std::string());
      std::string const path = pending.uri.empty() ? std::string() : host_->path_of_uri(pending.uri);
      host_->record_event("request-timeout",
                          {{"method", pending.method},
                           {"file", path},
                           {"seconds", std::chrono::duration_cast<std::chrono::seconds>(now - pending.sent_at).count()},
                           {"workers", process_config_.workers},
                           {"preparing", preparing},
                           {"backgroundBuilding", building}});
      if (pending.reply) pending.reply(Answer::declined());
      (void)send_(lsp::make_notification("$/cancelRequest", {{"id", id}}));
      if (charge_timeout_(pending, path, now) == TimeoutVerdict::engine_stalled) stalled = true;
    }
    if (stalled) {
      std::optional<std::string> first = quarantine_.first_stalled();
      json const details = {{"firstFile", first.value_or("")}};
      host_->record_event("engine-stalled", details);
      incident_("engine-stalled", details, pending_files_(), true);
      if (first)
        for (DocumentView const& doc : host_->documents())
          if (!doc.path.empty() && key_of(doc.path) == *first)
            set_aside_(doc.path, "clangd stopped answering after it", Reclaim::keep, false, std::nullopt, false);
      add_issue_({"engine-timeout", "clangd stopped answering; it was restarted", "marnel.restartServer", "engine"});
      request_restart_("clangd stopped answering", RestartCause::recovery);
    } else if (initialize_timed_out) {
      request_restart_("clangd did not answer initialize", RestartCause::recovery);
    }
    answer_overdue_waiting_(now);
  }

  // Requests still held in the engine get an empty answer once their
  // deadline passes, so the editor never waits on them for ever.
  void answer_overdue_waiting_(SteadyTime now) {
    std::vector<std::pair<Waiting, char const*>> overdue;
    auto take = [&](std::vector<Waiting>& list, char const* waited_for) {
      std::erase_if(list, [&](Waiting& w) {
        if (!w.reply || w.deadline > now) return false;
        overdue.emplace_back(std::move(w), waited_for);
        return true;
      });
    };
    take(queued_, "clangd to accept requests");
    for (auto& [key, list] : held_requests_) take(list, "its file to be given to clangd");
    std::erase_if(held_requests_, [](auto const& entry) { return entry.second.empty(); });
    for (auto& [uri, hold] : typing_) take(hold.waiting, "a pause in typing");
    for (auto& [w, waited_for] : overdue) {
      std::string const method = lsp::string_at(w.message, "method").value_or("");
      std::string const uri = uri_of(w.message);
      base::log::warning("{} waited too long for {} ({}); the next engine answers it", method, waited_for,
                         host_->root_directory());
      host_->record_event("request-timeout", {{"method", method},
                                              {"file", uri.empty() ? std::string() : host_->path_of_uri(uri)},
                                              {"waitedFor", waited_for}});
      w.reply(Answer::declined());
    }
  }

  // A file whose requests keep timing out while clangd answers others is
  // kept from clangd for a term; the next engine answers it meanwhile.
  TimeoutVerdict charge_timeout_(PendingRequest const& pending, std::string const& path, SteadyTime now) {
    if (path.empty() || awaiting_first_diagnostics_.contains(host_->client_uri(pending.uri))) return TimeoutVerdict::none;
    // A request the caller's own limit ended early says nothing of the file.
    auto limit = std::chrono::milliseconds(options_.request_timeout_ms);
    if (is_interactive(pending.method)) limit = std::min<std::chrono::milliseconds>(limit, INTERACTIVE_TIMEOUT);
    if (now - pending.sent_at < limit) return TimeoutVerdict::none;
    // Module preparation keeps clangd busy: a slow answer then says nothing
    // of the file.
    bool const busy = primer_.busy() || changed_recently_(path, now) ||
                      (sources_changed_at_ && now - *sources_changed_at_ < std::chrono::seconds(10)) ||
                      background_building_() != 0;
    TimeoutVerdict const verdict = quarantine_.timed_out(key_of(path), pending.sent_at, now, last_heard_, busy);
    if (verdict == TimeoutVerdict::quarantined)
      set_aside_(path, "it stopped answering its requests", Reclaim::restart, false, std::nullopt, false);
    return verdict;
  }

  // Watches over clangd: a clangd that answers nothing and uses no CPU, a
  // file it keeps building, editor files it publishes nothing for, and a
  // worker thread that keeps a core busy on a file it let go of. Each asks
  // for a restart or sets a file aside; none restarts clangd behind the
  // restart gate's back, except a spin that would otherwise never end.
  enum class Reclaim : std::int32_t { keep = 0, restart = 1, spin = 2, settle = 3 };

  // How long after a file was let go of clangd's worker threads stay watched.
  static constexpr std::chrono::seconds LET_GO_WATCH{60};

  void watches_started_() {
    stall_.clear();
    stall_.started();
    spin_watch_.restarted();
    worker_threads_.clear();
    next_thread_sample_at_.reset();
    working_files_.clear();
    working_since_.clear();
    opened_at_.clear();
    files_check_at_.reset();
    recovery_pending_ = false;
  }

  void traffic_opened_(SteadyTime now) {
    traffic_opened_at_ = now;
    worker_threads_.clear();
    working_files_.clear();
    working_since_.clear();
    next_thread_sample_at_ = now + WorkerThreads::EVERY;
  }

  void arm_files_check_(SteadyTime at) {
    if (!files_check_at_ || at < *files_check_at_) files_check_at_ = at;
  }

  // The send time of the oldest editor request the running clangd has not
  // answered and the editor still waits for.
  std::optional<SteadyTime> oldest_unanswered_() const {
    std::optional<SteadyTime> oldest;
    for (auto const& [id, p] : pending_)
      if (p.kind == 0 && !p.detached && p.generation == generation_ && (!oldest || p.sent_at < *oldest))
        oldest = p.sent_at;
    return oldest;
  }

  // Worker threads are sampled only while clangd has work in view, a thread
  // was seen spinning, or a file was let go of lately: an idle engine keeps
  // no timer.
  bool samples_threads_() const {
    if (!pending_.empty() || !awaiting_first_diagnostics_.empty() || !typing_.empty() || worker_threads_.spinning())
      return true;
    if (std::ranges::any_of(working_files_, [](auto const& entry) { return entry.second; })) return true;
    return let_go_at_ && next_thread_sample_at_ && *next_thread_sample_at_ <= *let_go_at_ + LET_GO_WATCH;
  }

  template <typename Earliest>
  void watch_deadlines_(Earliest&& earliest) const {
    if (files_check_at_ && !awaiting_first_diagnostics_.empty()) earliest(*files_check_at_);
    if (!ready_) return;
    if (auto due = spin_watch_.next_due()) earliest(*due);
    if (process_)
      if (auto due = stall_.next_due(cpu_sampler_.running(), oldest_unanswered_(), last_heard_)) earliest(*due);
    if (next_thread_sample_at_ && samples_threads_()) earliest(*next_thread_sample_at_);
  }

  void stall_step_(SteadyTime now) {
    StallSample const sample =
        stall_.step(now, ready_ && process_ != nullptr, cpu_sampler_.running(), oldest_unanswered_(), last_heard_);
    if (sample != StallSample::none) read_cpu_(sample == StallSample::end_of_watch);
  }

  void read_cpu_(bool end_of_watch) {
    Process::CpuReader reader = process_ ? process_->cpu_reader() : Process::CpuReader();
    if (!cpu_sampler_.read(std::move(reader), event_sink_, generation_, end_of_watch)) stall_.clear();
  }

  void cpu_read_(bool end_of_watch, std::optional<double> seconds) {
    if (!ready_) return;
    SteadyTime const now = now_();
    StallJudgement const v = stall_.judge(now, end_of_watch, seconds, oldest_unanswered_(), last_heard_);
    std::string const& root = host_->root_directory();
    if (v.kind == StallJudgement::Kind::none) return;
    if (v.kind == StallJudgement::Kind::busy) {
      base::log::debug(
          "clangd ({}) has left a request unanswered for {:.0f} s and is busy, not stuck: {:.2f} s of CPU in the last "
          "{:.0f} s",
          root, v.unanswered_seconds, v.cpu_seconds, v.watched_seconds);
      return;
    }
    json const details = {
        {"unansweredSeconds", v.unanswered_seconds}, {"watchedSeconds", v.watched_seconds}, {"cpuSeconds", v.cpu_seconds}};
    host_->record_event("engine-stuck", details);
    incident_("engine-stuck", details, pending_files_(), true);
    constexpr std::string_view REASON = "clangd stopped answering and used no CPU: it was stuck";
    if (restart_gate_.at_cap(now, RestartCause::recovery)) {
      // At the cap the restart waits for the gate; one request per clangd.
      if (!stall_.restart_asked()) request_restart_(REASON, RestartCause::recovery);
      stall_.note_restart_asked();
      return;
    }
    base::log::warning(
        "clangd ({}) has left a request unanswered for {:.0f} s and used {:.2f} s of CPU in the last {:.0f} s: it is "
        "stuck, not busy; restarting it",
        root, v.unanswered_seconds, v.cpu_seconds, v.watched_seconds);
    add_issue_({"engine-timeout", "clangd stopped making progress; it was restarted", "marnel.restartServer", "engine"});
    request_restart_(REASON, RestartCause::recovery);
  }

  std::vector<std::string> pending_files_() const {
    std::set<std::string> files;
    for (auto const& [id, p] : pending_)
      if (p.kind == 0 && !p.uri.empty())
        if (std::string path = host_->path_of_uri(p.uri); !path.empty()) files.insert(std::move(path));
    return {files.begin(), files.end()};
  }

  void spin_step_(SteadyTime now) {
    if (!ready_) return;
    for (SpinWatch::Spin const& spin : spin_watch_.check(now)) {
      std::string path;
      for (DocumentView const& doc : host_->documents())
        if (doc.uri == spin.file) path = doc.path;
      if (path.empty()) continue;
      double const building = static_cast<double>(spin.elapsed_ms) / 1000.0;
      double const budget = static_cast<double>(spin.limit_ms) / 1000.0;
      base::log::warning(
          "clangd ({}) has built {} for {:.0f} s, past its {:.0f} s budget, while the editor waited on it: it will not "
          "finish it",
          host_->root_directory(), base::file_name(path), building, budget);
      json const details = {{"file", path}, {"buildingSeconds", building}, {"budgetSeconds", budget}};
      host_->record_event("engine-spin", details);
      incident_("engine-spin", details, {path}, true);
      std::string const key = key_of(path);
      if (quarantine_.contains(key)) {
        // Set aside already, and still built: only a restart stops it.
        asides_[key].content_hash = spin.text_hash;
        reclaim_spin_(path);
      } else {
        set_aside_(path, "clangd would not finish building it", Reclaim::spin, false, spin.text_hash, false);
      }
    }
  }

  void files_check_step_(SteadyTime now) {
    // Only a running clangd is judged; the next one starts its own watch.
    if (!ready_) return;
    FilesCheckInput input;
    input.now = now;
    for (DocumentView const& doc : host_->documents()) {
      auto since = opened_at_.find(doc.uri);
      if (doc.path.empty() || since == opened_at_.end() || !awaiting_first_diagnostics_.contains(doc.uri)) continue;
      auto state = file_states_.find(doc.uri);
      input.files.push_back({doc.path, doc.text, since->second, state == file_states_.end() ? "" : state->second});
    }
    input.compile_failed_at = compile_failed_at_;
    input.building_background = background_building_() != 0;
    input.progress = {traffic_opened_at_, last_diagnostics_at_, last_result_at_, last_background_build_at_};
    FilesCheck const check = check_files_without_diagnostics(input);
    if (check.next_at) arm_files_check_(*check.next_at);
    for (FileToSetAside const& file : check.aside)
      set_aside_(file.path, file.reason, file.for_failed_module ? Reclaim::keep : Reclaim::restart,
                 file.for_failed_module, std::nullopt, false);
    if (!check.busy_without_progress || restart_at_ || progress_restart_generation_ == generation_) return;
    progress_restart_generation_ = generation_;
    base::log::warning("clangd ({}) has kept every open file queued and finished nothing for {} s; restarting it",
                       host_->root_directory(), check.idle_seconds);
    json const details = {{"seconds", check.idle_seconds}, {"awaiting", awaiting_first_diagnostics_.size()}};
    host_->record_event("engine-busy-without-progress", details);
    incident_("engine-busy-without-progress", details, pending_files_(), true);
    add_issue_({"engine-timeout", "clangd stopped making progress; it was restarted", "marnel.restartServer", "engine"});
    request_restart_("clangd was busy for minutes without finishing anything", RestartCause::recovery);
  }

  void thread_sample_step_(SteadyTime now) {
    if (!ready_ || !next_thread_sample_at_ || *next_thread_sample_at_ > now) return;
    next_thread_sample_at_ = now + WorkerThreads::EVERY;
    std::optional<std::uint64_t> pid = process_ ? process_->pid() : std::nullopt;
    if (!pid) return;
    worker_threads_.sample(now, os::process::threads(*pid));
    if (orphan_restart_generation_ == generation_ || worker_threads_.empty() || restart_at_) return;
    std::optional<OrphanSpin> orphan = worker_threads_.orphan(now, working_files_, working_since_);
    if (!orphan) return;
    orphan_restart_generation_ = generation_;
    base::log::warning("clangd ({}) has kept a core busy for {} s on {}, which it is not building; restarting it",
                       host_->root_directory(), orphan->seconds, orphan->file);
    json const details = {{"file", orphan->file}, {"seconds", orphan->seconds}};
    host_->record_event("engine-orphan-spin", details);
    incident_("engine-orphan-spin", details, pending_files_(), true);
    add_issue_({"engine-timeout", "clangd stopped making progress; it was restarted", "marnel.restartServer", "engine"});
    request_restart_("clangd kept building a file it had let go of", RestartCause::recovery);
  }

  void set_restart_(SteadyTime at, std::string_view reason, RestartCause cause, std::string_view event,
                    SteadyTime now) {
    restart_at_ = at;
    restart_reason_ = std::string(reason);
    restart_cause_ = cause;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(at - now).count();
    host_->record_event(event, {{"reason", reason}, {"cause", to_string(cause)}, {"seconds", seconds}});
    base::log::info("restarting clangd ({}) in {} s: {}", host_->root_directory(), seconds, reason);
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

  json rebuilds_json_() const {
    json by_reason = json::object();
    for (auto const& [kind, count] : rebuilds_.counts()) by_reason[kind] = count;
    json recent = json::array();
    for (auto const& [module, why] : rebuilds_.recent()) recent.push_back({{"module", module}, {"why", why}});
    return {{"byReason", std::move(by_reason)}, {"recent", std::move(recent)}};
  }

  json restart_history_json_() const {
    json out = json::array();
    for (auto const& [at, reason] : restart_history_) out.push_back({{"at", at}, {"reason", reason}});
    return out;
  }

  void touch_(std::string_view path) {
    if (path.empty()) return;
    touched_at_[key_of(path)] = now_();
    // Bounded: the oldest marks go once there are many.
    while (touched_at_.size() > 4096) touched_at_.erase(std::ranges::min_element(touched_at_, {}, [](auto const& e) { return e.second; }));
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
    forget_primes_();
    host_->forget_engine_diagnostics("clangd");
    if (!was_initialized && !load_failure_.empty()) {
      become_incompatible_(load_failure_);
      return;
    }
    if (!disk_full_line_.empty()) {
      stop_on_full_volume_(now);
      return;
    }
    std::optional<os::process::exit_status> status = process_ ? process_->exit_status() : std::nullopt;
    // The runtime reports an end by a signal as abnormal, with 128 + the signal.
    if (status) exit.condition = exit_condition(status->code, status->abnormal, exit_host());
    std::string const how = exit.condition ? exit.condition->text() : std::string("exit status unknown");
    base::log::warning("clangd exited unexpectedly ({})", host_->root_directory());
    base::log::info("clangd ({}) ended: {}{}", host_->root_directory(), how,
                    was_initialized ? "" : ", before it answered initialize");
    pending_exit_ = std::move(exit);
    settle_at_ = now + std::chrono::milliseconds(500);
    if (!was_initialized) {
      ++early_exits_;
      // What waited for this start is answered without it now.
      flush_deferred_without_engine_();
      if (early_exits_ >= 2) host_->engine_settled("clangd", json::object());
    }
    add_issue_({"engine-crashed", "clangd exited unexpectedly", "marnel.exportDiagnosticBundle", "engine"});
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
    // A fault after clangd took kept module files as they were is counted
    // against those files, not against the sources it was working on.
    std::vector<std::string> const kept_aside =
        condition && condition->kind == 1 ? set_kept_modules_aside_() : std::vector<std::string>();
    kept_reads_.clear();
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
    // An end by a fault or from outside is an incident whether or not a
    // file is to blame; clangd is gone, so there are no threads to sample.
    if (condition && (condition->kind == 1 || condition->kind == 2)) incident_("engine-crash", record, sorted, false);

    std::erase_if(exit_strikes_, [&](auto const& strike) { return now - strike.second > std::chrono::seconds(600); });
    bool ledger_changed = false;
    for (std::string const& file : kept_aside.empty() ? suspects.files : std::vector<std::string>()) {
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
      set_aside_(file, why, Reclaim::keep, false, std::nullopt, on_disk,
                 abnormal ? json{{"exitCondition", condition->text()}} : json::object());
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

  // A module file damaged where its size and time do not show it makes
  // clangd crash as it reads the file, on every start. The kept module files
  // clangd took as they were are moved aside after such an end (those within
  // its module caches only), so that the next start builds them again.
  std::vector<std::string> set_kept_modules_aside_() {
    auto style = base::host_path_style();
    std::string const root = host_->root_directory();
    std::string const project_cache = base::join_path(root, ".cache/clangd/modules", style);
    std::string const trash = base::join_path(base::parent_path(database_directory_, style), "trash", style);
    auto const now = std::chrono::duration_cast<std::chrono::microseconds>(
                         options_.clock.wall_now().time_since_epoch())
                         .count();
    std::string const batch = base::join_path(trash, std::format("{}", now), style);
    std::vector<std::string> moved;
    for (std::string const& kept : kept_reads_) {
      std::string const file = base::normalize_path(kept, style);
      bool const ours = base::is_within(file, database_directory_, folds()) || base::is_within(file, project_cache, folds());
      if (!ours || !file.ends_with(".pcm") || !is_regular_file(file)) continue;
      std::error_code error;
      std::filesystem::create_directories(os::fs::from_utf8(batch), error);
      std::string const target =
          base::join_path(batch, std::format("{}-{}", moved.size(), base::file_name(file)), style);
      std::filesystem::rename(os::fs::from_utf8(file), os::fs::from_utf8(target), error);
      // Another file system than the trash's: the file only goes.
      if (error) (void)os::fs::remove(os::fs::from_utf8(file));
      if (!is_regular_file(file)) moved.push_back(file);
    }
    if (moved.empty()) return moved;
    std::string names;
    for (std::string const& file : moved) names += std::format("{}{}", names.empty() ? "" : ", ", base::file_name(file));
    base::log::warning(
        "clangd ({}) ended by a fault after it took {} kept module file{} as {} ({}); {} set aside and built again",
        root, moved.size(), moved.size() == 1 ? "" : "s", moved.size() == 1 ? "it was" : "they were", names,
        moved.size() == 1 ? "it is" : "they are");
    host_->record_event("kept-modules-set-aside", {{"files", moved}});
    return moved;
  }

  // Takes a file from clangd: closed there, answered by the next engine,
  // and clangd won back as `reclaim` says.
  // `context` joins the record of the set-aside (the exit that caused it).
  void set_aside_(std::string const& file, std::string const& why, Reclaim reclaim, bool for_failed_module,
                  std::optional<std::uint64_t> content_hash, bool from_disk, json const& context = json::object()) {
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
      opened_at_.erase(doc.uri);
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
    for (auto const& [name, value] : context.items()) detail[name] = value;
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
    std::string const reason = std::format("clangd would not finish {}", base::file_name(file));
    if (last_edit_at_ && now - *last_edit_at_ < std::chrono::seconds(3)) {
      // The user is typing: the restart comes with the next pause.
      set_restart_(now, reason, RestartCause::recovery, "engine-restart-scheduled", now);
      return;
    }
    restart_(reason, RestartCause::recovery);
  }

  // A recovery restart at the restart gate's earliest time.
  void schedule_restart_(std::string_view reason) {
    SteadyTime const now = now_();
    if (unavailable_ && restart_at_ && restart_cause_ == RestartCause::crash) return;
    SteadyTime const earliest = restart_gate_.earliest(now, RestartCause::recovery);
    if (restart_gate_.at_cap(now, RestartCause::recovery)) note_backoff_(reason, RestartCause::recovery, earliest);
    if (restart_at_ && *restart_at_ <= earliest) return;
    set_restart_(earliest, reason, RestartCause::recovery, "engine-restart-scheduled", now);
  }

  // A restart at once when the gate allows it, else at its earliest time.
  void request_restart_(std::string_view reason, RestartCause cause) {
    // A plan applied while clangd starts is already in its command line.
    if (applying_at_start_) return;
    SteadyTime const now = now_();
    if (cause != RestartCause::user && unavailable_ && restart_at_ && restart_cause_ == RestartCause::crash) return;
    SteadyTime const earliest = restart_gate_.earliest(now, cause);
    if (earliest <= now) {
      restart_(reason, cause);
      return;
    }
    if (restart_gate_.at_cap(now, cause)) note_backoff_(reason, cause, earliest);
    if (restart_at_ && *restart_at_ <= earliest) return;
    set_restart_(earliest, reason, cause, "engine-restart-deferred", now);
  }

  void note_backoff_(std::string_view reason, RestartCause cause, SteadyTime earliest) {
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

  // Grant-table slots a start spends: those of the current grants, or of the
  // last configuration's when a failed start left none.
  std::uint64_t slots_per_start_() const {
    return read_only_grants(grants_.empty() ? process_config_.grants : grants_);
  }

  // The runner's table of granted directories lasts the session: its last
  // starts are kept for the user.
  bool withhold_restart_(std::string_view reason, RestartCause cause) {
    std::uint64_t const per_start = slots_per_start_();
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
  void restart_(std::string_view reason, RestartCause cause) {
    if (incompatible_) return;
    settle_exit_();
    if (cause != RestartCause::user && withhold_restart_(reason, cause)) return;
    SteadyTime const now = now_();
    base::log::info("restarting clangd ({}): {} ({})", host_->root_directory(), reason,
                    cause == RestartCause::user ? std::string_view("not counted against clangd") : to_string(cause));
    restart_gate_.record(now, cause);
    ++restarts_;
    restart_history_.emplace_back(utc_text_(options_.clock.wall_now()), std::string(reason));
    while (restart_history_.size() > 20) restart_history_.pop_front();
    host_->record_event("engine-restart", {{"reason", reason}, {"cause", to_string(cause)}});
    restart_at_.reset();
    restart_postponed_at_.reset();
    remove_issue_("engine-restart-capped");
    forget_scan_failures_();
    was_initialized_for_exit_ = initialized_;
    drop_session_();
    forget_primes_();
    closed_generation_ = generation_;
    if (!process_) {
      // One being stopped starts the next when it is reaped.
      if (!reaping_) start_process_();
      return;
    }
    if (process_->running() && was_initialized_for_exit_) (void)send_(lsp::make_notification("exit", nullptr));
    reaping_ = true;
    // The job owns the process; std::function needs a copyable callable.
    auto doomed = std::shared_ptr<Process>(std::move(process_));
    auto failure = reaper_.post([doomed, sink = event_sink_](std::stop_token) mutable {
      doomed->stop(500);
      doomed.reset();
      sink({{"kind", "reaped"}});
    });
    if (failure) {
      base::log::warning("clangd is stopped in the foreground: no thread could be started ({})", *failure);
      doomed->stop(500);
      doomed.reset();
      reaping_ = false;
      start_process_();
    }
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
    bool const ledger_holds_stay = paused_ || !start_budget_.automatic(slots_per_start_());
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
    // The texts stay off the event, which must hold only valid UTF-8. Reads
    // run one after another, so each "disk-read" is the front one's.
    auto read = std::make_shared<DiskRead>(DiskRead{message, std::move(paths), {}});
    auto failure = disk_reader_.post([read, sink = event_sink_](std::stop_token stop) {
      for (std::string const& path : read->paths) {
        if (stop.stop_requested()) return;
        auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
        read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
      }
      sink({{"kind", "disk-read"}});
    });
    if (failure) {
      base::log::warning("watched files of {} are read in the foreground: {}", host_->root_directory(), *failure);
      for (std::string const& path : read->paths) {
        auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
        read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
      }
      forward_watched_files_(read->message, read->paths, read->texts);
      return;
    }
    disk_reads_.push_back(read);
  }

  void handle_disk_read_() {
    if (disk_reads_.empty()) return;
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

  // The plan names each unit's module and what it imports: the units to
  // open for the index and the disk hazards' tables come from it, and a
  // scan of the database's files is no longer needed.
  void units_from_plan_(normalize::EnginePlan const& plan, SteadyTime now) {
    units_from_plan_known_ = true;
    implementations_queued_ = false;  // a new plan may bring units the sweep has not seen
    unit_scans_.clear();
    implementation_units_.clear();
    module_of_file_.clear();
    interface_units_.clear();
    file_imports_.clear();
    for (normalize::EngineEntry const& entry : plan.entries) {
      std::string const key = key_of(entry.file);
      if (!entry.required_modules.empty()) file_imports_[key] = entry.required_modules;
      if (entry.module.empty()) continue;
      module_of_file_[key] = entry.module;
      if (!entry.provides.empty()) interface_units_.insert(key);
      else implementation_units_[entry.module].push_back(entry.file);
    }
    // When each module's unit (or stand-in) first reached the database.
    std::map<std::string, SteadyTime, std::less<>> planned;
    auto plan_unit = [&](std::string const& module) {
      auto had = unit_planned_at_.find(module);
      planned.try_emplace(module, had == unit_planned_at_.end() ? now : had->second);
    };
    for (normalize::PlannedModule const& m : plan.modules) plan_unit(m.name);
    for (std::string const& module : plan.stand_ins) plan_unit(module);
    unit_planned_at_ = std::move(planned);
    unprovided_imports_.clear();
    for (auto const& [key, imports] : file_imports_)
      for (std::string const& name : imports)
        if (!unit_planned_at_.contains(name)) unprovided_imports_.insert(name);
    plan_published_ = true;
    for (DocumentView const& view : host_->documents()) queue_implementations_of_(view.path);
    pump_implementations_(now);
    warm_now_(now);  // warm files the last database lacked may be in this one
  }

  // The module structure of every file of the engine database, read on a
  // thread of its own: which files implement which module.
  void scan_database_units_() {
    if (!options_.prime_implementations || !traits_.foreground_implementations || database_paths_.empty()) return;
    auto scan = std::make_shared<UnitScan>();
    scan->paths = database_paths_;
    // Scans run one after another, so each "units-scanned" is the front one's.
    auto failure = unit_scanner_.post([scan, sink = event_sink_](std::stop_token stop) {
      for (std::string const& path : scan->paths) {
        if (stop.stop_requested()) return;
        auto text = os::fs::read(os::fs::from_utf8(path));
        scan->scans.push_back(text ? project::scan_source(*text, false) : project::ScanResult{});
      }
      sink({{"kind", "units-scanned"}});
    });
    if (failure) {
      base::log::warning("the module units of {} are not scanned: {}", host_->root_directory(), *failure);
      return;
    }
    unit_scans_.push_back(scan);
  }

  void take_unit_scan_() {
    if (unit_scans_.empty()) return;
    std::shared_ptr<UnitScan> scan = std::move(unit_scans_.front());
    unit_scans_.pop_front();
    if (units_from_plan_known_) return;
    implementations_queued_ = false;
    implementation_units_.clear();
    module_of_file_.clear();
    interface_units_.clear();
    file_imports_.clear();
    for (std::size_t i = 0; i < scan->paths.size() && i < scan->scans.size(); ++i) {
      project::ScanResult const& result = scan->scans[i];
      std::string const key = key_of(scan->paths[i]);
      file_imports_[key] = project::required_names(result);
      if (!result.declaration || result.declaration->name.empty()) continue;
      module_of_file_[key] = result.declaration->name;
      if (result.declaration->exported) interface_units_.insert(key);
      else if (result.declaration->partition.empty())
        implementation_units_[result.declaration->name].push_back(scan->paths[i]);
    }
    host_->record_event("database-units-read", {{"files", scan->paths.size()}, {"modules", implementation_units_.size()}});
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
    if (auto imports = file_imports_.find(key); imports != file_imports_.end())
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
    if (!options_.prime_implementations || !traits_.foreground_implementations) return false;
    std::string const key = key_of(path);
    if (queued_implementation_keys_.contains(key) || !database_files_.contains(key)) return false;
    if (auto built = implementations_built_.find(key);
        built != implementations_built_.end() && built->second == base::file_stamp(path))
      return false;
    if (editor_has_path_(key)) return false;
    queued_implementation_keys_.insert(key);
    if (front) implementation_queue_.emplace_front(path, module);
    else implementation_queue_.emplace_back(path, module);
    return true;
  }

  bool editor_has_path_(std::string const& key) const {
    return std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
      return !doc.path.empty() && key_of(doc.path) == key;
    });
  }

  // clangd keeps the AST of a file that imports a module whose unit was
  // deleted, and answers from it (a hover still names the unit): the open
  // importers of every deleted module unit are built anew.
  void rebuild_importers_of_deleted_(json const& message) {
    json const* changes = lsp::find_path(message, {"params", "changes"});
    if (changes == nullptr || !changes->is_array()) return;
    std::set<std::string> modules;
    for (json const& change : *changes) {
      if (!change.is_object() || lsp::int_at(change, "type") != 3) continue;
      std::string const path = host_->path_of_uri(lsp::string_at(change, "uri").value_or(""));
      if (path.empty()) continue;
      if (auto module = module_of_file_.find(key_of(path)); module != module_of_file_.end())
        modules.insert(module->second.substr(0, module->second.find(':')));
      for (auto const& [module, unit] : module_sources_)
        if (!unit.empty() && key_of(unit) == key_of(path)) modules.insert(module.substr(0, module.find(':')));
    }
    if (modules.empty()) return;
    for (DocumentView const& doc : host_->documents()) {
      auto version = open_versions_.find(doc.uri);
      if (version == open_versions_.end()) continue;
      project::ScanResult const scan = project::scan_source(doc.text, false);
      bool const imports = std::ranges::any_of(project::required_names(scan), [&](std::string const& name) {
        return modules.contains(name.substr(0, name.find(':')));
      });
      if (!imports) continue;
      json params = {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}, {"version", version->second}}},
                     {"contentChanges", json::array()},
                     {"wantDiagnostics", true},
                     {"forceRebuild", true}};
      if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) return;
      base::log::info("asking clangd to build {} again ({}): a module unit it imports was deleted", doc.path,
                      host_->root_directory());
      host_->record_event("importer-rebuild", {{"file", doc.path}});
    }
  }

  // A unit that changed on disk is built for the index again; many changes
  // at once (a checkout) go behind what the editor's files need.
  void requeue_changed_units_(json const& message) {
    json const* changes = lsp::find_path(message, {"params", "changes"});
    if (changes == nullptr || !changes->is_array()) return;
    bool const front = changes->size() < 21;
    for (json const& change : *changes) {
      if (!change.is_object() || lsp::int_at(change, "type") == 3) continue;
      std::string const path = host_->path_of_uri(lsp::string_at(change, "uri").value_or(""));
      if (path.empty()) continue;
      std::string const key = key_of(path);
      auto module = module_of_file_.find(key);
      if (module == module_of_file_.end() || interface_units_.contains(key)) continue;
      implementations_built_.erase(key);
      (void)queue_implementation_(path, module->second, front);
    }
  }

  // One unit at a time, and none while the editor is busy: clangd's
  // workers are the editor's first.
  void pump_implementations_(SteadyTime now) {
    if (!options_.prime_implementations || !traits_.foreground_implementations || !initialized_ || !ready_) return;
    if (primer_.busy()) return;
    auto const quiet = std::chrono::milliseconds(options_.implementation_quiet_ms);
    if (!implementation_queue_.empty() && last_activity_at_ && now < *last_activity_at_ + quiet) return;
    if (std::ranges::any_of(background_units_, [](auto const& unit) { return unit.second.for_index && !unit.second.built; }))
      return;
    while (!implementation_queue_.empty()) {
      auto [path, module] = std::move(implementation_queue_.front());
      implementation_queue_.pop_front();
      std::string const key = key_of(path);
      queued_implementation_keys_.erase(key);
      if (background_units_.contains(key) || editor_has_path_(key)) continue;
      if (open_in_background_(path, module, now, true)) break;
    }
    // What the editor's files use came first; the rest follows once clangd
    // is quiet. A plan without implementation units arms nothing.
    if (implementation_queue_.empty() && !implementations_queued_ && !implementations_at_ &&
        !implementation_units_.empty())
      implementations_at_ = now + std::chrono::milliseconds(options_.implementation_retry_ms);
  }

  // The sweep over every implementation unit of the plan, once per clangd,
  // when clangd has nothing else to do; the units queued before it go first.
  void implementations_step_(SteadyTime now) {
    if (implementations_at_ && *implementations_at_ <= now) {
      implementations_at_.reset();
      if (!options_.prime_implementations || !traits_.foreground_implementations || implementations_queued_) return;
      if (!ready_ || !pending_.empty() || definition_searches_pending_() || !awaiting_first_diagnostics_.empty() ||
          primer_.busy()) {
        implementations_at_ = now + std::chrono::milliseconds(options_.implementation_retry_ms);
        return;
      }
      implementations_queued_ = true;
      for (auto const& [module, units] : implementation_units_)
        for (std::string const& unit : units) (void)queue_implementation_(unit, module, false);
      if (!implementation_queue_.empty())
        base::log::info("building {} implementation units for clangd's index ({})", implementation_queue_.size(),
                        host_->root_directory());
      pump_implementations_(now);
      return;
    }
    if (!implementation_queue_.empty() && !primer_.busy()) pump_implementations_(now);
  }

  // Opens a file the editor has not opened in clangd, as a background unit.
  bool open_in_background_(std::string const& path, std::string const& module, SteadyTime now, bool for_index) {
    if (!ready_ || path.empty()) return false;
    std::string const key = key_of(path);
    if (background_units_.contains(key) || excluded_path_(path) || quarantine_.contains(key) ||
        !database_files_.contains(key))
      return false;
    if ((ledger_read_ || is_regular_file(ledger_path_())) && ledger_verdict_(key) == CrashLedger::Verdict::hold)
      return false;
    // clangd reads a new database entry a moment after it is written.
    if (auto added = database_additions_.find(key);
        added != database_additions_.end() && now < added->second + std::chrono::seconds(6))
      return false;
    if (auto stamp = not_reopened_.find(key); stamp != not_reopened_.end()) {
      if (stamp->second == base::file_stamp(path)) return false;
      not_reopened_.erase(stamp);
    }
    auto text = os::fs::read(os::fs::from_utf8(path));
    if (!text) return false;
    if (background_units_.size() >= MAX_BACKGROUND_UNITS) {
      std::optional<std::string> const room =
          unit_to_make_room(background_units_, [this](std::string const& k) { return waited_on_(k); });
      if (!room) return false;
      close_background_(*room);
    }
    std::string const uri = base::path_to_uri(path, base::host_path_style());
    std::optional<std::string> const sent = open_unheld_(uri, *text);
    if (!sent) return false;
    if (!files_opened_) first_opened_at_ = now;
    files_opened_ = true;
    closing_in_background_.erase(key);
    BackgroundUnit& unit = background_units_[key];
    unit = BackgroundUnit{};
    unit.name = path;
    unit.uri = uri;
    unit.opened_at = now;
    unit.used_at = now;
    unit.for_index = for_index;
    unit.text_hash = text_hash(*sent);
    if (for_index)
      base::log::debug("opening {} in clangd to index its definitions (module {}, {})", path, module,
                       host_->root_directory());
    else if (module.empty())
      base::log::info("opening {} in clangd ahead of the editor: it was among the last files in use ({})", path,
                      host_->root_directory());
    else
      base::log::info("opening {} in clangd to find definitions in module {} ({})", path, module,
                      host_->root_directory());
    return true;
  }

  void close_background_(std::string const& key) {
    auto it = background_units_.find(key);
    if (it == background_units_.end()) return;
    (void)send_(
        lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(it->second.uri)}}}}));
    insertions_.erase(it->second.uri);
    closing_in_background_.insert(key);
    background_units_.erase(it);
  }

  // Whether a pending definition search waits for clangd to build the
  // background unit of a path key; such a unit stays open.
  bool definition_searches_pending_() const { return !definition_searches_.empty(); }

  std::size_t background_building_() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(background_units_, [](auto const& unit) { return !unit.second.built; }));
  }

  // Diagnostics of a file clangd holds without the editor: the unit is
  // built, and they are not the editor's. Also the empty diagnostics clangd
  // publishes for a unit just closed. True when they were taken here.
  bool background_diagnostics_(std::string const& uri, json const& params) {
    std::string const path = host_->path_of_uri(uri);
    if (path.empty()) return false;
    std::string const key = key_of(path);
    json const* given = lsp::find(params, "diagnostics");
    json const diagnostics = given != nullptr && given->is_array() ? *given : json::array();
    if (auto it = background_units_.find(key); it != background_units_.end() && !host_->has_document(uri)) {
      BackgroundUnit& unit = it->second;
      SteadyTime const now = now_();
      if (unit.ahead_of_editor) unit.diagnostics = diagnostics;
      if (!unit.built) {
        unit.built = true;
        last_background_build_at_ = now;
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.opened_at).count();
        std::string const root = host_->root_directory();
        if (unit.for_index) base::log::debug("{} built in clangd in {} ms for its index ({})", unit.name, ms, root);
        else if (unit.ahead_of_editor)
          base::log::info("{} built in clangd in {} ms ahead of the editor ({})", unit.name, ms, root);
        else base::log::info("{} built in clangd in {} ms to find definitions ({})", unit.name, ms, root);
        if (unit.for_index) host_->record_event("implementation-indexed", {{"file", unit.name}});
      }
      bool const for_index = unit.for_index;
      implementation_built_(key, unit, diagnostics);
      // A unit built in the foreground keeps its symbols in clangd's index
      // once it is closed.
      if (for_index && !waited_on_(key)) close_background_(key);
      pump_implementations_(now);
      return true;
    }
    if (closing_in_background_.contains(key) && !lsp::int_at(params, "version") &&
        (given == nullptr || given->empty())) {
      closing_in_background_.erase(key);
      return true;
    }
    return false;
  }

  // A build that cannot find a file the unit needs leaves its definitions
  // out of the index until a later build finds everything.
  void implementation_built_(std::string const& key, BackgroundUnit const& unit, json const& diagnostics) {
    implementations_built_[key] = base::file_stamp(unit.name);
    std::string reason = unreadable_reason(diagnostics);
    bool const had = unreadable_implementations_.contains(key);
    if (reason.empty()) unreadable_implementations_.erase(key);
    else unreadable_implementations_[key] = std::move(reason);
    if (unreadable_implementations_.contains(key) || had) update_unreadable_issue_();
  }

  void update_unreadable_issue_() {
    remove_issue_("implementation-unreadable");
    if (!unreadable_implementations_.empty()) {
      auto unit = background_units_.find(unreadable_implementations_.begin()->first);
      if (auto issue = unreadable_issue(unreadable_implementations_,
                                        unit == background_units_.end() ? std::string() : unit->second.name))
        add_issue_(std::move(*issue));
    }
    host_->status_changed();
  }

  // A unit that does not build in two minutes is closed and not opened
  // again until it changes; a built one is closed ten minutes after its use.
  void background_units_step_(SteadyTime now) {
    if (!ready_ || background_units_.empty()) return;
    UnitWatch const watch =
        watch_background_units(background_units_, now, [this](std::string const& k) { return waited_on_(k); });
    auto recent = [&](std::optional<SteadyTime> const& at) { return at && now - *at < std::chrono::seconds(60); };
    bool const progress = recent(preparation_progress_at_) || recent(last_heard_) || recent(last_background_build_at_);
    for (std::string const& key : watch.stuck) {
      BackgroundUnit const& unit = background_units_.at(key);
      base::log::warning("{} did not build in clangd in {} minutes; it is not opened without the editor again until "
                         "it changes ({}); clangd was {}",
                         unit.name, 2, host_->root_directory(), unit.state.empty() ? "in an unknown state" : unit.state);
      host_->record_event("background-unit-stuck", {{"file", unit.name}, {"clangdState", unit.state}});
      not_reopened_[key] = base::file_stamp(unit.name);
      // Busy elsewhere, or idle on the unit: clangd is not stuck.
      if (progress) host_->record_event("background-unit-slow", {{"file", unit.name}});
      else if (unit.state.empty() || engine_working(unit.state))
        schedule_restart_(std::format("clangd kept working on {}", base::file_name(unit.name)));
    }
    for (std::string const& key : watch.close) close_background_(key);
    if (watch.index_unit_stuck && !restart_at_) pump_implementations_(now);
  }

  template <typename Earliest>
  void index_deadlines_(Earliest&& earliest) const {
    if (!ready_) return;
    for (auto const& [key, unit] : background_units_)
      if (unit.ahead_of_editor) earliest(unit.opened_at + WARM_FOR);
    if (auto due = next_unit_due(background_units_, [this](std::string const& k) { return waited_on_(k); }))
      earliest(*due);
    if (implementations_at_) earliest(*implementations_at_);
    if (!implementation_queue_.empty() && !primer_.busy() && last_activity_at_) {
      SteadyTime const quiet_at = *last_activity_at_ + std::chrono::milliseconds(options_.implementation_quiet_ms);
      if (quiet_at > now_()) earliest(quiet_at);
    }
  }

  json implementation_index_report_() const {
    bool const on = options_.prime_implementations && traits_.foreground_implementations;
    json units = json::array();
    std::size_t running = 0;
    for (auto const& [key, unit] : background_units_) {
      if (!unit.ahead_of_editor) units.push_back(unit.name);
      if (unit.for_index && !unit.built) ++running;
    }
    return {{"backgroundUnits", std::move(units)},
            {"implementationIndex",
             {{"built", implementations_built_.size()},
              {"queued", implementation_queue_.size()},
              {"unreadable", unreadable_implementations_.size()},
              {"on", on},
              {"running", running},
              {"sweepComplete", !on || (implementations_queued_ && implementation_queue_.empty())},
              {"sweepScheduled", on && implementations_at_.has_value()}}}};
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
    json const commands = database_commands_();
    for (std::string const& file : files) {
      json entry = {{"file", file}};
      std::string const key = key_of(file);
      if (auto command = commands.find(key); command != commands.end()) entry["command"] = *command;
      if (auto aside = asides_.find(key); aside != asides_.end()) entry["setAsideOnDisk"] = aside->second.from_disk;
      for (DocumentView const& doc : host_->documents()) {
        if (doc.path.empty() || key_of(doc.path) != key) continue;
        entry["version"] = doc.version;
        auto disk = os::fs::read(os::fs::from_utf8(file));
        entry["excerpts"] = incident_excerpts(doc.text, disk ? std::optional<std::string_view>(*disk) : std::nullopt);
        if (auto history = state_history_.find(doc.uri); history != state_history_.end()) {
          json states = json::array();
          for (auto const& [at, state] : history->second) states.push_back({{"at", at}, {"state", state}});
          entry["clangdStates"] = std::move(states);
        }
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
    detail["startBudget"] = start_budget_json(start_budget_, slots_per_start_(), paused_);
    detail["lastPlanDiff"] = last_plan_diff_;
    std::optional<std::int64_t> pid;
    if (with_pid && process_)
      if (auto id = process_->pid()) pid = static_cast<std::int64_t>(*id);
    host_->record_incident(kind, std::move(detail), {{"clangd.log", log_ring_->text()}}, pid);
  }

  // The published engine database's entries by the path key of their file;
  // read again for each incident, which is rare.
  json database_commands_() const {
    json out = json::object();
    json const entries = json::parse(published_database_, nullptr, false);
    if (!entries.is_array()) return out;
    for (json const& entry : entries) {
      auto file = lsp::string_at(entry, "file");
      if (!file) continue;
      std::string const path = base::join_path(lsp::string_at(entry, "directory").value_or(""), *file, base::host_path_style());
      out[key_of(path)] = entry;
    }
    return out;
  }

  // What a clangd that is gone leaves: no session, waiting requests and
  // typing holds answered.
  void drop_session_() {
    initialized_ = false;
    ready_ = false;
    answer_pending_();
    answer_searches_();
    for (auto& [uri, hold] : typing_)
      for (Waiting& w : hold.waiting)
        if (w.reply) w.reply(Answer::declined());
    typing_.clear();
  }

  // clangd tells of module failures only in its log. A build that did not
  // get its lock is asked for again; one that names no module is kept for
  // its importer; a unit clangd has not read yet is waited for; the standard
  // library falls back to the semantic kit; everything else is recorded and
  // journaled once per module.
  void handle_module_failure_(json const& failure) {
    ModuleFailure f{lsp::string_at(failure, "module").value_or(""), lsp::string_at(failure, "reason").value_or(""),
                    lsp::string_at(failure, "source").value_or(""), lsp::string_at(failure, "importer").value_or("")};
    std::string const root = host_->root_directory();
    if (transient_module_failure(f) && !f.importer.empty())
      if (auto asked = arm_lock_retry(lock_retries_, key_of(f.importer), now_())) {
        base::log::info("clangd could not open its module lock while building what {} imports ({}): {}; it is "
                        "asked again",
                        f.importer, root, f.reason);
        host_->record_event("module-lock-retry", {{"importer", f.importer}, {"asked", *asked}, {"reason", f.reason}});
        return;
      }
    if (f.module.empty() && !f.source.empty()) f.module = module_of_unit_(f.source);
    if (f.module.empty()) {
      if (f.importer.empty() || f.reason.empty()) return;
      auto [it, added] = unplaced_failures_.insert_or_assign(key_of(f.importer), f.reason);
      if (!added) return;
      base::log::warning("clangd could not build a module {} imports ({}): {}", f.importer, root, f.reason);
      host_->record_event("module-failed-unplaced", {{"importer", f.importer}, {"reason", f.reason}});
      return;
    }
    FailureKind const kind = failure_kind(f);
    SteadyTime const now = now_();
    std::optional<FailureContext> context = failure_context_(f, kind, now);
    if (!context) return;
    switch (failure_action(kind, *context)) {
      case FailureAction::wait_for_read:
        base::log::info("clangd has not read the unit of module {} yet ({}): {}; not taken as a failure", f.module,
                        root, f.reason);
        host_->record_event("module-unresolved-before-read", {{"module", f.module}, {"reason", f.reason}});
        return;
      case FailureAction::fall_back_to_kit:
        fall_back_to_kit_(f);
        break;
      case FailureAction::record:
        break;
    }
    if (kind == FailureKind::unresolved) {
      record_unresolved_(f);
      return;
    }
    if (kind == FailureKind::compile) {
      arm_files_check_(now + std::chrono::seconds(5));
      std::string const failed = failed_module_of_(f);
      compile_failed_at_[failed] = now;
      if (!context->standard_library) record_doom_root_(failed, f.reason);
    }
    if (!reported_failures_.insert(f.module).second) return;
    base::log::warning("clangd could not build module {} ({}): {}", f.module, root, f.reason);
    host_->record_event("module-failed", {{"module", f.module},
                                          {"kind", kind == FailureKind::compile ? "compile" : "other"},
                                          {"reason", f.reason}});
  }

  // The first module, by name, whose planned unit is the file.
  std::string module_of_unit_(std::string_view file) const {
    for (auto const& [module, unit] : module_sources_)
      if (base::same_path(unit, file, folds())) return module;
    return {};
  }

  // What decides a failure's outcome, or nothing when it is not taken yet:
  // clangd says it keeps an import textual for a moment after a plan gives
  // the module a unit, so only a repeat half a second later counts.
  std::optional<FailureContext> failure_context_(ModuleFailure const& f, FailureKind kind, SteadyTime now) {
    FailureContext context;
    context.kit_fallback = std_from_kit_;
    auto std_unit = module_sources_.find("std");
    context.standard_library = f.module == "std" || f.module == "std.compat" ||
                               (kind == FailureKind::compile && std_unit != module_sources_.end() &&
                                base::same_path(f.source, std_unit->second, folds()));
    auto unit = module_sources_.find(f.module);
    if (unit != module_sources_.end() && !generated_path_(unit->second)) {
      if (!scan_records_.taken.contains(key_of(unit->second)) &&
          f.reason.find("no module unit for it in this project") != std::string::npos) {
        auto [seen, added] = textual_import_seen_.try_emplace(f.module, now);
        if (added || now - seen->second < TEXTUAL_IMPORT_GRACE) {
          base::log::info("clangd kept an import of {} textual while the plan gives it {} ({}); taken once it says so "
                          "again",
                          f.module, unit->second, host_->root_directory());
          return std::nullopt;
        }
      }
      context.unit_planned = true;
    }
    auto planned = unit_planned_at_.find(f.module);
    context.unit_read =
        planned == unit_planned_at_.end() || !unit_unread(planned->second, files_opened_, first_opened_at_, now);
    return context;
  }

  // clangd cannot build the toolchain's standard library module: the
  // project is read with the semantic kit's instead, once.
  void fall_back_to_kit_(ModuleFailure const& f) {
    std_from_kit_ = true;
    base::log::warning("clangd could not build the standard library module ({}): {}; reading the project with the "
                       "semantic kit",
                       host_->root_directory(), f.reason);
    host_->record_event("std-fallback-kit", {{"module", f.module}, {"reason", f.reason}});
    add_issue_({"std-fallback-kit",
                std::format("clangd could not build the toolchain's standard library module ({}); files are read with "
                            "the semantic kit",
                            f.reason),
                "marnel.showLogs", "environment"});
    host_->request_replan();
    host_->status_changed();
  }

  // A module clangd found no unit for; the modules whose units it could not
  // scan are taken with it, for the next plan to leave them all out.
  void record_unresolved_(ModuleFailure const& f) {
    if (unresolved_.contains(f.module)) return;
    std::string const root = host_->root_directory();
    base::log::warning("clangd could not find module {} ({}): {}", f.module, root, f.reason);
    host_->record_event("module-failed", {{"module", f.module}, {"kind", "unresolved"}, {"reason", f.reason}});
    auto record_for = [&](std::string const& module, std::string reason) {
      UnresolvedModule record{std::move(reason), {}, std::nullopt, {}, plan_model_origin_};
      if (auto source = module_sources_.find(module); source != module_sources_.end()) {
        record.provider = source->second;
        record.stamp = base::file_stamp(source->second);
        if (auto command = module_commands_.find(module); command != module_commands_.end())
          record.command = command->second;
      }
      return record;
    };
    unresolved_.emplace(f.module, record_for(f.module, f.reason));
    auto unit = module_sources_.find(f.module);
    if (unit != module_sources_.end() && !generated_path_(unit->second)) {
      std::vector<std::string> together;
      for (auto const& [module, file] : module_sources_) {
        if (module == "std" || module == "std.compat" || unresolved_.contains(module) || generated_path_(file)) continue;
        auto scanned = scan_records_.taken.find(key_of(file));
        if (scanned == scan_records_.taken.end() || stamps_differ_(scanned->second.second, base::file_stamp(file)))
          continue;
        unresolved_.emplace(module, record_for(module, "clangd could not scan its unit: " + scanned->second.first));
        together.push_back(module);
      }
      if (!together.empty()) {
        base::log::info("{} more module{} whose unit clangd could not scan taken with {} ({}): {}", together.size(),
                        together.size() == 1 ? "" : "s", f.module, root, base::join(together, ", "));
        host_->record_event("modules-unresolved-together", {{"module", f.module}, {"with", together}});
      }
    }
    host_->request_replan();
  }

  // Builds whose module lock failed are asked for again: clangd builds a
  // document anew when told it changed, even with no change in it.
  void lock_retry_step_(SteadyTime now) {
    if (lock_retries_.empty() || !ready_) return;
    for (auto const& [key, attempt] : take_due_lock_retries(lock_retries_, now))
      for (DocumentView const& doc : host_->documents()) {
        if (doc.path.empty() || key_of(doc.path) != key || excluded_path_(doc.path) || quarantined_(doc.path) ||
            held_files_.contains(key) || doomed_path_(doc.path))
          continue;
        auto version = open_versions_.find(doc.uri);
        if (version == open_versions_.end()) continue;
        json params = {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}, {"version", version->second}}},
                       {"contentChanges", json::array()},
                       {"wantDiagnostics", true},
                       {"forceRebuild", true}};
        if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) continue;
        base::log::info("asking clangd to build {} again ({}): its module lock failed, attempt {} of {}", doc.path,
                        host_->root_directory(), attempt, LOCK_RETRIES);
        host_->record_event("module-lock-rebuild", {{"file", doc.path}, {"attempt", attempt}});
      }
  }

  // A failed scan of a file for its modules: counted, and kept and shown
  // when it is more than the user's own syntax error.
  void note_scan_failure_(ScanFailure const& failure) {
    if (failure.file.empty()) return;
    ++scan_records_.count;
    if (scan_records_.files.size() <= 4 && std::ranges::find(scan_records_.files, failure.file) == scan_records_.files.end())
      scan_records_.files.push_back(failure.file);
    host_->record_event("scan-failed", {{"file", failure.file}, {"reason", failure.reason}, {"driver", failure.driver}});
    std::string const file = base::normalize_path(failure.file, base::host_path_style());
    std::string std_module;
    for (auto const& [module, unit] : module_sources_)
      if ((module == "std" || module == "std.compat") && base::same_path(unit, file, folds())) std_module = module;
    std::string const key = key_of(file);
    std::string const root = host_->root_directory();
    if (!scan_failure_taken(failure, std_module, !base::is_within(file, root, folds()), database_files_.contains(key)))
      return;
    scan_records_.taken.insert_or_assign(key, std::pair{failure.reason, base::file_stamp(file)});
    if (!scan_records_.first_reason.empty()) return;
    scan_records_.first_file = failure.file;
    scan_records_.first_reason = failure.reason;
    base::log::warning("clangd could not scan {} for its modules ({}): {}", failure.file, root, failure.reason);
    remove_issue_("module-scan-failed");
    issues_.push_back(scan_failure_issue(failure, std_module));
    host_->status_changed();
  }

  void forget_scan_failures_() {
    scan_records_.taken.clear();
    if (scan_records_.first_reason.empty()) return;
    scan_records_ = {};
    remove_issue_("module-scan-failed");
  }

  // A lock left by a clangd that is gone would keep this one waiting for
  // ever; anything else it waits for is left alone.
  void handle_module_lock_wait_(std::string const& path) {
    LockJudgement judged = remove_stale_module_lock(path, module_lock_directory(database_directory_),
                                                    process_ ? process_->pid() : std::nullopt);
    // clangd waits for locks all the time while it builds modules: only a
    // stale one is worth a line at the default level.
    if (judged.outcome != LockJudgement::Outcome::removed) {
      base::log::debug("clangd waits for the module lock {} ({}): {}", path, host_->root_directory(),
                       to_string(judged.outcome));
      return;
    }
    base::log::warning("clangd ({}) was waiting for module lock {}, held by {}; it was not held by this clangd and "
                       "was removed",
                       host_->root_directory(), path,
                       judged.owner ? std::format("process {}", *judged.owner) : std::string("an unknown process"));
    host_->record_event("module-lock-stale",
                        {{"lock", path}, {"owner", judged.owner ? json(*judged.owner) : json(nullptr)}});
  }

  void become_incompatible_(std::string const& line) {
    base::log::error("clangd cannot run on this system ({}): {}", host_->root_directory(), line);
    incompatible_ = true;
    unavailable_ = true;
    restart_at_.reset();
    restart_postponed_at_.reset();
    remove_issue_("engine-crashed");
    std::optional<std::string> option = rejected_option(line);
    std::string message =
        option ? std::format("clangd {} does not accept the option {} and exits at once; it is not started again. "
                             "Check the engine arguments (MARNEL_ENGINE_ARGUMENTS) and the engine settings",
                             options_.version.empty() ? "?" : options_.version, *option)
               : std::format("the bundled clangd cannot run on this system ({}); only module-level features are "
                             "available. Supported systems are listed in the install guide",
                             line);
    add_issue_({"engine-incompatible", std::move(message), "marnel.showLogs", "environment"});
    host_->record_event("engine-incompatible", {{"line", line}});
    flush_deferred_without_engine_();
    host_->engine_settled("clangd", json::object());
    host_->status_changed();
  }

  // ---- Plans: the engine's part of planning, the engine database, the
  // tables derived from the applied plan, module preparation through
  // importer units, built-module records and doomed modules ----

  struct PlanMaps {
    std::set<std::string> excluded;
    std::map<std::string, std::string> module_sources;   // module -> providing file
    std::map<std::string, std::string> module_commands;  // module -> argument text
    std::map<std::string, std::string> unit_commands;    // path key -> argument text
    std::set<std::string> providers;                     // path keys
    std::set<std::string> imported;
  };

  struct UnresolvedModule {
    std::string reason;
    std::string provider;
    std::optional<os::fs::stamp> stamp;
    std::string command;
    std::string model_origin;
  };

  struct DoomRoot {
    std::string reason;
    std::string provider;
    std::string command;
    std::string model_origin;
    std::map<std::string, std::optional<os::fs::stamp>> inputs;
  };

  struct DoomedFile {
    std::string root_module;
    std::string via_module;
    std::string reason;
    bool operator==(DoomedFile const&) const = default;
  };

  static constexpr std::chrono::seconds PRIME_DEADLINE{180};
  static constexpr std::chrono::seconds DOOM_QUIET{3};

  void configure_plan_(normalize::PlanInput& input) const {
    auto style = base::host_path_style();
    input.engine_directory = options_.clangd.empty() ? std::string() : base::parent_path(options_.clangd, style);
    bool const provisional_input = input.model_source.empty() || input.model_source == "inferred";
    for (auto const& [module, record] : unresolved_) {
      if (std_from_kit_ && input.kit != nullptr && (module == "std" || module == "std.compat")) continue;
      if (record.model_origin == "inferred" && !provisional_input) continue;
      input.failed_modules.try_emplace(module, record.reason);
    }
    input.kit_fallback = std_from_kit_;
    input.prime_directory = traits_.parallel_preparation ? prime_directory_ : std::string();
    input.hints_directory = traits_.unit_hints ? hints_directory_ : std::string();
    input.stubs_directory = traits_.stand_in_units ? stubs_directory_ : std::string();
    input.stand_ins = traits_.stand_in_units;
    input.stand_ins_everywhere = traits_.own_import_stand_ins;
    input.no_aligned_allocation = traits_.msvc_aligned_allocation;
  }

  bool generated_path_(std::string_view path) const {
    auto in = [&](std::string const& dir) {
      return !dir.empty() && (base::is_within(path, dir, folds()) || base::is_within(path, key_of(dir), folds()));
    };
    return in(stubs_directory_) || in(prime_directory_);
  }

  bool doomed_path_(std::string_view path) const { return !path.empty() && doomed_files_.contains(key_of(path)); }

  std::string modules_verdict_path_() const {
    auto style = base::host_path_style();
    return base::join_path(base::parent_path(database_directory_, style), "modules-support", style);
  }

  std::string records_path_() const {
    return base::join_path(database_directory_, "module-builds.json", base::host_path_style());
  }

  ModuleTables module_tables_() const { return {&module_commands_, &module_sources_, &module_imports_}; }

  PlanMaps plan_maps_(normalize::EnginePlan const& plan) const {
    PlanMaps maps;
    for (std::string const& file : plan.left_out) maps.excluded.insert(key_of(file));
    for (auto const& [file, set] : plan.build_program_sources) maps.excluded.insert(key_of(file));
    for (std::string const& file : plan.undescribed_build_programs) maps.excluded.insert(key_of(file));
    for (normalize::ShadowedSource const& shadowed : plan.shadowed) maps.excluded.insert(key_of(shadowed.file));
    for (normalize::EngineEntry const& entry : plan.entries) {
      std::string const key = key_of(entry.file);
      std::string const text = command_text(entry.arguments);
      maps.unit_commands.try_emplace(key, text);
      if (!entry.provides.empty()) {
        maps.module_sources.try_emplace(entry.provides, entry.file);
        maps.module_commands.try_emplace(entry.provides, text);
        maps.providers.insert(key);
      }
      maps.imported.insert(entry.required_modules.begin(), entry.required_modules.end());
    }
    return maps;
  }

  static bool uses_modules_(normalize::EnginePlan const& plan) {
    if (!plan.modules.empty() || plan.std_units != 0 || !plan.stand_ins.empty()) return true;
    if (std::ranges::any_of(plan.issues, [](normalize::PlanIssue const& i) { return !i.module.empty(); })) return true;
    return std::ranges::any_of(plan.entries, [](normalize::EngineEntry const& e) {
      return !e.provides.empty() || !e.module.empty() || !e.required_modules.empty();
    });
  }

  void apply_plan_(normalize::EnginePlan const& plan) {
    std::string const root = host_->root_directory();
    bool const context_changed =
        !plan_profile_key_.empty() && !plan.model_key.empty() && plan_profile_key_ != plan.model_key;
    bool const provisional_replaced =
        plan_model_origin_ == "inferred" && !plan.model_source.empty() && plan.model_source != "inferred";
    plan_profile_key_ = plan.model_key;
    plan_model_origin_ = plan.model_source;
    plan_provisional_ = plan.provisional;
    if (provisional_replaced) drop_provisional_learning_();

    std::set<std::string> stand_ins(plan.stand_ins.begin(), plan.stand_ins.end());
    for (std::string const& module : stand_ins) {
      if (reported_stand_ins_.contains(module)) continue;
      std::string reason = "no usable provider";
      for (normalize::PlanIssue const& issue : plan.issues)
        if (issue.module == module) {
          reason = issue.message;
          break;
        }
      base::log::warning("module {} has a stand-in ({}): {}", module, root, reason);
    }
    reported_stand_ins_ = std::move(stand_ins);

    PlanMaps maps = plan_maps_(plan);
    std::vector<std::string> units_left;
    for (auto const& [module, file] : module_sources_) {
      auto now = maps.module_sources.find(module);
      if (now != maps.module_sources.end() && base::same_path(file, now->second, folds())) continue;
      if (maps.imported.contains(module) && !generated_path_(file)) units_left.push_back(module);
    }
    std::set<std::string> open_keys;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty()) open_keys.insert(key_of(doc.path));
    std::vector<std::string> other_arguments;
    for (auto const& [key, text] : unit_commands_) {
      if (generated_path_(key)) continue;
      auto now = maps.unit_commands.find(key);
      if (now == maps.unit_commands.end() || now->second == text) continue;
      bool const open = open_keys.contains(key) && !excluded_files_.contains(key) && !quarantine_.contains(key) &&
                        !held_files_.contains(key) && !doomed_files_.contains(key);
      if (open || maps.providers.contains(key)) other_arguments.push_back(key);
    }
    note_plan_diff_(maps, units_left, other_arguments, plan);

    SteadyTime const now = now_();
    std::vector<std::string> changed;
    for (auto const& [key, text] : maps.unit_commands) {
      auto old = unit_commands_.find(key);
      if (old == unit_commands_.end() && clangd_has_documents_) database_additions_[key] = now;
      if (old == unit_commands_.end() || old->second != text) changed.push_back(key);
    }
    std::erase_if(database_additions_, [&](auto const& e) { return !maps.unit_commands.contains(e.first); });

    bool const uses_modules = uses_modules_(plan);
    bool modules_restart = false;
    if (traits_.modules_support_on_demand) {
      bool const unchanged = modules_support_ == uses_modules || (!uses_modules && plan_applied_);
      std::string const verdict = uses_modules ? "on" : "off";
      if (verdict != modules_verdict_) {
        if (auto written = os::fs::write_atomic(os::fs::from_utf8(modules_verdict_path_()), verdict))
          modules_verdict_ = verdict;
        else
          base::log::warning("cannot keep whether {} uses modules: {}", root, written.error().message());
      }
      if (!unchanged) {
        modules_support_ = uses_modules;
        modules_restart = true;
      }
    }
    planned_directories_ = plan_directories(plan, find_program_);
    // A clangd confined to its grants cannot reach a directory the new plan
    // names outside them.
    std::vector<std::string> const ungranted =
        grants_.empty() || applying_at_start_ ? std::vector<std::string>() : uncovered(grants_, planned_directories_);
    bool const restart = modules_restart || (plan_applied_ && (!units_left.empty() || !other_arguments.empty()) && initialized_) ||
                         !ungranted.empty();
    if (restart || reaping_ || pending_plan_) {
      pending_plan_ = plan;
    } else if (!publish_database_(plan)) {
      pending_plan_ = plan;
      return;
    }
    plan_bookkeeping_(restart, now, changed, std::move(maps), plan);
    plan_applied_ = true;
    bool const unresolved_changed = forget_changed_unresolved_();
    bool const doom_changed = forget_changed_doom_();
    recompute_doom_();
    if (modules_restart) {
      request_restart_(uses_modules ? "the project uses modules, so clangd gets its modules support (WA-CLANGD-009)"
                                    : "the project uses no modules, so clangd runs without its modules support "
                                      "(WA-CLANGD-009)",
                       RestartCause::user);
    } else if (restart) {
      std::string const reason =
          !units_left.empty()        ? std::format("a module's unit left the engine database ({})", units_left.front())
          : !other_arguments.empty() ? std::format("units are compiled with other arguments ({})",
                                                   base::file_name(other_arguments.front()))
                                     : std::format("the plan names directories clangd was not granted ({})",
                                                   ungranted.front());
      if (context_changed || provisional_replaced)
        request_restart_(std::format("{}: {}",
                                     context_changed ? "the toolchain, profile or context changed"
                                                     : "the build tool's model replaced the provisional one",
                                     reason),
                         RestartCause::user);
      else
        schedule_plan_restart_(reason);
    } else if (!pending_plan_) {
      accept_traffic_if_ready_();
      open_held_files_(now);
      prepare_modules_();
    }
    if (unresolved_changed || doom_changed) host_->request_replan();
  }

  // What was learnt under the provisional model does not hold for the build
  // tool's model.
  void drop_provisional_learning_() {
    restart_gate_.reset();
    std::erase_if(issues_, [](Issue const& issue) {
      return issue.code == "engine-crashed" || issue.code == "engine-restart-capped";
    });
    std::size_t verdicts = std::erase_if(unresolved_, [](auto const& e) { return e.second.model_origin == "inferred"; });
    verdicts += std::erase_if(doom_roots_, [](auto const& e) { return e.second.model_origin == "inferred"; });
    base::log::info("the build tool's model replaced the provisional one ({}): {} files set aside meanwhile go back "
                    "to clangd, {} module verdicts are dropped, and its exits and restarts start over",
                    host_->root_directory(), 0, verdicts);
    host_->record_event("provisional-model-replaced",
                        {{"filesHandedBack", json::array()}, {"moduleVerdicts", static_cast<std::uint64_t>(verdicts)}});
  }

  void note_plan_diff_(PlanMaps const& maps, std::vector<std::string> const& units_left,
                       std::vector<std::string> const& other_arguments, normalize::EnginePlan const& plan) {
    std::string const previous = std::exchange(last_std_follows_, plan.std_follows);
    PlanDiffInput in{&unit_commands_, &maps.unit_commands, &module_sources_, &maps.module_sources,
                     units_left,      other_arguments,     plan.stand_ins,   plan.entries.size(),
                     previous,        plan.std_follows,    prime_directory_, stubs_directory_,
                     folds()};
    std::optional<json> diff = plan_difference(in);
    if (!diff) return;
    last_plan_diff_ = *diff;
    base::log::info("{}", plan_difference_line(*diff, host_->root_directory(), previous, plan.std_follows));
    host_->record_event("engine-plan-diff", *diff);
  }

  // Writes a synthetic unit only inside its own folder, and only when its
  // text differs, so clangd sees an unchanged unit as unchanged.
  static void write_unit_(std::string const& directory, std::string const& path, std::string const& text) {
    if (directory.empty() || !base::is_within(path, directory, folds()) || base::same_path(path, directory, folds())) {
      base::log::warning("a synthetic unit outside its folder is not written: {}", path);
      return;
    }
    auto have = os::fs::read(os::fs::from_utf8(path), 1u << 20);
    if (have && *have == text) return;
    (void)os::fs::write_atomic(os::fs::from_utf8(path), text);
  }

  // Synthetic units the plan no longer names are removed; links are removed
  // as links, never followed.
  static void remove_unnamed_units_(std::string const& directory, std::set<std::string> const& named) {
    if (directory.empty()) return;
    for (std::string const& child : base::children(directory)) {
      if (named.contains(key_of(child))) continue;
      std::error_code error;
      auto status = std::filesystem::symlink_status(os::fs::from_utf8(child), error);
      if (error || status.type() == std::filesystem::file_type::directory) continue;
      std::filesystem::remove(os::fs::from_utf8(child), error);
    }
  }

  bool publish_database_(normalize::EnginePlan const& plan) {
    auto style = base::host_path_style();
    std::string const root = host_->root_directory();
    DatabaseText db = database_text(plan);
    std::error_code ignored;
    if (!plan.importer_files.empty())
      std::filesystem::create_directories(os::fs::from_utf8(prime_directory_), ignored);
    if (!plan.stand_in_files.empty())
      std::filesystem::create_directories(os::fs::from_utf8(stubs_directory_), ignored);
    std::set<std::string> primes, stubs;
    for (auto const& [path, text] : plan.importer_files) {
      write_unit_(prime_directory_, path, text);
      primes.insert(key_of(path));
    }
    for (auto const& [path, text] : plan.stand_in_files) {
      write_unit_(stubs_directory_, path, text);
      stubs.insert(key_of(path));
    }
    remove_unnamed_units_(prime_directory_, primes);
    remove_unnamed_units_(stubs_directory_, stubs);
    if (db.text != published_database_) {
      std::string const target = base::join_path(database_directory_, "compile_commands.json", style);
      std::error_code made;
      std::filesystem::create_directories(os::fs::from_utf8(database_directory_), made);
      if (auto written = made ? std::expected<void, os::error>() : os::fs::write_atomic(os::fs::from_utf8(target), db.text);
          made || !written) {
        // A folder that cannot be made leaves "not found" for the file: the
        // folder's own failure says why.
        std::string const why = made ? std::format("cannot make {}: {}", database_directory_, made.message())
                                     : written.error().message();
        base::log::error("cannot write the engine database ({}): {}", root, why);
        add_issue_({"engine-database-write-failed",
                    "the engine database could not be written; check the cache permissions and available space, "
                    "then restart clangd: " + why,
                    "marnel.restartClangd", "environment"});
        host_->status_changed();
        return false;
      }
      published_database_ = std::move(db.text);
      database_written_ = true;
      database_files_.clear();
      for (normalize::EngineEntry const& entry : plan.entries) database_files_.insert(key_of(entry.file));
      for (LeftOutEntry const& left : db.left_out)
        base::log::warning("engine database ({}): {} is left out: {}", root, left.file, left.reason);
      base::log::info("engine database ({}): {} entries ({} standard library units{}, {} stand-ins), {} left out, {} "
                      "shadowed, {} issues",
                      root, plan.entries.size() - db.left_out.size(), plan.std_units,
                      plan.std_follows.empty() ? std::string()
                                               : std::format(" built like {}", base::file_name(plan.std_follows)),
                      plan.stand_ins.size(), plan.left_out.size() + db.left_out.size(), plan.shadowed.size(),
                      plan.issues.size());
      host_->record_event("engine-database", {{"entries", plan.entries.size() - db.left_out.size()},
                                              {"standIns", plan.stand_ins.size()},
                                              {"leftOut", plan.left_out.size() + db.left_out.size()},
                                              {"shadowed", plan.shadowed.size()},
                                              {"stdFollows", plan.std_follows}});
    }
    remove_issue_("engine-database-write-failed");
    return true;
  }

  void plan_bookkeeping_(bool restart, SteadyTime now, std::vector<std::string> const& changed, PlanMaps maps,
                         normalize::EnginePlan const& plan) {
    auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
    unit_commands_ = std::move(maps.unit_commands);
    database_files_.clear();
    for (auto const& [key, text] : unit_commands_) database_files_.insert(key);
    for (auto& [key, held] : held_files_) held.returning = true;
    if (!restart && ready_) {
      for (DocumentView const& doc : host_->documents()) {
        if (doc.path.empty()) continue;
        std::string const key = key_of(doc.path);
        bool const was = excluded_files_.contains(key), is = maps.excluded.contains(key);
        if (was && !is && !open_versions_.contains(doc.uri)) {
          open_or_hold_(doc, true, now);
        } else if (!was && is && open_versions_.erase(doc.uri) > 0) {
          (void)send_(lsp::make_notification("textDocument/didClose",
                                             {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
        }
      }
    }
    excluded_files_ = std::move(maps.excluded);
    bool released = false;
    for (std::string const& key : changed) {
      if (!quarantine_.release(key)) continue;
      released = true;
      base::log::info("handing {} back to clangd ({}): the engine database has another command for it", key,
                      host_->root_directory());
      host_->record_event("file-handed-back", {{"file", key}, {"why", "command changed"}});
      if (restart || !ready_) continue;
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty() && key_of(doc.path) == key && !excluded_path_(doc.path) &&
            !open_versions_.contains(doc.uri))
          open_or_hold_(doc, true, now);
    }
    if (released) update_quarantine_issue_();

    std::vector<PrimeModule> modules;
    for (normalize::PlannedModule const& m : plan.modules) modules.push_back({m.name, m.required_modules, m.importer});
    if (restart || !primer_.same_modules(modules)) {
      std::set<std::string> uris;
      for (auto const& [key, module] : prime_documents_)
        if (PrimeModule const* known = primer_.find(module)) uris.insert(base::path_to_uri(known->prime_path, style));
      if (ready_)
        for (std::string const& uri : uris)
          (void)send_(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", uri}}}}));
      prime_documents_.clear();
      prime_deadlines_.clear();
      primer_.set_modules(std::move(modules));
    }
    for (auto const& [module, file] : maps.module_sources) {
      auto old = module_sources_.find(module);
      if (old == module_sources_.end() || !base::same_path(old->second, file, folds())) module_unit_changes_[module] = now;
    }
    std::erase_if(module_unit_changes_, [&](auto const& e) { return !maps.module_sources.contains(e.first); });
    module_sources_ = std::move(maps.module_sources);
    std::set<std::string> named_by_issues;
    for (normalize::PlanIssue const& issue : plan.issues)
      if (!issue.module.empty()) named_by_issues.insert(issue.module);
    missing_imports_.clear();
    for (normalize::EngineEntry const& entry : plan.entries)
      for (std::string const& import : entry.required_modules)
        if (!module_sources_.contains(import) && !named_by_issues.contains(import)) missing_imports_.insert(import);
    module_commands_ = std::move(maps.module_commands);
    units_by_module_.clear();
    interface_modules_.clear();
    for (normalize::EngineEntry const& entry : plan.entries) {
      if (entry.module.empty()) continue;
      if (!entry.provides.empty()) interface_modules_.try_emplace(key_of(entry.file), entry.module);
      if (entry.provides != entry.module) units_by_module_[entry.module].push_back({entry.file, !entry.provides.empty()});
    }
    module_imports_.clear();
    for (normalize::PlannedModule const& m : plan.modules) module_imports_.try_emplace(m.name, m.required_modules);
    unit_imports_.clear();
    unit_modules_.clear();
    for (normalize::EngineEntry const& entry : plan.entries) {
      std::string const key = key_of(entry.file);
      if (!entry.required_modules.empty()) unit_imports_[key] = entry.required_modules;
      if (!entry.module.empty()) unit_modules_[key] = entry.module;
    }
    units_from_plan_(plan, now);
    owned_payload_sources_.reset();
    clangd_cache_bmis_.reset();
  }

  // -- Module preparation --

  void prepare_modules_() {
    if (!ready_) return;
    bool const was_busy = primer_.busy();
    std::vector<std::string> const standard{"std"};
    primer_.want(standard);
    if (!was_busy && primer_.busy()) preparation_progress_at_ = now_();
    for (DocumentView const& doc : host_->documents()) prepare_imports_of_(doc, false);
    pump_primer_();
  }

  void prepare_imports_of_(DocumentView const& doc, bool pump) {
    if (doc.path.empty() || excluded_path_(doc.path)) return;
    std::vector<std::string> imports = host_->imports_of(doc.path);
    if (plan_provisional_) std::erase_if(imports, [](std::string const& m) { return m == "std" || m == "std.compat"; });
    bool const was_busy = primer_.busy();
    std::uint64_t const wanted = primer_.want(imports);
    if (!was_busy && primer_.busy()) preparation_progress_at_ = now_();
    if (pump && wanted > 0) pump_primer_();
  }

  // Module preparation is under way and has made no progress for the stall
  // limit (a difference equal to the limit counts).
  bool preparation_stalled_() const {
    return primer_.busy() && preparation_progress_at_ &&
           now_() - *preparation_progress_at_ >= std::chrono::milliseconds(options_.preparation_stall_ms);
  }

  // A stall is told to the workspace once per progress time: its status then
  // carries the stalled preparation.
  void stall_announcement_step_() {
    if (!preparation_stalled_() || stall_announced_for_ == preparation_progress_at_) return;
    stall_announced_for_ = preparation_progress_at_;
    host_->status_changed();
  }

  bool waiting_on_preparation_() const {
    if (awaiting_first_diagnostics_.empty() || !primer_.busy()) return false;
    for (std::string const& uri : awaiting_first_diagnostics_) {
      auto path = base::uri_to_path(uri, base::host_path_style());
      if (!path || path->empty()) continue;
      for (std::string const& module : host_->imports_of(*path))
        if (primer_.state(module) != Primer::State::prepared) return true;
    }
    return false;
  }

  bool already_built_(PrimeModule const& m) {
    auto source = module_sources_.find(m.name);
    if (source == module_sources_.end()) return false;
    built_modules_.load(records_path_());
    if (!built_modules_.already_built(m.name, module_tables_())) return false;
    if (!owned_payload_sources_) owned_payload_sources_ = owned_payload_sources(database_directory_, folds());
    if (owned_payload_sources_->contains(key_of(source->second))) return true;
    if (!clangd_cache_bmis_) clangd_cache_bmis_ = engine::clangd::clangd_cache_bmis(database_directory_);
    return cached_bmi(*clangd_cache_bmis_, source->second, m.name);
  }

  // True when it noted that preparation rests.
  bool pump_primer_() {
    if (!ready_) return false;
    SteadyTime const now = now_();
    std::uint64_t const prepared_before = primer_.progress().first;
    if (primer_.busy() && !preparation_progress_at_) preparation_progress_at_ = now;
    primer_.set_limit(preparation_limit(process_config_.workers == 0 ? 2 : process_config_.workers,
                                        waiting_on_preparation_()));
    auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
    bool settled_without_document = false;
    for (;;) {
      std::vector<PrimeModule const*> ready = primer_.start_ready([this](PrimeModule const& m) { return already_built_(m); });
      for (PrimeModule const* m : ready) {
        std::string const uri = base::path_to_uri(m->prime_path, style);
        json params = {{"textDocument",
                        {{"uri", uri}, {"languageId", "cpp"}, {"version", 1}, {"text", std::format("import {};\n", m->name)}}}};
        if (!send_(lsp::make_notification("textDocument/didOpen", std::move(params)))) {
          primer_.finish(m->name);
          continue;
        }
        clangd_has_documents_ = true;
        prime_documents_[key_of(m->prime_path)] = m->name;
        prime_deadlines_[m->name] = now + PRIME_DEADLINE;
      }
      if (primer_.running() != 0 || !primer_.busy()) break;
      // Nothing is being prepared and modules are still wanted: either every
      // document failed to open, or the modules import one another.
      if (ready.empty()) {
        std::vector<std::string> cycle = primer_.stalled_cycle();
        if (cycle.empty()) break;
        std::string shown;
        for (std::string const& name : cycle) shown += name + " -> ";
        shown += cycle.front();
        base::log::warning("modules import one another in a circle ({}): {}; they are not prepared",
                           host_->root_directory(), shown);
        host_->record_event("module-cycle", {{"modules", cycle}});
        primer_.abandon(cycle);
      }
      settled_without_document = true;
    }
    // Modules found already built settle without a document, and on a warm
    // start that may be all of them: preparation rests then too.
    bool const rests = !primer_.busy() && (settled_without_document || primer_.progress().first > prepared_before);
    if (rests) note_preparation_idle_();
    host_->status_changed();
    return rests;
  }

  void note_preparation_idle_() {
    auto [prepared, wanted] = primer_.progress();
    base::log::info("module preparation idle ({}): {} of {} modules prepared", host_->root_directory(), prepared,
                    wanted);
    host_->semantic_tokens_changed();
    // The records are written once preparation rests, not after every module.
    (void)built_modules_.write(records_path_());
  }

  // True when the URI is a preparation document: its diagnostics are the
  // engine's own business.
  bool finish_prime_(std::string const& uri, json const* diagnostics) {
    if (prime_directory_.empty()) return false;
    std::string const path = host_->path_of_uri(uri);
    if (path.empty() || !base::is_within(path, prime_directory_, folds())) return false;
    auto it = prime_documents_.find(key_of(path));
    if (it == prime_documents_.end()) return true;
    std::string const module = it->second;
    prime_documents_.erase(it);
    prime_deadlines_.erase(module);
    if (ready_) (void)send_(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", uri}}}}));
    bool clean = diagnostics != nullptr && diagnostics->is_array() && !compile_failed_at_.contains(module) &&
                 !doomed_module_set_.contains(module);
    if (clean)
      for (json const& d : *diagnostics)
        if (d.is_object() && lsp::int_at(d, "severity").value_or(0) == 1) clean = false;
    if (clean) built_modules_.record_closure(module, module_tables_());
    primer_.finish(module);
    preparation_progress_at_ = now_();
    if (!pump_primer_() && !primer_.busy()) note_preparation_idle_();
    return true;
  }

  // What plans and module preparation learnt goes with the cache: the next
  // plan is applied as if it were the first, and modules are judged anew.
  void forget_plan_state_() {
    pending_plan_.reset();
    plan_arrived_ = false;
    plan_arrived_empty_ = false;
    plan_applied_ = false;
    plan_published_ = false;
    database_written_ = false;
    published_database_.clear();
    unit_commands_.clear();
    database_files_.clear();
    excluded_files_.clear();
    module_sources_.clear();
    module_commands_.clear();
    module_imports_.clear();
    unit_imports_.clear();
    unit_modules_.clear();
    interface_modules_.clear();
    units_by_module_.clear();
    module_unit_changes_.clear();
    database_additions_.clear();
    missing_imports_.clear();
    unit_planned_at_.clear();
    unprovided_imports_.clear();
    file_imports_.clear();
    last_plan_diff_ = nullptr;
    last_std_follows_.clear();
    built_modules_.clear();
    owned_payload_sources_.reset();
    clangd_cache_bmis_.reset();
    unresolved_.clear();
    doom_roots_.clear();
    doomed_module_set_.clear();
    doomed_files_.clear();
    doom_retry_at_.reset();
    compile_failed_at_.clear();
    reported_failures_.clear();
    unplaced_failures_.clear();
    textual_import_seen_.clear();
    std_from_kit_ = false;
    remove_issue_("modules-doomed");
    remove_issue_("std-fallback-kit");
  }

  void forget_primes_() {
    prime_documents_.clear();
    prime_deadlines_.clear();
    primer_.reset();
    preparation_progress_at_.reset();
    if (!doomed_module_set_.empty()) {
      std::vector<std::string> const doomed(doomed_module_set_.begin(), doomed_module_set_.end());
      primer_.abandon(doomed);
    }
  }

  void prime_timers_(SteadyTime now) {
    std::vector<std::string> due;
    for (auto const& [module, at] : prime_deadlines_)
      if (at <= now) due.push_back(module);
    auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
    for (std::string const& module : due) {
      base::log::warning("stopped waiting for module {} to be prepared ({})", module, host_->root_directory());
      prime_deadlines_.erase(module);
      if (PrimeModule const* m = primer_.find(module)) (void)finish_prime_(base::path_to_uri(m->prime_path, style), nullptr);
    }
    if (doom_retry_at_ && *doom_retry_at_ <= now) retry_doom_when_quiet_(now);
  }

  // -- Doomed modules --

  std::vector<std::string> closure_sources_(std::string_view module) const {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen{std::string(module)};
    std::deque<std::string> queue{std::string(module)};
    while (!queue.empty()) {
      std::string name = std::move(queue.front());
      queue.pop_front();
      if (auto source = module_sources_.find(name); source != module_sources_.end()) out.push_back(source->second);
      if (auto imports = module_imports_.find(name); imports != module_imports_.end())
        for (std::string const& import : imports->second)
          if (seen.insert(import).second) queue.push_back(import);
    }
    return out;
  }

  // clangd names the module it could not build and, after "Failed to
  // compile", the source that did not compile: that source's module is the
  // one that failed.
  std::string failed_module_of_(ModuleFailure const& f) const {
    if (!f.source.empty())
      for (auto const& [module, file] : module_sources_)
        if (base::same_path(file, f.source, folds())) return module;
    return f.module;
  }

  void record_doom_root_(std::string const& module, std::string const& reason) {
    if (module.empty() || doom_roots_.contains(module)) return;
    DoomRoot root;
    root.reason = reason;
    if (auto source = module_sources_.find(module); source != module_sources_.end()) {
      root.provider = source->second;
      if (auto command = module_commands_.find(module); command != module_commands_.end()) root.command = command->second;
    }
    root.model_origin = plan_model_origin_;
    for (std::string const& file : closure_sources_(module)) root.inputs[file] = base::file_stamp(file);
    doom_roots_.emplace(module, std::move(root));
    recompute_doom_();
  }

  void recompute_doom_() {
    std::set<std::string> doomed;
    std::map<std::string, std::string> root_of;
    for (auto const& [root, record] : doom_roots_)
      for (std::string const& m : doomed_modules(module_imports_, root)) {
        doomed.insert(m);
        root_of.try_emplace(m, root);
      }
    doomed_module_set_ = doomed;
    auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
    if (!doomed.empty()) {
      for (std::string const& m : doomed) {
        prime_deadlines_.erase(m);
        PrimeModule const* known = primer_.find(m);
        if (known == nullptr || known->prime_path.empty()) continue;
        if (prime_documents_.erase(key_of(known->prime_path)) > 0 && ready_)
          (void)send_(lsp::make_notification("textDocument/didClose",
                                             {{"textDocument", {{"uri", base::path_to_uri(known->prime_path, style)}}}}));
      }
      std::vector<std::string> const list(doomed.begin(), doomed.end());
      primer_.abandon(list);
      preparation_progress_at_ = now_();
      pump_primer_();
    }
    if (!traits_.failed_module_fallback) {
      bool const had = std::ranges::any_of(issues_, [](Issue const& i) { return i.code == "modules-doomed"; });
      apply_doom_diff_({});
      update_doom_issue_();
      if (had || !doomed.empty()) host_->status_changed();
      return;
    }
    std::map<std::string, DoomedFile> next;
    auto assign = [&](std::string const& file, std::string const& via) {
      std::string const& root = root_of.at(via);
      next.try_emplace(file, DoomedFile{root, via, doom_roots_.at(root).reason});
    };
    for (auto const& [file, module] : unit_modules_) {
      if (!doomed.contains(module)) continue;
      if (doom_roots_.contains(module)) {
        auto source = module_sources_.find(module);
        if (source != module_sources_.end() && key_of(source->second) == file) continue;
      }
      assign(file, module);
    }
    for (auto const& [file, imports] : unit_imports_)
      for (std::string const& import : imports)
        if (doomed.contains(import)) {
          assign(file, import);
          break;
        }
    apply_doom_diff_(std::move(next));
  }

  void apply_doom_diff_(std::map<std::string, DoomedFile> next) {
    std::vector<std::string> newly, handed_back;
    for (auto const& [file, doomed] : next) {
      auto old = doomed_files_.find(file);
      if (old == doomed_files_.end() || old->second.via_module != doomed.via_module || old->second.reason != doomed.reason)
        newly.push_back(file);
    }
    for (auto const& [file, doomed] : doomed_files_)
      if (!next.contains(file)) handed_back.push_back(file);
    doomed_files_ = std::move(next);
    std::string const root = host_->root_directory();
    for (std::string const& file : newly) {
      held_files_.erase(file);
      release_held_requests_(file, false);
      DoomedFile const& doomed = doomed_files_.at(file);
      for (DocumentView const& doc : host_->documents()) {
        if (doc.path.empty() || key_of(doc.path) != file) continue;
        awaiting_first_diagnostics_.erase(doc.uri);
        quarantine_.release(file);
        if (open_versions_.erase(doc.uri) > 0 && ready_)
          (void)send_(lsp::make_notification("textDocument/didClose",
                                             {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
        file_states_.erase(doc.uri);
        publish_doom_diagnostic_(doc, doomed);
      }
      host_->record_event("file-doomed", {{"file", file},
                                          {"module", doomed.via_module},
                                          {"rootModule", doomed.root_module},
                                          {"reason", doomed.reason}});
    }
    for (std::string const& file : handed_back) {
      base::log::info("handing {} back to clangd ({}): what made its module fail has changed, so it is tried again",
                      file, root);
      host_->record_event("file-handed-back", {{"file", file}, {"why", "the failed module's inputs changed"}});
      for (DocumentView const& doc : host_->documents()) {
        if (doc.path.empty() || key_of(doc.path) != file) continue;
        host_->publish_engine_diagnostics("clangd", doc.uri, json::array(), std::nullopt);
        if (ready_ && !excluded_path_(doc.path) && !quarantine_.contains(file) && !held_files_.contains(file))
          open_or_hold_(doc, true, now_());
      }
    }
    if (newly.empty() && handed_back.empty()) return;
    update_doom_issue_();
    if (!newly.empty())
      base::log::warning("{} file{} routed to marnel's own engine ({}): {}", newly.size(), newly.size() == 1 ? "" : "s",
                         root, doom_issue_message_());
    host_->status_changed();
  }

  void update_doom_issue_() {
    remove_issue_("modules-doomed");
    if (!doomed_module_set_.empty()) issues_.push_back({"modules-doomed", doom_issue_message_(), "marnel.showLogs", "code"});
  }

  std::string doom_issue_message_() const {
    if (doomed_module_set_.empty() || doom_roots_.empty()) return {};
    auto const& [root, record] = *doom_roots_.begin();
    return std::format("{} module{} cannot be prepared because {} failed: {}", doomed_module_set_.size(),
                       doomed_module_set_.size() == 1 ? "" : "s", root, record.reason);
  }

  void publish_doom_diagnostic_(DocumentView const& doc, DoomedFile const& doomed) {
    project::ScanResult const scan = project::scan_source(doc.text, false);
    base::Range range{{0, 0}, {0, 1}};
    bool found = false;
    for (project::ImportDeclaration const& import : scan.imports)
      if (project::imported_name(scan, import) == doomed.via_module) {
        range = import.range;
        found = true;
        break;
      }
    if (!found && scan.declaration) {
      std::string name = scan.declaration->name;
      if (!scan.declaration->partition.empty()) name += ":" + scan.declaration->partition;
      if (name == doomed.via_module) range = scan.declaration->range;
    }
    std::string const message =
        doomed.via_module == doomed.root_module
            ? std::format("module {} did not compile: {}", doomed.root_module, doomed.reason)
            : std::format("module {} cannot be built because {} did not compile: {}", doomed.via_module,
                          doomed.root_module, doomed.reason);
    json diagnostic = {{"range",
                        {{"start", {{"line", range.start.line}, {"character", range.start.character}}},
                         {"end", {{"line", range.end.line}, {"character", range.end.character}}}}},
                       {"severity", 1},
                       {"code", "module-failed"},
                       {"source", "marnel"},
                       {"message", message}};
    host_->publish_engine_diagnostics("clangd", doc.uri, json::array({std::move(diagnostic)}),
                                      doc.version != 0 ? std::optional<std::int64_t>(doc.version) : std::nullopt);
  }

  static bool stamps_differ_(std::optional<os::fs::stamp> const& a, std::optional<os::fs::stamp> const& b) {
    if (a.has_value() != b.has_value()) return true;
    return a && (a->size != b->size || a->modified != b->modified);
  }

  bool forget_changed_doom_() {
    std::vector<std::string> changed;
    for (auto const& [module, root] : doom_roots_) {
      std::vector<std::string> const sources = closure_sources_(module);
      bool differs = sources.size() != root.inputs.size() ||
                     std::ranges::any_of(sources, [&](std::string const& f) { return !root.inputs.contains(f); });
      for (auto const& [file, stamp] : root.inputs)
        if (!differs && stamps_differ_(stamp, base::file_stamp(file))) differs = true;
      auto source = module_sources_.find(module);
      std::string const provider = source == module_sources_.end() ? std::string() : source->second;
      if (!differs && !base::same_path(provider, root.provider, folds())) differs = true;
      if (!differs && !provider.empty()) {
        auto command = module_commands_.find(module);
        if ((command == module_commands_.end() ? std::string() : command->second) != root.command) differs = true;
      }
      if (differs) changed.push_back(module);
    }
    for (std::string const& module : changed) {
      base::log::info("trying module {} again ({}): it or a module it imports changed", module, host_->root_directory());
      host_->record_event("module-retry", {{"module", module}});
      doom_roots_.erase(module);
      compile_failed_at_.erase(module);
      reported_failures_.erase(module);
    }
    return !changed.empty();
  }

  void retry_doom_when_quiet_(SteadyTime now) {
    doom_retry_at_.reset();
    std::optional<SteadyTime> latest;
    for (auto const& [module, root] : doom_roots_)
      for (auto const& [file, stamp] : root.inputs)
        if (auto touched = touched_at_.find(key_of(file)); touched != touched_at_.end())
          latest = latest ? std::max(*latest, touched->second) : touched->second;
    if (latest && now < *latest + DOOM_QUIET) {
      doom_retry_at_ = *latest + DOOM_QUIET;
      return;
    }
    if (forget_changed_doom_()) recompute_doom_();
  }

  bool forget_changed_unresolved_() {
    std::vector<std::string> retry;
    for (auto const& [module, record] : unresolved_) {
      auto source = module_sources_.find(module);
      std::string provider = source == module_sources_.end() ? std::string() : source->second;
      bool again = false;
      if (!provider.empty() && generated_path_(provider)) {
        again = !record.provider.empty() && stamps_differ_(record.stamp, base::file_stamp(record.provider));
      } else if (!base::same_path(provider, record.provider, folds())) {
        again = true;
      } else if (!provider.empty()) {
        auto command = module_commands_.find(module);
        again = stamps_differ_(record.stamp, base::file_stamp(provider)) ||
                (command == module_commands_.end() ? std::string() : command->second) != record.command;
      }
      if (again) retry.push_back(module);
    }
    for (std::string const& module : retry) {
      base::log::info("trying module {} again ({})", module, host_->root_directory());
      host_->record_event("module-retry", {{"module", module}});
      unresolved_.erase(module);
    }
    return !retry.empty();
  }

  void schedule_plan_restart_(std::string const& reason) {
    if (applying_at_start_) return;
    SteadyTime const now = now_();
    SteadyTime const at = std::max(now + std::chrono::seconds(2), restart_gate_.earliest(now, RestartCause::plan));
    if (restart_at_ && *restart_at_ <= at) return;
    set_restart_(at, reason, RestartCause::plan, "engine-restart-scheduled", now);
  }

  // -- Definition search: clangd answers a definition in a module with the
  // declaration in the interface when it has never seen the unit that
  // defines it; the definitions are then read from the module's units. --

  std::optional<std::string> text_of_(std::string const& path) const {
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && base::same_path(doc.path, path, folds())) return std::string(doc.text);
    auto read = os::fs::read(os::fs::from_utf8(path), 64ull << 20);
    if (!read) return std::nullopt;
    return std::move(*read);
  }

  static std::optional<base::Position> position_of_(json const* point) {
    if (point == nullptr || !point->is_object()) return std::nullopt;
    return base::Position{saturate32(lsp::int_at(*point, "line").value_or(0)),
                          saturate32(lsp::int_at(*point, "character").value_or(0))};
  }

  template <typename Visit>
  static void for_each_location_(json const& result, Visit const& visit) {
    auto one = [&](json const& element) {
      if (!element.is_object()) return;
      json const* range = nullptr;
      if (auto target = lsp::string_at(element, "targetUri")) {
        range = lsp::find(element, "targetSelectionRange");
        visit(*target, range);
      } else if (auto uri = lsp::string_at(element, "uri")) {
        range = lsp::find(element, "range");
        visit(*uri, range);
      }
    };
    if (result.is_array())
      for (json const& element : result) one(element);
    else
      one(result);
  }

  DeclarationKind declaration_kind_at_(std::string const& path, json const* range) const {
    if (range == nullptr || !range->is_object()) return DeclarationKind::undecided;
    auto end = position_of_(lsp::find(*range, "end"));
    auto text = text_of_(path);
    if (!end || !text) return DeclarationKind::undecided;
    auto offset = base::offset_at(*text, *end);
    if (!offset) return DeclarationKind::undecided;
    return declaration_kind(*text, *offset);
  }

  bool request_on_definition_(json const& request) const {
    json const* uri = lsp::find_path(request, {"params", "textDocument", "uri"});
    auto position = position_of_(lsp::find_path(request, {"params", "position"}));
    if (uri == nullptr || !uri->is_string() || !position) return false;
    std::string const path = host_->path_of_uri(uri->get<std::string>());
    if (path.empty()) return false;
    auto text = text_of_(path);
    if (!text) return false;
    auto offset = base::offset_at(*text, *position);
    if (!offset) return false;
    std::size_t end = *offset;
    while (end < text->size() && (base::is_identifier_char((*text)[end]) || (*text)[end] == '~')) ++end;
    return end > *offset && declaration_kind(*text, end) == DeclarationKind::definition;
  }

  // The declared functions behind every location of a result, or nothing
  // when one location is not a declaration in a module interface unit; the
  // modules of the locations go to `modules` (none then either).
  std::vector<DeclarationSite> declaration_sites_(json const& result, std::set<std::string>* modules) const {
    std::vector<DeclarationSite> sites;
    std::set<std::string> named;
    std::size_t visited = 0;
    bool failed = false;
    for_each_location_(result, [&](std::string const& uri, json const* range) {
      ++visited;
      std::string const path = host_->path_of_uri(uri);
      auto module = path.empty() ? interface_modules_.end() : interface_modules_.find(key_of(path));
      if (module == interface_modules_.end() || declaration_kind_at_(path, range) != DeclarationKind::declaration) {
        failed = true;
        return;
      }
      named.insert(module->second);
      auto start = position_of_(range != nullptr ? lsp::find(*range, "start") : nullptr);
      auto text = text_of_(path);
      if (!start || !text) return;
      auto offset = base::offset_at(*text, *start);
      if (!offset) return;
      if (auto function = declared_function_at(*text, *offset))
        sites.push_back({path, module->second, std::move(*function)});
    });
    if (visited == 0 || failed) return {};
    if (modules != nullptr) *modules = std::move(named);
    return sites;
  }

  json lexical_definitions_(std::vector<DeclarationSite> const& sites) const {
    auto style = os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
    json out = json::array();
    std::set<std::string> seen;
    for (DeclarationSite const& site : sites) {
      std::vector<std::string> paths;
      if (auto units = units_by_module_.find(site.module); units != units_by_module_.end())
        for (UnitOfModule const& unit : units->second) paths.push_back(unit.path);
      if (auto provider = module_sources_.find(site.module); provider != module_sources_.end())
        paths.push_back(provider->second);
      for (std::string const& path : paths) {
        auto text = text_of_(path);
        if (!text) continue;
        for (FunctionDefinition const& found : function_definitions(*text, site.function.name)) {
          if (!same_function(site.function, found)) continue;
          if (!seen.insert(std::format("{}:{}", key_of(path), found.begin)).second) continue;
          out.push_back({{"uri", base::path_to_uri(path, style)},
                         {"range",
                          {{"start", {{"line", found.start_position.line}, {"character", found.start_position.character}}},
                           {"end", {{"line", found.end_position.line}, {"character", found.end_position.character}}}}}});
        }
      }
    }
    return out;
  }

  // The URI of the editor's document of the file, when the editor has it.
  std::optional<std::string> editor_uri_of_(std::string_view key) const {
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key) return doc.uri;
    return std::nullopt;
  }

  // Whether a definition search waits for clangd to build this unit: such a
  // background unit must stay open until it has.
  bool waited_on_(std::string_view key) const { return definition_searches_.waits_on(key); }

  // The candidate units of one module for a search: those that define the
  // name first when a declared function is known, else those nearest to the
  // interface.
  std::vector<std::string> definition_candidates_(std::string const& module,
                                                  std::vector<DeclarationSite> const& sites) const {
    auto units = units_by_module_.find(module);
    if (units == units_by_module_.end()) return {};
    auto site = std::ranges::find(sites, module, &DeclarationSite::module);
    if (site != sites.end())
      return units_defining(site->function.name, units->second,
                            [this](std::string_view path) { return text_of_(std::string(path)); }, 4);
    auto provider = module_sources_.find(module);
    return units_to_search(provider == module_sources_.end() ? std::string() : provider->second, units->second, 4);
  }

  void search_definition_(json const& request, Answer answer, Reply const& reply, SteadyTime deadline) {
    if (answer.kind != Answer::Kind::result || !ready_ || request_on_definition_(request)) {
      reply(std::move(answer));
      return;
    }
    std::set<std::string> modules;
    std::vector<DeclarationSite> sites = declaration_sites_(answer.payload, &modules);
    if (modules.empty()) {
      reply(std::move(answer));
      return;
    }
    SteadyTime const now = now_();
    std::set<std::string, std::less<>> waiting;
    json opened = json::array();
    for (std::string const& module : modules) {
      for (std::string const& path : definition_candidates_(module, sites)) {
        std::string const key = key_of(path);
        if (auto uri = editor_uri_of_(key)) {
          if (awaiting_first_diagnostics_.contains(*uri)) waiting.insert(key);
        } else if (auto unit = background_units_.find(key); unit != background_units_.end()) {
          unit->second.used_at = now;
          if (!unit->second.built) waiting.insert(key);
        } else if (open_in_background_(path, module, now, false)) {
          waiting.insert(key);
          opened.push_back(path);
        }
      }
    }
    if (!waiting.empty()) {
      if (!opened.empty()) host_->record_event("definition-search", {{"modules", modules}, {"opened", opened}});
      definition_searches_.add({request, std::move(answer.payload), reply, std::move(sites), std::move(waiting),
                                std::min(now + SEARCH_WAIT, deadline), deadline});
      return;
    }
    json locations = lexical_definitions_(sites);
    if (locations.empty()) {
      reply(std::move(answer));
      return;
    }
    host_->record_event("definition-lexical", {{"modules", modules}});
    reply(Answer::result(std::move(locations)));
  }

  // The units a search waited for are built, or its wait is over: clangd is
  // asked once more, and what it still does not know the text tells.
  void ask_definition_again_(DefinitionSearch search) {
    if (!ready_) {
      search.reply(Answer::result(std::move(search.first_answer)));
      return;
    }
    SteadyTime const deadline = search.deadline;
    json request = std::move(search.request);
    request_now_(request, [this, search = std::move(search)](Answer second) mutable {
      bool const located = second.kind == Answer::Kind::result && !second.payload.is_null() &&
                           !(second.payload.is_array() && second.payload.empty());
      if (located && declaration_sites_(second.payload, nullptr).empty()) {
        search.reply(std::move(second));
        return;
      }
      json lexical = lexical_definitions_(search.sites);
      if (!lexical.empty()) {
        host_->record_event("definition-lexical", nullptr);
        search.reply(Answer::result(std::move(lexical)));
        return;
      }
      search.reply(located ? std::move(second) : Answer::result(std::move(search.first_answer)));
    }, deadline, false, false);
  }

  // clangd published diagnostics for the file: searches waiting on it move on.
  void unit_built_(std::string const& key) {
    for (DefinitionSearch& search : definition_searches_.built(key)) ask_definition_again_(std::move(search));
  }

  void definition_search_timers_(SteadyTime now) {
    for (DefinitionSearch& search : definition_searches_.due(now)) ask_definition_again_(std::move(search));
  }

  // A held reply is always given: with clangd's first answer when clangd
  // goes away or the engine ends.
  void answer_searches_() {
    for (DefinitionSearch& search : definition_searches_.take_all())
      if (search.reply) search.reply(Answer::result(std::move(search.first_answer)));
  }

  json preparation_report_() const {
    auto [done, wanted] = primer_.progress();
    SteadyTime const now = now_();
    base::PathStyle const style = base::host_path_style();
    json units = json::array();
    for (auto const& [key, module] : prime_documents_) {
      json unit = {{"module", module}};
      if (auto deadline = prime_deadlines_.find(module); deadline != prime_deadlines_.end())
        unit["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(now + std::chrono::seconds(180) -
                                                                            deadline->second)
                              .count();
      if (auto source = module_sources_.find(module); source != module_sources_.end()) {
        auto state = file_states_.find(base::path_to_uri(source->second, style));
        unit["fileStatus"] = state == file_states_.end() ? std::string() : state->second;
      }
      units.push_back(std::move(unit));
    }
    std::uint64_t const workers = process_config_.workers == 0 ? 2 : process_config_.workers;
    return {{"done", done},
            {"wanted", wanted},
            {"running", primer_.running()},
            {"runningUnits", std::move(units)},
            {"limit", preparation_limit(workers, waiting_on_preparation_())},
            {"workers", process_config_.workers},
            {"completedModuleBuilds", completed_module_builds_},
            {"lastCompletedModule", last_completed_module_},
            {"secondsSinceModuleBuild",
             last_module_build_at_
                 ? json(std::chrono::duration_cast<std::chrono::seconds>(now - *last_module_build_at_).count())
                 : json(nullptr)}};
  }

  json plan_report_() const {
    json roots = json::object();
    for (auto const& [module, root] : doom_roots_) roots[module] = {{"reason", root.reason}, {"provider", root.provider}};
    json files = json::object();
    for (auto const& [file, doomed] : doomed_files_)
      files[file] = {{"reason", doomed.reason}, {"rootModule", doomed.root_module}, {"viaModule", doomed.via_module}};
    auto [prepared, wanted] = primer_.progress();
    return {{"lastPlanDiff", last_plan_diff_},
            {"stdFollows", last_std_follows_},
            {"doomRoots", std::move(roots)},
            {"doomedFiles", std::move(files)},
            {"modulesPrepared", prepared},
            {"modulesToPrepare", wanted},
            {"preparing", [&] {
               json names = json::array();
               for (auto const& [key, module] : prime_documents_) names.push_back(module);
               return names;
             }()},
            {"modulesSupport", modules_support_}};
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
  bool reaping_ = false;
  std::vector<std::string> warm_list_;
  std::optional<SteadyTime> warm_at_;
  SteadyTime warm_until_{};
  static constexpr std::chrono::seconds WARM_FOR{120};
  std::optional<SteadyTime> sources_changed_at_;
  bool was_initialized_for_exit_ = false;
  bool unavailable_after_shut_down_ = false;
  // The destructor finishes or stops each of these before the members go.
  base::SerialWorker reaper_;
  bool database_written_ = false;
  bool background_indexing_ = false;
  std::uint64_t formatted_aside_ = 0;
  static constexpr std::chrono::seconds SEARCH_WAIT{8};
  DefinitionSearches definition_searches_;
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
  LockRetries lock_retries_;
  std::map<std::string, SteadyTime> textual_import_seen_;
  static constexpr std::chrono::milliseconds TEXTUAL_IMPORT_GRACE{500};
  ScanRecords scan_records_;
  RebuildTally rebuilds_;
  std::set<std::string> reported_failures_;
  std::map<std::string, SteadyTime> compile_failed_at_;
  std::map<std::string, SteadyTime> incident_times_;
  std::shared_future<std::string> executable_sha256_;
  std::optional<PendingExit> pending_exit_;
  std::string crash_file_;
  std::string file_identity_;  // clangd's latest word on its cache files' identity; empty before any
  // Kept module files the running clangd said it took as they were.
  std::set<std::string> kept_reads_;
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
  base::SerialWorker disk_reader_;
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
  base::SerialWorker unit_scanner_;
  base::Workers cleaners_;
  std::deque<std::shared_ptr<UnitScan>> unit_scans_;
  BackgroundUnits background_units_;               // path key -> file open in clangd without the editor
  std::set<std::string> closing_in_background_;    // path keys just closed there
  std::map<std::string, std::string> unreadable_implementations_;  // path key -> the error of its build
  std::optional<SteadyTime> last_background_build_at_;
  bool implementations_queued_ = false;  // the sweep over all units ran for this clangd
  std::optional<SteadyTime> implementations_at_;
  std::map<std::string, std::vector<std::string>> implementation_units_;  // module -> its implementation units
  std::map<std::string, std::string> module_of_file_;                     // path key -> module
  std::set<std::string> interface_units_;                                 // path keys
  std::deque<std::pair<std::string, std::string>> implementation_queue_;  // (path, module)
  std::set<std::string> queued_implementation_keys_;
  std::map<std::string, std::optional<os::fs::stamp>> implementations_built_;
  std::map<std::string, std::optional<os::fs::stamp>> not_reopened_;
  std::map<std::string, SteadyTime> reopened_at_;  // client URI -> when a dropped document was opened again
  std::set<std::string> too_large_;                 // client URIs of documents past CLANGD_TEXT_BOUND
  std::string module_spill_;       // where clangd's module files go while the cache volume is full
  std::string module_spill_gone_;  // such a folder, removed once its clangd is reaped
  std::string disk_full_line_;                      // this clangd's "No space left on device" line
  std::optional<SteadyTime> room_check_at_;         // when a full cache volume is looked at again
  std::optional<SteadyTime> last_activity_at_;
  bool files_opened_ = false;
  std::optional<SteadyTime> first_opened_at_;
  // Kept by plan application: when each module's unit reached the engine
  // database, modules no unit will come for, and what each file imports.
  bool plan_published_ = false;
  bool units_from_plan_known_ = false;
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
  std::map<std::string, std::deque<std::pair<std::string, std::string>>> state_history_;
  std::set<std::string> awaiting_first_diagnostics_;
  std::map<std::string, std::chrono::nanoseconds> last_build_time_;
  std::vector<Issue> issues_;
  StallWatch stall_{std::chrono::milliseconds(options_.stuck_check_after_ms),
                    std::chrono::milliseconds(options_.stuck_window_ms)};
  CpuSampler cpu_sampler_;
  SpinWatch spin_watch_;
  WorkerThreads worker_threads_;
  std::optional<SteadyTime> next_thread_sample_at_, files_check_at_, traffic_opened_at_, last_diagnostics_at_,
      last_result_at_, let_go_at_;
  std::int32_t progress_restart_generation_ = -1;
  std::int32_t orphan_restart_generation_ = -1;
  std::map<std::string, SteadyTime> opened_at_;      // client URI -> opened in clangd
  std::map<std::string, bool> working_files_;        // path -> clangd's status names work
  std::map<std::string, SteadyTime> working_since_;  // path -> its last status naming work
  // Plans.
  std::optional<normalize::EnginePlan> pending_plan_;
  bool plan_applied_ = false;
  bool applying_at_start_ = false;
  std::string plan_profile_key_, plan_model_origin_;
  bool plan_provisional_ = false;
  bool modules_support_ = true;
  std::string modules_verdict_;
  bool std_from_kit_ = false;
  std::set<std::string> reported_stand_ins_;
  std::vector<std::string> planned_directories_;
  // The directories the current clangd was granted (none when it runs
  // outside the runner or is given everything).
  std::vector<Grant> grants_;
  bool waits_for_plan_ = false;
  bool plan_arrived_ = false;
  bool plan_arrived_empty_ = false;
  std::string published_database_;
  std::map<std::string, std::string> unit_commands_;
  std::set<std::string> excluded_files_;
  std::map<std::string, std::string> module_sources_, module_commands_;
  std::map<std::string, std::vector<std::string>> module_imports_, unit_imports_;
  std::map<std::string, std::string> unit_modules_, interface_modules_;
  std::map<std::string, std::vector<UnitOfModule>> units_by_module_;
  std::map<std::string, SteadyTime> module_unit_changes_, database_additions_;
  std::set<std::string> missing_imports_;
  bool clangd_has_documents_ = false;
  std::string last_std_follows_;
  json last_plan_diff_;
  Primer primer_;
  std::map<std::string, std::string> prime_documents_;
  std::map<std::string, SteadyTime> prime_deadlines_;
  std::optional<SteadyTime> preparation_progress_at_;
  // The progress time whose stall the workspace was told of.
  std::optional<SteadyTime> stall_announced_for_;
  // clangd's "Built module" lines: how many, per module, and the latest.
  std::uint64_t completed_module_builds_ = 0;
  std::map<std::string, std::uint64_t> module_build_counts_;
  std::string last_completed_module_;
  std::optional<SteadyTime> last_module_build_at_;
  std::optional<std::set<std::string>> owned_payload_sources_;
  std::optional<std::map<std::string, std::vector<std::string>>> clangd_cache_bmis_;
  BuiltModules built_modules_;
  std::map<std::string, UnresolvedModule> unresolved_;
  std::map<std::string, DoomRoot> doom_roots_;
  std::set<std::string> doomed_module_set_;
  std::map<std::string, DoomedFile> doomed_files_;
  std::optional<SteadyTime> doom_retry_at_;
  // Declared last: destroyed first, so no callback of a live clangd
  // outlives the state it would post about.
  std::unique_ptr<Process> process_;
};

}  // namespace

std::unique_ptr<Engine> make_engine(Options options) { return std::make_unique<ClangdEngine>(std::move(options)); }

}  // namespace engine::clangd
