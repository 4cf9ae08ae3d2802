// The manifest's reader: one walk of the text with the key path in fixed
// slots. Every limit (depth, key and value lengths, architectures) is a
// refusal with its own text, never a cut.
#include "runner/archive/manifest.h"

#include "runner/image/text.h"

#include <cstring>

namespace runner {
namespace {

constexpr uint64_t VALUE_ROOM = 256;

bool fail(JsonReaderState* s, char const* text) {
  if (!s->failed) {
    s->failed = true;
    s->error = text;
  }
  return false;
}

void skip_space(JsonReaderState* s) {
  while (s->cursor != s->end && (*s->cursor == ' ' || *s->cursor == '\t' || *s->cursor == '\n' || *s->cursor == '\r'))
    ++s->cursor;
}

bool at(JsonReaderState const* s, char c) { return s->cursor != s->end && *s->cursor == c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool json_read_string(JsonReaderState* s, char* buffer, uint64_t capacity, uint64_t* length) {
  if (!at(s, '"')) return fail(s, "a string was expected");
  ++s->cursor;
  uint64_t n = 0;
  auto store = [&](char c) {
    if (n + 1 >= capacity) return fail(s, "a string longer than this reader accepts");
    buffer[n++] = c;
    return true;
  };
  for (;;) {
    if (s->cursor == s->end) return fail(s, "an unterminated string");
    auto const c = static_cast<unsigned char>(*s->cursor++);
    if (c == '"') break;
    if (c < 0x20) return fail(s, "a control character inside a string");
    if (c != '\\') {
      if (!store(static_cast<char>(c))) return false;
      continue;
    }
    if (s->cursor == s->end) return fail(s, "an unterminated string");
    char const e = *s->cursor++;
    char out = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/': out = e; break;
      case 'b': out = 0x08; break;
      case 'f': out = 0x0C; break;
      case 'n': out = 0x0A; break;
      case 'r': out = 0x0D; break;
      case 't': out = 0x09; break;
      case 'u': {
        if (s->end - s->cursor < 4) return fail(s, "a short \\u escape");
        int value = 0;
        for (int i = 0; i < 4; ++i) {
          int const digit = hex_value(s->cursor[i]);
          if (digit < 0) return fail(s, "a malformed \\u escape");
          value = value * 16 + digit;
        }
        s->cursor += 4;
        if (value < 1 || value > 127) return fail(s, "a \\u escape outside ASCII");
        out = static_cast<char>(value);
        break;
      }
      default: return fail(s, "an unknown escape");
    }
    if (!store(out)) return false;
  }
  buffer[n] = 0;
  *length = n;
  return true;
}

bool json_literal(JsonReaderState* s, char const* word) {
  uint64_t const n = std::strlen(word);
  if (static_cast<uint64_t>(s->end - s->cursor) < n || std::memcmp(s->cursor, word, n) != 0) return false;
  s->cursor += n;
  return true;
}

bool slot_is(JsonReaderState const* s, int d, char const* key, uint64_t length) {
  return s->keys[d].length == length && std::memcmp(s->keys[d].text, key, length) == 0;
}

// The depth matches and each key given equals the slot at its place; a
// null key matches anything.
bool json_path_is(JsonReaderState const* s, int depth, char const* const* keys, uint64_t const* lengths) {
  if (s->depth != depth) return false;
  for (int d = 0; d < depth; ++d)
    if (keys[d] != nullptr && !slot_is(s, d, keys[d], lengths[d])) return false;
  return true;
}

bool json_top_key_is(JsonReaderState const* s, char const* key) {
  return s->depth == 1 && slot_is(s, 0, key, std::strlen(key));
}

bool json_store_value(JsonReaderState* s, char* field, uint64_t field_size, char const* text, uint64_t length) {
  if (length >= field_size) return fail(s, "a value longer than its field");
  std::memcpy(field, text, length);
  field[length] = 0;
  return true;
}

QvkArchitecture* architecture_record(JsonReaderState* s, char const* name, uint64_t length) {
  QvkManifest* m = s->manifest;
  for (uint32_t i = 0; i < m->architecture_count; ++i)
    if (std::strlen(m->architectures[i].name) == length && std::memcmp(m->architectures[i].name, name, length) == 0)
      return &m->architectures[i];
  if (m->architecture_count == MANIFEST_ARCHITECTURES) {
    fail(s, "more architectures than this reader accepts");
    return nullptr;
  }
  QvkArchitecture* record = &m->architectures[m->architecture_count];
  if (!json_store_value(s, record->name, sizeof record->name, name, length)) return nullptr;
  ++m->architecture_count;
  return record;
}

bool in_architecture(JsonReaderState const* s) { return s->depth >= 2 && slot_is(s, 0, "architectures", 13); }

bool read_digest(JsonReaderState* s, char const* text, uint64_t length, uint8_t* out) {
  if (length != 64) return fail(s, "a sha256 that is not 64 hexadecimal digits");
  for (int i = 0; i < 32; ++i) {
    int const high = hex_value(text[2 * i]);
    int const low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return fail(s, "a sha256 that is not hexadecimal");
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// "files", <member>, then the rest of the keys.
bool files_path_is(JsonReaderState const* s, char const* member, uint64_t member_length, int depth, char const* third,
                   char const* fourth) {
  char const* keys[] = {"files", member, third, fourth, nullptr};
  uint64_t const lengths[] = {5, member_length, third != nullptr ? std::strlen(third) : 0,
                              fourth != nullptr ? std::strlen(fourth) : 0, 0};
  return member != nullptr && json_path_is(s, depth, keys, lengths);
}

bool string_value(JsonReaderState* s) {
  char text[VALUE_ROOM];
  uint64_t length = 0;
  if (!json_read_string(s, text, VALUE_ROOM, &length)) return false;
  if (QvkManifest* m = s->manifest) {
    if (json_top_key_is(s, "version")) return json_store_value(s, m->version, sizeof m->version, text, length);
    if (json_top_key_is(s, "entry")) return json_store_value(s, m->entry, sizeof m->entry, text, length);
    if (json_top_key_is(s, "name")) return json_store_value(s, m->name, sizeof m->name, text, length);
    if (s->depth == 3 && in_architecture(s) && (slot_is(s, 2, "dir", 3) || slot_is(s, 2, "entry", 5))) {
      QvkArchitecture* record = architecture_record(s, s->keys[1].text, s->keys[1].length);
      if (record == nullptr) return false;
      if (slot_is(s, 2, "dir", 3)) return json_store_value(s, record->dir, sizeof record->dir, text, length);
      return json_store_value(s, record->entry, sizeof record->entry, text, length);
    }
  }
  if (files_path_is(s, s->chunk_member, s->chunk_member_length, 5, "chunks", "sha256")) {
    uint8_t digest[32];
    if (!read_digest(s, text, length, digest)) return false;
    s->chunks_seen = true;
    if (s->chunk_status == 0 && s->chunk_visit != nullptr)
      s->chunk_status = s->chunk_visit(s->chunk_index, digest, s->chunk_context);
    ++s->chunk_index;
  }
  if (files_path_is(s, s->digest_member, s->digest_member_length, 3, "sha256", nullptr)) {
    if (!read_digest(s, text, length, s->digest)) return false;
    s->digest_found = true;
  }
  return true;
}

bool number_value(JsonReaderState* s) {
  uint64_t value = 0;
  while (s->cursor != s->end && *s->cursor >= '0' && *s->cursor <= '9')
    value = value * 10 + static_cast<uint64_t>(*s->cursor++ - '0');
  if (at(s, '.') || at(s, 'e') || at(s, 'E')) {
    while (s->cursor != s->end && std::strchr("0123456789+-.eE", *s->cursor) != nullptr && *s->cursor != 0) ++s->cursor;
  }
  if (s->manifest != nullptr && json_top_key_is(s, "qvk")) s->manifest->format_version = static_cast<uint32_t>(value);
  if (s->chunk_size != nullptr && files_path_is(s, s->chunk_member, s->chunk_member_length, 4, "chunks", "size"))
    *s->chunk_size = value;
  return true;
}

bool json_reader(JsonReaderState* s);

bool array_element(JsonReaderState* s) {
  s->keys[s->depth].length = 0;
  s->keys[s->depth].text[0] = 0;
  ++s->depth;
  bool const read = json_reader(s);
  --s->depth;
  return read;
}

bool object_member(JsonReaderState* s) {
  skip_space(s);
  auto& slot = s->keys[s->depth];
  if (!json_read_string(s, slot.text, MANIFEST_KEY, &slot.length)) return false;
  skip_space(s);
  if (!at(s, ':')) return fail(s, "':' was expected");
  ++s->cursor;
  ++s->depth;
  bool read = true;
  if (s->manifest != nullptr && s->depth == 2 && slot_is(s, 0, "architectures", 13))
    read = architecture_record(s, slot.text, slot.length) != nullptr;
  read = read && json_reader(s);
  --s->depth;
  return read;
}

// The members of an array or object, from its opening bracket to close,
// each read by member at the current depth.
bool members(JsonReaderState* s, char close, char const* expected, bool (*member)(JsonReaderState*)) {
  ++s->cursor;
  skip_space(s);
  if (at(s, close)) {
    ++s->cursor;
    return true;
  }
  for (;;) {
    if (s->depth >= MANIFEST_DEPTH) return fail(s, "the manifest nests deeper than this reader accepts");
    if (!member(s)) return false;
    skip_space(s);
    if (at(s, ',')) {
      ++s->cursor;
      continue;
    }
    if (at(s, close)) {
      ++s->cursor;
      return true;
    }
    return fail(s, expected);
  }
}

bool array_value(JsonReaderState* s) { return members(s, ']', "',' or ']' was expected", array_element); }
bool object_value(JsonReaderState* s) { return members(s, '}', "',' or '}' was expected", object_member); }

bool json_reader(JsonReaderState* s) {
  skip_space(s);
  if (s->cursor == s->end) return fail(s, "the manifest ends early");
  char const c = *s->cursor;
  if (c == '"') return string_value(s);
  if (c == '[') return array_value(s);
  if (c == '{') return object_value(s);
  if (c >= '0' && c <= '9') return number_value(s);
  if (c == '-') return fail(s, "a negative number");
  if (json_literal(s, "true") || json_literal(s, "false") || json_literal(s, "null")) return true;
  return fail(s, "a value was expected");
}

void compose(char* message, char const* first, char const* second, char const* third) {
  if (message != nullptr) text_compose(message, MANIFEST_MESSAGE, first, second, third);
}

}  // namespace

void json_reader_start(JsonReaderState* state, void const* bytes, uint64_t size) {
  std::memset(state, 0, sizeof *state);
  state->cursor = static_cast<char const*>(bytes);
  state->end = state->cursor + size;
}

bool json_read_document(JsonReaderState* s) {
  skip_space(s);
  if (!at(s, '{')) return fail(s, "the manifest is not a JSON object");
  if (!object_value(s)) return false;
  skip_space(s);
  if (s->cursor != s->end) return fail(s, "text after the manifest's object");
  return true;
}

int manifest_read(void const* bytes, uint64_t size, QvkManifest* out, char* message) {
  std::memset(out, 0, sizeof *out);
  JsonReaderState s;
  json_reader_start(&s, bytes, size);
  s.manifest = out;
  if (!json_read_document(&s)) {
    compose(message, "qvk.json: ", s.error, nullptr);
    return -1;
  }
  if (out->format_version == 0) {
    compose(message, "qvk.json: no `qvk' version", nullptr, nullptr);
    return -1;
  }
  if (out->format_version > 2) {
    compose(message, "qvk.json: written to a later version of qvk than this reader reads", nullptr, nullptr);
    return -1;
  }
  if (out->architecture_count == 0) {
    compose(message, "qvk.json: no architecture", nullptr, nullptr);
    return -1;
  }
  for (uint32_t i = 0; i < out->architecture_count; ++i) {
    QvkArchitecture& a = out->architectures[i];
    if (a.dir[0] == 0) std::memcpy(a.dir, a.name, sizeof a.name);
    if (a.entry[0] == 0) {
      if (out->entry[0] == 0) {
        compose(message, "qvk.json: the architecture ", a.name, " names no entry, and the bundle none");
        return -1;
      }
      std::memcpy(a.entry, out->entry, sizeof a.entry);
    }
  }
  return 0;
}

int manifest_digest(void const* bytes, uint64_t size, char const* member, uint64_t member_length, uint8_t* digest) {
  JsonReaderState s;
  json_reader_start(&s, bytes, size);
  s.digest_member = member;
  s.digest_member_length = member_length;
  s.digest = digest;
  if (!json_read_document(&s)) return -1;
  return s.digest_found ? 1 : 0;
}

}  // namespace runner
