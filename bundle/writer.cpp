// Gathering, redacting, budgeting and writing one bundle.
#include "bundle/writer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <format>
#include <system_error>
#include <vector>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/version.h"
#include "bundle/environment.h"
#include "bundle/identity.h"
#include "bundle/redact.h"
#include "bundle/zip.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/random.h"

namespace bundle {

namespace {

using Size = std::uint64_t;

// A cut text keeps this much of its start, and the rest of its cap goes to the end. head_and_tail
// and read_cut subtract it from an unsigned cap, so a cap below 262144 would wrap around to a huge
// tail length.
constexpr Size HEAD_KEPT = 262144;
constexpr Size CLIENT_LOG_CAP = 2097152;
constexpr Size SERVER_LOG_CAP = 2097152;
constexpr Size INCIDENT_CAP = 4194304;
constexpr Size DATABASE_CAP = 8388608;
// The budget loop starts with this much already spent. The manifest is built after that loop and
// is not charged to it, so 262144 bytes are set aside for it, and 22 more for the archive's
// closing record (END_RECORD in zip.cpp).
constexpr Size BUDGET_START = HEAD_KEPT + 22;
constexpr Size ZERO_PROBE = 8192;
constexpr std::size_t RESIDUE_PER_MEMBER = 8;
// server_logs takes up to three matching groups whatever their age, and a fourth to sixth only
// when recent_group accepts them.
constexpr std::size_t LOG_GROUPS_ALWAYS = 3;
constexpr std::size_t LOG_GROUPS_RECENT = 6;
constexpr std::int64_t RECENT_SECONDS = 86400;
constexpr std::size_t BUNDLES_KEPT = 5;
// Beyond these a source is cut as text instead of being parsed: a compile
// database of hundreds of megabytes must not become a parse of gigabytes.
constexpr Size DATABASE_PARSE_CAP = 67108864;
// Applies to JSON incidents whose excerpts have to be removed. A larger one is listed as omitted
// instead of being cut.
constexpr Size INCIDENT_PARSE_CAP = 16777216;

constexpr std::string_view SIZE_CAP_WHY = "the bundle's size cap";
constexpr std::string_view DUMP_NOTE = "not redacted: a dump holds memory";
constexpr std::string_view EXCERPTS_NOTE = "source excerpts left out";

// The numeric order is used twice in write_bundle: members are sorted by it, which decides who
// gets the byte budget first, and kinds from incident upwards are the ones the budget may drop. A
// new kind must be placed with both in mind.
enum class Kind : std::int32_t {
  report = 0,
  environment = 1,
  incident = 2,
  engine = 3,
  client_log = 4,
  log = 5,
  dump = 6
};

// These words go into the manifest's "kind" fields, so changing one changes what readers of a
// bundle see.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::report: return "report";
    case Kind::environment: return "environment";
    case Kind::incident: return "incident";
    case Kind::engine: return "engine";
    case Kind::client_log: return "client-log";
    case Kind::log: return "log";
    case Kind::dump: return "dump";
  }
  // Reached for a value outside the enumerators, since the switch has no default.
  return "unknown";
}

// A source on its way to becoming an archive member. Either data holds the content, or why is set
// and data stays empty; the redaction and budget loops both test why to tell the two apart.
struct Candidate {
  std::string name;
  std::string data;
  Kind kind = Kind::report;
  bool redact = true;
  bool truncated = false;
  std::string note;
  // Not read at all: too large to fit or to be parsed; listed as omitted
  // with this reason and the source's size.
  std::string why;
  // Read only together with why. For a member that was loaded, the size reported is that of data.
  Size bytes = 0;
};

std::string join(std::string_view directory, std::string_view name) {
  return base::join_path(directory, name, base::host_path_style());
}

// The line breaks at both ends keep the notice from running into the text around it. Put inside
// JSON, it also makes the text unparsable, which sends a cut member down the plain text path in
// json_member.
std::string marker(Size left_out) {
  return std::format("\n[... marnel left out {} bytes here to keep the bundle small ...]\n", left_out);
}

// The result is the cap plus the marker's length. With a cap of 2097152, a text of 3000000 bytes
// keeps its first 262144 and last 1835008 bytes, and the marker reports 902848. The flag is set on
// a cut but not cleared otherwise, so callers pass one that starts as false.
std::string head_and_tail(std::string_view text, Size cap, bool& truncated) {
  if (text.size() <= cap) return std::string(text);
  truncated = true;
  std::string out(text.substr(0, HEAD_KEPT));
  out += marker(text.size() - cap);
  out += text.substr(text.size() - (cap - HEAD_KEPT));
  return out;
}

