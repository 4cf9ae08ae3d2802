// Signing by the image producer: RFC 8032's vectors come out exactly, and
// what qvimage signs with a key openssl made holds under the runner's
// verifier, for an image and for an archive's qvk.json.
#include "runner/producer/sign.h"

#include "runner/image/admit.h"
#include "runner/signature/ed25519.h"
#include "runner/signature/policy.h"
#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using archive_test::read_file;
using archive_test::Scratch;
using archive_test::write_file;

std::string const IMAGES = MARNEL_TEST_IMAGES;

std::vector<uint8_t> hex(std::string const& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 8032, section 7.1: TEST 1, 2 and 3.
struct Vector {
  char const* seed;
  char const* key;
  char const* message;
  char const* signature;
} const RFC[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Signing, rfc_vectors_come_out_exactly) {
  for (Vector const& v : RFC) {
    SCOPED_TRACE(v.message);
    std::vector<uint8_t> seed = hex(v.seed), message = hex(v.message);
    uint8_t key[32], signature[64];
    producer::public_key(seed.data(), key);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 32), hex(v.key));
    producer::sign(seed.data(), message.data(), message.size(), signature);
    EXPECT_EQ(std::vector<uint8_t>(signature, signature + 64), hex(v.signature));
  }
  // A long message, verified rather than compared.
  std::vector<uint8_t> seed = hex(RFC[0].seed);
  std::string message(100000, 'm');
  uint8_t key[32], signature[64];
  producer::public_key(seed.data(), key);
  producer::sign(seed.data(), message.data(), message.size(), signature);
  EXPECT_EQ(runner::ed25519_verify(key, message.data(), message.size(), signature), 1);
}

TEST(Signing, key_files) {
  uint8_t seed[32];
  std::string reason;
  EXPECT_TRUE(producer::read_seed(std::string(32, 'k'), seed, &reason));
  EXPECT_EQ(seed[31], 'k');
  struct Row {
    char const* what;
    std::string file;
    char const* reason;
  } const rows[] = {
      {"31 bytes", std::string(31, 'k'), "is neither 32 bytes of Ed25519 seed nor a PEM private key"},
      {"another key type", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIA==\n-----END PRIVATE KEY-----\n",
       "holds a private key that is not an Ed25519 key"},
  };
  for (Row const& row : rows) {
    EXPECT_FALSE(producer::read_seed(row.file, seed, &reason)) << row.what;
    EXPECT_EQ(reason, row.reason) << row.what;
  }
}

// An Ed25519 key made by openssl: its PEM file and its public key.
struct Key {
  std::string pem_path;
  std::vector<uint8_t> public_key;
};

Key openssl_key(Scratch const& scratch) {
  EXPECT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  EXPECT_TRUE(scratch.run("openssl pkey -in key.pem -pubout -outform DER -out key.der"));
  std::string der = read_file(scratch.dir / "key.der");
  EXPECT_EQ(der.size(), 44u);
  return {(scratch.dir / "key.pem").string(), std::vector<uint8_t>(der.end() - 32, der.end())};
}

bool qvimage(Scratch const& scratch, std::string const& arguments) {
  return scratch.run(std::string(MARNEL_QVIMAGE) + " " + arguments);
}

TEST(Signing, images_signed_by_qvimage_hold) {
  Scratch scratch;
  Key key = openssl_key(scratch);
  ASSERT_TRUE(qvimage(
      scratch, "--format 1.1 --interfaces 0x1df --sign " + key.pem_path + " " + IMAGES + "/hello.so signed.qve"));
  std::string image = read_file(scratch.dir / "signed.qve");
  uint8_t found[32];
  ASSERT_EQ(runner::image_signature_check(image.data(), image.size(), found), 1);
  EXPECT_EQ(std::vector<uint8_t>(found, found + 32), key.public_key);

  uint8_t trusted[1][32];
  std::memcpy(trusted[0], key.public_key.data(), 32);
  runner::SignaturePolicy const listed{1, 0, 0, 1, trusted};
  char message[256];
  EXPECT_TRUE(runner::admit_image(image.data(), image.size(), "signed.qve", &listed, message, sizeof message))
      << message;
  // Any byte of the file outside the signature changes the message.
  std::string changed = image;
  changed[100] ^= 1;
  EXPECT_EQ(runner::image_signature_check(changed.data(), changed.size(), nullptr), -3);
  // Admission verifies a signature that is there under every policy, the
  // all-zero one and none at all included.
  runner::SignaturePolicy const none{};
  for (runner::SignaturePolicy const* policy : {&none, static_cast<runner::SignaturePolicy const*>(nullptr)}) {
    EXPECT_TRUE(runner::admit_image(image.data(), image.size(), "signed.qve", policy, message, sizeof message));
    EXPECT_FALSE(runner::admit_image(changed.data(), changed.size(), "signed.qve", policy, message, sizeof message));
    EXPECT_STREQ(message, "signed.qve: its signature does not hold");
  }

  // A raw 32-byte seed file signs as well; the image is the same but for
  // the note's key and signature.
  write_file(scratch.dir / "seed", std::string(32, 's'));
  ASSERT_TRUE(qvimage(scratch, "--sign seed " + IMAGES + "/hello.so raw.qve"));
  std::string raw = read_file(scratch.dir / "raw.qve");
  EXPECT_EQ(runner::image_signature_check(raw.data(), raw.size(), nullptr), 1);
  EXPECT_EQ(raw.size(), image.size());
  // No key file: refused, nothing written.
  EXPECT_FALSE(qvimage(scratch, "--sign absent " + IMAGES + "/hello.so none.qve"));
  EXPECT_FALSE(std::filesystem::exists(scratch.dir / "none.qve"));
}

TEST(Signing, manifests_signed_by_qvimage_hold) {
  Scratch scratch;
  Key key = openssl_key(scratch);
  std::string const json = "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":{\"x86_64\":{}}}";
  write_file(scratch.dir / "qvk.json", json);
  ASSERT_TRUE(qvimage(scratch, "--sign " + key.pem_path + " --manifest qvk.json qvk.sig"));
  std::string sig = read_file(scratch.dir / "qvk.sig");
  ASSERT_EQ(sig.size(), 96u);
  EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.begin() + 32), key.public_key);
  auto const* bytes = reinterpret_cast<uint8_t const*>(sig.data());
  EXPECT_EQ(runner::ed25519_verify(bytes, json.data(), json.size(), bytes + 32), 1);
  // openssl agrees.
  write_file(scratch.dir / "sig.bin", sig.substr(32));
  EXPECT_TRUE(
      scratch.run("openssl pkeyutl -verify -pubin -inkey key.der -keyform DER -rawin -in qvk.json "
                  "-sigfile sig.bin"));
  // --manifest needs a key.
  EXPECT_FALSE(qvimage(scratch, "--manifest qvk.json other.sig"));
}

}  // namespace
