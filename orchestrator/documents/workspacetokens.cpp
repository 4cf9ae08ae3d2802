// Semantic-token requests. The reply is composed from the document's kept
// tokens (moved along with the edits, or read from its token file), the core
// engine and the other engines that claim the request. When the kept tokens
// are settled for the current text, or the editor can be asked to refresh,
// the reply goes out at once and the core engine is asked in the background;
// when its answer differs from what the editor holds, the editor is asked to
// refresh. Settled core answers are written to the workspace's token files,
// keyed by everything the tokens depend on.
#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/version.h"
#include "orchestrator/documents/tokenrequests.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/routing/routing.h"
#include "orchestrator/status/report.h"
#include "orchestrator/status/workspacestatus.h"
#include "orchestrator/timers.h"
#include "project/scan.h"

namespace orchestrator {

using SteadyTime = TokenRequests::Time;

namespace {

constexpr auto DISK_RECHECK = std::chrono::milliseconds(1500);
constexpr auto REFRESH_AFTER_ANSWER = std::chrono::milliseconds(20);
constexpr std::size_t MOST_KEY_MODULES = 1024;
constexpr std::uint64_t PRUNE_EVERY = 32;
constexpr std::uint64_t MOST_TOKEN_FILES = 1000;
constexpr std::uint64_t MOST_TOKEN_BYTES = 64ULL << 20;

constexpr std::string_view FULL = "textDocument/semanticTokens/full";

std::string sha256_hex(std::string_view text) {
  base::Sha256 hash;
  hash.update(text);
  return hash.finish();
}

std::optional<base::Range> range_in(json const& params) {
  json const* range = lsp::find(params, "range");
  if (range == nullptr || !range->is_object()) return std::nullopt;
  auto start = position_of(lsp::find(*range, "start"));
  auto end = position_of(lsp::find(*range, "end"));
  if (!start || !end) return std::nullopt;
  return base::Range{*start, *end};
}

}  // namespace

std::vector<tokens::Token> TokenRequests::core_token_list(json answer) const {
  // Only the types and modifiers the editor was told of can be sent.
  return tokens::decode(
      tokens::remap_announced(answer, peer_.token_legend(), peer_.told_token_types(), peer_.told_token_modifiers()));
}

void TokenRequests::route(std::uint64_t id, std::string const& uri) {
  RequestJob& job = routed_.at(id);
  TokensRequest request;
  request.uri = uri;
  if (job.view.is(lsp::Method::semantic_tokens_full_delta)) {
    request.kind = TokensRequest::Kind::delta;
    request.previous_result_id = lsp::string_at(job.params, "previousResultId").value_or("");
  } else if (job.view.is(lsp::Method::semantic_tokens_range)) {
    request.kind = TokensRequest::Kind::range;
    request.range = range_in(job.params);
  }
  // Every engine is asked for the whole document; the range is cut and the
  // delta computed when the reply is composed.
  job.method = std::string(FULL);
  job.request["method"] = job.method;
  if (auto params = job.request.find("params"); params != job.request.end() && params->is_object()) {
    params->erase("previousResultId");
    params->erase("range");
  }
  json const* params = lsp::find(job.request, "params");
  job.params = params != nullptr ? *params : json(nullptr);
  job.view = engine::RequestView{lsp::traits_of(lsp::Method::semantic_tokens_full), job.method, &job.params, job.path,
                                 job.text};

  Document const* document = stores_.documents.find(uri);
  highlights::Kept* kept = document != nullptr && !job.path.empty() ? &kept_.at(uri) : nullptr;
  bool core_claims = peer_.core() != nullptr && peer_.core()->claims(job.view);
  if (kept != nullptr) {
    if (!kept->has_tokens && !kept->disk_tried) read_kept(*document, *kept);
    if (kept->has_tokens && kept->settled && kept->version == document->version) {
      request.served = true;
      ++kept_.exact;
      if (kept->from_disk && core_claims && peer_.editor_refreshes_tokens() && !rechecks_.contains(uri))
        rechecks_[uri] = now_() + DISK_RECHECK;
    } else if (core_claims) {
      if (peer_.editor_refreshes_tokens()) {
        request.served = true;
        ++kept_.stand_in;
        ask_core(uri);
      } else {
        ++kept_.waited;
      }
    }
  } else if (core_claims) {
    ++kept_.waited;
  }
  bool served = request.served;
  jobs_[id] = std::move(request);

  std::vector<engine::Engine*> candidates;
  for (auto& engine : peer_.all_engines()) {
    if (engine.get() == peer_.core() && (served || !core_claims)) continue;
    candidates.push_back(engine.get());
  }
  Selection selection = select_engines(candidates, job.view);
  std::vector<engine::Engine*> selected = selection.chain;
  for (engine::Engine* engine : selection.merged) {
    if (!std::ranges::contains(selected, engine)) selected.push_back(engine);
  }
  if (selected.empty()) {
    finish_(id);
    return;
  }
  job.fan_out = true;
  job.outstanding = selected.size();
  job.asked_at = now_();
  std::int64_t version = document != nullptr ? document->version : 0;
  for (engine::Engine* engine : selected) {
    RequestJob* asking = routed_.find(id);
    if (asking == nullptr) break;
    std::string engine_id(engine->id());
    if (engine == peer_.core()) {
      if (highlights::Kept* entry = kept_.find(uri); entry != nullptr && document != nullptr)
        entry->asked_version = version;
      engine->request(asking->view, asking->request,
                      peer_.later([this, id, engine_id, uri, version](engine::Answer answer) {
                        core_answered_(id, uri, version, answer);
                        if (!peer_.closing_down()) engine_answered(id, engine_id, std::move(answer));
                      }));
    } else {
      engine->request(asking->view, asking->request, peer_.later([this, id, engine_id](engine::Answer answer) {
        if (!peer_.closing_down()) engine_answered(id, engine_id, std::move(answer));
      }));
    }
  }
}

void TokenRequests::core_answered_(std::uint64_t id, std::string const& uri, std::int64_t version,
                                   engine::Answer& answer) {
  if (peer_.closing_down()) return;
  if (answer.kind == engine::Answer::Kind::result) {
    std::int64_t answered = answer.version.value_or(version);
    std::vector<tokens::Token> list = core_token_list(answer.payload);
    record_core(uri, answered, list);
    if (auto job = jobs_.find(id); job != jobs_.end() && routed_.contains(id)) job->second.core_tokens = list;
    answer.payload = nullptr;
    answer.text.clear();
  } else if (highlights::Kept* kept = kept_.find(uri)) {
    kept->asked_version.reset();
  }
}

void TokenRequests::engine_answered(std::uint64_t id, std::string const& engine_id, engine::Answer answer) {
  RequestJob* found = routed_.find(id);
  auto request = jobs_.find(id);
  if (found == nullptr || request == jobs_.end()) {
    if (request != jobs_.end()) jobs_.erase(request);
    return;
  }
  RequestJob& job = *found;
  TokensRequest& tokens_request = request->second;
  if (job.take(answer)) {
    if (!answer.payload.is_null()) tokens_request.engine_answered = true;
    if (peer_.core() == nullptr || peer_.core()->id() != engine_id) {
      std::vector<tokens::Token> list = tokens::decode(answer.payload);
      tokens::ensure_sorted(list);
      tokens_request.collected =
          tokens_request.collected.empty() ? std::move(list) : tokens::merge_tokens(tokens_request.collected, list);
    }
  }
  if (job.outstanding > 0) --job.outstanding;
  if (job.outstanding != 0) return;
  job.answered_at = now_();
  if (job.cancelled) {
    jobs_.erase(request);
    peer_.finish_job_cancelled(id);
  } else if (!job.first_error || tokens_request.served || tokens_request.core_tokens) {
    finish_(id);
  } else {
    jobs_.erase(request);
    peer_.finish_job_with_error(id, std::move(*job.first_error));
  }
}

void TokenRequests::finish_(std::uint64_t id) {
  RequestJob* job = routed_.find(id);
  auto found = jobs_.find(id);
  if (job == nullptr || found == jobs_.end()) return;
  TokensRequest request = std::move(found->second);
  jobs_.erase(found);
  SteadyTime began_at = now_();
  highlights::Kept* kept = kept_.find(request.uri);
  Document const* document = stores_.documents.find(request.uri);
  bool const whole = request.kind == TokensRequest::Kind::full && request.collected.empty() && kept != nullptr &&
                     kept->has_tokens && document != nullptr && !job->from_kernel;
  auto sent = [&](bool on_kept) {
    kept->sent_version = document->version;
    kept->sent_digest =
        on_kept && kept->version == document->version ? highlights::digest_of(*kept) : highlights::digest({});
  };
  auto composed = [&] {
    kept_.composed(
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now_() - began_at).count()) / 1000.0);
    job->answered_by = request.served ? "kept" : "merged";
  };
  if (whole) {
    // Nothing but the kept tokens: their data is written once per revision
    // and passed on as text.
    std::string result_id;
    if (kept->reply_text && kept->reply_revision == kept->revision && kept->reply_result_id == kept->result_id) {
      result_id = kept_.remember_again(request.uri);
    } else {
      std::vector<std::uint32_t> data = tokens::encode_data(kept->tokens);
      kept->reply_text = std::make_shared<std::string const>(tokens::data_text(data));
      kept->reply_revision = kept->revision;
      result_id = kept_.remember(request.uri, std::move(data));
    }
    kept->reply_result_id = result_id;
    sent(true);
    composed();
    peer_.finish_job_text(id, kept->reply_text, tokens::result_id_text(result_id));
    return;
  }
  std::vector<tokens::Token> list;
  bool on_kept = false;
  if (kept != nullptr && kept->has_tokens) {
    list = tokens::merge_tokens(kept->tokens, request.collected);
    on_kept = true;
  } else if (request.core_tokens) {
    list = tokens::merge_tokens(*request.core_tokens, request.collected);
  } else if (request.engine_answered) {
    list = std::move(request.collected);
  } else {
    // The editor holds nothing for this version: once the core engine's
    // answer is in, it is asked to refresh.
    if (kept != nullptr && document != nullptr && request.kind != TokensRequest::Kind::range) sent(false);
    job->answered_by = "merged";
    peer_.finish_job(id, nullptr, std::nullopt);
    return;
  }
  bool range = request.kind == TokensRequest::Kind::range;
  if (range && request.range) list = highlights::within(list, *request.range);
  std::vector<std::uint32_t> data = tokens::encode_data(list);
  json result;
  if (kept != nullptr && !range) {
    bool delta = request.kind == TokensRequest::Kind::delta && !request.previous_result_id.empty() &&
                 request.previous_result_id == kept->result_id;
    std::vector<std::uint32_t> base = delta ? kept->data : std::vector<std::uint32_t>{};
    std::string result_id = kept_.remember(request.uri, data);
    if (delta) {
      result = json{{"edits", highlights::edits_between(base, data)}, {"resultId", result_id}};
      ++kept_.deltas;
    } else {
      result = tokens::result_of(data, result_id);
    }
  } else {
    result = tokens::result_of(data, "");
  }
  if (kept != nullptr && !range && document != nullptr) sent(on_kept);
  composed();
  peer_.finish_job(id, std::move(result), std::nullopt);
}