// A file cut as head_and_tail cuts a text, reading only the bytes kept.
struct CutFile {
  std::string text;
  bool truncated = false;
  // The size of the source on disk, which after a cut is larger than text. Callers compare it with
  // the parse caps.
  Size size = 0;
};

// Gives none when the ends cannot be read, and the callers then pass over the file without listing
// it.
std::optional<CutFile> read_cut(std::string_view path, Size cap) {
  auto ends = os::fs::read_ends(os::fs::from_utf8(path), HEAD_KEPT, cap - HEAD_KEPT);
  if (!ends) return std::nullopt;
  CutFile file;
  file.size = ends->size;
  // Only head is used here, so this depends on read_ends putting the whole file there when it fits
  // in both lengths together.
  if (ends->size <= cap) {
    file.text = std::move(ends->head);
    return file;
  }
  file.truncated = true;
  file.text = std::move(ends->head);
  file.text += marker(ends->size - cap);
  file.text += ends->tail;
  return file;
}

// Works in place and reaches objects nested at any depth, through arrays as well as objects.
void strip_excerpts(lsp::json& value) {
  if (value.is_array()) {
    for (lsp::json& item : value) strip_excerpts(item);
  } else if (value.is_object()) {
    // The keys are erased before items() is walked, because erasing during the walk would disturb
    // its iterators. An absent key is no error.
    for (std::string_view key : {"excerpts", "excerpt", "sourceExcerpts"}) value.erase(std::string(key));
    for (auto& [key, item] : value.items()) strip_excerpts(item);
  }
}

