// Kept semantic tokens on disk: the token file format, the file names, and
// the edit list between two encoded answers.
//
// A token file holds the tokens the compiler engine computed for one
// document under a key that hashes everything they depend on, so a document
// opened again can be answered before the engine has parsed it. The format:
// "MARNELTK", a version byte 1, then unsigned LEB128 numbers: the key's
// length, the key, the token count and five numbers per token in LSP's
// relative encoding. Nothing follows the last number. A file that does not
// read back exactly is simply not used; it is never deleted for that.
//
// Pure functions, except prune_cache, which removes files.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/documents/tokens.h"

namespace orchestrator::highlights {

using json = lsp::json;

// Token files are read whole; a larger file is not one of ours.
inline constexpr std::uint64_t MOST_CACHE_FILE_BYTES = 64ULL << 20;

// One change of a document's text, in the coordinates of the text before it.
struct Edit {
  base::Position start;
  base::Position end;  // exclusive
  std::int32_t newlines = 0;
  // UTF-16 length of the inserted text after its last line feed (of all of
  // it when it has none).
  std::int32_t last_line_length = 0;
};

// The edits of a didChange "contentChanges" array against the text before
// it; a full replacement becomes the one range that differs.
std::vector<Edit> edits_of(std::string_view old_text, json const& content_changes);
// Moves the tokens across one edit; those it touches are dropped.
void shift(std::vector<tokens::Token>& tokens, Edit const& edit);
// The tokens that overlap the range, in order.
std::vector<tokens::Token> within(std::span<tokens::Token const> tokens, base::Range const& range);

struct CacheFile {
  std::string key;
  std::vector<tokens::Token> tokens;  // sorted by line and start
};

// "{:016x}.tokens" of the FNV-1a hash of the text from 0x14650fb0739d0383.
std::string cache_file_name(std::string_view path_key);
std::string encode_cache(CacheFile const& file);
// Nothing for another magic or version, a truncated or trailing byte, a
// value of 2^32 or more, or a token count larger than the file.
std::optional<CacheFile> decode_cache(std::string_view bytes);
// The single SemanticTokensEdit that turns `old` into `fresh` (none when
// they are equal).
json edits_between(std::span<std::uint32_t const> old, std::span<std::uint32_t const> fresh);
// Compared only with digests of the same process.
std::uint64_t digest(std::span<tokens::Token const> tokens);
// Keeps the newest ".tokens" files within both limits; the bytes removed.
std::uint64_t prune_cache(std::string const& directory, std::uint64_t most_files, std::uint64_t most_bytes);

// What is kept for one open document: its last known tokens, in the
// coordinates of `version`, and what the editor was last sent.
struct Kept {
  std::vector<tokens::Token> tokens;
  bool has_tokens = false;
  std::int64_t version = 0;
  // The core engine's own answer for exactly `version`, or a token file
  // whose key matches the text; nothing since could have changed them.
  bool settled = false;
  std::optional<std::int64_t> asked_version;
  bool unsaved_edits = false;
  bool from_disk = false;
  bool disk_tried = false;
  std::string key;
  std::string result_id;
  std::vector<std::uint32_t> data;  // sent with result_id: the next delta's base
  std::optional<std::int64_t> sent_version;
  std::uint64_t sent_digest = 0;
  // Rises with every change of `tokens`; what was computed from them holds
  // while it stays.
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> digest_revision;
  std::uint64_t tokens_digest = 0;
  // The data of the last whole reply composed from `tokens` alone, as text,
  // for the revision and result id it was made with: asked again for an
  // unchanged document, it goes out as it is behind a fresh result id.
  std::shared_ptr<std::string const> reply_text;
  std::uint64_t reply_revision = 0;
  std::string reply_result_id;
};

// digest(kept.tokens), computed once per revision.
std::uint64_t digest_of(Kept& kept);

// The kept tokens of a workspace by document URI as the editor spelled it,
// with each document's recent edits, so that an engine answer computed for
// an older version can be brought forward. Session thread only.
class Store {
 public:
  struct Change {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<Edit> edits;
  };
  static constexpr std::size_t MOST_CHANGES = 512;
  static constexpr std::size_t MOST_COMPOSE_TIMES = 256;

  Kept& at(std::string const& uri) { return kept_[uri]; }
  Kept* find(std::string const& uri);
  void forget(std::string const& uri);
  void edited(std::string const& uri, std::int64_t from, std::int64_t to, std::span<Edit const> edits);
  // False when the answer is for a version whose edits are no longer known.
  bool engine_answered(std::string const& uri, std::int64_t asked, std::int64_t current,
                       std::vector<tokens::Token> tokens, bool exact);
  std::string remember(std::string const& uri, std::vector<std::uint32_t> data);
  // A new result identifier for the data last remembered, sent once more.
  std::string remember_again(std::string const& uri);
  void composed(double ms);
  void unsettle_all();
  void unsettle_except(std::string const& uri);
  // Every document's kept tokens go, as if none had been computed; what the
  // editor was sent stays, so its next delta and refresh still follow.
  void forget_tokens();
  json report() const;

  std::uint64_t exact = 0, stand_in = 0, waited = 0, deltas = 0, refreshes = 0, dropped = 0;
  std::uint64_t hits = 0, misses = 0, writes = 0;

 private:
  std::map<std::string, Kept> kept_;
  std::map<std::string, std::deque<Change>> history_;
  std::uint64_t next_result_ = 1;
  std::deque<double> compose_ms_;
};

}  // namespace orchestrator::highlights
