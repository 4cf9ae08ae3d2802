// The one vocabulary every engine speaks.
//
// A workspace does not answer C++ questions itself: it hands them to engines
// through Engine, and the engines reach back into the workspace that owns
// them through Host. The value types below are everything that crosses
// between the two. Two engines implement Engine: the clangd engine, which
// drives a clangd child process, and the native engine, which answers from
// the server's own module index.
//
// Threads: every operation of both classes runs on the session thread, and
// engines call their Host on the session thread only. The one exception is
// the callable that Host::event_sink returns, which any thread may call and
// which only posts an event to the session channel.
//
// One road for answers: an engine may call a Reply, or Host::status_changed,
// from inside any operation (request answering at once, cancel answering a
// request it still held). The host never acts on it there: it queues the
// answer and gives it once the operation the session loop called has
// returned, in the order the answers came. So no caller's state changes in
// the middle of its own operation, and an engine may answer whenever it
// likes without knowing who called it.
//
// Ownership: the workspace owns its engines and destroys them with itself.
// An engine keeps a reference to its Host from start until it is destroyed;
// the Host outlives its engines. No operation transfers ownership of engine
// or workspace state, and none throws for an engine's own trouble: engines
// report through their status, their answers and incidents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"
#include "lsp/methods.h"

namespace normalize {
struct PlanInput;
struct EnginePlan;
}  // namespace normalize

namespace engine {

using json = lsp::json;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A request as engines see it. It owns nothing and is valid only while the
// job that built it exists; an engine that answers later copies what it needs.
struct RequestView {
  RequestView() = default;
  RequestView(lsp::MethodTraits const& traits, std::string_view method, json const* params, std::string_view path,
              std::string_view text)
      : method(method), traits(&traits), params(params), path(path), text(text) {}
  // For a caller that has only the method's name.
  RequestView(std::string_view method, json const* params, std::string_view path, std::string_view text)
      : RequestView(lsp::traits_of(method), method, params, path, text) {}

  bool is(lsp::Method id) const { return traits->id == id; }

  std::string_view method;
  // The method's row; never null.
  lsp::MethodTraits const* traits = &lsp::traits_of(lsp::Method::other);
  // Never null: a request without params points at a JSON null.
  json const* params = nullptr;
  // The file of params.textDocument.uri (Host::path_of_uri); empty when the
  // request names no document.
  std::string_view path;
  // The editor's text of that document when it is open, else empty.
  std::string_view text;
};

// One engine's reply to one request.
struct Answer {
  enum class Kind : std::int32_t {
    result = 0,     // payload is the LSP result; null means nothing found
    declined = 1,   // no answer from this engine: the next one is asked
    error = 2,      // payload is a JSON-RPC error object
    cancelled = 3,  // cancelled while the engine still held the request
  };
  Kind kind = Kind::result;
  json payload;
  // The document version the engine had been sent when it answered.
  std::optional<std::int64_t> version;
  // When not empty: the payload as the engine wrote it, to be passed on
  // without writing it again. Whoever changes the payload empties it.
  std::string text;

  static Answer result(json payload, std::optional<std::int64_t> version = std::nullopt) {
    return Answer{Kind::result, std::move(payload), version, {}};
  }
  static Answer declined() { return Answer{Kind::declined, nullptr, std::nullopt, {}}; }
  static Answer error(json error_object) { return Answer{Kind::error, std::move(error_object), std::nullopt, {}}; }
  static Answer cancelled() { return Answer{Kind::cancelled, nullptr, std::nullopt, {}}; }
};

// Called at most once, on the session thread; see the road for answers above.
using Reply = std::function<void(Answer)>;

enum class Role : std::int32_t {
  primary = 0,   // asked one after another; the first non-empty answer wins
  fallback = 1,  // asked after every primary
  merge = 2,     // all selected engines asked at once, answers merged
};

// One entry of Engine::methods. "*" stands for every method the list does not
// name; a named entry wins over it. The method's row is bound where the
// entry is made, so a request is matched by its row; only a name without a
// row is matched by its name.
struct MethodCapability {
  MethodCapability(std::string_view method, Role role = Role::primary, std::int32_t priority = 0)
      : method(method), id(lsp::traits_of(method).id), every(method == "*"), role(role), priority(priority) {}

  // Whether the entry covers the request of that row and name.
  bool names(lsp::MethodTraits const& traits, std::string_view name) const {
    if (every) return false;
    return id != lsp::Method::other ? id == traits.id : method == name;
  }