// A compile database longer than the cap, cut by entries: the kept entries
// and their note, or none when the text is no JSON array.
std::optional<std::pair<std::string, std::string>> cut_by_entries(std::string_view text) {
  // Looking at the first character that is not white space turns away other texts before the cost
  // of a parse.
  std::size_t const first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[') return std::nullopt;
  // Starts at 2 for the array's brackets. Entries are measured in compact form, plus 2 for what
  // separates them.
  Size count = 2;
  Size total = 0;
  Size kept = 0;
  bool full = false;
  // Entries past the limit are dropped as they are parsed, so no more than
  // the kept entries is ever held as values.
  auto element = [&](int depth, lsp::json::parse_event_t event, lsp::json& parsed) {
    using Event = lsp::json::parse_event_t;
    // The outer array is at depth 0, so an end or value event at depth 1 means one finished entry.
    // Other events are let through, or the inner parts of an entry would be lost before it could
    // be measured.
    if (depth != 1 || (event != Event::object_end && event != Event::array_end && event != Event::value)) return true;
    // Counted before the test for full, so that dropped entries still appear in the note, as in
    // "1200 of 5000 entries".
    ++total;
    if (full) return false;
    Size const length = parsed.dump(-1, ' ', false, lsp::json::error_handler_t::replace).size() + 2;
    // The first entry that does not fit closes the list, even if a later one is small enough, so
    // what is kept is an unbroken run from the start. With count at 8388000, an entry of 700 bytes
    // makes 8388702, which is over 8388608.
    if (count + length > DATABASE_CAP) {
      full = true;
      return false;
    }
    count += length;
    ++kept;
    return true;
  };
  // With exceptions turned off, a syntax error gives a discarded value, and the caller falls back
  // to cutting the file as text.
  lsp::json value = lsp::json::parse(text, element, false, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  return std::pair{detail::pretty(value), std::format("{} of {} entries", kept, total)};
}

// ---- Server logs ----

std::optional<std::int64_t> leading_number(std::string_view field) {
  std::int64_t value = 0;
  std::size_t digits = 0;
  // Stops at the first character that is no digit, so "07x" gives 7. The callers pass at most four
  // characters, which keeps value far from overflow.
  while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9') {
    value = value * 10 + (field[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// server-YYYYmmdd-HHMMSS-xxxx: started within the last day (or later).
bool recent_group(std::string_view key, std::chrono::system_clock::time_point now) {
  // The prefix takes 7 characters, the date 8, the dash sits at index 15 and the time takes 6,
  // hence 22 in all. The length test comes first because key[15] and the slices below depend on
  // it.
  if (key.size() < 22 || !key.starts_with("server-") || key[15] != '-') return false;
  auto year = leading_number(key.substr(7, 4));
  auto month = leading_number(key.substr(11, 2));
  auto day = leading_number(key.substr(13, 2));
  auto hour = leading_number(key.substr(16, 2));
  auto minute = leading_number(key.substr(18, 2));
  auto second = leading_number(key.substr(20, 2));
  if (!year || !month || !day || !hour || !minute || !second) return false;
  std::chrono::year_month_day const date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Turns away dates that no calendar has, such as month 13, before sys_days converts them.
  if (!date.ok()) return false;
  auto const started = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                       std::chrono::seconds(*second);
  // The name's time is taken as UTC. An age of 86399 seconds is recent and one of 86400 is not; a
  // start in the future gives a negative age and counts as recent.
  return std::chrono::duration_cast<std::chrono::seconds>(now - started).count() < RECENT_SECONDS;
}

// Whether one of the server's log files says it served one of the roots:
// a workspace logs "... root <root>" when it starts. The logs folder is
// every server's, and a bundle carries no log of another workspace.
bool served_one_of(std::vector<std::string> const& files, std::vector<std::string> const& roots) {
  for (std::string const& file : files) {
    // A log over the cap is searched in its head and tail only. An unreadable file is passed over
    // and the others can still match.
    auto cut = read_cut(file, SERVER_LOG_CAP);
    if (!cut) continue;
    std::string_view const text = cut->text;
    for (std::string const& root : roots) {
      std::string const line = std::format(") root {}", root);
      for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
        std::size_t const end = at + line.size();
        // The root must end its line, or a longer path would match too: for root /work/app, the
        // line ") root /work/app2" has a 2 after the match and the search goes on one character
        // further.
        if (end == text.size() || text[end] == '\n' || text[end] == '\r') return true;
      }
    }
  }
  return false;
}

// Picks log files in groups, one for each server start, newest group first. Both the report's own
// log file and its roots may be missing; with neither, nothing is selected.
std::vector<std::string> server_logs(lsp::json const& report) {
  std::string current;
  if (lsp::json const* server = lsp::find(report, "server"); server != nullptr)
    current = lsp::string_at(*server, "logFile").value_or(std::string());
  std::vector<std::string> roots;
  if (lsp::json const* listed = lsp::find(report, "roots"); listed != nullptr && listed->is_array()) {
    for (lsp::json const& root : *listed) {
      if (!root.is_object()) continue;
      if (std::string text = lsp::string_at(root, "root").value_or(std::string()); !text.empty())
        roots.push_back(std::move(text));
    }
  }
  bool const fold = base::host_folds_case();
  // The keys carry the start time with its largest units first, so descending text order is newest
  // first. The early break in the loop below depends on this order.
  std::map<std::string, std::vector<std::string>, std::greater<>> groups;
  for (std::string& entry : base::children(join(base::cache_directory(), "logs"))) {
    std::string_view const name = base::file_name(entry);
    // The key ends at the first ".log", so server-x.log and server-x.log.1 would fall into one
    // group and be taken or left together.
    std::size_t const log = name.find(".log");
    if (name.size() < 7 || !name.starts_with("server-") || log == std::string_view::npos) continue;
    // name views the characters of entry, so the key is copied out of it before push_back moves
    // entry away.
    groups[std::string(name.substr(0, log))].push_back(std::move(entry));
  }
  auto const now = std::chrono::system_clock::now();
  std::vector<std::string> selected;
  std::size_t position = 0;
  for (auto& [key, files] : groups) {
    bool const own = std::ranges::any_of(
        files, [&](std::string const& file) { return !current.empty() && base::same_path(file, current, fold); });
    // A group of other workspaces is skipped without raising position, so it uses up none of the
    // places.
    if (!own && !served_one_of(files, roots)) continue;
    // For matching groups started 1, 2, 30, 40 and 50 hours ago, the first three are taken by
    // position; the fourth is older than a day and ends the loop.
    bool const taken = position < LOG_GROUPS_ALWAYS || (position < LOG_GROUPS_RECENT && recent_group(key, now));
    // Stopping is enough here: the remaining groups sort later, so they are no more recent, and
    // position cannot go down.
    if (!taken) break;
    std::ranges::sort(files);
    selected.insert(selected.end(), files.begin(), files.end());
    ++position;
  }
  bool const listed =
      std::ranges::any_of(selected, [&](std::string const& file) { return base::same_path(file, current, fold); });
  // The log of the reporting server goes in first when the selection above missed it, for example
  // because it lies outside the logs folder.
  if (!current.empty() && !listed) selected.insert(selected.begin(), current);
  return selected;
}

// ---- Gathering ----

Candidate member(std::string name, std::string data, Kind kind) {
  Candidate candidate;
  candidate.name = std::move(name);
  candidate.data = std::move(data);
  candidate.kind = kind;
  return candidate;
}

// Builds an entry for the omitted list. Its empty data is never archived, because the budget loop
// stops at why.
Candidate too_large(std::string name, Kind kind, Size bytes, std::string_view why) {
  Candidate candidate = member(std::move(name), {}, kind);
  candidate.why = std::string(why);
  candidate.bytes = bytes;
  return candidate;
}

// A dump is stored whole, unredacted, when the budget could hold it.
std::optional<Candidate> dump_member(std::string name, std::string const& path, Size cap) {
  auto data = os::fs::read(os::fs::from_utf8(path), cap);
  if (!data) {
    auto stamp = base::file_stamp(path);
    // Only a dump over the cap is worth listing, and its size has to come from the file's stamp
    // since nothing was read. Other failures leave no trace in the bundle.
    if (data.error().condition != static_cast<int>(os::condition::too_large) || !stamp) return std::nullopt;
    return too_large(std::move(name), Kind::dump, stamp->size, SIZE_CAP_WHY);
  }
  Candidate candidate = member(std::move(name), std::move(*data), Kind::dump);
  // Text replacement would damage a binary dump. The manifest shows such a member as not redacted,
  // with the note as the reason.
  candidate.redact = false;
  candidate.note = std::string(DUMP_NOTE);
  return candidate;
}

// A folder that does not exist adds nothing, which is the ordinary case where nothing has crashed.
void add_dumps(std::vector<Candidate>& candidates, std::string const& folder, std::string_view label, Size cap) {
  if (!base::is_directory(folder)) return;
  static constexpr std::array<std::string_view, 1> DUMPS = {".dmp"};
  for (std::string const& file : base::files_under(folder, DUMPS, {})) {
    if (auto dump = dump_member(std::format("dumps/{}/{}", label, base::file_name(file)), file, cap))
      candidates.push_back(std::move(*dump));
  }
}

// Collects the incidents of one root. root is its number counted from 1 and keeps members of
// different roots apart by name.
void add_incidents(std::vector<Candidate>& candidates, std::string const& cache, std::size_t root,
                   BundleOptions const& options) {
  std::string const folder = join(cache, "incidents");
  if (!base::is_directory(folder)) return;
  std::vector<std::string> entries = base::children(folder);
  // Descending name order matters later: the sort by kind is stable, so when the budget runs short
  // the incidents at the front of this list are offered space first.
  std::ranges::sort(entries, std::greater<>{});
  std::vector<std::string> files;
  for (std::string const& entry : entries) {
    if (base::is_directory(entry)) {
      for (std::string& file : base::files_under(entry, {}, {})) files.push_back(std::move(file));
    } else {
      files.push_back(entry);
    }
  }
  for (std::string const& file : files) {
    std::string const relative =
        base::relative_path(file, folder, base::host_path_style()).value_or(std::string(base::file_name(file)));
    std::string_view const extension = base::extension(file);
    if (extension == ".dmp") {
      // Dumps can lie among the incidents as well, so the option has to be tested here and not
      // just before add_dumps.
      if (!options.include_dumps) continue;
      if (auto dump = dump_member(std::format("dumps/root-{}/{}", root, relative), file, options.size_cap_bytes))
        candidates.push_back(std::move(*dump));
      continue;
    }
    auto cut = read_cut(file, INCIDENT_CAP);
    if (!cut) continue;
    std::string_view const probe = std::string_view(cut->text).substr(0, ZERO_PROBE);
    // A zero byte within the first 8192 bytes marks the file as binary. It is left out and does
    // not appear under omitted.
    if (probe.find('\0') != std::string_view::npos) continue;
    std::string name = std::format("incidents/root-{}/{}", root, relative);
    if (!options.source_excerpts && extension == ".json") {
      if (cut->size > INCIDENT_PARSE_CAP) {
        // Excerpts cannot be taken out of what is not parsed: the file
        // stays out rather than carry them.
        candidates.push_back(
            too_large(std::move(name), Kind::incident, cut->size, "too large to leave its source excerpts out"));
        continue;
      }
      // A cut text has the marker in its middle and would not parse, so the file is read again in
      // full. When nothing was cut, the text already in hand is used.
      auto whole = cut->truncated ? detail::read_text(file, INCIDENT_PARSE_CAP) : std::optional(cut->text);
      if (!whole) continue;
      lsp::json value = detail::parse(*whole);
      Candidate candidate = member(std::move(name), {}, Kind::incident);
      if (value.is_discarded()) {
        candidate.data = head_and_tail(*whole, INCIDENT_CAP, candidate.truncated);
      } else {
        strip_excerpts(value);
        // The cut comes after the stripping, so a 6 MiB file that shrinks below 4 MiB without its
        // excerpts is stored whole. If it is still too long, the result is no longer JSON and is
        // later redacted as text.
        candidate.data = head_and_tail(detail::pretty(value), INCIDENT_CAP, candidate.truncated);
        candidate.note = std::string(EXCERPTS_NOTE);
      }
      candidates.push_back(std::move(candidate));
      continue;
    }
    Candidate candidate = member(std::move(name), std::move(cut->text), Kind::incident);
    candidate.truncated = cut->truncated;
    candidates.push_back(std::move(candidate));
  }
}

// Chooses by size: a 5 MiB database is stored as it is, a 40 MiB one is parsed and cut between
// entries, and a 100 MiB one keeps its head and tail unparsed.
void add_database(std::vector<Candidate>& candidates, std::string const& database_directory, std::size_t root) {
  std::string const path = join(database_directory, "compile_commands.json");
  auto cut = read_cut(path, DATABASE_CAP);
  if (!cut) return;
  Candidate candidate = member(std::format("engine/root-{}/compile_commands.json", root), {}, Kind::engine);
  if (cut->truncated && cut->size <= DATABASE_PARSE_CAP) {
    if (auto whole = detail::read_text(path, DATABASE_PARSE_CAP)) {
      if (auto entries = cut_by_entries(*whole)) {
        candidate.data = std::move(entries->first);
        candidate.note = std::move(entries->second);
        candidate.truncated = true;
        candidates.push_back(std::move(candidate));
        return;
      }
    }
  }
  // Also the way out when the second read fails or the text is no JSON array; the head and tail
  // from the first read are still there.
  candidate.data = std::move(cut->text);
  candidate.truncated = cut->truncated;
  candidates.push_back(std::move(candidate));
}

// ---- Writing ----

// Written beside the target and linked into place, which fails when the
// target exists: such a bundle never replaces a file.
std::expected<void, BundleFailure> publish_new(std::filesystem::path const& target, std::string_view bytes) {
  // The temporary file shares the target's folder and so its file system, which both the hard link
  // and the rename need.
  std::filesystem::path temp = target;
  // The random part keeps two writers apart; without random bytes the name falls back to "part".
  temp += std::format(".{}.tmp", os::random::hex(4).value_or("part"));
  // The last field, true, is what tells this refusal from the other failures, which leave it at
  // its default.
  auto exists = [&] {
    return BundleFailure{
        std::format("{} exists already; a bundle is written only as a new file", os::fs::generic_utf8(target)),
        lsp::json::array(), true};
  };
  if (auto written = os::fs::write(temp, bytes); !written) {
    return std::unexpected(BundleFailure{std::format("the diagnostic bundle could not be written to {}: {}",
                                                     os::fs::generic_utf8(target), written.error().message())});
  }
  std::error_code ec;
  std::error_code ignored;
  // Creating the link is a single step that fails if the name is taken, so no other process can
  // slip a file in between a check and the write.
  std::filesystem::create_hard_link(temp, target, ec);
  if (!ec) {
    // Both names now lead to the same file, so removing the temporary one leaves the target
    // complete.
    std::filesystem::remove(temp, ignored);
    return {};
  }
  // The second test covers systems that report a taken name with some other error.
  if (ec == std::errc::file_exists || std::filesystem::exists(target, ignored)) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(exists());
  }
  // A file system without links: the same promise, checked just before.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(BundleFailure{std::format("the diagnostic bundle could not be written to {}: {}",
                                                     os::fs::generic_utf8(target), ec.message())});
  }
  return {};
}

