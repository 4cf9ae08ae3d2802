// Completion answers reused while a word is typed. The core engine's
// complete answer for the start of a word serves the keystrokes that follow
// within LIFE (a word answer); an answer that came after its job had been
// answered without it serves the next keystroke within LATE_LIFE (a late
// answer). Either is given back retargeted to the word as typed now.
//
// A part of the workspace's routing that owns both, one of each per
// document; used on the session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/routing/completion.h"

namespace orchestrator {

class WordAnswers {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr auto LIFE = std::chrono::seconds(30);
  static constexpr auto LATE_LIFE = std::chrono::seconds(5);

  // The core engine's complete, non-empty answer for a completion at
  // position in text: kept for uri while the position is within a word (not
  // an include's), forgotten when it is not.
  void note(std::string const& uri, std::string_view text, base::Position position, lsp::json const& answer, Time now);
  // The word answer of uri for a completion at position in text, when it was
  // made for the start of the same word, with the text outside the word as
  // it was, within LIFE; a kept answer that does not serve is forgotten.
  std::optional<lsp::json> serve(std::string const& uri, std::string_view text, base::Position position, Time now);
  // The same answer as serve's, as compact text, written without a copy.
  std::optional<std::string> serve_text(std::string const& uri, std::string_view text, base::Position position,
                                        Time now);

  // The core engine's answer for `key` in uri came after its job was done.
  void note_late(std::string const& uri, completion::WordKey const& key, lsp::json answer, Time now);
  // The late answer of uri for the word `typed`, when the word was typed on
  // from the answer's within LATE_LIFE; a late answer that does not serve is
  // forgotten.
  std::optional<lsp::json> serve_late(std::string const& uri, completion::WordKey const& typed, Time now);

  // The document closed: both of its answers go.
  void forget(std::string const& uri) {
    words_.erase(uri);
    late_.erase(uri);
  }

  std::size_t size() const { return words_.size(); }
  // Every word answer was made `by` earlier (tests move time this way).
  void age(std::chrono::steady_clock::duration by);
  void clear() { words_.clear(); }

 private:
  struct Word {
    completion::WordKey key;
    std::uint64_t outside = 0;
    lsp::json answer;
    Time at;
    // The answer as text, written when it first serves; `written_once`
    // also when it could not be.
    std::optional<completion::WrittenAnswer> written = std::nullopt;
    bool written_once = false;
  };
  struct Late {
    completion::WordKey key;
    lsp::json answer;
    Time at;
  };
  std::map<std::string, Word> words_;
  std::map<std::string, Late> late_;
  // The word answer that serves, and the word as typed; a kept one that does
  // not serve is forgotten.
  Word* serving_(std::string const& uri, std::string_view text, base::Position position, Time now,
                 completion::WordKey& typed);
};

}  // namespace orchestrator
