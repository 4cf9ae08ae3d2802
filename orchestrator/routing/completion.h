// Small pure functions that shape completion: when a typed space opens it,
// import and include lines, joining the compiler's list with the native
// engine's items and the document's own words, the word being typed as a key
// for reusing an earlier answer, and the compiler's recent pace per file.
//
// Completion lists are LSP values: an array of items or an object
// {"isIncomplete", "items"}. Positions count UTF-16 units; a position whose
// line does not exist is invalid.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "lsp/jsonrpc.h"

namespace orchestrator::completion {

using json = lsp::json;

struct WordKey {
  std::int32_t line = 0;
  std::string before;  // the line up to the identifier's start
  std::string word;    // what has been typed of the identifier
  std::int32_t character = 0;
  std::string after;   // from the position to the line feed
  bool on_include = false;

  bool operator==(WordKey const&) const = default;
};

bool is_space_trigger(json const& params);
std::optional<std::string_view> line_prefix(std::string_view text, base::Position position);
// "import" (after an optional "export") followed by exactly one blank.
bool is_import_line_prefix(std::string_view prefix);
bool in_import_directive(std::string_view prefix);
bool on_include_line(std::string_view text, std::size_t offset);
bool vscode_like(json const& params);
bool space_trigger_wanted(json const& params);
void add_space_trigger(json& capabilities);

json empty_list();
json keywords_only(json items);
json without_engine(json items);
// Extra items join unless an item of the same trimmed label is there.
json merge(json const& result, json const& extra);
// Identifiers of the document that start like the word being typed, closest
// first.
json document_words(std::string_view text, base::Position position, std::size_t limit);
bool is_empty(json const& result);
bool is_complete(json const& result);

std::optional<WordKey> word_key(std::string_view text, base::Position position);
// A fingerprint of the document without the word being typed; compared only
// within one run.
std::optional<std::uint64_t> outside_word(std::string_view text, base::Position position);
bool typed_on(WordKey const& earlier, WordKey const& later);
json retarget(json const& result, WordKey const& earlier, WordKey const& current);
// The compact text of retarget(result, earlier, current), written without
// copying the items: each moved range end is swapped in for the writing and
// put back, so result is as it was afterwards.
std::string retarget_text(json& result, WordKey const& earlier, WordKey const& current);
void balance_for_replace(json& result, base::Position position);

// The compiler engine's recent completion times for one file.
class EnginePace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    Clock::time_point at;
    std::chrono::milliseconds took;
  };

  void answered(Clock::time_point now, std::chrono::milliseconds took, std::chrono::milliseconds limit);
  std::chrono::milliseconds budget(Clock::time_point now, std::chrono::milliseconds base,
                                   std::chrono::milliseconds cap) const;
  std::optional<std::chrono::milliseconds> usual(Clock::time_point now) const;

 private:
  std::deque<Answer> answers_;  // oldest first, at most 4
};

}  // namespace orchestrator::completion