// The generated names hold a UTC time of fixed width, so descending name order is newest first. Of
// seven bundles, those at index 5 and 6 are deleted. Files with other names are not touched, and a
// failed deletion is ignored since the new bundle is already written.
void keep_newest_bundles(std::string const& folder) {
  std::vector<std::string> generated;
  for (std::string& entry : base::children(folder)) {
    std::string_view const name = base::file_name(entry);
    if (name.starts_with("marnel-bundle-") && name.ends_with(".zip")) generated.push_back(std::move(entry));
  }
  std::ranges::sort(generated, std::greater<>{});
  std::error_code ignored;
  for (std::size_t i = BUNDLES_KEPT; i < generated.size(); ++i)
    std::filesystem::remove_all(os::fs::from_utf8(generated[i]), ignored);
}

// A JSON member is redacted string by string and written again, so that
// it stays JSON; any other text, or JSON cut to its head and tail, is
// redacted as text.
std::optional<lsp::json> json_member(Candidate const& candidate) {
  if (!candidate.name.ends_with(".json")) return std::nullopt;
  lsp::json value = detail::parse(candidate.data);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A null redactor means redaction was off, and the result is then an empty object instead of null.
lsp::json hits_json(Redactor const* redactor) {
  lsp::json out = lsp::json::object();
  if (redactor == nullptr) return out;
  for (auto const& [rule, count] : redactor->hits()) out[rule] = count;
  return out;
}

}  // namespace