void TokenRequests::ask_core(std::string const& uri) {
  Document const* document = stores_.documents.find(uri);
  highlights::Kept* kept = kept_.find(uri);
  if (document == nullptr || kept == nullptr || peer_.core() == nullptr || kept->asked_version) return;
  json params{{"textDocument", {{"uri", uri}}}};
  json request = lsp::make_request(std::format("t:{}", ++requests_), FULL, params);
  std::string path = stores_.uris.path_of(uri);
  engine::RequestView view{FULL, &request["params"], path, document->text};
  if (!peer_.core()->claims(view)) return;
  std::int64_t version = document->version;
  kept->asked_version = version;
  base::log::debug("semantic tokens of {}: the core engine is asked at version {}", path, version);
  peer_.core()->request(view, request, peer_.later([this, uri, version](engine::Answer answer) {
    if (peer_.closing_down()) return;
    if (answer.kind == engine::Answer::Kind::result) {
      record_core(uri, answer.version.value_or(version), core_token_list(answer.payload));
      return;
    }
    if (highlights::Kept* entry = kept_.find(uri)) entry->asked_version.reset();
    // Asked again only when the text moved on, so a failing engine is not
    // asked in a loop.
    if (Document const* open = stores_.documents.find(uri); open != nullptr && open->version != version) ask_core(uri);
  }));
}

