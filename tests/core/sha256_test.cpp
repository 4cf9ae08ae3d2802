// SHA-256 against the FIPS 180-4 examples on both compression paths, and
// the two paths against each other across block and padding edges.
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string digest_hex(std::string const& message, bool sha_instructions, std::size_t piece = 0) {
  core::sha256_context context;
  core::sha256_init(&context, sha_instructions);
  if (piece == 0) piece = message.size() + 1;
  for (std::size_t at = 0; at < message.size(); at += piece)
    core::sha256_update(&context, message.data() + at, std::min(piece, message.size() - at));
  std::uint8_t digest[32];
  core::sha256_final(&context, digest);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) (out += DIGITS[byte >> 4]) += DIGITS[byte & 0xF];
  return out;
}

// The portable path always; the SHA-instruction path where this processor
// has it.
std::vector<bool> paths() {
  std::vector<bool> out{false};
  if (core::sha256_processor_has_sha()) out.push_back(true);
  return out;
}

TEST(Sha256Digest, fips_examples_on_every_path) {
  struct Case {
    std::string message;
    char const* digest;
  };
  Case const cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (bool sha : paths())
    for (Case const& c : cases) EXPECT_EQ(digest_hex(c.message, sha), c.digest) << c.message.size() << " " << sha;
  std::uint8_t one_shot[32];
  core::sha256_digest("abc", 3, one_shot);
  EXPECT_EQ(one_shot[0], 0xba);
  EXPECT_EQ(one_shot[31], 0xad);
}

TEST(Sha256Digest, paths_agree_across_pieces_and_padding_edges) {
  std::string message;
  for (int i = 0; i < 3000; ++i) message += static_cast<char>(i * 131 + (i >> 3));
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 3000}) {
    std::string part = message.substr(0, size);
    std::string portable = digest_hex(part, false);
    for (bool sha : paths())
      for (std::size_t piece : {0, 1, 63, 64, 65, 200}) EXPECT_EQ(digest_hex(part, sha, piece), portable) << size;
  }
}

}  // namespace
