// qvk archives run by the Linux test loader (the entry found under the
// architecture directory or at the root, every refusal with its text), and
// the manifest's signature under the policy, signed by openssl at test time.
#include "runner/archive/run_archive.h"

#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

using namespace archive_test;

// The folder of prebuilt test images, given by the build as a macro. Tests read an image from it
// once and put the same bytes into archives and into the digests they state.
std::string const IMAGES = MARNEL_TEST_IMAGES;

// Both arguments are spliced in as raw JSON text, so a test can pass a value of the wrong kind.
// The default files object states no digest for any member.
std::string manifest(std::string const& architectures, std::string const& files = "{}") {
  return "{\"qvk\":1,\"entry\":\"hello.qve\",\"architectures\":" + architectures + ",\"files\":" + files + "}";
}

TEST(ArchiveRuns, EntryUnderItsDirectoryOrAtTheRoot) {
  Scratch scratch;
  std::string const hello = read_file(IMAGES + "/hello.qve");
  ASSERT_FALSE(hello.empty());
  std::string const x86 = "{\"x86_64\":{}}";
  // A digest is keyed by the member's full path, so the key differs between the directory case and
  // the root case although the image is the same.
  std::string const digest = "{\"x86_64/hello.qve\":{\"sha256\":\"" + sha_hex(hello) + "\"}}";

  // The three numbers after the data are flags 0, method 0 (stored) and alignment 65536: make_zip
  // pads the local extra field until the image's bytes start at a multiple of 64 KiB.
  Outcome const under =
      run(scratch, make_zip({{"qvk.json", manifest(x86, digest)}, {"x86_64/hello.qve", hello, 0, 0, 65536}}), "a");
  // The middle line is the argument "a" coming back, which shows that arguments reach the program.
  // The run from the root passes none, and its output lacks that line.
  EXPECT_EQ(under.out, "hello\na\nbye\n") << under.err;
  EXPECT_EQ(under.err, "");

  std::string const at_root = "{\"hello.qve\":{\"sha256\":\"" + sha_hex(hello) + "\"}}";
  Outcome const root =
      run(scratch, make_zip({{"qvk.json", manifest(x86, at_root)}, {"hello.qve", hello, 0, 0, 65536}}));
  EXPECT_EQ(root.out, "hello\nbye\n") << root.err;
}

// The images an entry needs come from the archive too, checked alike.
TEST(ArchiveRuns, NeededImagesFromTheArchive) {
  Scratch scratch;
  std::string const uses = read_file(IMAGES + "/uses_greet.qve");
  std::string const greet = read_file(IMAGES + "/greet.qvso");
  // Only the digest stated for greet.qvso varies, so the two runs below differ in nothing else and
  // the entry's own digest is right in both.
  auto archive = [&](std::string const& greet_digest) {
    std::string const files = "{\"x86_64/uses_greet.qve\":{\"sha256\":\"" + sha_hex(uses) +
                              "\"},\"x86_64/greet.qvso\":{\"sha256\":\"" + greet_digest + "\"}}";
    return make_zip({{"qvk.json",
                      "{\"qvk\":1,\"entry\":\"uses_greet.qve\",\"architectures\":{\"x86_64\":{}},"
                      "\"files\":" +
                          files + "}"},
                     {"x86_64/uses_greet.qve", uses, 0, 0, 65536},
                     {"x86_64/greet.qvso", greet, 0, 0, 65536}});
  };
  Outcome const ran = run(scratch, archive(sha_hex(greet)));
  EXPECT_EQ(ran.out, "greetings from greet.qvso\n") << ran.err;
  // 7 is the program's own exit status passed through, while a refusal by the loader gives 127.
  EXPECT_EQ(ran.status, 7);
  // 64 hexadecimal digits have the form of a SHA-256, so what is refused is the mismatch with the
  // content and not the digest's shape.
  Outcome const refused = run(scratch, archive(std::string(64, '0')));
  EXPECT_EQ(refused.status, 127);
  // The archive's name stands twice: once as the loader's prefix and once as the start of the
  // refusal's own text.
  EXPECT_EQ(refused.err, "a.qvk: a.qvk: x86_64/greet.qvso: its content is not the one qvk.json states (sha256)\n");
}