void TokenRequests::record_core(std::string const& uri, std::int64_t version, std::vector<tokens::Token> list) {
  Document const* document = stores_.documents.find(uri);
  highlights::Kept* kept = kept_.find(uri);
  if (document == nullptr || kept == nullptr) return;
  kept->asked_version.reset();
  bool exact = peer_.core() == nullptr || !peer_.core()->busy_with(document->path);
  std::size_t count = list.size();
  if (!kept_.engine_answered(uri, version, document->version, std::move(list), exact)) {
    base::log::debug(
        "semantic tokens of {}: the core engine's answer for version {} is dropped (now {}, its edits are "
        "no longer known)",
        document->path, version, document->version);
    return;
  }
  base::log::debug("semantic tokens of {}: the core engine answered {} tokens for version {} (now {}; {})",
                   document->path, count, version, document->version,
                   kept->settled ? "exact"
                   : exact       ? "moved"
                                 : "still preparing");
  if (kept->sent_version && *kept->sent_version == kept->version && kept->sent_digest != highlights::digest_of(*kept)) {
    ++kept_.refreshes;
    if (peer_.editor_refreshes_tokens() && peer_.status_allowed()) refresh_by(now_() + REFRESH_AFTER_ANSWER);
  }
  if (kept->settled) {
    if (!kept->unsaved_edits) write_kept(*document, *kept);
    return;
  }
  if (version != document->version && peer_.editor_refreshes_tokens()) ask_core(uri);
}

