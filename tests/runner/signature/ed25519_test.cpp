// SHA-512 and Ed25519 verification: RFC 8032's section 7.1 vectors, the
// canonical encodings it asks for, and signatures made
// at test time by openssl and Node over messages of many blocks.
#include "runner/signature/ed25519.h"
#include "runner/signature/sha512.h"

#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> hex(std::string const& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex_of(uint8_t const* bytes, size_t n) {
  static char const DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) (out += DIGITS[bytes[i] >> 4]) += DIGITS[bytes[i] & 15];
  return out;
}

std::string sha512_hex(std::string const& message, size_t piece) {
  runner::Sha512Context c;
  runner::sha512_init(&c);
  for (size_t at = 0; at < message.size(); at += piece)
    runner::sha512_update(&c, message.data() + at, std::min(piece, message.size() - at));
  uint8_t digest[64];
  runner::sha512_final(&c, digest);
  return hex_of(digest, 64);
}

TEST(Sha512, KnownDigestsWhateverThePieces) {
  EXPECT_EQ(sha512_hex("", 1),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47"
            "417a81a538327af927da3e");
  EXPECT_EQ(sha512_hex("abc", 1),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
            "3ce80e2a9ac94fa54ca49f");
  std::string message(1000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  std::string const whole = sha512_hex(message, message.size());
  for (size_t piece : {1, 111, 112, 127, 128, 129, 300}) EXPECT_EQ(sha512_hex(message, piece), whole) << piece;

  // The image form hashes the 96 bytes at the descriptor as zeros.
  std::string zeroed = message;
  zeroed.replace(200, 96, std::string(96, '\0'));
  runner::Sha512Context c;
  runner::sha512_init(&c);
  runner::sha512_update_image(&c, message.data(), message.size(), 200);
  uint8_t digest[64];
  runner::sha512_final(&c, digest);
  EXPECT_EQ(hex_of(digest, 64), sha512_hex(zeroed, zeroed.size()));
}

struct Vector {
  char const* key;
  char const* message;
  char const* signature;
};

// RFC 8032, section 7.1: TEST 1, 2 and 3.
Vector const RFC[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

int verify(std::vector<uint8_t> const& key, std::vector<uint8_t> const& message,
           std::vector<uint8_t> const& signature) {
  return runner::ed25519_verify(key.data(), message.data(), message.size(), signature.data());
}

TEST(Ed25519, RfcVectorsHoldAndEveryChangeBreaksThem) {
  for (auto const& v : RFC) {
    auto key = hex(v.key), message = hex(v.message), signature = hex(v.signature);
    SCOPED_TRACE(v.message);
    EXPECT_EQ(verify(key, message, signature), 1);
    for (size_t i = 0; i < message.size(); ++i) {
      auto changed = message;
      changed[i] ^= 1;
      EXPECT_EQ(verify(key, changed, signature), -1);
    }
    auto longer = message;
    longer.push_back(0);
    EXPECT_EQ(verify(key, longer, signature), -1);
    for (size_t i : {0, 31, 32, 63}) {
      auto changed = signature;
      changed[i] ^= 0x10;
      EXPECT_EQ(verify(key, message, changed), -1) << i;
    }
    auto other = key;
    other[5] ^= 1;
    EXPECT_EQ(verify(other, message, signature), -1);
  }
}

// S + L names the same point as S, a second spelling of one signature:
// refused, as RFC 8032 asks.
TEST(Ed25519, RefusesAnUnreducedS) {
  auto key = hex(RFC[0].key), signature = hex(RFC[0].signature);
  auto const l = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int const sum = signature[32 + i] + l[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0);
  EXPECT_EQ(verify(key, {}, signature), -1);
}

// With A the neutral point (y = 1), R = B and S = 1 holds for any message;
// the same point spelt y = p + 1, or x = 0 with a sign, is refused, and
// y = 2 has no x at all.
TEST(Ed25519, DecodesOnlyCanonicalKeys) {
  std::vector<uint8_t> signature = hex("5866666666666666666666666666666666666666666666666666666666666666");
  signature.push_back(1);
  signature.resize(64, 0);
  std::vector<uint8_t> one(32, 0), p_plus_1(32, 0xff), two(32, 0);
  one[0] = 1;
  p_plus_1[0] = 0xee;
  p_plus_1[31] = 0x7f;
  two[0] = 2;
  EXPECT_EQ(verify(one, {'m'}, signature), 1);
  EXPECT_EQ(verify(p_plus_1, {'m'}, signature), -1);
  EXPECT_EQ(verify(two, {'m'}, signature), -1);
  one[31] |= 0x80;
  EXPECT_EQ(verify(one, {'m'}, signature), -1);
}

// Signatures of openssl and Node over a message of many blocks.
TEST(Ed25519, VerifiesSignaturesOfOtherSigners) {
  archive_test::Scratch scratch;
  std::string message(200000, '\0');
  std::mt19937 random(61);
  for (auto& c : message) c = static_cast<char>(random());
  archive_test::write_file(scratch.dir / "message", message);
  ASSERT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  ASSERT_TRUE(scratch.run("openssl pkeyutl -sign -inkey key.pem -rawin -in message -out openssl.sig"));
  ASSERT_TRUE(scratch.run("openssl pkey -in key.pem -pubout -outform DER -out key.der"));
  archive_test::write_file(scratch.dir / "sign.js",
                           "const c = require('crypto'), fs = require('fs');\n"
                           "const k = c.createPrivateKey(fs.readFileSync('key.pem'));\n"
                           "fs.writeFileSync('node.sig', c.sign(null, fs.readFileSync('message'), k));\n");
  ASSERT_TRUE(scratch.run("node sign.js"));
  std::string const der = archive_test::read_file(scratch.dir / "key.der");
  ASSERT_EQ(der.size(), 44u);
  std::vector<uint8_t> const key(der.end() - 32, der.end());
  std::vector<uint8_t> bytes(message.begin(), message.end());
  for (char const* file : {"openssl.sig", "node.sig"}) {
    SCOPED_TRACE(file);
    std::string const sig = archive_test::read_file(scratch.dir / file);
    std::vector<uint8_t> const signature(sig.begin(), sig.end());
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_EQ(verify(key, bytes, signature), 1);
    bytes[123456] ^= 0x80;
    EXPECT_EQ(verify(key, bytes, signature), -1);
    bytes[123456] ^= 0x80;
  }
}

}  // namespace
