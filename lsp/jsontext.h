// JSON text to lsp::json values, fast and within a memory budget.
//
// Every message from the editor and from clangd becomes a value here, and the
// largest of them (semantic tokens, completion lists of whole libraries) are
// tens of megabytes. The general-purpose parser of the JSON library spends
// most of its time on numbers and strings and grows its arrays by doubling,
// so a 64 MiB array of integers took twenty times its size in memory.
//
// parse_text reads the text twice. The first pass checks it strictly, counts
// the elements of every array and adds up what the values will take in
// memory; a text over the budget is refused before anything is built. The
// second pass builds the values into arrays of exactly their size. Accepted
// texts and the values they give are those of nlohmann's strict parser, which
// the fuzz target checks: a leading byte-order mark is skipped, the last of
// two equal keys wins, an integer that fits no 64-bit type becomes a double,
// and a double that overflows is refused. Two differences: nlohmann stops
// reading at a zero byte after a value and accepts "1\0x"; that is not JSON
// and is refused here. And nlohmann refuses the escape of a surrogate without
// its other half, which JavaScript writes for a string that holds one (an
// editor's buffer may): it is read here as U+FFFD, one UTF-16 unit like the
// surrogate, so that an edit that carries one is not lost.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lsp {

// What the parsed form of one message may take, counted as the values'
// storage with the allocator's per-block cost. A real message stays far
// below; a peer sending [{},{},...] within the body limit would otherwise
// make the server allocate gigabytes.
inline constexpr std::uint64_t MAX_PARSED_BYTES = std::uint64_t{1} << 30;  // 1 GiB

// The message of the error for a text that is not exactly one JSON value.
inline constexpr std::string_view INVALID_JSON = "invalid JSON";

// Errors: "json-parse" / "invalid JSON" for a text that is not exactly one
// JSON value or nests deeper than max_depth; "json-parse" / "message too
// large: its parsed form would exceed N MiB" past the budget.
std::expected<nlohmann::json, base::Error> parse_text(std::string_view text, std::size_t max_depth,
                                                      std::uint64_t budget = MAX_PARSED_BYTES);

// The length of the well-formed UTF-8 sequence at p, before end (no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
int utf8_length(char const* p, char const* end);
// Whether the whole text is well-formed UTF-8, as JSON text must carry it.
bool valid_utf8(std::string_view text);

// Compact text, exactly as nlohmann's dump(-1, ' ', false, replace) writes it:
// members in key order, non-ASCII written as is, and a string holding
// invalid UTF-8 written with U+FFFD in its place. Numbers and plain strings
// are written directly instead of through an output adapter per character.
std::string write_text(nlohmann::json const& value);
// The same, appended to out; a string alone (an object's key, say) as
// write_text writes a string value.
void append_text(nlohmann::json const& value, std::string& out);
void append_string_text(std::string_view text, std::string& out);

// A request that parse_text refuses only for nesting deeper than max_depth
// or for its budget, so that its sender can be answered: its id (an integer
// or a string) and why. The text up to where the check stopped must be
// well-formed, a top-level object whose "id" and string "method" members
// come before that point, with no "result" or "error" member (a response is
// never answered). Costs one more pass of the check; no value otherwise.
struct RefusedRequest {
  nlohmann::json id;
  bool too_deep = false;  // else past the budget
};
std::optional<RefusedRequest> refused_request(std::string_view text, std::size_t max_depth,
                                              std::uint64_t budget = MAX_PARSED_BYTES);

// The memory that parse_text counts for the parsed form of a valid text.
std::uint64_t parsed_size(std::string_view text, std::size_t max_depth);

}  // namespace lsp
