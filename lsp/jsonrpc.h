// JSON-RPC messages and their Content-Length framing.
//
// Every byte between the server and its editor, and between the server and a
// child that speaks Content-Length frames (the clangd engine), passes through
// this file: FrameReader cuts a growing byte stream into messages, encode_frame
// and dump give the text form of an outgoing message, kind_of classifies an
// incoming one, and the builders make the four JSON-RPC 2.0 shapes.
//
// Everything here is a pure function or a value type: nothing blocks, starts a
// thread or logs. A FrameReader belongs to the one thread that reads its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lsp {

// Objects are std::maps, so every dumped object lists its members sorted by
// key in byte order.
using json = nlohmann::json;

inline constexpr std::size_t MAX_HEADER_SECTION = 65536;
inline constexpr std::uint64_t DEFAULT_MAX_BODY = 268435456;  // 256 MiB
// Deeper values are refused by parse: dumping, copying and comparing a json
// value recurse once per level, so a hostile peer could otherwise overflow a
// thread's stack with a few megabytes of "[[[[". No real message comes close.
inline constexpr std::size_t MAX_NESTING = 1000;

// The message of the rejection of a frame whose length passes max_body.
inline constexpr std::string_view MESSAGE_TOO_LARGE = "message too large";

enum class MessageKind : std::uint8_t { request = 0, notification = 1, response = 2, invalid = 3 };

inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t INVALID_REQUEST = -32600;
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t INVALID_PARAMS = -32602;

// The error answer owed for a message that cannot be carried out as sent;
// its id is null where the message carries none a request may carry.
struct Refusal {
  json id;
  std::int32_t code = INVALID_REQUEST;
  std::string message;
};

// Cuts Content-Length frames out of the bytes fed to it. Each call of next()
// yields at most one message or one rejected frame; an empty optional means
// more bytes are needed. The reader is never reset by a rejection: the caller
// logs it and keeps calling next().
//
// After a header section it refuses, the reader finds its footing at the
// next "Content-Length" (any letter case), since the refused frame's body
// has no known end: one such rejection costs that frame alone, not the
// frames behind it. That is the next one after the refused section, or one
// inside it that bytes before it on its line hid from the line's name (the
// rest of a body a wrong length cut short, glued to the next header).
//
// Cost is linear in the bytes fed: the header search resumes where it
// stopped, a found header is remembered while its body accumulates, and
// consumed bytes are dropped from the front only when that is amortised.
class FrameReader {
 public:
  using Result = std::optional<std::expected<json, base::Error>>;

  std::uint64_t max_body = DEFAULT_MAX_BODY;

  void feed(std::string_view bytes);
  // With result_text: emptied, then given the text of the message's result
  // when the message is a response that result_text_of reads.
  Result next(std::string* result_text = nullptr);

  // The bytes received and not yet consumed; its first byte is the first
  // byte of the next frame's header section.
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  // The memory the buffer holds. Room reserved for a large body is given
  // back once the frame is consumed, so one large message does not keep its
  // size for the life of the stream.
  std::size_t capacity() const { return buffer_.capacity(); }

  // After next() rejected a frame: the answer owed for it. A body that is
  // not JSON, or a header section without a usable length (none, two
  // different ones) or too long to be one, is a parse error, with id null
  // since no id can be read from it; a request that parse refused only for
  // its nesting or its parsed size is refused with its own id (see
  // lsp::refused_request). After "message too large", whose body is
  // skipped unread, an invalid request for id null naming the limit. Reset
  // by the next call of next().
  std::optional<Refusal> const& refusal() const { return refusal_; }

  // A frame whose length passes max_body is rejected once, as soon as its
  // header is read; its body is then skipped as it arrives, never buffered
  // and never read as header bytes. The declared body length of the frame
  // rejected last, and how many of its bytes are still to come (0 once the
  // frame has ended).
  std::uint64_t skipped_length() const { return skipped_length_; }
  std::uint64_t skipping() const { return skip_left_; }

