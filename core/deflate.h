// Raw DEFLATE (RFC 1951) expanded into a buffer whose size the caller knows
// (compressed debug sections), or streamed through a 64 KiB window to a
// sink (the runner's compressed archive members, which may be far larger
// than the memory one expansion should take). Nothing is allocated; the
// tables and the window live on the stack of one call.
#pragma once

#include <array>
#include <cstdint>

namespace core {

// The standard tables of RFC 1951 (section 3.2.5), shared with the encoder:
// lengths 3..258 as symbols 257..285 and distances as symbols 0..29, each a
// base and its count of extra bits.
inline constexpr std::array<std::uint16_t, 29> DEFLATE_LENGTH_BASE = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<std::uint8_t, 29> DEFLATE_LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint16_t, 30> DEFLATE_DISTANCE_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr std::array<std::uint8_t, 30> DEFLATE_DISTANCE_EXTRA = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes blocks until one marked final; never reads past input_size nor
// writes past output_capacity. Returns the bytes written (those written
// before a failure stay in output); *success (when given) is 1 only when a
// final block was decoded whole. Bytes after the final block are ignored and
// nothing checks that the output was filled: callers compare the count with
// the size they expect.
std::uint64_t deflate_decode(void const* input, std::uint64_t input_size, void* output, std::uint64_t output_capacity,
                             int* success);

// Receives the expansion in order, at most 32 KiB at a time; false stops
// the decoding as a failure.
using deflate_sink = bool (*)(void* context, std::uint8_t const* bytes, std::uint64_t length);

// As deflate_decode, the output handed to sink instead of kept: at most
// output_limit bytes, the first byte past it failing the stream. Returns
// the bytes produced; *success is 1 only when a final block was decoded
// whole and the sink took every byte.
std::uint64_t deflate_stream(void const* input, std::uint64_t input_size, std::uint64_t output_limit, deflate_sink sink,
                             void* context, int* success);

}  // namespace core
