// The member checks: stored rules, CRC-32 and manifest digests, chunk
// digests on up to eight workers, expansion with its cap, and the task
// runner that spreads the chunks.
#include "runner/archive/members.h"

#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using namespace archive_test;

// Keeps the ZIP bytes together with the lookup by name. A member's data_offset counts from the
// start of these bytes, so the two are passed on as a pair. A failed lookup is recorded as a test
// failure, but the caller still goes on with the record.
struct Archive {
  std::string bytes;
  runner::ZipMember member(std::string const& name) const {
    runner::ZipMember m{};
    EXPECT_EQ(runner::zip_find_member(bytes.data(), bytes.size(), name.c_str(), &m, nullptr), 0) << name;
    return m;
  }
};

// Gives repeatable bytes, taken from bits 13 to 20 of the index times an odd constant: index 1
// gives 2654435761 >> 13 = 324027, whose low byte is 187. Adding 1 MiB to an index flips the top
// bit of its byte, so neighbouring 1 MiB chunks have different digests. The bytes repeat every 2
// MiB.
std::string pattern(uint64_t size) {
  std::string data(size, '\0');
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return data;
}

TEST(StoredMembers, MethodAndAlignment) {
  // The fourth field is the compression method and the fifth the alignment asked for the data. The
  // second library asks for none, and the last member claims method 12, which is not stored.
  Archive const a{make_zip({{"x86_64/lib.qvso", "lib", 0, 0, 65536},
                            {"x86_64/bad.qvso", "lib"},
                            {"notes.txt", "any offset"},
                            {"x86_64/odd.qve", "zzz", 0, 12}})};
  char message[runner::MEMBER_MESSAGE] = "";
  auto const bad = a.member("x86_64/bad.qvso");
  // Guards the test itself: if the layout happened to put this member on a 64 KiB boundary, the
  // refusal expected below could not occur.
  ASSERT_NE(bad.data_offset % 65536, 0u);
  EXPECT_EQ(
      runner::member_digest_check(a.bytes.data(), a.bytes.size(), a.member("x86_64/lib.qvso"), nullptr, 0, message), 0)
      << message;
  EXPECT_EQ(runner::stored_member_valid(a.bytes.size(), bad, message), -1);
  EXPECT_STREQ(message, "x86_64/bad.qvso: its bytes do not begin at a multiple of 64 KiB (docs/qvk.md)");
  // Alignment is not demanded of a plain text member, so the rule depends on what the member is
  // named.
  EXPECT_EQ(runner::stored_member_valid(a.bytes.size(), a.member("notes.txt"), message), 0);
  EXPECT_EQ(runner::stored_member_valid(a.bytes.size(), a.member("x86_64/odd.qve"), message), -1);
  EXPECT_STREQ(message, "x86_64/odd.qve: not stored; it is expanded before it is admitted (docs/qvk.md)");
}

TEST(StoredMembers, CrcAndManifestDigests) {
  std::string const data = "member bytes";
  std::string const good = "{\"files\":{\"m\":{\"sha256\":\"" + sha_hex(data) + "\"}}}";
  std::string const wrong = "{\"files\":{\"m\":{\"sha256\":\"" + sha_hex("other") + "\"}}}";
  std::string const none = "{\"files\":{}}";
  std::string const broken = "{\"files\":";
  // The sixth field replaces the bytes placed in the archive while the CRC-32 stays that of the
  // content. Both texts are twelve bytes long, so the checksum is what tells them apart.
  Archive const a{make_zip({{"m", data}, {"n", data, 0, 0, 0, "member bytez"}})};
  char message[runner::MEMBER_MESSAGE] = "";
  auto const m = a.member("m");
  EXPECT_EQ(runner::member_digest_check(a.bytes.data(), a.bytes.size(), a.member("n"), nullptr, 0, message), -1);
  EXPECT_STREQ(message, "n: its content does not match its CRC-32");
  struct Row {
    std::string const& manifest;
    char const* text;
  } const rows[] = {{good, ""},
                    {wrong, "m: its content is not the one qvk.json states (sha256)"},
                    {none, "m: qvk.json states no digest for it"},
                    {broken, "qvk.json cannot be read"}};
  for (auto const& row : rows) {
    // The CRC refusal above left its text in the buffer, and the first row expects an empty one.
    message[0] = 0;
    int const result = runner::member_digest_check(a.bytes.data(), a.bytes.size(), m, row.manifest.data(),
                                                   row.manifest.size(), message);
    EXPECT_EQ(result, *row.text ? -1 : 0) << row.manifest;
    EXPECT_STREQ(message, row.text);
  }
}

