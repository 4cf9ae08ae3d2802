/*
 * Serves questions about a position in a file from answers kept earlier, while the engine's own
 * answer is pending, and keeps what the engine then says. read() turns a request into an Asked
 * with its keys, lookup() tries these from the exact place to the shared ones, and serve()
 * composes a reply from the entry found. keep() and learn_type() feed the store under the same
 * keys. Staleness is judged by a fingerprint, by counters that changed() and everything_changed()
 * raise, and by hashes of code and files. load() and save() carry answers and learned types over
 * to the next session.
 */
#include "orchestrator/routing/answering.h"

#include <algorithm>
#include <format>
#include <unordered_set>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "cxx/outline.h"
#include "orchestrator/hash.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator::answering {

namespace {

using answer::Kind;

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= 9 && s.front() <= 13))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= 9 && s.back() <= 13))) s.remove_suffix(1);
  return s;
}

// The leading lines of comments, blank and preprocessor lines and "module;".
std::string_view preamble_of(std::string_view text) {
  // The result is hashed into the fingerprint, so edits below the first line of code leave that as
  // it was, while a changed line up here, even in a comment, gives a new one.
  bool in_comment = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = trim_spaces(text.substr(at, (end == std::string_view::npos ? text.size() : end) - at));
    if (in_comment) {
      if (line.find("*/") != std::string_view::npos) in_comment = false;
    } else if (line.starts_with("/*")) {
      if (line.find("*/", 1) == std::string_view::npos) in_comment = true;
    } else if (!(line.empty() || line.starts_with("#") || line.starts_with("//") || line == "module;")) {
      return text.substr(0, at);
    }
    at = next;
  }
  return text;
}

std::int64_t ms_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

void push_window(std::deque<double>& window, double value) {
  // Holds the latest 512 values, so percentiles() speaks of recent questions and the memory stays
  // bounded.
  window.push_back(value);
  while (window.size() > 512) window.pop_front();
}

struct Location {
  std::string path;
  std::int32_t line = 0;
  std::int32_t character = 0;
};

// Reads the first target of a jump answer in any of the protocol's three shapes: one Location, an
// array of them, or an array of LocationLink. The fields of a link win where both are present.
// Nothing comes back for null, for an empty array or for a uri that gives no path.
std::optional<Location> first_location(json const& answer) {
  json const* at = answer.is_object()                                              ? &answer
                   : answer.is_array() && !answer.empty() && answer[0].is_object() ? &answer[0]
                                                                                   : nullptr;
  if (at == nullptr) return std::nullopt;
  json const* uri = lsp::find(*at, "targetUri");
  if (uri == nullptr) uri = lsp::find(*at, "uri");
  json const* range = lsp::find(*at, "targetSelectionRange");
  if (range == nullptr) range = lsp::find(*at, "range");
  if (range == nullptr || !range->is_object() || uri == nullptr || !uri->is_string() ||
      uri->get_ref<std::string const&>().empty())
    return std::nullopt;
  json const* start = lsp::find(*range, "start");
  if (start == nullptr) return std::nullopt;
  auto path = base::uri_to_path(uri->get_ref<std::string const&>(), base::host_path_style());
  if (!path) return std::nullopt;
  auto number = [&](std::string_view name) {
    json const* v = start->is_object() ? lsp::find(*start, name) : nullptr;
    return v != nullptr && v->is_number_integer() ? v->get<std::int32_t>() : 0;
  };
  return Location{*path, number("line"), number("character")};
}