 private:
  void consume_(std::size_t count);
  void clear_();
  void release_();

  std::string buffer_;
  std::size_t start_ = 0;  // consumed bytes at the front of buffer_
  std::size_t scan_ = 0;   // relative to start_: no terminator begins before a '\n' at or past this
  // Set once a header section with a usable length has been read, so the
  // header is not parsed again while its body arrives.
  bool have_header_ = false;
  // After a refused header section: bytes are dropped up to the next
  // "Content-Length".
  bool resync_ = false;
  std::size_t body_offset_ = 0;  // relative to start_
  std::uint64_t body_length_ = 0;
  std::uint64_t skipped_length_ = 0;
  std::uint64_t skip_left_ = 0;
  std::optional<Refusal> refusal_;
};

// Strict JSON of exactly one value, without comments (the escape of a lone
// surrogate reads as U+FFFD, lsp/jsontext.h); any failure is
// "json-parse" / "invalid JSON", and a value whose parsed form would take
// more than MAX_PARSED_BYTES (lsp/jsontext.h) is refused, unbuilt, with
// "json-parse" / "message too large: ...".
std::expected<json, base::Error> parse(std::string_view text);

// Compact text: no spaces, non-ASCII written as is, invalid UTF-8 replaced by
// U+FFFD.
std::string dump(json const& value);

// "Content-Length: N\r\n\r\n" followed by dump(value).
std::string encode_frame(json const& value);

// An id a request may carry: an integer or a string. JSON-RPC allows null
// and fractions too, but the language server protocol and MCP do not, and
// an answer to null could not be told from the answer to a parse error.
bool is_request_id(json const& id);

// A method that is a string makes a request when the message carries an id
// a request may carry, a notification when it carries no id at all, and an
// invalid message when it carries any other id.
MessageKind kind_of(json const& message);

// Results up to this size are kept as text beside their value; larger ones
// (semantic tokens, long completion lists) are ones the server rewrites, and
// a copy would double what the reader holds.
inline constexpr std::size_t RESULT_TEXT_BOUND = 1u << 20;

// The text of a response's result inside body, the frame message was parsed
// from, so a result passed on unchanged need not be written again: found
// when body is written compactly with its members in key order, as
// {"id":N,"jsonrpc":"2.0","result":...}, message has those three members
// alone, and the result is at most RESULT_TEXT_BOUND bytes.
std::optional<std::string_view> result_text_of(std::string_view body, json const& message);

// The answers JSON-RPC 2.0 owes for a message that is no valid request,
// notification or response:
// - not an object, an id that is_request_id refuses, or no method name (and
//   no result or error): INVALID_REQUEST, with the message's id when a
//   request may carry it, else with null;
// - a request whose "jsonrpc" is not "2.0": INVALID_REQUEST;
// - a request whose params are neither an object nor an array:
//   INVALID_PARAMS. Params of null pass as absent: some editors send them
//   so for shutdown.
// A batch (an array) is not supported: an empty one is one invalid request,
// and each member is answered as a message alone, a valid request as
// unsupported. Notifications (a string method, no id), whatever their
// version or params, and responses (a result or an error, no method) are
// never answered: empty.
std::vector<Refusal> refusals(json const& message);

json make_request(json const& id, std::string_view method, json params);
json make_notification(std::string_view method, json params);
json make_result(json const& id, json result);
json make_error(json const& id, std::int32_t code, std::string_view message, json data);

json const* find(json const& object, std::string_view key);
json const* find_path(json const& value, std::span<std::string_view const> keys);
inline json const* find_path(json const& value, std::initializer_list<std::string_view> keys) {
  return find_path(value, std::span<std::string_view const>(keys.begin(), keys.size()));
}
std::optional<std::string> string_at(json const& object, std::string_view key);
std::optional<std::int64_t> int_at(json const& object, std::string_view key);

}  // namespace lsp
