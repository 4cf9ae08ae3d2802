// Bounded texts for refusal messages: every routine cuts at the buffer's
// capacity and keeps a NUL after the text, so no message can overrun the
// caller's buffer however long a name read from an image is.
#pragma once

#include <cstdint>

namespace runner {

struct TextBuffer {
  char* data;
  uint64_t capacity;  // bytes of data, the NUL included
  uint64_t length;
};

// Starts an empty text in data (nothing is written when capacity is 0).
TextBuffer text_start(char* data, uint64_t capacity);
void text_add(TextBuffer* text, char const* part);
void text_add_bytes(TextBuffer* text, char const* part, uint64_t length);
void text_add_decimal(TextBuffer* text, uint64_t value);
// "0x" and lower-case digits, no leading zeros, at least one digit.
void text_add_hex(TextBuffer* text, uint64_t value);
// out = a + b + c (any may be null), cut at capacity.
void text_compose(char* out, uint64_t capacity, char const* a, char const* b, char const* c);

uint64_t text_length(char const* text);
bool text_equal(char const* a, char const* b);
bool text_starts_with(char const* text, char const* prefix);

}  // namespace runner
