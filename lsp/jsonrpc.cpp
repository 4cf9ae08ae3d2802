// Content-Length framing, strict parsing, compact output, classification and
// the JSON-RPC message builders.
#include "lsp/jsonrpc.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <format>
#include <limits>

#include "base/text.h"
#include "lsp/jsontext.h"

namespace lsp {
namespace {

constexpr std::string_view CONTENT_LENGTH = "Content-Length";
// Consumed bytes below this count are not worth moving the buffer for.
constexpr std::size_t COMPACT_AFTER = 4096;
// Room the buffer may keep between frames; what a larger frame reserved is
// given back once it is consumed.
constexpr std::size_t KEEP_ROOM = std::size_t{1} << 20;

// The length the header section's qualifying Content-Length lines give.
// Lines that do not qualify are ignored, repeats of one value are harmless,
// but two different values leave no telling which one the body has: read by
// either, a wrong one would take bytes of the next frame or leave some of
// this one behind, so such a header is refused like one without a length.
std::optional<std::uint64_t> content_length(std::string_view header) {
  std::optional<std::uint64_t> length;
  while (true) {
    std::size_t newline = header.find('\n');
    std::string_view line = base::trim(header.substr(0, newline));
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (base::iequals_ascii(base::trim(line.substr(0, colon)), CONTENT_LENGTH)) {
        // Digits only (leading zeros allowed), at most 2^64-1.
        if (auto value = base::parse_integer<std::uint64_t>(base::trim(line.substr(colon + 1)))) {
          if (length && *length != *value) return std::nullopt;
          length = value;
        }
      }
    }
    if (newline == std::string_view::npos) break;
    header.remove_prefix(newline + 1);
  }
  return length;
}

// Where "Content-Length" first occurs in data at or after from, in any
// letter case; npos when it does not.
std::size_t find_content_length(std::string_view data, std::size_t from) {
  for (std::size_t i = from; i + CONTENT_LENGTH.size() <= data.size(); ++i) {
    if ((data[i] == 'C' || data[i] == 'c') &&
        base::iequals_ascii(data.substr(i, CONTENT_LENGTH.size()), CONTENT_LENGTH))
      return i;
  }
  return std::string_view::npos;
}

// In a refused header section, the first "Content-Length" that some bytes
// before it on its line hide from the line's name: the start of a frame
// behind the rest of a body that was cut short. npos when there is none.
std::size_t glued_content_length(std::string_view header) {
  std::size_t line_start = 0;
  while (line_start < header.size()) {
    std::size_t line_end = header.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = header.size();
    std::size_t name = line_start;
    while (name < line_end && base::is_space_ascii(header[name])) ++name;
    std::size_t const at = find_content_length(header.substr(0, line_end), name + 1);
    if (at != std::string_view::npos) return at;
    line_start = line_end + 1;
  }
  return std::string_view::npos;
}

// How far the first value in text reaches, for text already known to be
// valid JSON tokens: all of it for one value alone, less when a member
// written twice leaves more behind it.
std::size_t value_length(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (depth == 0) return std::min(i + 1, text.size());
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

void FrameReader::feed(std::string_view bytes) {
  if (skip_left_ > 0) {
    std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_left_, bytes.size()));
    skip_left_ -= skipped;
    bytes.remove_prefix(skipped);
  }
  if (bytes.empty()) return;
  // Drop consumed bytes only when at least as many remain to be moved, so
  // the moving costs no more than the bytes that were consumed. (A buffer
  // consumed to its end was already emptied by consume_.)
  if (start_ >= COMPACT_AFTER && start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

void FrameReader::consume_(std::size_t count) {
  start_ += count;
  scan_ = 0;
  have_header_ = false;
  if (start_ == buffer_.size()) {
    clear_();
  } else {
    release_();
  }
}

void FrameReader::clear_() {
  buffer_.clear();
  start_ = 0;
  scan_ = 0;
  have_header_ = false;
  release_();
}

void FrameReader::release_() {
  if (buffer_.capacity() <= KEEP_ROOM || buffer_.size() - start_ > KEEP_ROOM) return;
  std::string(pending()).swap(buffer_);
  start_ = 0;
}

FrameReader::Result FrameReader::next(std::string* result_text) {
  refusal_.reset();
  if (result_text != nullptr) result_text->clear();
  std::string_view data = pending();
  if (resync_) {
    // What precedes the next "Content-Length" belongs to a frame whose
    // header was refused; the bytes that might begin one are kept.
    std::size_t const at = find_content_length(data, 0);
    if (at == std::string_view::npos) {
      std::size_t keep = std::min(data.size(), CONTENT_LENGTH.size() - 1);
      while (keep > 0 && !base::iequals_ascii(data.substr(data.size() - keep), CONTENT_LENGTH.substr(0, keep))) --keep;
      if (data.size() > keep) consume_(data.size() - keep);
      return std::nullopt;
    }
    resync_ = false;
    if (at > 0) consume_(at);
    data = pending();
  }
  if (!have_header_) {
    // The header section ends at its first empty line: a '\n' followed by
    // "\n" or by "\r\n" (so "\r\n\r\n", "\n\n" and a mix such as
    // "\n\r\n" all end it; the last header line keeps any '\r' of its own,
    // which trimming drops). A '\n' whose decision needs bytes not yet
    // received is where the next call resumes.
    std::size_t header_end = std::string_view::npos;
    std::size_t terminator = 0;
    std::size_t i = scan_;
    while (true) {
      if (i >= data.size()) {
        scan_ = data.size();
        break;
      }
      void const* hit = std::memchr(data.data() + i, '\n', data.size() - i);
      if (hit == nullptr) {
        scan_ = data.size();
        break;
      }
      i = static_cast<std::size_t>(static_cast<char const*>(hit) - data.data());
      if (i + 1 >= data.size()) {
        scan_ = i;
        break;
      }
      if (data[i + 1] == '\n') {
        header_end = i;
        terminator = 2;
        break;
      }
      if (data[i + 1] == '\r') {
        if (i + 2 >= data.size()) {
          scan_ = i;
          break;
        }
        if (data[i + 2] == '\n') {
          header_end = i;
          terminator = 3;
          break;
        }
      }
      ++i;
    }
    if (header_end == std::string_view::npos) {
      if (data.size() <= MAX_HEADER_SECTION) return std::nullopt;
      refusal_ = Refusal{nullptr, PARSE_ERROR, "the message's header section is too long"};
      consume_(1);
      resync_ = true;
      return base::fail("frame-header", "header section too long");
    }
    std::optional<std::uint64_t> length = content_length(data.substr(0, header_end));
    if (!length) {
      refusal_ = Refusal{nullptr, PARSE_ERROR, "the message's header gives no usable Content-Length"};
      if (std::size_t const glued = glued_content_length(data.substr(0, header_end)); glued != std::string_view::npos) {
        consume_(glued);
      } else {
        consume_(header_end + terminator);
        resync_ = true;
      }
      return base::fail("frame-header", "missing or invalid Content-Length");
    }
    if (*length > max_body) {
      // Its body bytes at hand go now, and those still to come as they
      // arrive, so the one rejection is all the frame gives.
      std::uint64_t at_hand = data.size() - (header_end + terminator);
      skipped_length_ = *length;
      skip_left_ = *length - std::min<std::uint64_t>(*length, at_hand);
      if (at_hand > *length) {
        consume_(header_end + terminator + static_cast<std::size_t>(*length));
      } else {
        clear_();
      }
      // Answered, so that the peer does not wait for ever: with id null,
      // since the body that holds the id is never read.
      refusal_ =
          Refusal{nullptr, INVALID_REQUEST,
                  std::format("the message of {} bytes is larger than the limit of {} bytes", *length, max_body)};
      return base::fail("frame-header", std::string(MESSAGE_TOO_LARGE));
    }
    have_header_ = true;
    body_offset_ = header_end + terminator;
    body_length_ = *length;
    // Room for the whole body at once: growing by doubling while a large
    // body arrives would hold up to three times its size. Pages reserved and
    // not yet written cost no memory, so a length that never arrives is cheap.
    buffer_.reserve(start_ + body_offset_ + static_cast<std::size_t>(body_length_));
  }
  if (data.size() - body_offset_ < body_length_) return std::nullopt;
  auto length = static_cast<std::size_t>(body_length_);
  std::string_view body = data.substr(body_offset_, length);
  auto message = parse(body);
  if (message && result_text != nullptr) {
    if (auto text = result_text_of(body, *message)) result_text->assign(*text);
  }
  if (!message) {
    if (auto refused = refused_request(body, MAX_NESTING)) {
      refusal_ = Refusal{std::move(refused->id), INVALID_REQUEST,
                         refused->too_deep ? std::format("the message nests deeper than {} levels", MAX_NESTING)
                                           : message.error().message};
    } else if (message.error().message == INVALID_JSON) {
      refusal_ = Refusal{nullptr, PARSE_ERROR, "the message is not JSON"};
    }
  }
  consume_(body_offset_ + length);
  return message;
}

std::expected<json, base::Error> parse(std::string_view text) { return parse_text(text, MAX_NESTING); }

std::string dump(json const& value) { return write_text(value); }

std::string encode_frame(json const& value) {
  std::string body = dump(value);
  std::string frame = "Content-Length: ";
  frame += std::to_string(body.size());
  frame += "\r\n\r\n";
  frame += body;
  return frame;
}

std::optional<std::string_view> result_text_of(std::string_view body, json const& message) {
  if (!message.is_object() || message.size() != 3) return std::nullopt;
  json const* id = find(message, "id");
  if (id == nullptr || !id->is_number_integer() || !message.contains("jsonrpc") || !message.contains("result"))
    return std::nullopt;
  // The parse took the whole body as this one object, so what lies between
  // the last member's colon and the closing brace is that member's value.
  char digits[24];
  auto [end, failed] = std::to_chars(std::begin(digits), std::end(digits), id->get<std::int64_t>());
  if (failed != std::errc{}) return std::nullopt;
  constexpr std::string_view OPEN = "{\"id\":";
  constexpr std::string_view MIDDLE = ",\"jsonrpc\":\"2.0\",\"result\":";
  std::string_view const number(digits, static_cast<std::size_t>(end - digits));
  std::size_t const front = OPEN.size() + number.size() + MIDDLE.size();
  if (body.size() <= front + 1 || body.back() != '}' || !body.starts_with(OPEN) ||
      body.substr(OPEN.size(), number.size()) != number ||
      body.substr(OPEN.size() + number.size(), MIDDLE.size()) != MIDDLE)
    return std::nullopt;
  std::string_view const text = body.substr(front, body.size() - front - 1);
  if (text.size() > RESULT_TEXT_BOUND || value_length(text) != text.size()) return std::nullopt;
  return text;
}

bool is_request_id(json const& id) { return id.is_number_integer() || id.is_string(); }

MessageKind kind_of(json const& message) {
  if (!message.is_object()) return MessageKind::invalid;
  json const* id = find(message, "id");
  if (json const* method = find(message, "method"); method != nullptr && method->is_string()) {
    if (id == nullptr) return MessageKind::notification;
    return is_request_id(*id) ? MessageKind::request : MessageKind::invalid;
  }
  if (id == nullptr) return MessageKind::invalid;
  if (message.contains("result") || message.contains("error")) return MessageKind::response;
  return MessageKind::invalid;
}

namespace {

// The answer owed for one message that is not a batch, if any.
std::optional<Refusal> refusal_of(json const& message) {
  if (!message.is_object()) return Refusal{nullptr, INVALID_REQUEST, "a message must be a JSON object"};
  std::optional<std::string> const method = string_at(message, "method");
  // A response is never answered, whatever it holds: the answer could
  // start an endless exchange.
  if (!message.contains("method") && (message.contains("result") || message.contains("error"))) return std::nullopt;
  json const* id = find(message, "id");
  if (id != nullptr && !is_request_id(*id))
    return Refusal{nullptr, INVALID_REQUEST, "a request id must be an integer or a string"};
  json const answer_id = id != nullptr ? *id : json();
  if (!method) return Refusal{answer_id, INVALID_REQUEST, "a request must name its method with a string"};
  // A notification cannot be answered.
  if (id == nullptr) return std::nullopt;
  if (string_at(message, "jsonrpc") != "2.0")
    return Refusal{answer_id, INVALID_REQUEST, "a request must carry \"jsonrpc\": \"2.0\""};
  if (json const* params = find(message, "params");
      params != nullptr && !params->is_object() && !params->is_array() && !params->is_null())
    return Refusal{answer_id, INVALID_PARAMS, std::format("the params of {} must be an object or an array", *method)};
  return std::nullopt;
}

}  // namespace

std::vector<Refusal> refusals(json const& message) {
  std::vector<Refusal> out;
  if (!message.is_array()) {
    if (auto refused = refusal_of(message)) out.push_back(std::move(*refused));
    return out;
  }
  if (message.empty()) out.push_back({nullptr, INVALID_REQUEST, "an empty batch holds no request"});
  for (json const& member : message) {
    if (auto refused = refusal_of(member)) {
      out.push_back(std::move(*refused));
    } else if (kind_of(member) == MessageKind::request) {
      out.push_back({member["id"], INVALID_REQUEST, "a batch of messages is not supported"});
    }
  }
  return out;
}

json make_request(json const& id, std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json make_notification(std::string_view method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json make_result(json const& id, json result) {
  json message = {{"jsonrpc", "2.0"}, {"id", id}};
  message["result"] = std::move(result);
  return message;
}

json make_error(json const& id, std::int32_t code, std::string_view message, json data) {
  json error = {{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  json result = {{"jsonrpc", "2.0"}, {"id", id}};
  result["error"] = std::move(error);
  return result;
}

json const* find(json const& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json const* find_path(json const& value, std::span<std::string_view const> keys) {
  json const* at = &value;
  for (std::string_view key : keys) {
    at = find(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> string_at(json const& object, std::string_view key) {
  json const* value = find(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> int_at(json const& object, std::string_view key) {
  json const* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    // An unsigned value above the signed range would come back negative.
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace lsp