constexpr uint64_t MIB = 1 << 20;

// States exactly `count` digests, whether or not they fit the data, so that a caller can state too
// few or too many. For 2 MiB + 1 bytes in 1 MiB chunks, three digests fit, the third over one
// byte, and a fourth would be that of empty input. The text in extra goes before "chunks" and must
// bring its own trailing comma.
std::string chunk_manifest(std::string const& name, std::string const& data, uint64_t chunk, int count,
                           std::string const& extra = "") {
  std::string digests;
  for (int i = 0; i < count; ++i) {
    uint64_t const start = i * chunk;
    // substr throws when the start lies past the end, so surplus chunks are given an empty piece
    // instead.
    std::string const piece = start < data.size() ? data.substr(start, chunk) : "";
    digests += (i ? ",\"" : "\"") + sha_hex(piece) + "\"";
  }
  return "{\"files\":{\"" + name + "\":{" + extra + "\"chunks\":{\"size\":" + std::to_string(chunk) + ",\"sha256\":[" +
         digests + "]}}}}";
}

// Runs each worker on the caller, in order, and counts them.
uint64_t workers_seen = 0;
// Has the shape of parallel_for, so verify_stored_member can take it in its place. A plain
// function pointer carries no state of its own, so the count goes into a global, which holds the
// value of the latest call.
void sequential(runner::ParallelFunction function, uint64_t count, void* context) {
  workers_seen = count;
  for (uint64_t i = 0; i < count; ++i) function(i, context);
}

TEST(ChunkedMembers, CoverageWorkersAndAWrongLastChunk) {
  std::string const name = "x86_64/big.qve";
  // An exact multiple of the chunk size needs two chunks, and one byte more needs a third. Each
  // size is tried with one digest too few, the right number and one too many; both wrong counts
  // must be refused as not covering the member.
  for (uint64_t size : {2 * MIB, 2 * MIB + 1}) {
    std::string const data = pattern(size);
    Archive const a{make_zip({{name, data, 0, 0, 65536}})};
    auto const m = a.member(name);
    int const needed = size == 2 * MIB ? 2 : 3;
    char message[runner::MEMBER_MESSAGE] = "";
    for (int count : {needed - 1, needed, needed + 1}) {
      std::string const manifest = chunk_manifest(name, data, MIB, count);
      int const result = runner::verify_stored_member(a.bytes.data(), a.bytes.size(), m, manifest.data(),
                                                      manifest.size(), runner::parallel_for, message);
      EXPECT_EQ(result, count == needed ? 0 : -1) << size << " " << count;
      if (count != needed) EXPECT_STREQ(message, "x86_64/big.qve: qvk.json states chunks that do not cover it");
    }
  }
  // Nine chunks, the last of one byte and wrong: eight workers find it.
  std::string data = pattern(8 * MIB + 1);
  // The order matters: the digests are taken first, then the last byte is flipped, and the archive
  // is built from the changed data. The mismatch therefore lies in the ninth chunk alone.
  std::string const manifest = chunk_manifest(name, data, MIB, 9);
  data.back() ^= 1;
  Archive const a{make_zip({{name, data, 0, 0, 65536}})};
  char message[runner::MEMBER_MESSAGE] = "";
  EXPECT_EQ(runner::verify_stored_member(a.bytes.data(), a.bytes.size(), a.member(name), manifest.data(),
                                         manifest.size(), sequential, message),
            -1);
  // Nine chunks are shared among eight workers, so at least one worker has to take more than one
  // chunk for the wrong one to be found.
  EXPECT_EQ(workers_seen, 8u);
  EXPECT_STREQ(message, "x86_64/big.qve: its content is not the one qvk.json states (sha256 of a chunk)");
  EXPECT_EQ(runner::verify_stored_member(a.bytes.data(), a.bytes.size(), a.member(name), manifest.data(),
                                         manifest.size(), runner::parallel_for, message),
            -1);
}