std::optional<std::string> read_limited(std::string const& path) {
  auto text = os::fs::read(path, MOST_ANSWER_FILE_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Does not throw: text that is no JSON gives a discarded value, which is neither an object nor an
// array, so callers must test the type or is_discarded() before they use it.
json parsed(std::string const& text) { return json::parse(text, nullptr, false); }

// Nearest rank, rounding half up, over the n - 1 gaps of the sorted window.
json percentiles(std::deque<double> const& window) {
  if (window.empty()) return json::object();
  std::vector<double> sorted(window.begin(), window.end());
  std::ranges::sort(sorted);
  auto at = [&](double q) {
    auto n = sorted.size();
    // With four values, p50 gives 3 * 0.5 + 0.5 = 2, the third value, and p95 gives 3.35, cut to
    // 3, the last.
    auto index = static_cast<std::size_t>(static_cast<double>(n - 1) * q + 0.5);
    return sorted[std::min(n - 1, index)];
  };
  return json{
      {"n", sorted.size()}, {"p50Ms", at(0.5)}, {"p95Ms", at(0.95)}, {"p99Ms", at(0.99)}, {"maxMs", sorted.back()}};
}

}  // namespace

// One short text for the circumstances an answer was given in; entries with another one count as
// made under other conditions. The order of "ordered" matters, while "unordered" is sorted first,
// so the same strings in another order give the same result. Of the text just the preamble enters.
std::string fingerprint(std::string_view base, std::span<std::string const> ordered,
                        std::span<std::string const> unordered, std::string_view text) {
  std::uint64_t s = hash::combine(0, hash::fnv1a(base));
  for (std::string const& t : ordered) s = hash::combine(s, hash::fnv1a(t));
  std::vector<std::string> sorted(unordered.begin(), unordered.end());
  std::ranges::sort(sorted);
  for (std::string const& t : sorted) s = hash::combine(s, hash::fnv1a(t));
  s = hash::combine(s, hash::fnv1a(preamble_of(text)));
  return std::format("{:016x}", s);
}

Layer::Layer(Settings settings, std::string const& store_directory, std::string names_directory, TextOf text_of,
             base::Clock clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      answers_file_(store_directory.empty()
                        ? std::string()
                        : base::join_path(store_directory, "answers.json", base::host_path_style())),
      names_directory_(std::move(names_directory)),
      text_of_(std::move(text_of)) {}

// A number to compare the state of a file by. Text from text_of_ comes before the disc; without
// it, size and modification time stand in for the content, which saves reading the file. The seeds
// 1 and 2 keep the two ways apart, and 0 means that neither gave anything.
std::uint64_t Layer::generation_(std::string const& path) const {
  if (text_of_) {
    if (auto text = text_of_(path)) return hash::combine(1, hash::fnv1a(*text));
  }
  if (auto stamp = base::file_stamp(path)) {
    std::uint64_t s = hash::combine(2, hash::fnv1a(std::to_string(stamp->size)));
    return hash::combine(s, hash::fnv1a(std::to_string(stamp->modified)));
  }
  return 0;
}

// The present state that an entry is compared with. layer_generation_ counts changes to all files,
// so taking off the file's own count leaves the changes elsewhere: 5 in total with 2 in this file
// give 3. Edits in the file itself show through local_hash instead. The callback holds this, so
// the result must not outlive the Layer.
answer::Now Layer::now_(Asked const& asked) const {
  auto it = file_changes_.find(base::path_key(asked.path, base::host_folds_case()));
  std::uint64_t own = it == file_changes_.end() ? 0 : it->second;
  return answer::Now{asked.fingerprint, layer_generation_ - own, asked.context.local_hash,
                     [this](std::string const& path) { return generation_(path); }};
}

// Turns a request into an Asked, or gives nothing for a method without a kind, a missing or
// negative position, or a spot that context_at declines. The keys are made once here and used by
// lookup(), keep() and learn_type(), so that question and answer meet under the same texts.
std::optional<Asked> Layer::read(std::string_view method, std::string const& uri, std::string const& path,
                                 std::string const& text, json const& params, std::string const& fingerprint) const {
  if (!enabled()) return std::nullopt;
  auto kind = answer::kind_of(method);
  if (!kind) return std::nullopt;
  json const* position = params.is_object() ? lsp::find(params, "position") : nullptr;
  if (position == nullptr || !position->is_object()) return std::nullopt;
  auto field = [&](std::string_view name) -> std::int64_t {
    json const* v = lsp::find(*position, name);
    // The -1 for a missing or non-integer field fails the range check below. Reading 64 bits keeps
    // a huge value from wrapping before it is compared.
    return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : -1;
  };
  std::int64_t line = field("line"), character = field("character");
  if (line < 0 || character < 0 || line > INT32_MAX || character > INT32_MAX) return std::nullopt;
  base::Position at{static_cast<std::int32_t>(line), static_cast<std::int32_t>(character)};
  auto context = answer::context_at(text, at, *kind);
  if (!context || context->place == answer::Context::Place::other) return std::nullopt;
  Asked asked{*kind, std::move(*context), uri, path, text, at, fingerprint, {}, {}, {}, {}};
  asked.k1 = answer::k1(uri, *kind, asked.context);
  using Place = answer::Context::Place;
  std::string const& chain = asked.context.chain;
  if (asked.context.place == Place::qualified ||
      (asked.context.place == Place::call && chain.find("::") != std::string::npos)) {
    asked.qualifier = chain == "::" ? chain : answer::expand_aliases(text, chain);
    asked.k3 = answer::k3(*kind, asked.context, asked.qualifier);
  }
  // Just a plain name can be looked up as a variable: "v." qualifies, while "a.b." and "f()." do
  // not.
  if ((asked.context.place == Place::member || asked.context.place == Place::arrow) && !chain.empty() &&
      std::ranges::all_of(chain, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      })) {
    asked.spelled_type = answer::declared_type(text, asked.context.word_begin, chain);
  }
  return asked;
}

// The type learned for this very place wins over the one learned for a spelling, since one
// spelling can mean different types in different scopes.
std::optional<Layer::Type> Layer::type_of_(Asked const& asked) const {
  if (auto it = place_types_.find(asked.k1); it != place_types_.end()) return it->second;
  if (asked.spelled_type) {
    if (auto it = spelled_types_.find(*asked.spelled_type); it != spelled_types_.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<Found> Layer::try_(std::string const& key, answer::Source source, Asked const& asked,
                                 answer::Now const& now) {
  answer::Entry* entry = store_.find(key);
  if (entry == nullptr || entry->kind != asked.kind) return std::nullopt;
  Found found{*entry, key, source, answer::certainty_of(*entry, source, now), answer::provider_changed(*entry, now)};
  // For jumps the verdict of certainty_of is replaced. What counts here is an equal fingerprint
  // and a known target file that has not changed; local_hash and changes elsewhere are not looked
  // at.
  if (answer::is_jump(asked.kind)) {
    bool certain = entry->fingerprint == now.fingerprint && !found.provider_changed && !entry->provider.empty();
    found.certainty = certain ? answer::Certainty::certain : answer::Certainty::uncertain;
  }
  return found;
}

// Tries the narrowest key first: the exact place, then the type of the object, then the qualified
// name. The first hit is returned even if it is uncertain; the wider keys are not tried for a
// better one.
std::optional<Found> Layer::lookup(Asked const& asked) {
  answer::Now now = now_(asked);
  if (auto found = try_(asked.k1, answer::Source::cache_k1, asked, now)) return found;
  if (asked.kind == Kind::completion || asked.kind == Kind::hover) {
    if (auto type = type_of_(asked)) {
      if (auto found =
              try_(answer::k2(asked.kind, asked.context.place, type->key), answer::Source::cache_k2, asked, now))
        return found;
    }
  }
  if (asked.k3) return try_(*asked.k3, answer::Source::cache_k3, asked, now);
  return std::nullopt;
}

std::optional<std::string> Layer::file_text_(std::string const& path) const {
  if (text_of_) {
    if (auto text = text_of_(path)) return text;
  }
  return read_limited(path);
}

// Builds a reply from a kept entry. Nothing comes back only where compose_jump declines. With
// as_text, a completion goes into served.text and reply stays null; keep() later looks at the same
// field to choose how to compare.
std::optional<Served> Layer::serve(Asked const& asked, Found const& found, bool as_text) const {
  Served served;
  served.provenance.source = found.source;
  served.provenance.certainty = found.certainty;
  // A wall clock that was set back would make the age negative, so it is held at 0.
  served.provenance.age_ms = std::max<std::int64_t>(ms_of(clock_.wall_now()) - found.entry.kept_at, 0);
  served.provenance.provider_changed = found.provider_changed;
  served.provenance.engine_pending = true;
  answer::Entry const& entry = found.entry;
  switch (asked.kind) {
    case Kind::hover:
      served.reply =
          answer::compose_hover(entry, found.source, found.certainty, asked.context, asked.text, settings_.marks)
              .result;
      break;
    case Kind::signature_help: served.reply = answer::compose_signature(entry, asked.context).result; break;
    case Kind::completion: {
      std::optional<std::vector<std::string>> members;
      using Place = answer::Context::Place;
      // The class may have gained or lost members since the answer was kept, so they are read
      // afresh from the provider's present text and handed to the composer. A provider_line of -1
      // means that the line is unknown, and skips this.
      if ((asked.context.place == Place::member || asked.context.place == Place::arrow) && found.provider_changed &&
          !entry.provider.empty() && entry.provider_line >= 0) {
        if (auto text = file_text_(entry.provider))
          members = cxx::outline::class_members(*text, entry.provider_line, 0);
      }
      if (as_text) {
        auto composed = std::make_shared<answer::ComposedText>(
            answer::compose_completion_text(entry, found.source, found.certainty, asked.context, asked.text,
                                            asked.position, settings_.marks, members, found.provider_changed));
        served.in_doubt = composed->doubtful;
        served.reply = nullptr;
        served.text = std::move(composed);
        break;
      }
      auto composed = answer::compose_completion(entry, found.source, found.certainty, asked.context, asked.text,
                                                 asked.position, settings_.marks, members, found.provider_changed);
      served.reply = std::move(composed.result);
      served.in_doubt = composed.doubtful;
      break;
    }
    default: {
      std::optional<json> fresh;
      // The target may have moved within its file, so the word is looked up there again. Exactly
      // one declaration counts as an answer; with none or several, fresh stays empty and
      // compose_jump has just the old entry to go by.
      if (found.certainty == answer::Certainty::uncertain) {
        if (auto location = first_location(entry.result)) {
          if (auto text = file_text_(location->path)) {
            auto places = cxx::outline::declarations(*text, asked.context.word);
            if (places.size() == 1) {
              auto lines = base::split_lines(*text);
              std::string_view line = places[0].line < static_cast<std::int32_t>(lines.size())
                                          ? lines[static_cast<std::size_t>(places[0].line)]
                                          : std::string_view();
              auto column = std::min<std::size_t>(static_cast<std::size_t>(std::max(places[0].column, 0)), line.size());
              // The column is used as a byte offset into the line, while the protocol counts
              // UTF-16 units: after one "é", two bytes in UTF-8, the character is one less than
              // the column.
              auto c = static_cast<std::int64_t>(base::utf16_length(line.substr(0, column)));
              auto w = static_cast<std::int64_t>(base::utf16_length(asked.context.word));
              fresh = json::array({json{{"uri", base::path_to_uri(location->path, base::host_path_style())},
                                        {"range",
                                         {{"start", {{"line", places[0].line}, {"character", c}}},
                                          {"end", {{"line", places[0].line}, {"character", c + w}}}}}}});
              served.provenance.source = answer::Source::outline;
            }
          }
        }
      }
      auto reply = answer::compose_jump(entry, found.certainty, fresh);
      if (!reply) return std::nullopt;
      served.reply = std::move(*reply);
    }
  }
  served.note = answer::note_for(asked.kind, served.provenance);
  served.provenance.note = served.note;
  return served;
}

// Stores the engine's answer for later questions and, for a completion that was served from the
// cache, first counts how the two differ. The entry goes under k1, under k3 if there is one, and
// under k2 for a completion or hover whose type is known. Nothing is stored if trim() gives
// nothing or the answer leads to a deleted file.
void Layer::keep(Asked const& asked, json const& answer, std::optional<Served> const& served, std::int64_t took) {
  if (asked.kind == Kind::completion && served) {
    auto [gone, added] =
        served->text ? answer::difference(served->text->labels, answer) : answer::difference(served->reply, answer);
    ++(gone == 0 && added == 0 ? same_ : different_);
    items_gone_ += gone;
    items_added_ += added;
    if (gone + added != 0) {
      base::log::info("answer {} {}:{}:{} {} source=engine certainty=authoritative took={}ms replaced={} diff=-{}/+{}",
                      answer::name_of(asked.kind), std::filesystem::path(asked.path).filename().string(),
                      asked.position.line + 1, asked.position.character + 1, answer::name_of(asked.context.place), took,
                      answer::name_of(served->provenance.source), gone, added);
    }
  }
  auto result = answer::trim(asked.kind, answer);
  if (!result) return;
  // An answer the engine gave from what it built before a file was deleted.
  if (answer::names_file(*result, gone_names_)) return;
  answer::Now now = now_(asked);
  answer::Entry entry;
  entry.kind = asked.kind;
  entry.result = std::move(*result);
  entry.fingerprint = asked.fingerprint;
  entry.elsewhere_generation = now.elsewhere_generation;
  entry.local_hash = asked.context.local_hash;
  entry.asked = asked.uri;
  if (asked.kind == Kind::completion) {
    entry.word = asked.context.word;
    json const* incomplete = answer.is_object() ? lsp::find(answer, "isIncomplete") : nullptr;
    // By the protocol a bare array is a full list, and so is an object whose isIncomplete is
    // missing or false.
    entry.complete = answer.is_array() || (answer.is_object() && (incomplete == nullptr || *incomplete == false));
  }
  entry.kept_at = ms_of(clock_.wall_now());
  entry.root = root_;
  // The type may not be known yet. The entry is then kept without a provider, and learn_type()
  // fills it in later.
  auto type = type_of_(asked);
  if (answer::is_jump(asked.kind)) {
    if (auto location = first_location(answer)) {
      if (gone_.contains(base::path_key(location->path, base::host_folds_case()))) return;
      entry.provider = location->path;
      entry.provider_line = location->line;
      entry.provider_generation = generation_(location->path);
    }
  } else if (type) {
    entry.provider = type->provider;
    // type_key puts the line after the last colon, so earlier ones do not matter:
    // "ns::A@/p/a.h:12" gives 12. stoi throws on text that is no number or one too large, and -1
    // then marks the line as unknown.
    auto colon = type->key.rfind(':');
    entry.provider_line = -1;
    if (colon != std::string::npos) {
      try {
        entry.provider_line = std::stoi(type->key.substr(colon + 1));
      } catch (std::exception const&) {
        entry.provider_line = -1;
      }
    }
    entry.provider_generation = generation_(type->provider);
  }
  if (asked.k3) store_.put(*asked.k3, entry);
  if (type && (asked.kind == Kind::completion || asked.kind == Kind::hover)) {
    store_.put(answer::k2(asked.kind, asked.context.place, type->key), entry);
  }
  // Comes last because it moves the entry that the puts above copy.
  store_.put(asked.k1, std::move(entry));
}

// Records where the type behind a question is declared, under the place and, if there is one,
// under the spelling. An answer already kept for the place gets its provider now and is filed
// under the type as well, so that questions from other files can find it through k2.
void Layer::learn_type(Asked const& asked, std::string const& type, std::string const& provider, std::int32_t line) {
  if (type.empty() || provider.empty()) return;
  Type learned{answer::type_key(type, provider, line), provider, generation_(provider)};
  if (asked.spelled_type) spelled_types_[*asked.spelled_type] = learned;
  place_types_[asked.k1] = learned;
  // A table that grows too large is emptied at once, the type just learned included; the code
  // below works with the local copy.
  if (place_types_.size() > 20000) place_types_.clear();
  if (spelled_types_.size() > 4000) spelled_types_.clear();
  count_background("learned");
  if (answer::Entry* kept = store_.find(asked.k1)) {
    // A copy, since kept points into the store that the puts below change.
    answer::Entry copy = *kept;
    copy.provider = provider;
    copy.provider_line = line;
    copy.provider_generation = learned.generation;
    store_.put(answer::k2(asked.kind, asked.context.place, learned.key), copy);
    store_.put(asked.k1, std::move(copy));
  }
}

bool Layer::knows_type(Asked const& asked) const {
  return place_types_.contains(asked.k1) || (asked.spelled_type && spelled_types_.contains(*asked.spelled_type));
}

// Notes one change to a file. Both counters rise, so now_() sees nothing new elsewhere for that
// file and one more change for each of the others.
void Layer::changed(std::string const& path) {
  if (file_changes_.size() >= MOST_CHANGED_FILES) {
    // Dropping the counts per file breaks the comparison with earlier generations, so the jump
    // moves the value of every file past those handed out before.
    file_changes_.clear();
    layer_generation_ += 0x100000;
  }
  ++file_changes_[base::path_key(path, base::host_folds_case())];
  ++layer_generation_;
}

// No file's own counter rises with it, so the jump shows as a change elsewhere for every file at
// once.
void Layer::everything_changed() { layer_generation_ += 0x100000; }

void Layer::forget_all() {
  store_.erase_if([](answer::Entry const&) { return true; });
  place_types_.clear();
  spelled_types_.clear();
  came_back_empty_.clear();
  // Noting the emptied store as saved keeps save() from writing it over the file on disc until
  // something new is kept.
  saved_changes_ = static_cast<std::int64_t>(store_.changes());
}

// Drops the answers that came from deleted files or name one, and remembers the files so that
// keep() refuses late answers about them until file_back() is called.
std::size_t Layer::forget_files(std::span<std::string const> paths) {
  if (paths.empty()) return 0;
  bool const fold = base::host_folds_case();
  // The memory of deleted files is bounded: when the new paths do not fit, the old ones are
  // forgotten first.
  if (gone_.size() + paths.size() > MOST_GONE_FILES) gone_.clear();
  std::unordered_set<std::string> keys;
  answer::FileNames names;
  for (std::string const& path : paths) {
    std::string key = base::path_key(path, fold);
    names.emplace(base::file_name(path));
    gone_.insert_or_assign(key, std::string(base::file_name(path)));
    keys.insert(std::move(key));
  }
  names_of_gone_();
  return store_.erase_if([&](answer::Entry const& entry) {
    return (!entry.provider.empty() && keys.contains(base::path_key(entry.provider, fold))) ||
           answer::names_file(entry.result, names);
  });
}

void Layer::file_back(std::string const& path) {
  if (gone_.erase(base::path_key(path, base::host_folds_case())) != 0) names_of_gone_();
}

// Rebuilt as a whole because names can repeat: with a/x.h and b/x.h both gone, the return of one
// must leave the name x.h in place for the other.
void Layer::names_of_gone_() {
  gone_names_.clear();
  for (auto const& [key, name] : gone_) gone_names_.insert(name);
}

void Layer::count_served(Asked const& asked, Served const& served, double took) {
  ++answer_counts_[std::format("{} {}", answer::name_of(asked.kind), answer::name_of(served.provenance.source))];
  push_window(served_ms_, took);
  items_in_doubt_ += served.in_doubt;
}

void Layer::count_engine(Asked const& asked, double took) {
  ++answer_counts_[std::format("{} engine", answer::name_of(asked.kind))];
  push_window(engine_ms_, took);
}

std::string Layer::log_line(Asked const& asked, Served const& served, std::int64_t took) const {
  return std::format("answer {} {}:{}:{} {} source={} certainty={} age={}s took={}ms{}", answer::name_of(asked.kind),
                     std::filesystem::path(asked.path).filename().string(), asked.position.line + 1,
                     asked.position.character + 1, answer::name_of(asked.context.place),
                     answer::name_of(served.provenance.source), answer::name_of(served.provenance.certainty),
                     served.provenance.age_ms / 1000, took, served.provenance.engine_pending ? " engine=pending" : "");
}

// Decides whether an entry from the names directory holds for this workspace too. With the
// writer's root /w/a and ours /w/b, /usr/include/vector is accepted and /w/a/x.h refused. An entry
// without a provider depends on no known file and passes.
bool Layer::shared_answer_usable_(json const& entry) const {
  if (!entry.is_object()) return false;
  auto text = [&](std::string_view name) {
    json const* value = lsp::find(entry, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  std::string provider = text("provider");
  if (provider.empty()) return true;
  bool fold = base::host_folds_case();
  if (!root_.empty() && base::is_within(provider, root_, fold)) return true;
  // Outside the root of the workspace that kept it: the standard library or
  // a package, the same for every project. Without a root, nobody can tell.
  std::string writer = text("root");
  return !writer.empty() && !base::is_within(provider, writer, fold);
}

json Layer::report() const {
  return json{{"answers", answer_counts_},
              {"background", background_counts_},
              {"budgetMs", settings_.budget},
              {"cache", settings_.cache},
              {"entries", store_.size()},
              {"fromCache", percentiles(served_ms_)},
              {"fromEngine", percentiles(engine_ms_)},
              {"itemsInDoubt", items_in_doubt_},
              {"kilobytes", store_.bytes() / 1024},
              {"replaced",
               {{"different", different_}, {"itemsAdded", items_added_}, {"itemsGone", items_gone_}, {"same", same_}}},
              {"types", spelled_types_.size() + place_types_.size()}};
}

// Restores the answers and learned types of the last session, then adds the shared answers that
// hold here. A names file that cannot be read or parsed is passed over.
void Layer::load() {
  if (!enabled() || settings_.cache != "on" || answers_file_.empty()) return;
  auto started = clock_.now();
  auto text = read_limited(answers_file_);
  if (!text) return;
  json document = parsed(*text);
  json const* format = document.is_object() ? lsp::find(document, "format") : nullptr;
  json const* store = document.is_object() ? lsp::find(document, "store") : nullptr;
  if (format == nullptr || *format != 1 || store == nullptr || !store_.adopt(*store)) {
    // Another version may still read it: leave it where it is; our first
    // save replaces it.
    base::log::info("answers: {} is not one this version reads; starting without it", answers_file_);
    return;
  }
  auto types = [&](std::string_view member, std::unordered_map<std::string, Type>& into) {
    json const* all = lsp::find(document, member);
    if (all == nullptr || !all->is_object()) return;
    for (auto const& [name, value] : all->items()) {
      if (!value.is_object()) continue;
      json const* key = lsp::find(value, "key");
      json const* path = lsp::find(value, "path");
      Type type{key != nullptr && key->is_string() ? key->get<std::string>() : "",
                path != nullptr && path->is_string() ? path->get<std::string>() : "", 0};
      // The generation is not part of the saved file; it is taken from the provider as it is now.
      type.generation = generation_(type.provider);
      into[name] = std::move(type);
    }
  };
  types("placeTypes", place_types_);
  types("spelledTypes", spelled_types_);
  if (!names_directory_.empty()) {
    for (std::string const& file : base::children(names_directory_)) {
      std::string name = std::filesystem::path(file).filename().string();
      if (name.size() <= 4 || !name.ends_with(".json")) continue;
      if (auto names = read_limited(file)) {
        json shared = parsed(*names);
        if (shared.is_discarded()) continue;
        if (json* entries = shared.is_object() && shared.contains("entries") ? &shared["entries"] : nullptr;
            entries != nullptr && entries->is_array()) {
          json usable = json::array();
          // Filtered before adopt(), so that answers about another project's own files do not
          // enter the store.
          for (json& entry : *entries) {
            if (shared_answer_usable_(entry)) usable.push_back(std::move(entry));
          }
          *entries = std::move(usable);
        }
        store_.adopt(shared);
      }
    }
  }
  // What was just loaded counts as saved, so save() has nothing to write until the store changes
  // again.
  saved_changes_ = static_cast<std::int64_t>(store_.changes());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
  base::log::info("answers: {} kept from the last session ({} KB), read in {} ms", store_.size(), store_.bytes() / 1024,
                  ms);
}

// Writes the store if it changed since the last save, and no more than once in 60 seconds unless
// final is set. The workspace's own file comes first; the shared names are merged after it.
void Layer::save(bool final) {
  if (!enabled() || settings_.cache != "on" || answers_file_.empty() || !may_save_) return;
  auto changes = static_cast<std::int64_t>(store_.changes());
  if (changes == saved_changes_) return;
  auto now = clock_.now();
  if (!final && last_save_ && now - *last_save_ < std::chrono::seconds(60)) return;
  // Set before the write, so a failed one also waits 60 seconds for the next try, unless that is
  // the final save.
  last_save_ = now;
  json doc = store_.to_json(false);
  json& entries = doc["entries"];
  std::uint64_t total = 0;
  // Entries are kept from the end of the list while they fit. With room for 100 bytes and sizes
  // 50, 60 and 30, the total runs 30, 90, 140: keep_from stays at 1, and the first entry is
  // dropped.
  std::size_t keep_from = entries.size();
  while (keep_from > 0) {
    total += entries[keep_from - 1].dump().size();
    if (total > SAVED_BYTES) break;
    --keep_from;
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep_from));
  auto types = [](std::unordered_map<std::string, Type> const& from) {
    json out = json::object();
    for (auto const& [name, type] : from) out[name] = json{{"key", type.key}, {"path", type.provider}};
    return out;
  };
  json file = {{"format", 1},
               {"placeTypes", types(place_types_)},
               {"spelledTypes", types(spelled_types_)},
               {"store", std::move(doc)}};
  std::filesystem::path target(answers_file_);
  (void)os::fs::create_directories(target.parent_path());
  if (auto written = os::fs::write_atomic(target, file.dump(-1, ' ', false, json::error_handler_t::replace),
                                          os::fs::durability::unflushed);
      !written) {
    // Not noted as saved: the next save writes again, the last one too.
    base::log::warning("answers: could not keep them in {}: {}", answers_file_, written.error().message());
    return;
  }
  saved_changes_ = changes;
  if (names_directory_.empty()) return;
  json names = store_.to_json(true);
  if (names["entries"].empty()) return;
  answer::Store shared(SAVED_BYTES);
  std::string names_file = base::join_path(names_directory_, "names.json", base::host_path_style());
  if (auto text = read_limited(names_file)) {
    json existing = parsed(*text);
    if (!existing.is_discarded()) shared.adopt(existing);
  }
  // The names file may hold entries of other workspaces, which are to stay. Keys that this store
  // holds are removed from the copy first, so that under them the answer of this session remains.
  for (json const& entry : names["entries"]) shared.erase(entry["key"].get<std::string>());
  shared.adopt(names);
  (void)os::fs::create_directories(names_directory_);
  (void)os::fs::write_atomic(names_file, shared.to_json(true).dump(-1, ' ', false, json::error_handler_t::replace),
                             os::fs::durability::unflushed);
}

}  // namespace orchestrator::answering