std::string default_directory() { return join(base::cache_directory(), "bundles"); }

// Builds a redactor of its own, so its counts do not mix with a bundle's. Workspace paths are not
// added to the identity here, and no residue check follows.
lsp::json redact_report(lsp::json const& report) {
  Redactor redactor(current_identity());
  return redactor.redact_json(report);
}

// The order of the steps carries the guarantees: gather, redact and check for residue, fit to the
// budget, describe in the manifest, pack, and only then touch the disk. A refusal for residue
// therefore leaves nothing to clean up.
std::expected<BundleResult, BundleFailure> write_bundle(BundleInput const& input, BundleOptions const& options) {
  auto const started = std::chrono::steady_clock::now();
  std::string const cache = base::cache_directory();
  std::vector<Candidate> candidates;
  candidates.push_back(member("report.json", detail::pretty(input.report), Kind::report));
  candidates.push_back(member("environment.json", detail::pretty(environment(input)), Kind::environment));

  lsp::json roots = lsp::json::array();
  if (lsp::json const* listed = lsp::find(input.report, "roots"); listed != nullptr && listed->is_array())
    roots = *listed;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    // Numbers follow the position in the report, so root-2 is its second root even when the first
    // one yields no members.
    std::size_t const n = i + 1;
    std::string const directory =
        roots[i].is_object() ? lsp::string_at(roots[i], "cacheDirectory").value_or(std::string()) : std::string();
    if (!directory.empty()) add_incidents(candidates, directory, n, options);
    // A plan that is absent or null adds no member.
    if (lsp::json const* plan = roots[i].is_object() ? lsp::find(roots[i], "plan") : nullptr;
        plan != nullptr && !plan->is_null())
      candidates.push_back(member(std::format("engine/root-{}/plan.json", n), detail::pretty(*plan), Kind::engine));
    // The report names the engine's database folder: where it lies is the
    // engine's business, not the bundle's.
    std::string const database =
        roots[i].is_object() ? lsp::string_at(roots[i], "databaseDirectory").value_or(std::string()) : std::string();
    if (!database.empty()) add_database(candidates, database, n);
    if (options.include_dumps && !directory.empty())
      add_dumps(candidates, join(directory, "dumps"), std::format("root-{}", n), options.size_cap_bytes);
  }
  if (!input.client_log.empty()) {
    Candidate log = member("logs/client.log", {}, Kind::client_log);
    log.data = head_and_tail(input.client_log, CLIENT_LOG_CAP, log.truncated);
    candidates.push_back(std::move(log));
  }
  for (std::string const& file : server_logs(input.report)) {
    auto cut = read_cut(file, SERVER_LOG_CAP);
    if (!cut) continue;
    Candidate log = member(std::format("logs/{}", base::file_name(file)), std::move(cut->text), Kind::log);
    log.truncated = cut->truncated;
    candidates.push_back(std::move(log));
  }
  if (options.include_dumps) add_dumps(candidates, join(cache, "dumps"), "server", options.size_cap_bytes);

  std::optional<Redactor> redactor;
  if (options.redact) {
    Identity identity = current_identity();
    if (options.hide_project_paths) {
      std::vector<std::string> workspaces;
      for (lsp::json const& root : roots) {
        if (!root.is_object()) continue;
        if (std::string text = lsp::string_at(root, "root").value_or(std::string()); !text.empty())
          workspaces.push_back(std::move(text));
      }
      // The workspaces must be added before the redactor is built, because it receives its
      // identity at construction.
      identity = hiding_workspaces(std::move(identity), workspaces);
    }
    redactor.emplace(std::move(identity));
    lsp::json residue = lsp::json::array();
    for (Candidate& candidate : candidates) {
      // Dumps have to stay as they are, and omitted sources have no text to work on.
      if (!candidate.redact || !candidate.why.empty()) continue;
      std::vector<Residue> found;
      if (std::optional<lsp::json> value = json_member(candidate)) {
        lsp::json const redacted = redactor->redact_json(*value);
        // The text is written before the check, so that residue is looked for in exactly the bytes
        // to be stored.
        candidate.data = detail::pretty(redacted);
        found = redactor->residue_json(redacted, candidate.data, RESIDUE_PER_MEMBER);
      } else {
        candidate.data = redactor->redact(candidate.data);
        found = redactor->residue(candidate.data, RESIDUE_PER_MEMBER);
      }
      // Findings from the members are gathered before failing, so that one refusal can name
      // several places.
      for (Residue const& one : found)
        residue.push_back({{"file", candidate.name}, {"rule", one.rule}, {"offset", one.offset}});
    }
    // One finding in one member is enough to refuse the whole bundle.
    if (!residue.empty()) {
      BundleFailure failure = detail::residue_failure(std::move(residue));
      base::log::warning("{}", failure.message);
      return std::unexpected(std::move(failure));
    }
  }

  // Stability keeps the gathering order within a kind, so earlier incidents and newer log groups
  // meet the budget first, and dumps come last.
  std::ranges::stable_sort(candidates, {}, &Candidate::kind);
  std::vector<ZipEntry> entries;
  entries.reserve(candidates.size() + 1);
  lsp::json files = lsp::json::array();
  lsp::json omitted = lsp::json::array();
  Size total = BUDGET_START;
  for (Candidate& candidate : candidates) {
    // The report and the environment record go in whatever their size. They are still added to
    // total and so leave less for the others.
    bool const capped = candidate.kind >= Kind::incident;
    if (!candidate.why.empty()) {
      omitted.push_back({{"path", candidate.name}, {"bytes", candidate.bytes}, {"why", candidate.why}});
      continue;
    }
    ZipEntry entry = make_entry(candidate.name, candidate.data);
    // Compares the packed size with its headers, not the text's length. A member that does not fit
    // is skipped but the loop goes on: with a cap of 1000000 and 900000 used, one of 150000 is
    // omitted and a later one of 80000 still goes in.
    if (capped && archive_size(entry) + total > options.size_cap_bytes) {
      omitted.push_back({{"path", candidate.name}, {"bytes", candidate.data.size()}, {"why", SIZE_CAP_WHY}});
      continue;
    }
    total += archive_size(entry);
    lsp::json file = {{"path", candidate.name},
                      {"kind", kind_name(candidate.kind)},
                      {"bytes", candidate.data.size()},
                      {"sha256", base::sha256_hex(candidate.data)},
                      {"redacted", candidate.redact && options.redact}};
    if (candidate.truncated) file["truncated"] = true;
    if (!candidate.note.empty()) file["note"] = candidate.note;
    files.push_back(std::move(file));
    entries.push_back(std::move(entry));
    // The entry has its own packed copy by now. Letting go of the text here keeps the members from
    // being held in both forms at once.
    candidate.data.clear();
    candidate.data.shrink_to_fit();
  }

  lsp::json const redactions = hits_json(redactor ? &*redactor : nullptr);
  // "passed" can be stated as a fact, since any residue has already ended the call above.
  lsp::json manifest = {
      {"format", 1},
      {"generatedAt", detail::utc_now("{:%FT%TZ}")},
      {"generator", {{"name", "marnel"}, {"version", std::string(base::VERSION)}, {"platform", base::platform_name()}}},
      {"options",
       {{"redacted", options.redact},
        {"hideProjectPaths", options.hide_project_paths},
        {"sourceExcerpts", options.source_excerpts},
        {"includeDumps", options.include_dumps},
        {"sizeCapBytes", options.size_cap_bytes}}},
      {"redaction", options.redact ? lsp::json{{"rules", redactions}, {"residueCheck", "passed"}}
                                   : lsp::json{{"rules", lsp::json::object()}, {"residueCheck", "off: --no-redact"}}},
      {"files", std::move(files)},
      {"omitted", std::move(omitted)},
  };
  // Inserted at the front so that it is the archive's first member. It does not appear in its own
  // list of files.
  entries.insert(entries.begin(), make_entry("manifest.json", detail::pretty(manifest)));
  std::string const archive =
      zip_archive(entries, std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  // Counted before the entries are cleared, and with the manifest included.
  std::size_t const members = entries.size();
  entries.clear();

  std::string const target =
      options.output.empty()
          ? join(join(cache, "bundles"), std::format("marnel-bundle-{}.zip", detail::utc_now("{:%Y%m%dT%H%M%S}Z")))
          : base::normalize_path(options.output, base::host_path_style());
  // A failure to create the folder is ignored here because the write that follows would fail and
  // report it.
  std::filesystem::path const path = os::fs::from_utf8(target);
  (void)os::fs::create_directories(os::fs::from_utf8(base::parent_path(target, base::host_path_style())));
  // publish_new refuses a target that exists; the other path makes no such check.
  if (options.new_file_only) {
    if (auto published = publish_new(path, archive); !published) return std::unexpected(std::move(published.error()));
  } else if (auto written = os::fs::write_atomic(path, archive); !written) {
    return std::unexpected(BundleFailure{
        std::format("the diagnostic bundle could not be written to {}: {}", target, written.error().message())});
  }
  // Old bundles are cleared only from the default folder and only after a successful write. Files
  // at a place the caller chose are left alone.
  if (options.output.empty()) keep_newest_bundles(base::parent_path(target, base::host_path_style()));
  auto const elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  base::log::info("diagnostic bundle written in {} ms: {} ({} bytes, {} files)", elapsed, target, archive.size(),
                  members);
  return BundleResult{target, archive.size(), redactions, std::move(manifest)};
}

