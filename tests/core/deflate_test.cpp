// DEFLATE decoding of Python zlib's streams at every level and strategy,
// and of hand-made blocks that reach each rule of the format.
#include "core/deflate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string fixture(std::string const& name) {
  std::ifstream in(std::string(MARNEL_FIXTURES) + "/deflate/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Result {
  std::string output;
  int success = -1;
};

Result decode(std::string const& input, std::uint64_t capacity) {
  Result r;
  r.output.assign(capacity, '\0');
  std::uint64_t n = core::deflate_decode(input.data(), input.size(), r.output.data(), capacity, &r.success);
  r.output.resize(n);
  return r;
}

// Fields least significant bit first, Huffman codes first bit first.
class Bits {
 public:
  Bits& put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    return *this;
  }
  Bits& code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
    return *this;
  }
  std::string bytes() const { return out_; }

 private:
  void bit(std::uint32_t b) {
    if (used_ % 8 == 0) out_.push_back(0);
    out_.back() = static_cast<char>(out_.back() | (b << (used_ % 8)));
    ++used_;
  }
  std::string out_;
  int used_ = 0;
};

// Fixed codes: literals 0-143 in 8 bits from 0x30, 256-279 in 7 bits from 0,
// 280-287 in 8 bits from 0xC0; distances in 5 bits.
Bits& fixed_symbol(Bits& b, int symbol) {
  if (symbol < 144) return b.code(0x30 + symbol, 8);
  if (symbol < 256) return b.code(0x190 + symbol - 144, 9);
  if (symbol < 280) return b.code(symbol - 256, 7);
  return b.code(0xC0 + symbol - 280, 8);
}

TEST(DeflateDecode, expands_zlib_streams_of_every_level_and_strategy) {
  std::string const input = fixture("input.bin");
  ASSERT_GT(input.size(), 40000u);
  std::vector<std::string> names;
  for (int level = 0; level <= 9; ++level) names.push_back("level" + std::to_string(level) + ".raw");
  names.insert(names.end(), {"fixed.raw", "huffman.raw", "rle.raw"});
  for (std::string const& name : names) {
    Result r = decode(fixture(name), input.size());
    EXPECT_EQ(r.success, 1) << name;
    EXPECT_TRUE(r.output == input) << name;
  }
}

TEST(DeflateDecode, stops_short_of_the_end_of_every_stream_and_room) {
  std::string const input = fixture("input.bin");
  for (char const* name : {"level0.raw", "level6.raw", "huffman.raw"}) {
    std::string stream = fixture(name);
    Result cut = decode(stream.substr(0, stream.size() - 1), input.size());
    EXPECT_EQ(cut.success, 0) << name;
    EXPECT_EQ(cut.output, input.substr(0, cut.output.size())) << name;
    Result short_room = decode(stream, input.size() - 1);
    EXPECT_EQ(short_room.success, 0) << name;
  }
}

TEST(DeflateDecode, stored_blocks) {
  EXPECT_EQ(decode(std::string("\x01\x00\x00\xff\xff", 5), 4).success, 1);
  EXPECT_EQ(decode(std::string("\x01\x00\x00\xff\xfe", 5), 4).success, 0);
  Result two = decode(std::string("\x01\x02\x00\xfd\xffok", 7), 8);
  EXPECT_EQ(two.success, 1);
  EXPECT_EQ(two.output, "ok");
  EXPECT_EQ(decode(std::string("\x01\x02\x00\xfd\xffo", 6), 8).success, 0);
}

TEST(DeflateDecode, fixed_blocks) {
  EXPECT_EQ(decode("", 8).success, 0);
  Result empty = decode(std::string("\x03\x00", 2), 8);
  EXPECT_EQ(empty.success, 1);
  EXPECT_EQ(empty.output, "");
  // Data after the final block is ignored.
  EXPECT_EQ(decode(std::string("\x03\x00garbage", 9), 8).success, 1);

  // One literal, then length 258 at distance 1: 259 copies.
  Bits run;
  run.put(1, 1).put(1, 2);
  fixed_symbol(run, 'x');
  fixed_symbol(run, 285).code(0, 5);
  fixed_symbol(run, 256);
  Result r = decode(run.bytes(), 300);
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.output, std::string(259, 'x'));
  // A match longer than the room left fails before it is copied.
  Result tight = decode(run.bytes(), 258);
  EXPECT_EQ(tight.success, 0);
  EXPECT_EQ(tight.output, "x");

  // A distance reaching before the first byte.
  Bits before;
  before.put(1, 1).put(1, 2);
  fixed_symbol(before, 'x');
  fixed_symbol(before, 257).code(1, 5);
  fixed_symbol(before, 256);
  EXPECT_EQ(decode(before.bytes(), 10).success, 0);

  // Literals into a room one byte short: the bytes that fit stay.
  Bits abc;
  abc.put(1, 1).put(1, 2);
  for (char c : std::string("abc")) fixed_symbol(abc, c);
  fixed_symbol(abc, 256);
  Result short_room = decode(abc.bytes(), 2);
  EXPECT_EQ(short_room.success, 0);
  EXPECT_EQ(short_room.output, "ab");

  // Length symbol 286 and distance symbol 30 do not exist.
  Bits bad_length;
  bad_length.put(1, 1).put(1, 2);
  fixed_symbol(bad_length, 'x');
  fixed_symbol(bad_length, 286);
  EXPECT_EQ(decode(bad_length.bytes(), 10).success, 0);
  Bits bad_distance;
  bad_distance.put(1, 1).put(1, 2);
  fixed_symbol(bad_distance, 'x');
  fixed_symbol(bad_distance, 257).code(30, 5);
  EXPECT_EQ(decode(bad_distance.bytes(), 10).success, 0);
  EXPECT_EQ(decode(std::string("\x07\x00", 2), 10).success, 0);  // block type 3
}

// A dynamic block whose code-length code holds 0, 1 and 18 in two bits each:
// incomplete, but every pattern the block uses exists. 'A' and end-of-block
// get one-bit codes.
std::string dynamic_block(int hlit) {
  Bits b;
  b.put(1, 1).put(2, 2).put(hlit, 5).put(0, 5).put(14, 4);
  // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18, 0 and 1 get 2.
  int const order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  for (int symbol : order) b.put(symbol == 18 || symbol == 0 || symbol == 1 ? 2 : 0, 3);
  // Codes by symbol order: 0 -> 00, 1 -> 01, 18 -> 10.
  b.code(2, 2).put(65 - 11, 7);   // 65 zeros
  b.code(1, 2);                   // 'A': 1
  b.code(2, 2).put(138 - 11, 7);  // 138 zeros
  b.code(2, 2).put(52 - 11, 7);   // 52 zeros
  b.code(1, 2);                   // end of block: 1
  b.code(0, 2);                   // the one distance code: unused
  b.code(0, 1).code(0, 1).code(0, 1).code(1, 1);
  return b.bytes();
}

TEST(DeflateDecode, dynamic_blocks) {
  Result r = decode(dynamic_block(0), 10);
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.output, "AAA");
  EXPECT_EQ(decode(dynamic_block(30), 10).success, 0);  // 287 codes
  // A repeat of the previous length with no length before it.
  Bits b;
  b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4);
  b.put(1, 3).put(0, 3).put(0, 3).put(1, 3);  // 16 and 0: one bit each
  b.code(1, 1).put(0, 2);
  EXPECT_EQ(decode(b.bytes(), 10).success, 0);
}

}  // namespace