TEST(ChunkedMembers, WhatTheManifestStates) {
  std::string const data = pattern(3000);
  Archive const a{make_zip({{"m", data}})};
  auto const m = a.member("m");
  // Both strings end in a comma because they are placed in front of "chunks". Using the right and
  // the wrong digest with an empty chunk list shows that the whole digest is really compared in
  // that case.
  std::string const wrong_whole = "\"sha256\":\"" + sha_hex("x") + "\",";
  std::string const right_whole = "\"sha256\":\"" + sha_hex(data) + "\",";
  struct Row {
    std::string manifest;
    char const* text;
  } const rows[] = {
      // Chunk digests decide; the whole digest is not read then.
      {chunk_manifest("m", data, 1000, 3, wrong_whole), ""},
      {"{\"files\":{\"m\":{\"chunks\":{\"sha256\":[\"" + sha_hex(data) + "\"]}}}}",
       "m: qvk.json states chunks that do not cover it"},
      // An empty list is no chunk digest: the whole digest is used.
      {"{\"files\":{\"m\":{" + right_whole + "\"chunks\":{\"size\":1000,\"sha256\":[]}}}}", ""},
      {"{\"files\":{\"m\":{" + wrong_whole + "\"chunks\":{\"size\":1000,\"sha256\":[]}}}}",
       "m: its content is not the one qvk.json states (sha256)"},
      {"{\"files\":{\"m\":{\"chunks\":{\"size\":1000,\"sha256\":[\"ab\"]}}}}", "qvk.json cannot be read"},
  };
  // A chunk list without a size is refused as not covering the member, whereas a malformed chunk
  // digest makes the manifest count as unreadable.
  for (auto const& row : rows) {
    char message[runner::MEMBER_MESSAGE] = "";
    int const result = runner::verify_stored_member(a.bytes.data(), a.bytes.size(), m, row.manifest.data(),
                                                    row.manifest.size(), runner::parallel_for, message);
    EXPECT_EQ(result, *row.text ? -1 : 0) << row.manifest;
    EXPECT_STREQ(message, row.text);
  }
}

// An expansion's output kept in a string.
runner::MemberOutput into(std::string* out) {
  // The lambda captures nothing and gets the string through the context pointer, so the string
  // must outlive the expansion. It appends because the content can arrive in several pieces;
  // returning true lets the expansion go on.
  return {[](void* to, uint8_t const* bytes, uint64_t length) {
            static_cast<std::string*>(to)->append(reinterpret_cast<char const*>(bytes), length);
            return true;
          },
          out};
}

// Takes its archive from the zip command, so the expansion is tested on a stream that the test
// helpers did not build. If the command fails, the assertion in SetUp keeps the test body from
// running.
class CompressedMembers : public testing::Test {
 protected:
  Scratch scratch;
  std::string const data = pattern(100000);
  Archive archive;
  void SetUp() override {
    write_file(scratch.dir / "m.qve", data);
    ASSERT_TRUE(scratch.run("zip -X -9 a.zip m.qve"));
    archive.bytes = read_file(scratch.dir / "a.zip");
  }
  // The expanded bytes are dropped on return; callers see the result and the message.
  int expand(std::string const& manifest, char* message) {
    std::string out;
    return runner::expand_member(archive.bytes.data(), archive.bytes.size(), archive.member("m.qve"), manifest.data(),
                                 manifest.size(), into(&out), message);
  }
};