void TokenRequests::changed(std::string const& uri, std::string_view old_text, std::int64_t from, json const& changes) {
  if (kept_.find(uri) == nullptr) return;
  Document const* document = stores_.documents.find(uri);
  if (document == nullptr) return;
  auto edits = highlights::edits_of(old_text, changes);
  kept_.edited(uri, from, document->version, edits);
}

void TokenRequests::saved(std::string const& uri) {
  highlights::Kept* kept = kept_.find(uri);
  Document const* document = stores_.documents.find(uri);
  if (kept == nullptr || document == nullptr) return;
  kept->unsaved_edits = false;
  if (kept->settled && kept->has_tokens && kept->version == document->version) write_kept(*document, *kept);
}

std::optional<SteadyTime> TokenRequests::deadline() const {
  std::optional<SteadyTime> next;
  for (auto const& [uri, at] : rechecks_) {
    if (!next || at < *next) next = at;
  }
  return next;
}

void TokenRequests::timers(SteadyTime now) {
  std::vector<std::string> due;
  for (auto const& [uri, at] : rechecks_) {
    if (at <= now) due.push_back(uri);
  }
  for (std::string const& uri : due) {
    rechecks_.erase(uri);
    if (highlights::Kept* kept = kept_.find(uri); kept != nullptr && kept->from_disk) ask_core(uri);
  }
}

