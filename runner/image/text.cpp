// Bounded text routines of the image checks.
#include "runner/image/text.h"

namespace runner {

TextBuffer text_start(char* data, uint64_t capacity) {
  if (data != nullptr && capacity != 0) data[0] = 0;
  return {data, data == nullptr ? 0 : capacity, 0};
}

void text_add_bytes(TextBuffer* text, char const* part, uint64_t length) {
  if (text->capacity == 0 || part == nullptr) return;
  for (uint64_t i = 0; i < length && text->length + 1 < text->capacity; ++i) text->data[text->length++] = part[i];
  text->data[text->length] = 0;
}

void text_add(TextBuffer* text, char const* part) {
  if (part != nullptr) text_add_bytes(text, part, text_length(part));
}

void text_add_decimal(TextBuffer* text, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  text_add_bytes(text, out, static_cast<uint64_t>(n));
}

void text_add_hex(TextBuffer* text, uint64_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char out[18] = {'0', 'x'};
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  int n = 2;
  for (; shift >= 0; shift -= 4) out[n++] = DIGITS[(value >> shift) & 0xF];
  text_add_bytes(text, out, static_cast<uint64_t>(n));
}

void text_compose(char* out, uint64_t capacity, char const* a, char const* b, char const* c) {
  TextBuffer text = text_start(out, capacity);
  text_add(&text, a);
  text_add(&text, b);
  text_add(&text, c);
}

uint64_t text_length(char const* text) {
  uint64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool text_equal(char const* a, char const* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

bool text_starts_with(char const* text, char const* prefix) {
  for (; *prefix != 0; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

}  // namespace runner