TEST_F(CompressedMembers, ExpandAndCheckTheWholeDigest) {
  char message[runner::MEMBER_MESSAGE] = "";
  EXPECT_EQ(expand("{\"files\":{\"m.qve\":{\"sha256\":\"" + sha_hex(data) + "\"}}}", message), 0) << message;
  // Two chunks of 65536 cover the 100000 bytes, yet the member is refused: for a compressed member
  // chunk digests do not stand in for the whole digest.
  EXPECT_EQ(expand(chunk_manifest("m.qve", data, 65536, 2), message), -1);
  EXPECT_STREQ(message, "m.qve: qvk.json states no digest for it");
  auto m = archive.member("m.qve");
  // Cuts the end off the stream in this copy of the record; the archive itself is unchanged.
  m.compressed_size -= 10;
  std::string out;
  std::string const digest = "{\"files\":{\"m.qve\":{\"sha256\":\"" + sha_hex(data) + "\"}}}";
  EXPECT_EQ(runner::expand_member(archive.bytes.data(), archive.bytes.size(), m, digest.data(), digest.size(),
                                  into(&out), message),
            -1);
  EXPECT_STREQ(message, "m.qve: its compressed bytes do not expand to its size");
  // With no digest stated nothing is expanded at all.
  out.clear();
  EXPECT_EQ(runner::expand_member(archive.bytes.data(), archive.bytes.size(), archive.member("m.qve"), "{}", 2,
                                  into(&out), message),
            -1);
  EXPECT_STREQ(message, "m.qve: qvk.json states no digest for it");
  EXPECT_EQ(out.size(), 0u);
  // An output that gives up ends the expansion without a text of its own.
  runner::MemberOutput const refusing{[](void*, uint8_t const*, uint64_t) { return false; }, nullptr};
  EXPECT_EQ(runner::expand_member(archive.bytes.data(), archive.bytes.size(), archive.member("m.qve"), digest.data(),
                                  digest.size(), refusing, message),
            -1);
  // The buffer still held the previous refusal, so the empty text also shows that expand_member
  // clears it.
  EXPECT_STREQ(message, "");
}

