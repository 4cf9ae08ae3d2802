// The faults of clangd that the server works around, one registry row each,
// and the pure text functions some of those workarounds are carried out with.
//
// Which rows a clangd needs follows from its version alone; the user's
// disableWorkaround setting and the engine's verified features are applied
// by traits_for_version. Nothing here keeps state: every function is pure and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::clangd {

struct Workaround {
  std::string_view id;
  std::string_view title;
  // The upstream version "major.minor.patch" that fixes the fault; empty when none does.
  std::string_view fixed_in;
  // The maintained clangd build carries the fix whatever its base version.
  bool backported = false;
  std::string_view upstream;
  std::string_view evidence;
  std::string_view since;
  std::string_view canary;
  std::string_view remove_when;
  std::string_view premise;
};

std::span<Workaround const> workarounds();

// The rows are written for clangd 23.1. What a clangd of the 22 series gets
// of each, decided row by row against Debian's clangd-22, and why.
struct SeriesDecision {
  std::string_view id;
  bool applies = true;
  std::string_view why;
};
std::span<SeriesDecision const> clangd22_decisions();
// A version of the 22 series: "22." followed by more.
bool series_22(std::string_view version);
Workaround const* find_workaround(std::string_view id);
// A version of the maintained clangd build: "23.1.<patch>-marnel.<n>".
bool maintained_engine(std::string_view version);
bool needs(Workaround const& row, std::string_view version);
// False for an id no row has.
bool needs(std::string_view id, std::string_view version);
// The ids of every row the version needs, in registry order.
std::vector<std::string_view> active_workarounds(std::string_view version);
// A verified engine feature says the build has the fix.
bool fixed_by_verified_features(std::string_view id, std::span<std::string const> features);

struct Insertion {
  std::int32_t line = 0;
  std::int32_t character = 0;  // UTF-16 code units before the inserted ';'
  bool operator==(Insertion const&) const = default;
};

struct Sanitized {
  // Empty when nothing was changed.
  std::string text;
  std::vector<Insertion> insertions;
  bool changed() const { return !insertions.empty(); }
};

struct TextPosition {
  std::int32_t line = 0;
  std::int32_t character = 0;
  bool operator==(TextPosition const&) const = default;
};

struct LineRange {
  std::int32_t line = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool operator==(LineRange const&) const = default;
};

// Completes a module or import directive whose name ends in '.' with ';'
// (WA-CLANGD-001): clangd spins on such a line.
Sanitized sanitize_module_names(std::string_view text);
// A position in the rewritten text, as it stands in the text as given.
TextPosition to_original(std::span<Insertion const> insertions, TextPosition position);
// The last character of the directive above `line` that lacks its ';'
// (WA-CLANGD-006).
std::optional<LineRange> directive_missing_semicolon(std::string_view text, std::int32_t line);
// A misc-const-correctness message about a view that cannot be iterated as
// const (WA-CLANGD-010).
bool const_correctness_on_non_const_view(std::string_view message);
// The module of a "module '...' not found" message (WA-CLANGD-007).
std::optional<std::string> module_not_found_name(std::string_view message);

}  // namespace engine::clangd
