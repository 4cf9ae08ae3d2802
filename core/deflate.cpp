// A small canonical-Huffman DEFLATE decoder, one code bit at a time: it
// serves members that are expanded once and then kept, so small code wins
// over speed.
#include "core/deflate.h"

namespace core {

namespace {

constexpr int MAX_BITS = 15;
constexpr int MAX_LITERAL_CODES = 288;
constexpr int MAX_DISTANCE_CODES = 30;

constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Huffman {
  std::uint16_t count[MAX_BITS + 1];  // codes of each length
  std::uint16_t* symbol;              // symbols ordered by code
};

// A streamed expansion's window: twice the farthest distance, handed to
// the sink one half at a time, so a match never reads a byte overwritten.
constexpr std::uint64_t WINDOW = std::uint64_t{1} << 16;
constexpr std::uint64_t HALF_WINDOW = WINDOW / 2;

struct Decoder {
  std::uint8_t const* input;
  std::uint64_t input_size;
  std::uint64_t input_position;
  std::uint64_t bit_buffer;
  int bit_count;
  bool exhausted;
  // The whole output (mask all ones), or the window (mask WINDOW - 1)
  // whose filled halves go to the sink.
  std::uint8_t* output;
  std::uint64_t output_mask;
  std::uint64_t output_capacity;
  std::uint64_t output_position;
  std::uint64_t handed;  // bytes given to the sink
  deflate_sink sink;
  void* sink_context;
  Huffman literals;
  Huffman distances;
  std::uint16_t literal_symbols[MAX_LITERAL_CODES];
  std::uint16_t distance_symbols[MAX_DISTANCE_CODES];
  std::uint8_t lengths[320];
};

// need bits, least significant first; sets exhausted when the input ends.
std::uint32_t bits(Decoder& d, int need) {
  while (d.bit_count < need) {
    if (d.input_position == d.input_size) {
      d.exhausted = true;
      return 0;
    }
    d.bit_buffer |= std::uint64_t{d.input[d.input_position++]} << d.bit_count;
    d.bit_count += 8;
  }
  auto value = static_cast<std::uint32_t>(d.bit_buffer & ((std::uint64_t{1} << need) - 1));
  d.bit_buffer >>= need;
  d.bit_count -= need;
  return value;
}

// Writes one byte of the expansion; false when the sink refuses it.
bool put(Decoder& d, std::uint8_t byte) {
  d.output[d.output_position & d.output_mask] = byte;
  ++d.output_position;
  if (d.sink == nullptr || d.output_position - d.handed < HALF_WINDOW) return true;
  std::uint8_t const* half = d.output + (d.handed & d.output_mask);
  d.handed = d.output_position;
  return d.sink(d.sink_context, half, HALF_WINDOW);
}

// Builds the code from lengths; false for an over-subscribed set. A set with
// no lengths, and an incomplete one, are accepted.
bool build(Huffman& h, std::uint16_t* symbols, std::uint8_t const* lengths, int n) {
  h.symbol = symbols;
  for (auto& c : h.count) c = 0;
  for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
  if (h.count[0] == n) return true;
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  std::uint16_t offsets[MAX_BITS + 1];
  offsets[1] = 0;
  for (int len = 1; len < MAX_BITS; ++len) offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + h.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) symbols[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
  return true;
}

// The next symbol, or -1 for a pattern no symbol has or input that ends.
int decode(Decoder& d, Huffman const& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    code |= static_cast<int>(bits(d, 1));
    if (d.exhausted) return -1;
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

bool stored(Decoder& d) {
  d.bit_buffer = 0;  // the rest of the current byte
  d.bit_count = 0;
  if (d.input_size - d.input_position < 4) return false;
  std::uint8_t const* p = d.input + d.input_position;
  std::uint32_t length = p[0] | (std::uint32_t{p[1]} << 8);
  std::uint32_t complement = p[2] | (std::uint32_t{p[3]} << 8);
  if ((length ^ complement) != 0xFFFF) return false;
  d.input_position += 4;
  if (d.input_size - d.input_position < length) return false;
  if (d.output_capacity - d.output_position < length) return false;
  for (std::uint32_t i = 0; i < length; ++i)
    if (!put(d, d.input[d.input_position + i])) return false;
  d.input_position += length;
  return true;
}

bool codes(Decoder& d) {
  for (;;) {
    int symbol = decode(d, d.literals);
    if (symbol < 0) return false;
    if (symbol < 256) {
      if (d.output_position == d.output_capacity || !put(d, static_cast<std::uint8_t>(symbol))) return false;
      continue;
    }
    if (symbol == 256) return true;
    symbol -= 257;
    if (symbol >= 29) return false;
    std::uint64_t length = DEFLATE_LENGTH_BASE[symbol] + bits(d, DEFLATE_LENGTH_EXTRA[symbol]);
    if (d.exhausted) return false;
    int distance_symbol = decode(d, d.distances);
    if (distance_symbol < 0 || distance_symbol >= 30) return false;
    std::uint64_t distance = DEFLATE_DISTANCE_BASE[distance_symbol] + bits(d, DEFLATE_DISTANCE_EXTRA[distance_symbol]);
    if (d.exhausted) return false;
    if (distance > d.output_position) return false;
    if (length > d.output_capacity - d.output_position) return false;
    // Byte by byte, so an overlapping copy repeats the pattern.
    for (std::uint64_t i = 0; i < length; ++i)
      if (!put(d, d.output[(d.output_position - distance) & d.output_mask])) return false;
  }
}

bool fixed(Decoder& d) {
  int s = 0;
  for (; s < 144; ++s) d.lengths[s] = 8;
  for (; s < 256; ++s) d.lengths[s] = 9;
  for (; s < 280; ++s) d.lengths[s] = 7;
  for (; s < MAX_LITERAL_CODES; ++s) d.lengths[s] = 8;
  build(d.literals, d.literal_symbols, d.lengths, MAX_LITERAL_CODES);
  for (s = 0; s < MAX_DISTANCE_CODES; ++s) d.lengths[s] = 5;
  build(d.distances, d.distance_symbols, d.lengths, MAX_DISTANCE_CODES);
  return codes(d);
}

bool dynamic(Decoder& d) {
  int literal_count = static_cast<int>(bits(d, 5)) + 257;
  int distance_count = static_cast<int>(bits(d, 5)) + 1;
  int code_length_count = static_cast<int>(bits(d, 4)) + 4;
  if (d.exhausted || literal_count > 286 || distance_count > 30) return false;
  for (int i = 0; i < 19; ++i)
    d.lengths[CODE_LENGTH_ORDER[i]] = i < code_length_count ? static_cast<std::uint8_t>(bits(d, 3)) : 0;
  if (d.exhausted) return false;
  // The code-length code borrows the literal tables until the real ones.
  if (!build(d.literals, d.literal_symbols, d.lengths, 19)) return false;
  int total = literal_count + distance_count;
  int index = 0;
  while (index < total) {
    int symbol = decode(d, d.literals);
    if (symbol < 0) return false;
    if (symbol < 16) {
      d.lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (index == 0) return false;
      value = d.lengths[index - 1];
      repeat = 3 + static_cast<int>(bits(d, 2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(bits(d, 3));
    } else {
      repeat = 11 + static_cast<int>(bits(d, 7));
    }
    if (d.exhausted || index + repeat > total) return false;
    while (repeat-- > 0) d.lengths[index++] = value;
  }
  if (d.lengths[256] == 0) return false;
  if (!build(d.literals, d.literal_symbols, d.lengths, literal_count)) return false;
  if (!build(d.distances, d.distance_symbols, d.lengths + literal_count, distance_count)) return false;
  return codes(d);
}

// Decodes the blocks into d's output; true when a final block ended whole.
bool run(Decoder& d) {
  for (;;) {
    std::uint32_t last = bits(d, 1);
    std::uint32_t type = bits(d, 2);
    if (d.exhausted) return false;
    bool block = false;
    if (type == 0)
      block = stored(d);
    else if (type == 1)
      block = fixed(d);
    else if (type == 2)
      block = dynamic(d);
    if (!block) return false;
    if (last != 0) return true;
  }
}

void start(Decoder& d, void const* input, std::uint64_t input_size) {
  d.input = static_cast<std::uint8_t const*>(input);
  d.input_size = input == nullptr ? 0 : input_size;
  d.input_position = 0;
  d.bit_buffer = 0;
  d.bit_count = 0;
  d.exhausted = false;
  d.output_position = 0;
  d.handed = 0;
  d.sink = nullptr;
  d.sink_context = nullptr;
}

}  // namespace

std::uint64_t deflate_decode(void const* input, std::uint64_t input_size, void* output, std::uint64_t output_capacity,
                             int* success) {
  Decoder d;
  start(d, input, input_size);
  d.output = static_cast<std::uint8_t*>(output);
  d.output_mask = ~std::uint64_t{0};
  d.output_capacity = output == nullptr ? 0 : output_capacity;
  bool const ok = run(d);
  if (success != nullptr) *success = ok ? 1 : 0;
  return d.output_position;
}

std::uint64_t deflate_stream(void const* input, std::uint64_t input_size, std::uint64_t output_limit, deflate_sink sink,
                             void* context, int* success) {
  Decoder d;
  start(d, input, input_size);
  std::uint8_t window[WINDOW];
  d.output = window;
  d.output_mask = WINDOW - 1;
  d.output_capacity = output_limit;
  d.sink = sink;
  d.sink_context = context;
  bool ok = run(d);
  // The last, partly filled half.
  if (ok && d.output_position != d.handed)
    ok = sink(context, window + (d.handed & d.output_mask), d.output_position - d.handed);
  if (success != nullptr) *success = ok ? 1 : 0;
  return d.output_position;
}

}  // namespace core
