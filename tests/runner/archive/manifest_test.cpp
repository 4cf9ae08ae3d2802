// The manifest reader: a table of manifests with the record or refusal each
// gives, the whole-member digest reading and the chunk reading.
#include "runner/archive/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Wraps inner in `levels` objects under "a" and one more under "n", so nest(7, inner) puts inner
// inside eight objects, at the ninth level. The depth rows below rely on that extra level.
std::string nest(int levels, std::string const& inner) {
  std::string text = inner;
  for (int i = 0; i < levels; ++i) text = "{\"a\":" + text + "}";
  return "{\"n\":" + text + "}";
}

// The manifests differ just in how many architectures they list: architectures(2) ends in
// "a0":{},"a1":{}}}. The empty objects are accepted because the entry stated at the top serves
// them.
std::string architectures(int count) {
  std::string text = "{\"qvk\":1,\"entry\":\"app.qve\",\"architectures\":{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":{}";
  return text + "}}";
}

std::string const SHA = std::string(64, 'a');

TEST(ManifestRead, TableOfManifests) {
  struct Row {
    std::string text;
    char const* refusal;  // empty: read
  };
  // Several limits are tested from both sides: a key of 191 bytes is read and one of 192 refused,
  // a string value of 255 read and one of 256 refused. The accepted lengths still end in "no
  // architecture", which shows that the reader got past them. The sixteen-character architecture
  // name is refused by its field, not by the string limit.
  std::vector<Row> const table = {
      {"{}", "qvk.json: no `qvk' version"},
      {"", "qvk.json: the manifest is not a JSON object"},
      {"{\"qvk\":1}", "qvk.json: no architecture"},
      {"{\"qvk\":3}", "qvk.json: written to a later version of qvk than this reader reads"},
      {"{\"qvk\":1,\"architectures\":{\"x86_64\":{}}}",
       "qvk.json: the architecture x86_64 names no entry, and the bundle none"},
      {architectures(8), ""},
      {architectures(9), "qvk.json: more architectures than this reader accepts"},
      {"{\"qvk\":1,\"entry\":\"e\",\"architectures\":{\"0123456789abcdef\":{}}}",
       "qvk.json: a value longer than its field"},
      {nest(7, "{\"b\":1}"), "qvk.json: the manifest nests deeper than this reader accepts"},
      {nest(7, "[[1]]"), "qvk.json: the manifest nests deeper than this reader accepts"},
      {"{\"" + std::string(191, 'k') + "\":1,\"qvk\":1}", "qvk.json: no architecture"},
      {"{\"" + std::string(192, 'k') + "\":1}", "qvk.json: a string longer than this reader accepts"},
      {"{\"x\":\"" + std::string(255, 'v') + "\",\"qvk\":1}", "qvk.json: no architecture"},
      {"{\"x\":\"" + std::string(256, 'v') + "\"}", "qvk.json: a string longer than this reader accepts"},
      {"{\"version\":\"" + std::string(64, 'v') + "\"}", "qvk.json: a value longer than its field"},
      {"{\"qvk\":1,}", "qvk.json: a string was expected"},
      {"{\"qvk\":1} x", "qvk.json: text after the manifest's object"},
      {"{\"qvk\":1", "qvk.json: ',' or '}' was expected"},
      {"{\"qvk\" 1}", "qvk.json: ':' was expected"},
      {"{\"qvk\":", "qvk.json: the manifest ends early"},
      {"{\"qvk\":-1}", "qvk.json: a negative number"},
      {"{\"qvk\":nul}", "qvk.json: a value was expected"},
      {"{\"a\":[1 2]}", "qvk.json: ',' or ']' was expected"},
      {"{\"a\":\"\\u00e9\"}", "qvk.json: a \\u escape outside ASCII"},
      {"{\"a\":\"\\u0000\"}", "qvk.json: a \\u escape outside ASCII"},
      {"{\"a\":\"\\u00g1\"}", "qvk.json: a malformed \\u escape"},
      {"{\"a\":\"\\u00", "qvk.json: a short \\u escape"},
      {"{\"a\":\"\\x\"}", "qvk.json: an unknown escape"},
      {"{\"a\":\"\t\"}", "qvk.json: a control character inside a string"},
      {"{\"a\":\"abc", "qvk.json: an unterminated string"},
      // A member's digest in a wrong form fails only the reading for it.
      {"{\"qvk\":1,\"entry\":\"e\",\"architectures\":{\"x86_64\":{}},\"files\":{\"m\":{\"sha256\":\"ab\"}}}", ""},
  };
  for (auto const& row : table) {
    SCOPED_TRACE(row.text.substr(0, 80));
    runner::QvkManifest m;
    char message[runner::MANIFEST_MESSAGE] = "";
    int const result = runner::manifest_read(row.text.data(), row.text.size(), &m, message);
    EXPECT_EQ(result, *row.refusal ? -1 : 0);
    EXPECT_STREQ(message, row.refusal);
  }
}