TEST(ArchiveRuns, RefusalsWithTheirTexts) {
  Scratch scratch;
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string const x86 = "{\"x86_64\":{}}";
  std::string const wrong = "{\"x86_64/hello.qve\":{\"sha256\":\"" + std::string(64, '0') + "\"}}";
  // Each row should have one reason to be refused. In the CRC-32 row, for example, the manifest is
  // written with [] where the checksum was computed over {}: the length is the same, so sizes
  // agree and the checksum alone differs. Rows with method 8 hold plain bytes merely labelled as
  // compressed, since make_zip does not compress.
  struct Row {
    char const* what;
    std::string archive;
    std::string text;  // after "a.qvk: "
  } const rows[] = {
      {"no manifest", make_zip({{"x86_64/hello.qve", hello, 0, 0, 65536}}),
       "a.qvk: no entry is named, and it has no qvk.json that names one"},
      {"compressed manifest", make_zip({{"qvk.json", manifest(x86), 0, 8}}),
       "a.qvk: qvk.json: not stored; it is expanded before it is admitted (docs/qvk.md)"},
      {"manifest CRC-32", make_zip({{"qvk.json", manifest(x86), 0, 0, 0, manifest("{\"x86_64\":[]}")}}),
       "a.qvk: qvk.json: its content does not match its CRC-32"},
      {"manifest content", make_zip({{"qvk.json", "{\"qvk\":1}"}}), "a.qvk: qvk.json: no architecture"},
      {"other architectures", make_zip({{"qvk.json", manifest("{\"aarch64\":{},\"riscv64\":{}}")}}),
       "a.qvk holds no image for x86_64 (it holds aarch64 riscv64)"},
      {"absent", make_zip({{"qvk.json", manifest("{\"x86_64\":{\"dir\":\"bin\"}}")}}),
       "a.qvk: no member hello.qve (in bin/ or at the root)"},
      // Present under the directory but wrong: not looked for at the root.
      {"wrong digest",
       make_zip({{"qvk.json", manifest(x86, wrong)},
                 {"x86_64/hello.qve", hello, 0, 0, 65536},
                 {"hello.qve", hello, 0, 0, 65536}}),
       "a.qvk: x86_64/hello.qve: its content is not the one qvk.json states (sha256)"},
      {"misaligned", make_zip({{"qvk.json", manifest(x86)}, {"x86_64/hello.qve", hello}}),
       "a.qvk: x86_64/hello.qve: its bytes do not begin at a multiple of 64 KiB (docs/qvk.md)"},
      // Decided before anything is expanded.
      {"compressed image, no digest", make_zip({{"qvk.json", manifest(x86)}, {"x86_64/hello.qve", hello, 0, 8}}),
       "a.qvk: x86_64/hello.qve: qvk.json states no digest for it"},
      {"encrypted", make_zip({{"x86_64/hello.qve", hello, 1}, {"qvk.json", manifest(x86)}}),
       "a.qvk: an encrypted member: qvk members are not encrypted"},
  };
  // The rows share one scratch folder: each run overwrites a.qvk and the two output files. A row's
  // archive must not be an empty string, because run() would then start the archive left by the
  // row before.
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    Outcome const r = run(scratch, row.archive);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "a.qvk: " + row.text + "\n");
    // hello.qve prints as soon as it runs, so empty output together with status 127 shows that the
    // image was not started.
    EXPECT_EQ(r.out, "");
  }
}

