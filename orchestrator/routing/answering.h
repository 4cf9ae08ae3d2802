// The answering layer: the part of the answer cache a workspace talks to.
//
// It turns an editor request into a question (Asked), finds a kept answer
// for it under its K1, K2 or K3 key and judges how far it can be trusted,
// composes the reply served at once (Served), keeps the engine's own answer
// when it comes, learns receiver types so answers can be shared between
// places, and keeps its answers between sessions in answers.json (one
// workspace) and names.json (qualified names, shared by all workspaces).
//
// One layer per workspace, used only from the session thread; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "orchestrator/routing/answer.h"

namespace orchestrator::answering {

using json = lsp::json;

struct Settings {
  // "on" (kept, also in files), "memory" (kept while running), "off".
  std::string cache = "on";
  std::int64_t budget = 450;
  bool prefetch = true;
  answer::Marks marks = answer::Marks::subtle;
  bool agents_authoritative = false;
};

struct Asked {
  answer::Kind kind = answer::Kind::completion;
  answer::Context context;
  std::string uri;
  std::string path;
  std::string text;
  base::Position position;
  std::string fingerprint;
  std::string k1;
  std::optional<std::string> k3;
  std::string qualifier;
  std::optional<std::string> spelled_type;
};

struct Found {
  answer::Entry entry;
  std::string key;
  answer::Source source = answer::Source::cache_k1;
  answer::Certainty certainty = answer::Certainty::uncertain;
  bool provider_changed = false;
};

struct Served {
  json reply;
  answer::Provenance provenance;
  std::string note;
  std::uint64_t in_doubt = 0;
  // A completion served as text instead (reply then null): shared, so that
  // the reply and the check kept in the background need no copy of it.
  std::shared_ptr<answer::ComposedText const> text;
};

// Answer files are read whole; anything larger is not one of ours.
inline constexpr std::uint64_t MOST_ANSWER_FILE_BYTES = 16ULL << 20;
inline constexpr std::uint64_t STORE_BYTES = 0x2000000;
inline constexpr std::uint64_t SAVED_BYTES = 0x800000;

// 16 lower-case hex digits of what an answer at a file depends on: the
// base text, the ordered texts, the sorted unordered ones and the text's
// preamble (comments, blank and preprocessor lines, "module;"). Code below
// the preamble does not move it. Stored in files, so it uses the fixed hash
// of orchestrator/hash.h.
std::string fingerprint(std::string_view base, std::span<std::string const> ordered,
                        std::span<std::string const> unordered, std::string_view text);

class Layer {
 public:
  struct Type {
    std::string key;
    std::string provider;
    std::uint64_t generation = 0;
  };
  using TextOf = std::function<std::optional<std::string>(std::string const& path)>;

  // The clock dates kept answers and paces the saves.
  Layer(Settings settings, std::string const& store_directory, std::string names_directory, TextOf text_of,
        base::Clock clock = {});

  Settings const& settings() const { return settings_; }
  bool enabled() const { return settings_.cache != "off"; }
  answer::Store const& store() const { return store_; }
  answer::Store& store() { return store_; }

  std::optional<Asked> read(std::string_view method, std::string const& uri, std::string const& path,
                            std::string const& text, json const& params, std::string const& fingerprint) const;
  std::optional<Found> lookup(Asked const& asked);
  // With as_text, a completion comes as Served::text.
  std::optional<Served> serve(Asked const& asked, Found const& found, bool as_text = false) const;
  void keep(Asked const& asked, json const& answer, std::optional<Served> const& served, std::int64_t took);
  void learn_type(Asked const& asked, std::string const& type, std::string const& provider, std::int32_t line);
  bool knows_type(Asked const& asked) const;
  void changed(std::string const& path);
  void everything_changed();
  // Every kept answer and learned type goes; the next save writes only what
  // is kept after this.
  void forget_all();
  // The files were deleted: every kept answer that names one (as its
  // provider, or by a string of its result) is forgotten, and until a file
  // is back no answer naming it is kept, since the engine can still answer
  // from what it built before. Serving such an answer while the engine is
  // slow would show what no longer exists. How many were forgotten.
  std::size_t forget_files(std::span<std::string const> paths);
  // The file is on disk again (made or written).
  void file_back(std::string const& path);

