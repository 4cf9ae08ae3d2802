// The query view: the one door through which the code queries, the agent
// tools, edit verification, the change review and the query commands read a
// workspace without an editor.
//
// A View sits on a headless orchestrator::Kernel and turns what it offers
// into the forms the queries need: absolute, canonical and display paths,
// file texts, the C++20 module of a file, spec::Location records from
// editor ranges and editor positions from 1-based ones, the snapshot an
// answer was computed on, waits for the workspace and its index, and engine
// requests bounded by one deadline whose provenance is gathered for the
// caller.
//
// Every operation runs on the thread that drives the kernel: waits run the
// kernel's event loop in slices of at most 100 ms, so nothing here is locked
// and a view is never shared between threads. The view does not own the
// kernel and must not outlive it.
//
// The module also owns the failure every query returns, the result cap and
// the names of the editor's symbol kinds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/jsonrpc.h"
#include "orchestrator/kernel/kernel.h"
#include "spec/query.h"

namespace engine::native::index {
class ModuleIndex;
}

namespace ai::query {

using json = lsp::json;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The error side of every query. `candidates` is null unless a name was
// ambiguous.
struct Failure {
  std::string code;  // "invalid-arguments", "not-found", "unavailable", "ambiguous" or "timeout"
  std::string message;
  json candidates;
};

template <class T>
using Result = std::expected<T, Failure>;

// The largest number of items a listing query returns; callers pass at least 1.
using Limit = std::uint64_t;

Failure invalid_arguments(std::string message);
Failure not_found(std::string message);
// The workspace runs no core semantic engine.
Failure no_core_engine();
// "the engines did not answer {what} in time".
Failure timed_out(std::string_view what);
json to_json(Failure const& failure);

// The name of an editor SymbolKind number; "unknown" outside 1..26.
std::string_view symbol_kind_name(std::int64_t kind);

// Whole milliseconds from now to the deadline, 0 when it has passed.
std::int64_t milliseconds_left(Deadline deadline);

class View {
 public:
  explicit View(orchestrator::Kernel& kernel);
  // The documents it opened are unpinned.
  ~View();
  View(View const&) = delete;
  View& operator=(View const&) = delete;

  orchestrator::Kernel& kernel() const { return kernel_; }
  std::string const& root() const;
  engine::native::index::ModuleIndex const& index() const;

  // While set, engine requests want the compiler's own answers.
  void require_authoritative(bool flag) { authoritative_ = flag; }
  bool requires_authoritative() const { return authoritative_; }

  // Absolute and, when the file exists, canonical; empty when the file names
  // nothing. A name display shows is read back to its file.
  std::string path_of(std::string_view file) const;
  // Relative to the root with "/" separators when inside it, else unchanged;
  // "%" and bytes that are no UTF-8 written %XX, so that two files never
  // show alike.
  std::string display(std::string_view path) const;
  // The key under which two spellings of one file compare equal: its
  // canonical form when it exists, so a linked build directory and the real
  // one agree, folded on hosts whose file names ignore case.
  std::string key_of(std::string_view path) const;
  std::string text_of(std::string_view file) const;
  // The module a file declares ("m" or "m:part"); empty when none.
  std::string module_of(std::string_view file) const;
  spec::Location location(std::string_view file, json const& range) const;
  // Of an LSP Location or LocationLink.
  std::optional<spec::Location> location(json const& link) const;
  std::optional<std::string> path_of_uri(std::string_view uri) const;
  json lsp_position(std::string_view file, std::int32_t line, std::int32_t column) const;
  json text_document(std::string_view file) const;
  spec::Snapshot snapshot() const;

  void refresh();
  bool settle(Deadline deadline);
  // Lets the core engine begin indexing, within the deadline and at most
  // 5 s: when it has not begun, the file is opened (with none given, the
  // plan's first file of the workspace) so that it has one to read.
  void begin_index(Deadline deadline, std::string_view file = {});
  // Lets the core engine begin and finish indexing, within the deadline.
  void settle_index(Deadline deadline);
  bool has_core_engine() const;
  // Why the core engine answers nothing now (paused after crashes, or not
  // started): the text of its issue, or that it is not running; no value
  // while it serves, or when the workspace runs none.
  std::optional<std::string> core_engine_down() const;
  // Opens the file and pins it for the view's life: what a query opened to
  // wait on stays open until its answer, whatever another call opens.
  void open(std::string_view file);
  // The reply's result; null for an error reply; nothing when no reply came
  // within the time left (at least 1 ms, even past the deadline).
  std::optional<json> request(std::string_view method, json params, Deadline deadline);
  // Whether the last request got an answer of the engines: a reply in time
  // that is no error and not the workspace's own reading of the text in the
  // compiler's place (what a request past its time budget gets). An empty
  // answer that is not one proves nothing absent.
  bool answered() const { return answered_; }
  // What request makes of a reply: its provenance is kept (while fewer than
  // 256 are), and its result given, null for an error reply.
  json accept_reply(json const& reply);
  // {"authoritative", "answers", "notAuthoritative"} of the replies so far,
  // or null when there were none; the record starts again empty.
  json take_provenance();
  // Records an answer of the engine that is not to be taken as its own
  // reading of the code, with the note that says why.
  void note_not_authoritative(std::string note);

  static constexpr std::size_t MOST_PROVENANCE = 256;
  static constexpr std::size_t MOST_NOT_AUTHORITATIVE = 8;

 private:
  orchestrator::Kernel& kernel_;
  bool authoritative_ = false;
  bool answered_ = true;
  std::vector<json> provenance_;
  std::set<std::string, std::less<>> pinned_;  // URIs
};

}  // namespace ai::query