namespace detail {

// Folds every read failure into none, for callers that do not need the reason; dump_member does
// need it and reads for itself.
std::optional<std::string> read_text(std::string_view path, std::uint64_t cap) {
  auto text = os::fs::read(os::fs::from_utf8(path), cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Milliseconds are kept, so %S and %T print three decimals, as in 07.250. Bundle names therefore
// differ even within one second.
std::string utc_now(std::string_view format) {
  return utc_text(format, std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

// Takes the time as an argument, so the result depends on nothing but its inputs. The format is
// checked at run time, and a malformed one throws.
std::string utc_text(std::string_view format, std::chrono::sys_time<std::chrono::milliseconds> time) {
  return std::vformat(format, std::make_format_args(time));
}

// The array must not be empty, since front() would then be undefined; write_bundle tests this
// first. With three findings the message names the first and adds ", and 2 more".
BundleFailure residue_failure(lsp::json residue) {
  lsp::json const& first = residue.front();
  std::string const more = residue.size() > 1 ? std::format(", and {} more", residue.size() - 1) : std::string();
  std::string message = std::format(
      "the diagnostic bundle was not written: {} still has what rule {} replaces (at byte {}){}. Nothing was "
      "written; try again with project paths hidden, or report this",
      first["file"].get<std::string>(), first["rule"].get<std::string>(), first["offset"].get<std::uint64_t>(), more);
  // first refers into residue, so the message had to be complete before residue is moved.
  return BundleFailure{std::move(message), std::move(residue)};
}

// Invalid UTF-8 is replaced instead of throwing, which matters because logs and paths can hold
// arbitrary bytes.
std::string pretty(lsp::json const& value) { return value.dump(2, ' ', false, lsp::json::error_handler_t::replace); }

// Does not throw on malformed text but returns a discarded value, so callers test is_discarded
// before using it.
lsp::json parse(std::string_view text) { return lsp::json::parse(text, nullptr, false, false); }

}  // namespace detail

}  // namespace bundle
