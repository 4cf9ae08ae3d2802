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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/tokens.h"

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

}  // namespace orchestrator::highlights
