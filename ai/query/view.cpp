/*
 * Sits between the queries and the kernel: it turns file names, URIs and engine positions into the
 * forms answers use, and sends requests under a caller's deadline. Names come in through path_of
 * or path_of_uri, which prefer the canonical path, and go out through display, whose escaping
 * path_of can undo. A request leaves two traces in the View: whether an engine answered it, and a
 * provenance entry that gathers until take_provenance empties the list. Files opened through a
 * View are pinned in the kernel until its destructor runs, so the kernel has to outlive it.
 */
#include "ai/query/view.h"

#include <array>
#include <format>
#include <system_error>

#include "base/path.h"
#include "base/uri.h"
#include "engine/native/index.h"
#include "lsp/jsontext.h"
#include "normalize/plan.h"
#include "project/scan.h"
#include "zuvolibs/os/fs.h"

namespace ai::query {

namespace {

// Indexed by the protocol's SymbolKind number, so the order is fixed: 5 is "class", 23 is
// "struct". Slot 0 only fills the gap, as the protocol counts from 1.
constexpr std::array<std::string_view, 27> SYMBOL_KINDS = {
    "",         "file",        "module",      "namespace", "package",   "class",         "method",
    "property", "field",       "constructor", "enum",      "interface", "function",      "variable",
    "constant", "string",      "number",      "boolean",   "array",     "object",        "key",
    "null",     "enum-member", "struct",      "event",     "operator",  "type-parameter"};

// A path that cannot be examined, for instance for lack of permission, counts as missing instead
// of throwing.
bool exists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::exists(os::fs::from_utf8(std::string(path)), ec) && !ec;
}

// A name that is not UTF-8 cannot travel in JSON as it is: its bytes
// outside well-formed sequences are written %XX as a file URI writes them,
// and so is every "%" (as %25), in every name: otherwise a file named
// "%FF.cpp" and one named by the byte FF would be shown alike, and
// path_of could not tell which one an answer meant.
std::string escaped_name(std::string name) {
  if (!name.contains('%') && lsp::valid_utf8(name)) return name;
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  char const* const end = name.data() + name.size();
  for (char const* p = name.data(); p < end;) {
    // A "%" is given length 0 on purpose, so that it takes the byte branch below although it is
    // valid UTF-8: its byte 0x25 is written "%25".
    int const length = *p == '%' ? 0 : lsp::utf8_length(p, end);
    if (length > 0) {
      out.append(p, static_cast<std::size_t>(length));
      p += length;
      continue;
    }
    // The byte must be unsigned before the shift: where char is signed, FF would be negative and
    // index outside DIGITS.
    auto const byte = static_cast<unsigned char>(*p++);
    out += '%';
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

// The fallback serves files that are not on disk, or whose canonical form comes back empty;
// callers therefore get a usable path in either case.
std::string canonical_or(std::string_view path, std::string fallback) {
  if (!exists(path)) return fallback;
  std::string canonical = base::canonical_path(path);
  return canonical.empty() ? fallback : canonical;
}

// Line and character of a position object whose two members are integers.
std::optional<base::Position> position_in(json const& range, std::string_view member) {
  json const* position = lsp::find(range, member);
  if (position == nullptr || !position->is_object()) return std::nullopt;
  auto line = lsp::int_at(*position, "line");
  auto character = lsp::int_at(*position, "character");
  // Half a position is worth nothing: with a line but no character, the caller gets none and picks
  // its own default.
  if (!line || !character) return std::nullopt;
  return base::Position{static_cast<std::int32_t>(*line), static_cast<std::int32_t>(*character)};
}

}  // namespace

Failure invalid_arguments(std::string message) { return {"invalid-arguments", std::move(message), nullptr}; }
Failure not_found(std::string message) { return {"not-found", std::move(message), nullptr}; }

Failure no_core_engine() {
  return {"unavailable", "this needs the core semantic engine, and the workspace runs without one (engine none)",
          nullptr};
}

Failure timed_out(std::string_view what) {
  return {"timeout", std::format("the engines did not answer {} in time", what), nullptr};
}

json to_json(Failure const& failure) {
  json out{{"code", failure.code}, {"message", failure.message}};
  if (!failure.candidates.is_null()) out["candidates"] = failure.candidates;
  return out;
}

std::string_view symbol_kind_name(std::int64_t kind) {
  // Numbers outside 1 to 26 come from the engine and must not reach the array; they read as
  // "unknown".
  if (kind < 1 || kind >= static_cast<std::int64_t>(SYMBOL_KINDS.size())) return "unknown";
  return SYMBOL_KINDS[static_cast<std::size_t>(kind)];
}

// Rounds down to whole milliseconds and never goes below zero: a deadline 1.9 ms away gives 1, one
// that has passed gives 0.
std::int64_t milliseconds_left(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

View::View(orchestrator::Kernel& kernel) : kernel_(kernel) {}

std::string const& View::root() const { return kernel_.root(); }

engine::native::index::ModuleIndex const& View::index() const { return kernel_.workspace().module_index(); }

std::string View::path_of(std::string_view file) const {
  std::string absolute = kernel_.absolute_path(file);
  if (absolute.empty()) return {};
  // A name as display shows it ("%" written %25) is read back to its file
  // first, so that every name an answer shows names the file it meant; one
  // that decodes to no file (a name typed by hand, "100%.cpp") is taken as
  // it stands. A zero byte names no file: the system would read the name
  // only up to it.
  if (file.contains('%')) {
    std::string const decoded = base::percent_decode(file);
    std::string named = decoded.contains('\0') ? std::string() : kernel_.absolute_path(decoded);
    if (!named.empty() && exists(named)) return canonical_or(named, named);
  }
  return canonical_or(absolute, absolute);
}

std::string View::display(std::string_view path) const {
  auto style = base::host_path_style();
  bool fold = base::host_folds_case();
  auto inside = [&](std::string_view spelled) -> std::optional<std::string> {
    auto relative = base::relative_path(spelled, root(), style);
    // Both tests must hold, and the second one works on the normalized spelling, so ".." steps are
    // resolved before the path is judged to lie under the root.
    if (!relative || !base::is_within(base::normalize_path(spelled, style), root(), fold)) return std::nullopt;
    if (style == base::PathStyle::windows) return base::replace_all(*relative, "\\", "/");
    return relative;
  };
  if (auto relative = inside(path)) return escaped_name(std::move(*relative));
  // A build description may spell the workspace's files through a link; the
  // root is canonical, so their canonical form is what lies inside it.
  if (!path.empty() && exists(path)) {
    if (auto relative = inside(base::canonical_path(path))) return escaped_name(std::move(*relative));
  }
  // A path outside the workspace is shown as it was given, still escaped so that it can travel in
  // JSON.
  return escaped_name(std::string(path));
}

// Two spellings of one existing file, such as a link and its target, give the same key, with case
// folded where the host folds it. A file that is not on disk is keyed by its normalized path
// alone.
std::string View::key_of(std::string_view path) const {
  auto style = base::host_path_style();
  std::string normal = base::normalize_path(path, style);
  return base::path_key(canonical_or(normal, normal), base::host_folds_case());
}

// Text the kernel cannot supply becomes an empty string, so callers cannot tell an unreadable file
// from an empty one.
std::string View::text_of(std::string_view file) const { return kernel_.text(file).value_or(""); }

std::string View::module_of(std::string_view file) const {
  project::ScanResult const* kept = index().scan_of(file);
  // Declared outside the branch because `kept` may point at it until the end of the method.
  project::ScanResult scanned;
  if (kept == nullptr) {
    auto text = kernel_.text(file);
    if (!text) return {};
    scanned = project::scan_source(*text, false);
    kept = &scanned;
  }
  if (!kept->declaration) return {};
  auto const& declaration = *kept->declaration;
  // A partition is joined with a colon: name "app.core" and partition "io" give "app.core:io".
  return declaration.partition.empty() ? declaration.name : declaration.name + ":" + declaration.partition;
}

spec::Location View::location(std::string_view file, json const& range) const {
  // A missing or malformed start falls back to a default position, while a missing end is passed
  // on as absent.
  base::Position start = position_in(range, "start").value_or(base::Position{});
  std::optional<base::Position> end = position_in(range, "end");
  return spec::location_in(text_of(file), display(file), start, end);
}

std::optional<spec::Location> View::location(json const& link) const {
  if (!link.is_object()) return std::nullopt;
  // Engines may answer with a Location or a LocationLink, and "targetUri" tells them apart. For a
  // link the selection range is taken, since it covers the name rather than the whole declaration.
  bool is_link = lsp::find(link, "targetUri") != nullptr;
  auto uri = lsp::string_at(link, is_link ? "targetUri" : "uri");
  if (!uri) return std::nullopt;
  auto path = path_of_uri(*uri);
  if (!path) return std::nullopt;
  json const* range = lsp::find(link, is_link ? "targetSelectionRange" : "range");
  return location(*path, range != nullptr ? *range : json());
}

std::optional<std::string> View::path_of_uri(std::string_view uri) const {
  auto style = base::host_path_style();
  auto path = base::uri_to_path(uri, style);
  if (!path) return std::nullopt;
  std::string normal = base::normalize_path(*path, style);
  return canonical_or(normal, normal);
}

json View::lsp_position(std::string_view file, std::int32_t line, std::int32_t column) const {
  base::Position p = spec::lsp_position(text_of(file), line, column);
  return json{{"line", p.line}, {"character", p.character}};
}

json View::text_document(std::string_view file) const { return json{{"uri", kernel_.uri_of(file)}}; }

spec::Snapshot View::snapshot() const {
  spec::Snapshot snapshot;
  snapshot.generation = static_cast<std::uint64_t>(kernel_.workspace().snapshot_generation());
  for (std::string const& path : kernel_.overlays()) snapshot.overlays.push_back(display(path));
  json status = kernel_.status();
  if (status.is_object()) {
    std::string state = lsp::string_at(status, "state").value_or("");
    snapshot.preparing = state == "preparing" || state == "loading" || state == "starting";
  }
  snapshot.indexing = kernel_.indexing();
  return snapshot;
}

void View::refresh() { (void)kernel_.refresh(); }

bool View::settle(Deadline deadline) { return kernel_.wait_settled(milliseconds_left(deadline)); }

void View::begin_index(Deadline deadline, std::string_view file) {
  // Once some progress has begun there is nothing to set off, so repeated calls cost nothing.
  if (!has_core_engine() || kernel_.progress_begun() > 0) return;
  if (!file.empty()) {
    open(file);
  } else if (normalize::EnginePlan const* plan = kernel_.workspace().engine_plan()) {
    bool fold = base::host_folds_case();
    // One file is enough to rouse the engine, so the loop stops at the first planned entry inside
    // the workspace; entries outside the root are passed over.
    for (auto const& entry : plan->entries) {
      if (!base::is_within(entry.file, root(), fold)) continue;
      open(entry.file);
      break;
    }
  }
  // The wait is capped at five seconds because an engine may never report progress: with a minute
  // left it waits 5 s, with 2 s left it waits 2 s. The outcome is not reported to the caller.
  auto soon = std::min(deadline, Clock::now() + std::chrono::seconds(5));
  kernel_.wait_until([this] { return kernel_.progress_begun() > 0; }, milliseconds_left(soon));
}

void View::settle_index(Deadline deadline) {
  if (!has_core_engine()) return;
  // Has to come before the wait below: indexing that has not started yet looks the same as
  // indexing that has finished, and the wait would end at once.
  begin_index(deadline);
  kernel_.wait_until([this] { return !kernel_.indexing(); }, milliseconds_left(deadline));
}

bool View::has_core_engine() const { return kernel_.workspace().core_engine_status().has_value(); }

std::optional<std::string> View::core_engine_down() const {
  auto status = kernel_.workspace().core_engine_status();
  // No message is given both when the workspace has no core engine and when the engine is
  // accepting; has_core_engine tells the two apart.
  if (!status || status->accepting) return std::nullopt;
  // The outer loop runs over the codes, so their order here decides which issue is told, not the
  // order in the status. With a start failure listed before a crash loop, the crash loop's message
  // is returned.
  for (std::string_view code : {"engine-crash-loop", "engine-paused", "engine-start-failed", "engine-incompatible"}) {
    for (engine::Issue const& issue : status->issues) {
      if (issue.code == code) return issue.message;
    }
  }
  return std::format("{} is not running", status->engine);
}

namespace {

// The workspace's own reading (the module index, a text outline) stands in
// for the compiler only when the compiler did not answer in time.
bool answered_by_engines(json const& reply) {
  if (lsp::find(reply, "error") != nullptr) return false;
  json const* provenance = lsp::find(reply, "provenance");
  // A reply without provenance counts as the engines' own.
  if (provenance == nullptr || !provenance->is_object()) return true;
  std::string const source = lsp::string_at(*provenance, "source").value_or("");
  return source != "native" && source != "outline";
}

}  // namespace

View::~View() {
  for (std::string const& uri : pinned_) kernel_.unpin(uri);
}

void View::open(std::string_view file) {
  if (!kernel_.open(file)) return;
  std::string uri = kernel_.uri_of(file);
  // Only a pin that succeeded is recorded, and once per URI, so the destructor releases exactly
  // what this View took.
  if (!pinned_.contains(uri) && kernel_.pin(uri)) pinned_.insert(std::move(uri));
}

std::optional<json> View::request(std::string_view method, json params, Deadline deadline) {
  // At least one millisecond is asked for even after the deadline, so the kernel is never handed a
  // budget of zero.
  std::int64_t budget = std::max<std::int64_t>(milliseconds_left(deadline), 1);
  auto reply = kernel_.request(method, std::move(params), budget, authoritative_);
  answered_ = reply && answered_by_engines(*reply);
  // No value means no reply came at all; a reply that holds an error or lacks a result comes back
  // as JSON null instead. Callers need to check for both.
  if (!reply) return std::nullopt;
  return accept_reply(*reply);
}

json View::accept_reply(json const& reply) {
  json const* provenance = lsp::find(reply, "provenance");
  // Recorded before the error check, so a failed answer's provenance is kept too. Once the list is
  // full, later entries are dropped.
  if (provenance != nullptr && provenance->is_object() && provenance_.size() < MOST_PROVENANCE)
    provenance_.push_back(*provenance);
  if (lsp::find(reply, "error") != nullptr) return json();
  json const* result = lsp::find(reply, "result");
  return result != nullptr ? *result : json();
}

void View::note_not_authoritative(std::string note) {
  // Unlike accept_reply, this makes room by dropping the oldest entry, so that the note itself is
  // not lost to the cap.
  if (provenance_.size() >= MOST_PROVENANCE) provenance_.erase(provenance_.begin());
  provenance_.push_back(json{{"authoritative", false}, {"source", "engine"}, {"note", std::move(note)}});
}

json View::take_provenance() {
  if (provenance_.empty()) return json();
  json summary{{"authoritative", true}, {"answers", provenance_.size()}};
  json not_authoritative = json::array();
  for (json const& entry : provenance_) {
    json const* flag = lsp::find(entry, "authoritative");
    // An entry is authoritative unless it says false outright; a missing or non-boolean flag does
    // not lower the summary.
    bool authoritative = flag == nullptr || !flag->is_boolean() || flag->get<bool>();
    if (authoritative) continue;
    summary["authoritative"] = false;
    // The cap limits only the list: with more such entries than fit, "authoritative" is still
    // false and "answers" still counts them.
    if (not_authoritative.size() < MOST_NOT_AUTHORITATIVE) not_authoritative.push_back(entry);
  }
  if (!not_authoritative.empty()) summary["notAuthoritative"] = std::move(not_authoritative);
  // Emptied so that the next summary covers only later requests; a second call straight after this
  // one returns null.
  provenance_.clear();
  return summary;
}

}  // namespace ai::query