// ---- Token files ----

std::string TokenRequests::folder() const {
  return base::join_path(stores_.folder.workspace_folder(), "tokens", base::host_path_style());
}

std::optional<std::string> TokenRequests::cache_key(Document const& document) const {
  auto arguments = compile_arguments_of(document.path);
  if (!arguments) return std::nullopt;
  base::Sha256 hash;
  hash.update(std::format("marnel-tokens 1\n{}\n{}\n{}\n", base::VERSION, peer_.engine_payload().engine_version,
                          profile_json({}).dump(-1, ' ', false, json::error_handler_t::replace)));
  hash.update(*arguments);
  hash.update("\n");
  // The inputs of every module the document imports, transitively.
  std::vector<std::pair<std::string, std::string>> work;
  auto add_required = [&](std::string const& importer) {
    if (project::ScanResult const* scan = stores_.modules.scan_of(importer)) {
      for (std::string& name : project::required_names(*scan)) work.emplace_back(importer, std::move(name));
    }
  };
  add_required(document.path);
  std::map<std::string, std::string> modules;
  while (!work.empty() && modules.size() < MOST_KEY_MODULES) {
    auto [importer, name] = std::move(work.back());
    work.pop_back();
    if (modules.contains(name)) continue;
    std::string text;
    auto providers = stores_.modules.providers_for(importer, name);
    for (auto const& unit : providers) {
      if (Document const* open = stores_.documents.find_by_path(unit.file)) {
        text += std::format("{} text {}\n", unit.file, sha256_hex(open->text));
      } else if (auto stamp = os::fs::stamp_of(os::fs::from_utf8(unit.file))) {
        text += std::format("{} {} {}\n", unit.file, stamp->size, stamp->modified);
      }
      add_required(unit.file);
    }
    if (providers.empty()) {
      if (auto const* external = stores_.modules.external(name)) {
        auto stamp = os::fs::stamp_of(os::fs::from_utf8(external->source));
        text = std::format("{} {} {}\n", external->source, stamp ? stamp->size : 0, stamp ? stamp->modified : 0);
      }
    }
    modules[name] = std::move(text);
  }
  for (auto const& [name, text] : modules) hash.update(std::format("module {}\n{}", name, text));
  hash.update(sha256_hex(document.text));
  return hash.finish();
}

void TokenRequests::read_kept(Document const& document, highlights::Kept& kept) {
  auto key = cache_key(document);
  if (!key) return;
  kept.disk_tried = true;
  std::string file = base::join_path(folder(), highlights::cache_file_name(base::path_key(document.path, peer_.fold())),
                                     base::host_path_style());
  auto bytes = os::fs::read(os::fs::from_utf8(file), highlights::MOST_CACHE_FILE_BYTES);
  std::optional<highlights::CacheFile> read;
  if (bytes) read = highlights::decode_cache(*bytes);
  if (!read || read->key != *key) {
    ++kept_.misses;
    return;
  }
  ++kept_.hits;
  kept.tokens = std::move(read->tokens);
  ++kept.revision;
  kept.has_tokens = true;
  kept.settled = true;
  kept.from_disk = true;
  kept.version = document.version;
  kept.key = *key;
  base::log::debug("semantic tokens of {}: {} tokens kept for this text were read", document.path, kept.tokens.size());
}

void TokenRequests::read_kept_after_plan() {
  for (Document const* document : stores_.documents.all()) {
    if (document->path.empty()) continue;
    highlights::Kept* kept = kept_.find(document->uri);
    if (kept == nullptr || kept->has_tokens || kept->disk_tried) continue;
    read_kept(*document, *kept);
    // What the editor was sent was made without them.
    if (kept->has_tokens && kept->sent_version && peer_.editor_refreshes_tokens() && peer_.status_allowed())
      refresh_by(now_() + REFRESH_AFTER_ANSWER);
  }
}

