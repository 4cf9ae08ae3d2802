/*
 * Keeps up to one word answer and one late answer per document and gives them back fitted to the
 * word as typed now. serve and serve_text share serving_, which decides whether the kept answer
 * still fits and drops it if not. Late answers are matched by word key and age alone, without the
 * text around the word.
 */
#include "orchestrator/routing/wordanswers.h"

namespace orchestrator {

void WordAnswers::note(std::string const& uri, std::string_view text, base::Position position, lsp::json const& answer,
                       Time now) {
  // An incomplete or empty answer leaves an earlier kept one in place; only a position outside a
  // word drops it.
  if (!completion::is_complete(answer) || completion::is_empty(answer)) return;
  auto word = completion::word_key(text, position);
  auto outside = completion::outside_word(text, position);
  if (!word || !outside) {
    words_.erase(uri);
    return;
  }
  if (word->on_include) return;
  words_[uri] = Word{std::move(*word), *outside, answer, now, std::nullopt, false};
}

WordAnswers::Word* WordAnswers::serving_(std::string const& uri, std::string_view text, base::Position position,
                                         Time now, completion::WordKey& typed) {
  auto it = words_.find(uri);
  if (it == words_.end()) return nullptr;
  auto word = completion::word_key(text, position);
  auto outside = completion::outside_word(text, position);
  // Age counts from note(), and serving does not renew it. An edit elsewhere in the document
  // changes the outside value and so ends the reuse.
  if (word && outside && completion::typed_on(it->second.key, *word) && *outside == it->second.outside &&
      now - it->second.at <= LIFE) {
    typed = std::move(*word);
    return &it->second;
  }
  words_.erase(it);
  return nullptr;
}

std::optional<lsp::json> WordAnswers::serve(std::string const& uri, std::string_view text, base::Position position,
                                            Time now) {
  completion::WordKey typed;
  Word* word = serving_(uri, text, position, now, typed);
  if (word == nullptr) return std::nullopt;
  return completion::retarget(word->answer, word->key, typed);
}

std::optional<std::string> WordAnswers::serve_text(std::string const& uri, std::string_view text,
                                                   base::Position position, Time now) {
  completion::WordKey typed;
  Word* word = serving_(uri, text, position, now, typed);
  if (word == nullptr) return std::nullopt;
  // Writing is tried once per kept answer; if it yields nothing, later calls go straight to
  // retarget_text.
  if (!word->written_once) {
    word->written = completion::WrittenAnswer::write(word->answer);
    word->written_once = true;
  }
  if (word->written) return word->written->retarget(word->key, typed);
  return completion::retarget_text(word->answer, word->key, typed);
}

void WordAnswers::note_late(std::string const& uri, completion::WordKey const& key, lsp::json answer, Time now) {
  late_[uri] = Late{key, std::move(answer), now};
}

std::optional<lsp::json> WordAnswers::serve_late(std::string const& uri, completion::WordKey const& typed, Time now) {
  auto it = late_.find(uri);
  if (it == late_.end()) return std::nullopt;
  // A late answer that serves stays, so it can serve further keystrokes until it is too old.
  if (completion::typed_on(it->second.key, typed) && now - it->second.at <= LATE_LIFE)
    return completion::retarget(it->second.answer, it->second.key, typed);
  late_.erase(it);
  return std::nullopt;
}

void WordAnswers::age(std::chrono::steady_clock::duration by) {
  // Late answers keep their times.
  for (auto& [uri, word] : words_) word.at -= by;
}

}  // namespace orchestrator