  std::string method;
  lsp::Method id = lsp::Method::other;
  bool every = false;
  Role role = Role::primary;
  std::int32_t priority = 0;  // greater is asked first
};

// What is known of the payload's integrity. A first start hashes the whole
// engine, so the check runs on a worker while the project is read; nothing
// of the payload runs while it is pending.
struct PayloadCheck {
  enum class State : std::uint8_t { pending, sound, corrupt };
  State state = State::pending;
  // What the check found, as the status names it; empty unless corrupt.
  std::string problem;
};

// What an engine's identity implies, fixed when the engine is made: one flag
// per clangd workaround in force, what its references can reach, the LLVM
// base version and whether this version was run through the conformance
// suite.
struct EngineTraits {
  bool stand_in_units = false;
  bool own_import_stand_ins = false;
  bool parallel_preparation = false;
  bool unit_hints = false;
  bool foreground_implementations = false;
  bool msvc_aligned_allocation = false;
  bool dot_name_rewrite = false;
  bool directive_diagnostic_move = false;
  bool buffer_import_notes = false;
  bool modules_support_on_demand = false;
  bool view_const_drop = false;
  bool failed_module_fallback = false;
  // Its references find a module's names used in the other units of the
  // module and in the files that import it. Stock clangd loses many of them
  // (an exported function of the global namespace, say), so an answer of
  // it beyond the file asked about is not complete.
  bool finds_uses_across_modules = false;
  std::string llvm_base;
  bool tested = false;

  bool operator==(EngineTraits const&) const = default;
};

// One problem or notice in an engine's status; an engine keeps at most one
// per code.
struct Issue {
  std::string code;      // kebab-case, such as "preparation-stalled"
  std::string message;   // an English sentence for the user
  std::string command;   // an editor command that helps, empty when none
  std::string category;  // "engine", "environment", "project" or "code"

  bool operator==(Issue const&) const = default;
};

struct EngineStatus {
  std::string engine;   // "clangd", "marnel"
  std::string version;  // "unknown" when the clangd engine has none
  std::string role;     // "core" or "modules"
  std::string state;    // "starting", "preparing", "ready" or "unavailable"
  bool accepting = false;
  bool preparing = false;
  bool incompatible = false;
  std::uint64_t prepared = 0;
  std::uint64_t to_prepare = 0;
  // Module files ready and wanted in the current process generation, for
  // the cache view's progress; both 0 when the engine builds none.
  std::uint64_t progress_done = 0;
  std::uint64_t progress_total = 0;
  std::uint64_t restarts = 0;
  std::map<std::string, std::uint64_t> rebuilds;       // module rebuilds by reason
  std::map<std::string, std::uint64_t> module_builds;  // module files built, by module
  // Set for an engine that can build modules in workers and share them in
  // its owned module cache: which of the two it was started with.
  std::optional<bool> module_workers;
  std::optional<bool> owned_module_cache;
  std::vector<Issue> issues;
  std::vector<Issue> notices;

  bool operator==(EngineStatus const&) const = default;
};

enum class DocumentChange : std::int32_t { open = 0, change = 1, close = 2, save = 3 };

// An open document. The text is a view into the workspace's copy, valid until
// the document next changes or closes.
struct DocumentView {
  std::string uri;  // as the editor spells it
  std::string path;
  std::string language_id;
  std::int64_t version = 0;
  std::string_view text;
  // On a change: the workspace found that it left every line holding a
  // module declaration, an import or a directive as it was, so nothing read
  // from those lines needs reading again.
  bool module_lines_kept = false;
  // On a change: whether the text declares a module, from the workspace's
  // scan of it; none when the workspace did not scan it.
  std::optional<bool> declares_module;
};

struct DocumentEvent {
  DocumentChange change = DocumentChange::open;
  // After the event; for close, as the document was.
  DocumentView view;
  // The client's notification for change, close and save; null for open.
  json const* message = nullptr;
};

struct IncidentFile {
  std::string name;  // such as "clangd.log"
  std::string content;
};

// What an engine posts to itself through its event sink, to be handed back
// on the session thread: a value of the engine's own type that only it
// reads, carried by the host unopened.
class EngineEvent {
 public:
  virtual ~EngineEvent() = default;
  // The event's kind, as the engine names it.
  virtual std::string_view kind() const = 0;
  // How the session's trace names it: the kind unless the engine says more.
  virtual std::string describe() const { return std::string(kind()); }
};

// May be called from any thread; it only posts the event.
using EventSink = std::function<void(std::unique_ptr<EngineEvent>)>;

class Host;

class Engine {
 public:
  virtual ~Engine() = default;

  // "clangd" or "marnel": events, client responses and provenance are
  // matched by it.
  virtual std::string_view id() const = 0;
  // Valid for the engine's lifetime.
  virtual std::span<MethodCapability const> methods() const = 0;
  virtual EngineTraits traits() const = 0;
  virtual EngineStatus status() const = 0;

  // Called once. An engine that is ready at once calls Host::engine_settled
  // from here.
  virtual void start(Host& host) = 0;
  // Called once, last: every waiting request gets its reply.
  virtual void shut_down() = 0;

