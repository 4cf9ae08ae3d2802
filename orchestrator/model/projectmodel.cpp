/*
 * Turns timings, source scans, paths and tool output into the numbers and texts that model loading
 * acts on. The functions keep no state between calls, and file_identity is the one that looks at
 * the disk itself. The pacing functions map the last producer time, or a retry count, to limits
 * and delays. The structure texts are made to be compared for equality, described_source_structure
 * extending structure_of. build_program_diagnostics walks the tool's output line by line and
 * shortens what it quotes with capped_text.
 */
#include "orchestrator/model/projectmodel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <format>

#include "base/path.h"
#include "base/text.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

std::int64_t describe_limit_ms(std::int64_t timeout_seconds, bool online, std::int64_t producer_ms) {
  // The division test comes before the multiplication, so a huge setting saturates at INT64_MAX
  // instead of overflowing.
  if (timeout_seconds > 0) return timeout_seconds > INT64_MAX / 1000 ? INT64_MAX : timeout_seconds * 1000;
  if (online) return 600000;
  if (producer_ms <= 0) return 300000;
  if (producer_ms < 20000) return 60000;
  // The 200000 test keeps the multiplication by three from overflowing on a huge time. A producer
  // that took 100000 ms gets 300000, and one that took 20000 gets 60000, so the limit does not
  // jump where the one-minute band ends.
  return producer_ms > 200000 ? 600000 : std::min<std::int64_t>(3 * producer_ms, 600000);
}

std::int64_t structure_delay_ms(std::int64_t producer_ms) { return std::clamp<std::int64_t>(producer_ms, 1500, 60000); }

std::int64_t producer_wait_ms(std::int64_t producer_ms) {
  if (producer_ms < 2084) return 0;
  // The bounds sit where the formula reaches its ends: 2084 gives 2500 - 2500 = 0 and 6667 gives
  // 8000 - 2500 = 5500. Moving one of them without the formula would allow a negative wait or a
  // jump. 5000 gives 3500.
  if (producer_ms < 6668) return producer_ms * 6 / 5 - 2500;
  return 5500;
}

std::int64_t download_backoff_seconds(std::uint64_t retries) {
  static constexpr std::array<std::int64_t, 4> BACKOFF{30, 60, 120, 300};
  return BACKOFF[std::min<std::uint64_t>(retries, 3)];
}

std::string structure_of(project::ScanResult const& scan) {
  std::string text = project::provided_name(scan);
  text += "|";
  text += spec::to_string(project::role_of(scan));
  for (std::string const& name : project::required_names(scan)) {
    text += "|";
    text += name;
  }
  return text;
}

std::optional<std::string> described_source_structure(std::string_view text, project::ScanResult const& scan) {
  // The search covers the whole text, comments and string literals included, so a harmless match
  // also yields nothing; saved_structure_changed then counts the save as a change. The trigraph is
  // spelled as two literals so that it does not stand in this source.
  for (std::string_view hiding : {"%:",
                                  "?"
                                  "?=",
                                  "_Pragma", "__pragma", "__LINE__", "__COUNTER__"}) {
    if (text.find(hiding) != std::string_view::npos) return std::nullopt;
  }
  if (scan.conditional || !scan.imports_well_formed || !scan.declaration_well_formed || !scan.hashes_at_line_start)
    return std::nullopt;
  // The directives are part of the text, so two versions compare equal only when both their module
  // structure and their directives agree.
  return structure_of(scan) + "\npreprocessor-inputs\n" + scan.directives;
}

bool names_one_file(std::string_view entry) { return entry.find_first_of("*?[{") == std::string_view::npos; }

namespace {

// Digits at the front are enough, so "12abc" gives 12. Leading blanks, an empty text and a number
// too large for 64 bits give nothing.
std::optional<std::int64_t> leading_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

json build_program_diagnostic(std::int64_t line, std::int64_t column, std::string message) {
  auto place = [](std::int64_t n) { return n <= 1 ? 0 : std::min<std::int64_t>(n - 1, INT32_MAX); };
  json position{{"line", place(line)}, {"character", place(column)}};
  return json{{"range", {{"start", position}, {"end", position}}},
              {"severity", 1},
              {"source", "zuvo"},
              {"code", "build-program-failed"},
              {"message", std::move(message)}};
}

// What one diagnostic carries of the tool's text.
constexpr std::size_t LINE_LIMIT = 4096;
// How much of the tool's output is looked at for error lines.
constexpr std::size_t OUTPUT_LIMIT = 1 << 20;

}  // namespace