// The policy's texts on archives whose qvk.json openssl signs.
TEST(ArchiveSignatures, ThePolicyDecides) {
  Scratch scratch;
  std::string const json = manifest("{\"x86_64\":{}}");
  // openssl signs these exact bytes, and the same string goes into the archives. Any reformatting
  // between the two would break the signature.
  write_file(scratch.dir / "qvk.json", json);
  ASSERT_TRUE(scratch.run("openssl genpkey -algorithm ed25519 -out key.pem"));
  // Ed25519 signs the message itself and not a digest of it, which is why openssl needs -rawin
  // here.
  ASSERT_TRUE(scratch.run("openssl pkeyutl -sign -inkey key.pem -rawin -in qvk.json -out sig"));
  ASSERT_TRUE(scratch.run("openssl pkey -in key.pem -pubout -outform DER -out key.der"));
  std::string const der = read_file(scratch.dir / "key.der");
  // The DER form of an Ed25519 public key is a fixed 12-byte header followed by the 32 raw key
  // bytes, 44 in all. The size is checked before the header is cut off by position.
  ASSERT_EQ(der.size(), 44u);
  std::string const key = der.substr(12);
  // qvk.sig is the signer's public key followed by the signature, 32 + 64 = 96 bytes. The member
  // thus says itself which key to verify with, and the policy decides whether that key is
  // acceptable.
  std::string const sig = key + read_file(scratch.dir / "sig");
  ASSERT_EQ(sig.size(), 96u);
  uint8_t trusted[1][32], other[1][32];
  std::memcpy(trusted[0], key.data(), 32);
  std::memcpy(other[0], key.data(), 32);
  // One flipped bit makes a key that differs from the signer's, so a valid signature meets a list
  // that does not contain its key.
  other[0][0] ^= 1;

  runner::SignaturePolicy const none{};
  // This policy demands a signature but lists no keys, so one by any key passes. The listed
  // policies leave the first field at 0, yet an unsigned manifest is refused under them as well.
  runner::SignaturePolicy const required{1, 0, 0, 0, nullptr};
  runner::SignaturePolicy const listed{0, 0, 0, 1, trusted};
  runner::SignaturePolicy const stranger{0, 0, 0, 1, other};
  std::string changed = json;
  // Index 3 is the v in {"qvk", so the length stays the same and the signed content changes.
  changed[3] = 'Q';
  std::string flipped = sig;
  // Byte 40 lies behind the 32 key bytes, at index 8 of the signature proper. The key stays intact
  // and the verification itself has to fail.
  flipped[40] ^= 1;
  // An empty text means the archive is accepted. The same 95-byte signature gets different texts
  // by policy: where a signature is required it counts as not signed, and where none is asked it
  // counts as one that does not hold. The flipped signature is written under the CRC-32 of the
  // intact one, and the signature's text is still the one expected.
  struct Row {
    char const* what;
    runner::SignaturePolicy const* policy;
    std::string archive;
    char const* text;
  } const rows[] = {
      {"nothing asked", &none, make_zip({{"qvk.json", json}}), ""},
      {"nothing asked, signed", &none, make_zip({{"qvk.json", json}, {"qvk.sig", sig}}), ""},
      // A signature that is there is verified whatever the policy; one of
      // another size, an empty one too, is there and does not hold.
      {"nothing asked, 95 bytes", &none, make_zip({{"qvk.json", json}, {"qvk.sig", sig.substr(0, 95)}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"nothing asked, empty", &none, make_zip({{"qvk.json", json}, {"qvk.sig", ""}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"no policy, empty", nullptr, make_zip({{"qvk.json", json}, {"qvk.sig", ""}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"no policy, a signature of another", nullptr, make_zip({{"qvk.json", json}, {"qvk.sig", std::string(96, 'x')}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"nothing asked, changed manifest", &none, make_zip({{"qvk.json", changed}, {"qvk.sig", sig}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"nothing asked, a flipped signature", &none, make_zip({{"qvk.json", json}, {"qvk.sig", sig, 0, 0, 0, flipped}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"any key", &required, make_zip({{"qvk.json", json}, {"qvk.sig", sig}}), ""},
      {"the trusted key", &listed, make_zip({{"qvk.json", json}, {"qvk.sig", sig}}), ""},
      {"listed keys ask for a signature", &listed, make_zip({{"qvk.json", json}}),
       "a.qvk: its qvk.json is not signed (qvk.sig), and a signature is required"},
      {"95 bytes", &required, make_zip({{"qvk.json", json}, {"qvk.sig", sig.substr(0, 95)}}),
       "a.qvk: its qvk.json is not signed (qvk.sig), and a signature is required"},
      {"97 bytes", &required, make_zip({{"qvk.json", json}, {"qvk.sig", sig + "x"}}),
       "a.qvk: its qvk.json is not signed (qvk.sig), and a signature is required"},
      {"changed manifest", &required, make_zip({{"qvk.json", changed}, {"qvk.sig", sig}}),
       "a.qvk: the signature of its qvk.json does not hold"},
      {"other key trusted", &stranger, make_zip({{"qvk.json", json}, {"qvk.sig", sig}}),
       "a.qvk: its qvk.json is signed by a key that is not trusted"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    // The state is filled by hand with the policy, the archive and the manifest's place in it, so
    // the check runs in this process without the loader. Its pointers reach into row.archive,
    // which outlives the call.
    runner::ArchiveState state{};
    state.policy = row.policy;
    state.bytes = reinterpret_cast<uint8_t const*>(row.archive.data());
    state.size = row.archive.size();
    runner::ZipMember m{};
    ASSERT_EQ(runner::zip_find_member(state.bytes, state.size, "qvk.json", &m, nullptr), 0);
    state.manifest = state.bytes + m.data_offset;
    // The manifests here are stored, so the uncompressed size is also the number of bytes in the
    // archive.
    state.manifest_size = m.uncompressed_size;
    char message[512] = "";
    // The check must return true exactly when the row expects no text. The message starts out
    // empty and has to stay so on acceptance.
    EXPECT_EQ(runner::archive_signature_check(&state, "a.qvk", message, sizeof message), *row.text == 0);
    EXPECT_STREQ(message, row.text);
  }
}

}  // namespace