TEST(ManifestRead, FillsTheRecord) {
  std::string const text = R"({ "qvk": 1.9e3, "name": "tool\u0041", "version": "2.0", "entry": "app.qve",
    "other": [true, false, null, {"x": []}],
    "architectures": { "x86_64": {}, "aarch64": {"dir": "arm", "entry": "é.qve"}, "x86_64": {"dir": "x"} } })";
  runner::QvkManifest m;
  char message[runner::MANIFEST_MESSAGE] = "";
  ASSERT_EQ(runner::manifest_read(text.data(), text.size(), &m, message), 0) << message;
  // 1.9e3 is read as 1: the digits before the point count, and the fraction and exponent are
  // passed over.
  EXPECT_EQ(m.format_version, 1u);
  EXPECT_STREQ(m.name, "toolA");
  EXPECT_STREQ(m.version, "2.0");
  // Three entries give two records, since the second x86_64 updates the slot of the first: it
  // stays at index 0 and takes the later dir, "x". Its entry falls back to the bundle's "app.qve".
  ASSERT_EQ(m.architecture_count, 2u);
  EXPECT_STREQ(m.architectures[0].name, "x86_64");
  EXPECT_STREQ(m.architectures[0].dir, "x");
  EXPECT_STREQ(m.architectures[0].entry, "app.qve");
  EXPECT_STREQ(m.architectures[1].dir, "arm");
  EXPECT_STREQ(m.architectures[1].entry, "é.qve");

  // Here the ninth object is empty, and the refusal is for the missing version, not for the depth.
  // An object at that level that holds a member is refused in the table above.
  std::string const deep = nest(7, "{}");
  ASSERT_EQ(runner::manifest_read(deep.data(), deep.size(), &m, message), -1);
  EXPECT_STREQ(message, "qvk.json: no `qvk' version");
}

TEST(ManifestDigest, FindsOnlyTheMembersOwn) {
  std::string const text = "{\"files\":{\"a.qve\":{\"sha256\":\"" + std::string(62, '0') +
                           "fF\"},\"b\":{\"sha256\":\"" + std::string(63, '0') + "\"},\"c\":{\"sha256\":\"" +
                           std::string(63, '0') + "g\"},\"d\":{}}}";
  uint8_t digest[32] = {};
  // The malformed digests of "b" (63 digits) and "c" (a last character that is not hex) do not
  // disturb this reading; they give -1 when their own member is asked for. A member without a
  // digest gives 0.
  EXPECT_EQ(runner::manifest_digest(text.data(), text.size(), "a.qve", 5, digest), 1);
  EXPECT_EQ(digest[31], 0xFF);
  EXPECT_EQ(digest[0], 0);
  EXPECT_EQ(runner::manifest_digest(text.data(), text.size(), "d", 1, digest), 0);
  EXPECT_EQ(runner::manifest_digest(text.data(), text.size(), "a.qv", 4, digest), 0);
  EXPECT_EQ(runner::manifest_digest(text.data(), text.size(), "b", 1, digest), -1);
  EXPECT_EQ(runner::manifest_digest(text.data(), text.size(), "c", 1, digest), -1);
  // The digest of "a.qve" stands before the stray comma, yet the answer is -1: the rest of the
  // document must be well formed too.
  std::string const broken = text + ",";
  EXPECT_EQ(runner::manifest_digest(broken.data(), broken.size(), "a.qve", 5, digest), -1);
}

TEST(ManifestChunks, DeliversDigestsInOrderAndStopsOnRequest) {
  std::string const text = "{\"files\":{\"big\":{\"chunks\":{\"sha256\":[\"" + SHA + "\",\"" + std::string(64, 'b') +
                           "\",\"" + std::string(64, 'c') + "\"],\"size\":1048576}},\"small\":{\"chunks\":{}}}}";
  struct Seen {
    std::vector<std::pair<uint64_t, uint8_t>> digests;
    int stop_after = 99;
  } seen;
  auto visit = [](uint64_t index, uint8_t const* digest, void* context) {
    auto* s = static_cast<Seen*>(context);
    s->digests.emplace_back(index, digest[0]);
    return static_cast<int>(s->digests.size()) >= s->stop_after ? 1 : 0;
  };
  // The chunk fields are set between json_reader_start and json_read_document. They point at size
  // and seen, which must live until the reading returns. The document has to count as read even
  // when the visitor stops early.
  auto read = [&](char const* member) {
    runner::JsonReaderState state;
    runner::json_reader_start(&state, text.data(), text.size());
    uint64_t size = 0;
    state.chunk_member = member;
    state.chunk_member_length = std::strlen(member);
    state.chunk_size = &size;
    state.chunk_visit = visit;
    state.chunk_context = &seen;
    EXPECT_TRUE(runner::json_read_document(&state));
    return std::pair{state.chunks_seen, size};
  };
  EXPECT_EQ(read("big"), std::pair(true, uint64_t{1048576}));
  EXPECT_EQ(seen.digests, (std::vector<std::pair<uint64_t, uint8_t>>{{0, 0xaa}, {1, 0xbb}, {2, 0xcc}}));
  // The visitor now returns 1 at the second digest, so the third is not delivered.
  seen = {{}, 2};
  read("big");
  EXPECT_EQ(seen.digests.size(), 2u);
  // An empty chunks object leaves chunks_seen false and the size at its initial zero.
  EXPECT_EQ(read("small"), std::pair(false, uint64_t{0}));
}

}  // namespace