// An expansion streams: the output receives it in pieces no larger than
// the window, and a stream that goes on past the stated size ends at the
// first byte past it, however much more it would give.
TEST(Expansion, StreamsAndEndsAtTheStatedSize) {
  std::string const name = "x86_64/zeros.qve";
  // The three bytes over 1 MiB keep the size from being a multiple of the 32 KiB window, so the
  // last piece is a partial one.
  uint64_t const size = (uint64_t{1} << 20) + 3;
  std::string const zeros(size, '\0');
  std::string const manifest = "{\"files\":{\"" + name + "\":{\"sha256\":\"" + sha_hex(zeros) + "\"}}}";
  struct Received {
    uint64_t bytes = 0, largest = 0;
    bool all_zero = true;
  };
  // Counts the bytes instead of keeping them. The context is null here, and each row sets its own
  // Received on a copy, so the totals do not run together.
  runner::MemberOutput const counting{[](void* to, uint8_t const* bytes, uint64_t length) {
                                        auto* r = static_cast<Received*>(to);
                                        r->bytes += length;
                                        r->largest = std::max(r->largest, length);
                                        for (uint64_t i = 0; i < length; ++i) r->all_zero = r->all_zero && !bytes[i];
                                        return true;
                                      },
                                      nullptr};
  struct Row {
    char const* what;
    uint64_t expands_to;
    char const* text;
  } const rows[] = {
      {"exactly its size", size, ""},
      {"one byte more", size + 1, "x86_64/zeros.qve: its compressed bytes do not expand to its size"},
      {"4 GiB more", size + (uint64_t{4} << 30), "x86_64/zeros.qve: its compressed bytes do not expand to its size"},
      {"one byte less", size - 1, "x86_64/zeros.qve: its compressed bytes do not expand to its size"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    // The stream really expands to expands_to bytes while the archive states `size` for each row,
    // so the two disagree in all rows but the first.
    Archive archive{make_zip({{name, "", 0, 8, 0, deflate_zeros(row.expands_to), size}})};
    Received received;
    runner::MemberOutput output = counting;
    output.context = &received;
    char message[runner::MEMBER_MESSAGE] = "";
    EXPECT_EQ(runner::expand_member(archive.bytes.data(), archive.bytes.size(), archive.member(name), manifest.data(),
                                    manifest.size(), output, message),
              *row.text == 0 ? 0 : -1);
    EXPECT_STREQ(message, row.text);
    // Holds for the refused rows too: a stream that runs over must not hand the output a byte
    // beyond the stated size.
    EXPECT_LE(received.bytes, size);
    EXPECT_LE(received.largest, uint64_t{1} << 15);
    EXPECT_TRUE(received.all_zero);
    if (*row.text == 0) EXPECT_EQ(received.bytes, size);
  }
}

// The buffer for an expansion is sized from the archive's claim: a claim
// no DEFLATE stream can meet, or one past the limit, is refused first.
TEST(Expansion, StatedSizesAreCappedBeforeAnyBuffer) {
  std::string const name = "x86_64/app.qve";
  // The record is filled by hand, with no archive behind it, since the decision rests on its
  // stated sizes. It borrows the characters of name, which must stay alive.
  runner::ZipMember m{};
  m.name = name.data();
  m.name_length = name.size();
  m.method = 8;
  struct Row {
    uint64_t compressed, uncompressed;
    char const* text;
  } const rows[] = {
      {1000, 1000 * runner::DEFLATE_MOST_RATIO, ""},
      {1000, 2000 * runner::DEFLATE_MOST_RATIO, "x86_64/app.qve: its compressed bytes do not expand to its size"},
      {uint64_t{1} << 40, runner::EXPANSION_LIMIT, ""},
      {uint64_t{1} << 40, runner::EXPANSION_LIMIT + 1,
       "x86_64/app.qve: it would expand to more than 4 GiB, more than the runner expands (docs/qvk.md)"},
      {~uint64_t{0}, ~uint64_t{0},
       "x86_64/app.qve: it would expand to more than 4 GiB, more than the runner expands (docs/qvk.md)"},
  };
  for (auto const& row : rows) {
    m.compressed_size = row.compressed;
    m.uncompressed_size = row.uncompressed;
    char message[runner::MEMBER_MESSAGE] = "";
    // A null manifest leaves the digest out of the decision, so the rows test the sizes alone. The
    // function returns true for allowed, unlike the checks that return 0 or -1.
    EXPECT_EQ(runner::expansion_allowed(m, nullptr, 0, message), *row.text == 0) << row.uncompressed;
    EXPECT_STREQ(message, row.text);
  }
  // A size within bounds still needs the digest the expansion is checked
  // against, before anything is expanded.
  m.compressed_size = 1000;
  m.uncompressed_size = 1000;
  char message[runner::MEMBER_MESSAGE] = "";
  EXPECT_FALSE(runner::expansion_allowed(m, "{}", 2, message));
  EXPECT_STREQ(message, "x86_64/app.qve: qvk.json states no digest for it");
  EXPECT_FALSE(runner::expansion_allowed(m, "{", 1, message));
  EXPECT_STREQ(message, "qvk.json cannot be read");
}

TEST(ParallelFor, SpreadsOverFifteenTasksAndTheCaller) {
  struct Record {
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on[20];
    std::mutex lock;
    std::vector<uint64_t> on_caller;
  } record;
  // Each index writes its own slot of ran_on, which needs no lock, while the shared on_caller list
  // does. The checks afterwards read the record without the lock, so the calls must have finished
  // when parallel_for returns.
  runner::parallel_for(
      [](uint64_t i, void* context) {
        auto* r = static_cast<Record*>(context);
        r->ran_on[i] = std::this_thread::get_id();
        std::lock_guard guard(r->lock);
        if (r->ran_on[i] == r->caller) r->on_caller.push_back(i);
      },
      20, &record);
  // Of twenty indexes, 1 to 15 go to other threads. The caller takes those beyond, 16 to 19, and
  // runs index 0 last.
  EXPECT_EQ(record.on_caller, (std::vector<uint64_t>{16, 17, 18, 19, 0}));
  for (int i = 1; i < 16; ++i) EXPECT_NE(record.ran_on[i], record.caller) << i;
  int calls = 0;
  // A count of zero must make no call and a count of one a single call, which gives the total of
  // 1.
  runner::parallel_for([](uint64_t, void* c) { ++*static_cast<int*>(c); }, 0, &calls);
  runner::parallel_for([](uint64_t, void* c) { ++*static_cast<int*>(c); }, 1, &calls);
  EXPECT_EQ(calls, 1);
}

}  // namespace
