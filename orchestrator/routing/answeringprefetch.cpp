// Places worth asking a completion for before the user gets there.
//
// One pass over the text near the last completion collects the member and
// qualified places (".", "->", "::" followed by an identifier), nearest line
// first; the first one inside a function body whose answer is neither kept
// nor known to come back empty is the next to ask.
#include <algorithm>
#include <cstdlib>
#include <format>
#include <vector>

#include "orchestrator/routing/answering.h"

namespace orchestrator::answering {

namespace {

// Bounds on one call: lines further than 150 away are skipped, collecting stops at 400 places, and
// at most 200 of those are examined.
constexpr std::int64_t MOST_LINES_AWAY = 150;
constexpr std::size_t MOST_CANDIDATES = 400;
constexpr std::size_t MOST_TRIED = 200;

bool starts_identifier(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The offset is that of the first identifier character after the operator, where a completion
// would be asked; the distance is in lines, whether above or below.
struct Candidate {
  std::int32_t distance = 0;
  std::uint64_t offset = 0;
};

std::vector<Candidate> candidates_near(std::string_view text, std::int32_t line) {
  std::vector<Candidate> out;
  std::int64_t j = 0;
  // Stopping one short of the end keeps text[i + 1] readable; writing the bound as a sum also
  // stops an empty text from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++j;
      continue;
    }
    std::int64_t d = std::llabs(static_cast<std::int64_t>(line) - j);
    if (d > MOST_LINES_AWAY) {
      // Below the window nothing further can qualify, so the scan ends; above it the window still
      // lies ahead, so the scan goes on.
      if (j > line) break;
      continue;
    }
    std::size_t after = 0;
    // An ellipsis yields nothing: in "...args" the first dot is followed by a dot, and the other
    // two are refused because a dot precedes them.
    if (c == '.' && (i == 0 || text[i - 1] != '.')) {
      after = i + 1;
    } else if (c == '-' && text[i + 1] == '>') {
      after = i + 2;
    } else if (c == ':' && text[i + 1] == ':') {
      after = i + 2;
    }
    if (after == 0 || after >= text.size() || !starts_identifier(text[after])) continue;
    out.push_back({static_cast<std::int32_t>(d), after});
    if (out.size() >= MOST_CANDIDATES) break;
  }
  std::ranges::stable_sort(out, {}, &Candidate::distance);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Looks only at what stands between the line's start and the offset, so "// a.b" is refused and "x
// = a.b" accepted. A line starting with "*" counts as the inside of a block comment.
bool in_code_line(std::string_view text, std::size_t offset) {
  std::size_t begin = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::string_view head = trimmed(text.substr(begin, offset - begin));
  for (std::string_view mark : {"#", "//", "*", "/*"}) {
    if (head.starts_with(mark)) return false;
  }
  return true;
}

// The trailing space in each head matters: a scope beginning with "classify" is not taken for a
// class. An empty scope is outside any body.
bool in_function_body(std::string_view scope) {
  if (scope.empty()) return false;
  for (std::string_view head : {"namespace ", "class ", "struct ", "union ", "enum "}) {
    if (scope.starts_with(head)) return false;
  }
  return true;
}

}  // namespace

std::optional<base::Position> Layer::prefetch_place(std::string const& uri, std::string_view text,
                                                    base::Position position, std::string const& fingerprint) const {
  // Must be built exactly as prefetch_came_back_empty builds it. Once the fingerprint or the
  // generation moves, old marks stop matching and their places may be asked again, without
  // anything being erased.
  std::string empty_mark = std::format("{}|{}", fingerprint, layer_generation_);
  auto candidates = candidates_near(text, position.line);
  std::size_t tried = 0;
  for (Candidate const& candidate : candidates) {
    if (tried++ >= MOST_TRIED) break;
    base::Position at = base::position_at(text, candidate.offset);
    auto context = answer::context_at(text, at, answer::Kind::completion);
    using Place = answer::Context::Place;
    if (!context || context->place == Place::unqualified || context->place == Place::other) continue;
    if (!in_function_body(context->scope)) continue;
    if (!in_code_line(text, candidate.offset)) continue;
    std::string key = answer::k1(uri, answer::Kind::completion, *context);
    if (store_.contains(key)) continue;
    if (auto it = came_back_empty_.find(key); it != came_back_empty_.end() && it->second == empty_mark) continue;
    return at;
  }
  return std::nullopt;
}

void Layer::prefetch_came_back_empty(Asked const& asked) {
  // Clearing the whole table at the cap loses only the memory of empty places, at the cost of
  // asking some of them again.
  if (came_back_empty_.size() >= MOST_EMPTY_PREFETCHES) came_back_empty_.clear();
  came_back_empty_[asked.k1] = std::format("{}|{}", asked.fingerprint, layer_generation_);
}

}  // namespace orchestrator::answering
