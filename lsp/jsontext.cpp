// The two passes of parse_text: a strict check that also sizes every array
// and adds up the memory of the values, then the building of the values.
#include "lsp/jsontext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/detail/conversions/to_chars.hpp>

namespace lsp {
namespace {

using json = nlohmann::json;

// The memory model of parsed values, for the budget. glibc hands out blocks
// of the request plus 8 bytes, rounded up to 16, at least 32.
constexpr std::uint64_t block(std::uint64_t bytes) {
  std::uint64_t size = (bytes + 8 + 15) / 16 * 16;
  return size < 32 ? 32 : size;
}
constexpr std::uint64_t SLOT = sizeof(json);
// A string value or key lives in a heap std::string; longer texts than the
// short-string buffer take a block of their own.
constexpr std::uint64_t SHORT_STRING = 22;
constexpr std::uint64_t string_text(std::uint64_t length) { return length > SHORT_STRING ? block(length + 1) : 0; }
constexpr std::uint64_t STRING_VALUE = 24;
constexpr std::uint64_t CONTAINER = 24;  // the std::vector or std::map itself
// A map node: three links and a colour, then the key and the value.
constexpr std::uint64_t MEMBER_NODE = 32 + 24 + SLOT;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether any of the eight bytes is a quote, a backslash, a control
// character or not ASCII: such a byte needs a closer look. A false alarm only
// costs the slow path.
bool has_special(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGH;
  return ((word & HIGH) | below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\'))) != 0;
}

// The first byte at or after p that has_special would flag, eight at a time.
char const* skip_plain(char const* p, char const* end) {
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    if (has_special(word)) break;
    p += 8;
  }
  return p;
}

}  // namespace

int utf8_length(char const* p, char const* end) {
  auto lead = static_cast<unsigned char>(*p);
  if (lead < 0x80) return 1;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  int tail = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (end - p <= tail) return 0;
  for (int i = 1; i <= tail; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < low || c > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return tail + 1;
}

namespace {

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// Whether the escape of a low surrogate (DC00 to DFFF, the second half of a
// pair) begins at p.
bool low_surrogate_at(char const* p, char const* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  int value = 0;
  for (int i = 2; i < 6; ++i) {
    int digit = hex_value(p[i]);
    if (digit < 0) return false;
    value = value * 16 + digit;
  }
  return value >= 0xDC00 && value <= 0xDFFF;
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The first pass. It refuses every text the strict parser refuses, records
// the element count of each array in the order the arrays open, and adds up
// the memory of the values as it goes, stopping at the budget. Of a top-level
// object it notes, as far as it read, the text of an "id" member that is a
// string or a number and whether it met the members of a request or a
// response, so that a message refused for its nesting or size can still be
// answered.
class Checker {
 public:
  enum class Verdict : std::uint8_t { ok, invalid, too_large, too_deep };

  Checker(std::string_view text, std::size_t max_depth, std::uint64_t budget, std::vector<std::size_t>* sizes)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), budget_(budget), sizes_(sizes) {}

  Verdict run();
  std::uint64_t bytes() const { return bytes_; }
  std::string_view id_text() const { return id_text_; }
  bool saw_method() const { return saw_method_; }
  bool saw_result() const { return saw_result_; }

 private:
  enum class Key : std::uint8_t { other, id, method };
  struct Frame {
    bool array;
    std::size_t size_index;
    std::size_t count;
  };

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  bool string_(std::size_t& length);
  bool escape_();
  bool utf8_();
  [[gnu::always_inline]] bool number_();
  bool literal_(std::string_view word);

  char const* p_;
  char const* end_;
  std::size_t max_depth_;
  std::uint64_t budget_;
  std::vector<std::size_t>* sizes_;
  std::uint64_t bytes_ = SLOT;
  Key key_ = Key::other;  // of the top-level member whose value comes next
  std::string_view id_text_;
  bool saw_method_ = false;
  bool saw_result_ = false;
};

Checker::Verdict Checker::run() {
  std::vector<Frame> stack;
  enum class Step : std::uint8_t { value, member, after };
  Step step = Step::value;
  while (true) {
    switch (step) {
      case Step::value: {
        skip_space();
        if (p_ >= end_) return Verdict::invalid;
        char c = *p_;
        char const* start = p_;
        bool const top_member = stack.size() == 1 && !stack.back().array;
        if (top_member) {
          // A later member of the same name replaces an earlier one.
          if (key_ == Key::id) id_text_ = {};
          if (key_ == Key::method) saw_method_ = false;
        }
        if (c == '{' || c == '[') {
          if (stack.size() >= max_depth_) return Verdict::too_deep;
          ++p_;
          bool array = c == '[';
          std::size_t index = 0;
          if (array) {
            index = sizes_->size();
            sizes_->push_back(0);
          }
          stack.push_back({array, index, 0});
          skip_space();
          if (p_ < end_ && *p_ == (array ? ']' : '}')) {
            // An empty container: closed at once, below.
            step = Step::after;
            continue;
          }
          step = array ? Step::value : Step::member;
          continue;
        }
        if (c == '"') {
          ++p_;
          std::size_t length = 0;
          if (!string_(length)) return Verdict::invalid;
          bytes_ += block(STRING_VALUE) + string_text(length);
          if (top_member && key_ == Key::method) saw_method_ = true;
          if (top_member && key_ == Key::id) id_text_ = std::string_view(start, p_);
        } else if (c == 't') {
          if (!literal_("true")) return Verdict::invalid;
        } else if (c == 'f') {
          if (!literal_("false")) return Verdict::invalid;
        } else if (c == 'n') {
          if (!literal_("null")) return Verdict::invalid;
        } else {
          if (!number_()) return Verdict::invalid;
          // Long arrays of numbers go round here, without the detour through
          // the closing step: scalars add nothing to the budget.
          if (!stack.empty() && stack.back().array) {
            Frame& top = stack.back();
            while (p_ < end_ && *p_ == ',') {
              ++top.count;
              ++p_;
              if (p_ >= end_ || !(is_digit(*p_) || *p_ == '-')) break;
              if (!number_()) return Verdict::invalid;
            }
            if (p_[-1] == ',') continue;  // a value other than a number follows the comma
            ++top.count;
            step = Step::after;
            continue;
          }
          if (top_member && key_ == Key::id) id_text_ = std::string_view(start, p_);
        }
        if (!stack.empty()) ++stack.back().count;
        step = Step::after;
        continue;
      }
      case Step::member: {
        skip_space();
        if (p_ >= end_ || *p_ != '"') return Verdict::invalid;
        ++p_;
        char const* key = p_;
        std::size_t length = 0;
        if (!string_(length)) return Verdict::invalid;
        bytes_ += block(MEMBER_NODE) + string_text(length);
        if (stack.size() == 1) {
          std::string_view name(key, length);
          key_ = name == "id" ? Key::id : name == "method" ? Key::method : Key::other;
          if (name == "result" || name == "error") saw_result_ = true;
        }
        skip_space();
        if (p_ >= end_ || *p_ != ':') return Verdict::invalid;
        ++p_;
        step = Step::value;
        continue;
      }
      case Step::after: {
        if (bytes_ > budget_) return Verdict::too_large;
        skip_space();
        if (stack.empty()) return p_ == end_ ? Verdict::ok : Verdict::invalid;
        if (p_ >= end_) return Verdict::invalid;
        Frame& top = stack.back();
        char c = *p_++;
        if (c == ',') {
          step = top.array ? Step::value : Step::member;
          continue;
        }
        if (c != (top.array ? ']' : '}')) return Verdict::invalid;
        bytes_ += block(CONTAINER);
        if (top.array) {
          (*sizes_)[top.size_index] = top.count;
          if (top.count > 0) bytes_ += block(top.count * SLOT);
        }
        stack.pop_back();
        if (!stack.empty()) ++stack.back().count;
        step = Step::after;
        continue;
      }
    }
  }
}

// After the opening quote; ends after the closing one. length is the raw
// length, an upper bound of the decoded one.
bool Checker::string_(std::size_t& length) {
  char const* start = p_;
  while (true) {
    p_ = skip_plain(p_, end_);
    if (p_ >= end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      length = static_cast<std::size_t>(p_ - start);
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escape_()) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      ++p_;
    } else if (!utf8_()) {
      return false;
    }
  }
}

bool Checker::escape_() {
  ++p_;
  if (p_ >= end_) return false;
  char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': break;
    default: return false;
  }
  auto unit = [this]() -> int {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    p_ += 4;
    return value;
  };
  int first = unit();
  if (first < 0) return false;
  // A high surrogate takes the low one that follows it; a surrogate without
  // its other half is read as U+FFFD, and what follows is an escape of its own.
  if (first >= 0xD800 && first <= 0xDBFF && low_surrogate_at(p_, end_)) p_ += 6;
  return true;
}

bool Checker::utf8_() {
  int length = utf8_length(p_, end_);
  p_ += length;
  return length > 0;
}

bool Checker::number_() {
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

bool Checker::literal_(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// The second pass, over a text the first pass accepted: it trusts the
// grammar and fails only on a double that overflows.
class Builder {
 public:
  Builder(std::string_view text, std::vector<std::size_t> const& sizes)
      : p_(text.data()), end_(text.data() + text.size()), sizes_(sizes) {}

  json value();
  bool overflowed() const { return overflowed_; }

 private:
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  std::string string_();
  void escape_(std::string& out);
  json number_();

  char const* p_;
  char const* end_;
  std::vector<std::size_t> const& sizes_;
  std::size_t next_array_ = 0;
  bool overflowed_ = false;
};

json Builder::value() {
  skip_space();
  switch (*p_) {
    case '{': {
      ++p_;
      json result(json::value_t::object);
      auto& members = result.get_ref<json::object_t&>();
      skip_space();
      if (*p_ == '}') {
        ++p_;
        return result;
      }
      while (true) {
        skip_space();
        ++p_;  // the key's opening quote
        std::string key = string_();
        skip_space();
        ++p_;  // ':'
        // Assigning, not inserting: the last of two equal keys wins.
        members[std::move(key)] = value();
        skip_space();
        if (*p_++ != ',') return result;
      }
    }
    case '[': {
      ++p_;
      json result(json::value_t::array);
      auto& items = result.get_ref<json::array_t&>();
      items.reserve(sizes_[next_array_++]);
      skip_space();
      if (*p_ == ']') {
        ++p_;
        return result;
      }
      while (true) {
        skip_space();
        char c = *p_;
        if (c == '-' || is_digit(c)) {
          items.push_back(number_());
        } else {
          items.push_back(value());
        }
        skip_space();
        if (*p_++ != ',') return result;
      }
    }
    case '"': ++p_; return json(string_());
    case 't': p_ += 4; return json(true);
    case 'f': p_ += 5; return json(false);
    case 'n': p_ += 4; return json(nullptr);
    default: return number_();
  }
}

std::string Builder::string_() {
  char const* start = p_;
  auto const* quote = static_cast<char const*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
  auto const* backslash = static_cast<char const*>(std::memchr(p_, '\\', static_cast<std::size_t>(quote - p_)));
  if (backslash == nullptr) {
    p_ = quote + 1;
    return std::string(start, quote);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(quote - start));
  out.append(start, backslash);
  p_ = backslash;
  // Past the first escape, one byte at a time: a quote found ahead could be
  // an escaped one, and searching again after each escape would be
  // quadratic in the escapes.
  while (true) {
    char const* run = p_;
    while (*p_ != '"' && *p_ != '\\') ++p_;
    out.append(run, p_);
    if (*p_ == '"') {
      ++p_;
      return out;
    }
    escape_(out);
  }
}

void Builder::escape_(std::string& out) {
  ++p_;
  char c = *p_++;
  switch (c) {
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: out += c; return;
  }
  auto unit = [this]() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value * 16 + static_cast<std::uint32_t>(hex_value(p_[i]));
    p_ += 4;
    return value;
  };
  std::uint32_t code = unit();
  if (code >= 0xD800 && code <= 0xDBFF && low_surrogate_at(p_, end_)) {
    p_ += 2;  // "\u" of the low half
    code = 0x10000 + ((code - 0xD800) << 10) + (unit() - 0xDC00);
  } else if (code >= 0xD800 && code <= 0xDFFF) {
    // UTF-8 cannot hold a lone surrogate. Its stand-in is one UTF-16 unit
    // too, so positions in the text stay where the sender counted them.
    code = REPLACEMENT;
  }
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

json Builder::number_() {
  char const* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  char const* digits = p_;
  while (p_ < end_ && is_digit(*p_)) ++p_;
  std::uint64_t magnitude = 0;
  bool fits = true;
  // Nineteen digits always fit; only longer runs need the overflow test.
  constexpr std::ptrdiff_t SAFE_DIGITS = 19;
  for (char const* d = digits; d < p_; ++d) {
    auto digit = static_cast<std::uint64_t>(*d - '0');
    if (p_ - digits > SAFE_DIGITS && magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      fits = false;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  bool integer = p_ >= end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  if (integer && fits) {
    if (!negative) return json(magnitude);
    constexpr auto LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude < LIMIT) return json(-static_cast<std::int64_t>(magnitude));
    if (magnitude == LIMIT) return json(std::numeric_limits<std::int64_t>::min());
  }
  if (!integer) {
    if (*p_ == '.') {
      ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
  }
  double number = 0;
  auto [at, error] = std::from_chars(start, p_, number);
  if (error == std::errc::result_out_of_range) {
    // Underflow gives the nearest small value, overflow is refused: what
    // strtod and a finiteness test give.
    std::string copy(start, p_);
    number = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(number)) overflowed_ = true;
  return json(number);
}

// Whether a string needs more than its bytes between quotes: an escape, or
// non-ASCII bytes that must be checked as UTF-8.
bool plain_ascii(std::string_view text) {
  char const* end = text.data() + text.size();
  for (char const* p = skip_plain(text.data(), end); p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  char const* end = text.data() + text.size();
  for (char const* p = text.data(); p < end;) {
    int length = utf8_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

namespace {

void write_string(std::string_view text, std::string& out) {
  bool const plain = plain_ascii(text);
  if (plain) {
    // Most strings: nothing to escape, so the bytes go as they are.
    out += '"';
    out += text;
    out += '"';
    return;
  }
  if (!valid_utf8(text)) {
    // Invalid UTF-8 is rare; the library's own replacement keeps the
    // output byte for byte what it always was.
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  char const* run = text.data();
  char const* end = run + text.size();
  for (char const* p = skip_plain(run, end); p < end; p = skip_plain(p + 1, end)) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        constexpr char HEX[] = "0123456789abcdef";
        char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out += '"';
}

void write_value(json const& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += value.get_ref<json::boolean_t const&>() ? "true" : "false"; return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      char digits[24];
      auto result = value.is_number_unsigned()
                        ? std::to_chars(digits, digits + sizeof digits, value.get_ref<json::number_unsigned_t const&>())
                        : std::to_chars(digits, digits + sizeof digits, value.get_ref<json::number_integer_t const&>());
      out.append(digits, result.ptr);
      return;
    }
    case json::value_t::number_float: {
      double number = value.get_ref<json::number_float_t const&>();
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      // The library's shortest round-trip form, so doubles read as before.
      char digits[64];
      char* last = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
      out.append(digits, last);
      return;
    }
    case json::value_t::string: write_string(value.get_ref<json::string_t const&>(), out); return;
    case json::value_t::array: {
      // Integers, the bulk of semantic-token data, go through a local
      // buffer: one append per few hundred of them rather than two each.
      constexpr std::size_t ROOM = 4096;
      char buffer[ROOM];
      std::size_t used = 0;
      out += '[';
      bool first = true;
      for (json const& item : value.get_ref<json::array_t const&>()) {
        if (item.is_number_integer()) {
          if (used > ROOM - 24) {
            out.append(buffer, used);
            used = 0;
          }
          if (!first) buffer[used++] = ',';
          first = false;
          char* begin = buffer + used;
          auto result = item.is_number_unsigned()
                            ? std::to_chars(begin, buffer + ROOM, item.get_ref<json::number_unsigned_t const&>())
                            : std::to_chars(begin, buffer + ROOM, item.get_ref<json::number_integer_t const&>());
          used = static_cast<std::size_t>(result.ptr - buffer);
          continue;
        }
        out.append(buffer, used);
        used = 0;
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out.append(buffer, used);
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto const& [key, item] : value.get_ref<json::object_t const&>()) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_value(item, out);
      }
      out += '}';
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded: out += value.dump(-1, ' ', false, json::error_handler_t::replace); return;
  }
}

std::string amount(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::expected<nlohmann::json, base::Error> parse_text(std::string_view text, std::size_t max_depth,
                                                      std::uint64_t budget) {
  text = without_bom(text);
  std::vector<std::size_t> sizes;
  Checker checker(text, max_depth, budget, &sizes);
  switch (checker.run()) {
    case Checker::Verdict::ok: break;
    case Checker::Verdict::invalid:
    case Checker::Verdict::too_deep: return base::fail("json-parse", std::string(INVALID_JSON));
    case Checker::Verdict::too_large:
      return base::fail("json-parse", "message too large: its parsed form would exceed " + amount(budget));
  }
  Builder builder(text, sizes);
  json value = builder.value();
  if (builder.overflowed()) return base::fail("json-parse", std::string(INVALID_JSON));
  return value;
}

std::string write_text(nlohmann::json const& value) {
  std::string out;
  write_value(value, out);
  return out;
}

void append_text(nlohmann::json const& value, std::string& out) { write_value(value, out); }

void append_string_text(std::string_view text, std::string& out) { write_string(text, out); }

std::optional<RefusedRequest> refused_request(std::string_view text, std::size_t max_depth, std::uint64_t budget) {
  std::vector<std::size_t> sizes;
  Checker checker(without_bom(text), max_depth, budget, &sizes);
  Checker::Verdict const verdict = checker.run();
  if (verdict != Checker::Verdict::too_deep && verdict != Checker::Verdict::too_large) return std::nullopt;
  if (!checker.saw_method() || checker.saw_result() || checker.id_text().empty()) return std::nullopt;
  auto id = parse_text(checker.id_text(), 0);
  if (!id || !(id->is_string() || id->is_number_integer())) return std::nullopt;
  return RefusedRequest{std::move(*id), verdict == Checker::Verdict::too_deep};
}

std::uint64_t parsed_size(std::string_view text, std::size_t max_depth) {
  std::vector<std::size_t> sizes;
  Checker checker(without_bom(text), max_depth, std::numeric_limits<std::uint64_t>::max(), &sizes);
  return checker.run() == Checker::Verdict::ok ? checker.bytes() : 0;
}

}  // namespace lsp