  // Called on the core engine just before each plan.
  virtual void configure_plan(normalize::PlanInput& input) const = 0;
  // Null: serve without a project model.
  virtual void apply(normalize::EnginePlan const* plan) = 0;
  // Every open, change, close and save, in the order the editor sent them.
  virtual void document(DocumentEvent const& event) = 0;
  // A client notification the workspace does not consume itself.
  virtual void notify(json const& message) = 0;
  virtual void sources_changed() = 0;
  // The files last in use, to open ahead of the editor.
  virtual void warm(std::span<std::string const> paths);

  // Asked only when methods() covers the request's method.
  virtual bool claims(RequestView const& request) const = 0;
  // Calls reply at most once, now or later. The view is valid only during
  // this call.
  virtual void request(RequestView const& request, json const& message, Reply reply) = 0;
  // The editor cancelled the request; the job is already finished.
  virtual void cancel(json const& id) = 0;
  // The editor no longer waits but the answer is still wanted.
  // The default cancels.
  virtual void detach(json const& id);
  // A response of the editor to a request this engine sent it; responses of
  // another generation are to be ignored.
  virtual void client_response(std::int32_t generation, json const& id, json const& response) = 0;
  // An event the engine posted through its event sink; the engine may move
  // out of it what it keeps.
  virtual void handle_event(EngineEvent& event) = 0;

  virtual std::optional<TimePoint> next_deadline() const = 0;
  virtual void handle_timers() = 0;

  // Still preparing what the file needs, so an empty answer can be explained.
  virtual bool busy_with(std::string_view path) const;
  virtual json report() const;
  // True when the engine restarts.
  virtual bool restart_on_request();
  // Stops using its cache, forgets what it knew of it and moves its cache
  // folder into `aside`, a folder the caller made and removes later away
  // from the session thread; nothing is walked or removed here. False when
  // there was nothing to move.
  virtual bool clear_cache_on_request(std::string_view aside);
  // File-clock time the current engine process started; 0 when none.
  virtual std::int64_t generation_started_at() const;
  // The payload's integrity, pending when the engine was made, is known now.
  virtual void payload_checked();
  // The engine's version, pending when the engine was made, is known now.
  // False when this engine cannot go on with it (the version wants another
  // start); the caller then makes the engine again.
  virtual bool version_known(std::string const& version);
};

// What a workspace offers its engines.
class Host {
 public:
  virtual ~Host() = default;

  virtual std::string const& root_directory() const = 0;
  virtual std::string const& cache_directory() const = 0;
  // The folder every instance on the workspace shares, canonical: what one
  // instance's engine builds there, the others reuse. An instance that works
  // in that folder itself (or shares it with none) gives its own.
  virtual std::string const& shared_directory() const { return cache_directory(); }
  virtual json const& client_initialize_params() const = 0;
  // The callable may be called from any thread, also after the workspace is
  // gone: it posts an engine event to the session channel and nothing else.
  virtual EventSink event_sink(std::string_view engine) = 0;
  virtual void send_to_client(json const& message) = 0;
  virtual std::string client_request_id(std::string_view engine, std::int32_t generation, json const& id) const = 0;
  virtual void publish_engine_diagnostics(std::string_view engine, std::string const& uri, json diagnostics,
                                          std::optional<std::int64_t> version) = 0;
  virtual void forget_engine_diagnostics(std::string_view engine) = 0;
  virtual void engine_settled(std::string_view engine, json const& capabilities) = 0;
  virtual void status_changed() = 0;
  virtual void request_replan() = 0;
  virtual void semantic_tokens_changed() = 0;
  virtual std::vector<DocumentView> documents() const = 0;
  // The editor's document `uri`, if it holds it. A host with thousands of
  // documents answers from its index; this one walks them.
  virtual std::optional<DocumentView> document(std::string_view uri) const {
    for (DocumentView& view : documents())
      if (view.uri == uri) return std::move(view);
    return std::nullopt;
  }
  // The editor's documents showing the file whose path key (base::path_key,
  // case folded on case-blind hosts) is `key`, in the order of documents().
  // A host with thousands of documents answers from its index; this one
  // walks them.
  virtual std::vector<DocumentView> documents_at(std::string_view key) const;
  virtual bool has_document(std::string_view uri) const = 0;
  virtual std::string engine_uri(std::string_view uri) const = 0;
  virtual std::string client_uri(std::string_view uri) const = 0;
  // Respells every URI in value as the editor knows it; whether any changed.
  virtual bool client_view(json& value) const = 0;
  virtual std::string path_of_uri(std::string_view uri) const = 0;
  virtual std::vector<std::string> imports_of(std::string_view path) const = 0;
  virtual void record_event(std::string_view kind, json detail) = 0;
  virtual void cache_sweep_due(std::int64_t file_time) = 0;
  virtual void record_incident(std::string_view kind, json detail, std::vector<IncidentFile> files,
                               std::optional<std::int64_t> process_id) = 0;
};

}  // namespace engine