std::string capped_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte dropped, in range because the text is longer than the limit. The
  // ellipsis comes on top, so a cut result can exceed the limit by a few bytes.
  std::size_t cut = limit;
  // Never inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + " \u2026";
}

std::string file_identity(std::string const& path) {
  std::string identity = base::canonical_path(path);
  if (auto stamp = base::file_stamp(path)) {
    identity += std::format("\n{}:{}", stamp->size, stamp->modified);
  } else {
    identity += "\nabsent";
  }
  // The volume and file id tell apart a file replaced by another of equal size and time; when they
  // can't be had, the identity goes without them.
  if (auto id = os::fs::identity_of(os::fs::from_utf8(path)))
    identity += std::format("\n{}:{}", id->volume, id->file_id);
  return identity;
}

json build_program_diagnostics(std::string_view path, std::string_view message) {
  std::string_view const name = base::file_name(path);
  std::string first;
  json result = json::array();
  std::string_view rest = message.substr(0, std::min(message.size(), OUTPUT_LIMIT));
  while (!rest.empty() && result.size() < 20) {
    std::size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view line = base::trim(raw);
    if (line.empty()) continue;
    if (first.empty()) first = capped_text(line, LINE_LIMIT);
    std::size_t marker = line.find(": fatal error: ");
    std::size_t marker_length = 15;
    if (marker == std::string_view::npos) {
      marker = line.find(": error: ");
      marker_length = 9;
    }
    if (marker == std::string_view::npos) continue;
    std::string_view before = line.substr(0, marker);
    // The place is split off from the right, so a drive letter's colon stays in the file:
    // "C:\p\a.cpp:12:5" gives 5, then 12, then "C:\p\a.cpp". A colon at index 0 is refused first,
    // since last_colon - 1 would otherwise wrap round and search the whole text.
    std::size_t last_colon = before.rfind(':');
    if (last_colon == std::string_view::npos || last_colon == 0) continue;
    std::size_t second_colon = before.rfind(':', last_colon - 1);
    if (second_colon == std::string_view::npos) continue;
    auto line_number = leading_number(before.substr(second_colon + 1, last_colon - second_colon - 1));
    auto column = leading_number(before.substr(last_colon + 1));
    if (!line_number || !column) continue;
    std::string_view file = before.substr(0, second_colon);
    // Directories are left out of the comparison, so a relative and an absolute spelling of the
    // path both match.
    if (base::file_name(file) != name) continue;
    result.push_back(
        build_program_diagnostic(*line_number, *column, capped_text(line.substr(marker + marker_length), LINE_LIMIT)));
  }
  if (result.empty()) {
    result.push_back(build_program_diagnostic(
        0, 0, std::format("zuvo could not build this build program: {}", first.empty() ? "no reason given" : first)));
  }
  return result;
}

std::string shadowed_message(normalize::ShadowedSource const& record) {
  if (record.kind == "generated-from") {
    return std::format(
        "{} is not compiled as it is: the build generates {} from it{}{}, and that is the unit of module {}; clangd "
        "reads the generated unit, marnel's own engine answers this file",
        base::file_name(record.file), base::file_name(record.provider),
        record.step.empty() ? std::string() : std::format(" (step {})", record.step),
        record.stated ? "" : ", as the step's inputs say", record.module);
  }
  return std::format(
      "{} is not part of the build: no build target compiles it, and module {} is provided by {}, which the build "
      "compiles instead; clangd does not read this file",
      base::file_name(record.file), record.module, record.provider);
}

bool valid_kit_target(std::string_view target) {
  // A leading "-" would read as an option on a command line. The ranges below are plain ASCII, so
  // the locale has no say and bytes of a UTF-8 sequence are refused.
  if (target.empty() || target.front() == '-' || target.size() > 128) return false;
  return std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace orchestrator