void TokenRequests::refresh_by(SteadyTime at) {
  if (!refresh_at_ || *refresh_at_ > at) refresh_at_ = at;
}

void TokenRequests::refresh_if_due(Time now) {
  if (!take_due(refresh_at_, now)) return;
  ++refreshes_;
  peer_.client().send(lsp::make_request(std::format("w:{}:t{}", peer_.workspace_key(), refreshes_),
                                        "workspace/semanticTokens/refresh", nullptr));
}

void TokenRequests::write_kept(Document const& document, highlights::Kept& kept) {
  auto key = cache_key(document);
  if (!key || *key == kept.key) return;
  std::string into = folder();
  (void)os::fs::create_directories(os::fs::from_utf8(into));
  std::string file = base::join_path(into, highlights::cache_file_name(base::path_key(document.path, peer_.fold())),
                                     base::host_path_style());
  auto written = os::fs::write_atomic(os::fs::from_utf8(file), highlights::encode_cache({*key, kept.tokens}));
  if (!written) {
    base::log::debug("semantic tokens of {} were not kept on disk: {}", document.path, written.error().message());
    return;
  }
  kept.key = *key;
  ++kept_.writes;
  if (writes_ % PRUNE_EVERY == 0) highlights::prune_cache(into, MOST_TOKEN_FILES, MOST_TOKEN_BYTES);
  ++writes_;
}

// The compile arguments the core engine reads for a file: the project's
// compilation database at the root, read again when it changes.
std::optional<std::string> TokenRequests::compile_arguments_of(std::string const& path) const {
  // The plan's command is the engine's; the root's database serves until
  // there is a plan.
  if (auto const* arguments = peer_.planned_arguments()) {
    auto planned = arguments->find(base::path_key(path, peer_.fold()));
    if (planned == arguments->end()) return std::nullopt;
    return planned->second;
  }
  std::string database = base::join_path(peer_.workspace_root(), "compile_commands.json", base::host_path_style());
  auto stamp = os::fs::stamp_of(os::fs::from_utf8(database));
  std::optional<os::fs::stamp> now = stamp ? std::optional(*stamp) : std::nullopt;
  if (!compile_arguments_read_ || now != compile_arguments_stamp_) {
    compile_arguments_read_ = true;
    compile_arguments_stamp_ = now;
    compile_arguments_.clear();
    std::optional<json> parsed;
    if (now) {
      if (auto text = os::fs::read(os::fs::from_utf8(database), highlights::MOST_CACHE_FILE_BYTES)) {
        if (auto value = lsp::parse(*text)) parsed = std::move(*value);
      }
    }
    if (parsed && parsed->is_array()) {
      auto style = base::host_path_style();
      for (json const& entry : *parsed) {
        std::string file = lsp::string_at(entry, "file").value_or("");
        std::string directory = lsp::string_at(entry, "directory").value_or("");
        if (file.empty()) continue;
        if (!base::is_absolute_path(file, style)) file = base::join_path(directory, file, style);
        std::string arguments;
        if (json const* list = lsp::find(entry, "arguments"); list != nullptr && list->is_array()) {
          arguments = list->dump();
        } else {
          arguments = lsp::string_at(entry, "command").value_or("");
        }
        compile_arguments_[base::path_key(base::normalize_path(file, style), peer_.fold())] =
            std::format("{}\n{}", directory, arguments);
      }
    }
  }
  auto it = compile_arguments_.find(base::path_key(path, peer_.fold()));
  if (it == compile_arguments_.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<std::string, std::string> const* TokenRequestsAdaptor::planned_arguments() const {
  return planning_.planned_once() ? &planning_.file_arguments() : nullptr;
}

bool TokenRequestsAdaptor::status_allowed() const { return status_.allowed(); }

}  // namespace orchestrator