  // The next place of the document worth asking a completion for ahead of
  // the user: a member or qualified place inside a function body, nearest
  // first to where the user last completed, not yet answered and not found
  // empty since the last change.
  std::optional<base::Position> prefetch_place(std::string const& uri, std::string_view text, base::Position position,
                                               std::string const& fingerprint) const;
  void prefetch_came_back_empty(Asked const& asked);
  static constexpr std::size_t MOST_EMPTY_PREFETCHES = 4096;

  void count_served(Asked const& asked, Served const& served, double took);
  void count_engine(Asked const& asked, double took);
  void count_background(std::string const& name) { ++background_counts_[name]; }
  std::string log_line(Asked const& asked, Served const& served, std::int64_t took) const;
  // Settings, store size, answers by kind and source, latencies of cache and
  // engine, how the engine's completions differed, background outcomes.
  json report() const;

  // Only the holder of the workspace's lease writes its answers file.
  void set_may_save(bool may) { may_save_ = may; }
  // The workspace's root: answers kept here carry it, and a shared answer
  // kept by another workspace is used only where its provider lies outside
  // that workspace's root or inside this one.
  void set_root(std::string root) { root_ = std::move(root); }
  void load();
  // A failed write stays pending: the next save tries again, final or not.
  void save(bool final);

  std::uint64_t generation() const { return layer_generation_; }
  std::uint64_t same() const { return same_; }
  std::uint64_t different() const { return different_; }
  std::map<std::string, std::uint64_t> const& answer_counts() const { return answer_counts_; }
  std::map<std::string, std::uint64_t> const& background_counts() const { return background_counts_; }

  // The file-change table is bounded: past this many paths it starts again,
  // which moves every generation as everything_changed does.
  static constexpr std::size_t MOST_CHANGED_FILES = 100000;
  // Deleted files remembered at most; past it the table starts again.
  static constexpr std::size_t MOST_GONE_FILES = 4096;

 private:
  std::uint64_t generation_(std::string const& path) const;
  answer::Now now_(Asked const& asked) const;
  std::optional<Type> type_of_(Asked const& asked) const;
  std::optional<std::string> file_text_(std::string const& path) const;
  bool shared_answer_usable_(json const& entry) const;
  // gone_names_ made again from gone_.
  void names_of_gone_();
  std::optional<Found> try_(std::string const& key, answer::Source source, Asked const& asked, answer::Now const& now);

  Settings settings_;
  base::Clock clock_;
  std::string answers_file_;
  std::string names_directory_;
  TextOf text_of_;
  answer::Store store_{STORE_BYTES};
  std::unordered_map<std::string, std::uint64_t> file_changes_;
  // Deleted files not back yet, path key -> file name, and those names.
  std::unordered_map<std::string, std::string> gone_;
  answer::FileNames gone_names_;
  std::uint64_t layer_generation_ = 0;
  std::unordered_map<std::string, Type> place_types_;
  std::unordered_map<std::string, Type> spelled_types_;
  std::int64_t saved_changes_ = -1;
  std::optional<std::chrono::steady_clock::time_point> last_save_;
  bool may_save_ = true;
  std::string root_;
  std::map<std::string, std::uint64_t> answer_counts_;
  std::deque<double> served_ms_, engine_ms_;
  std::uint64_t same_ = 0, different_ = 0, items_gone_ = 0, items_added_ = 0, items_in_doubt_ = 0;
  std::map<std::string, std::uint64_t> background_counts_;
  // K1 key of a prefetch that came back empty → "{fingerprint}|{generation}".
  std::unordered_map<std::string, std::string> came_back_empty_;
};

}  // namespace orchestrator::answering
