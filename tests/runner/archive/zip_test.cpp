// The ZIP reader on archives of the zip tool and Python's zipfile (stored,
// DEFLATE, ZIP64, data descriptors) and on a table of damaged archives,
// each refused with its own text.
#include "runner/archive/zip.h"

#include "core/deflate.h"
#include "tests/runner/archive/zips.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace archive_test;

// Members by name. A repeated name would replace the earlier entry, so the count of the map is a
// count of distinct names.
struct Seen {
  std::map<std::string, runner::zip_member> members;
};

// Returning 0 lets the walk go on to the next member. The name is built from pointer and length
// and does not rely on a terminator. A null context works only if no member is reported, as with
// the empty archive below.
int collect(runner::zip_member const* member, void* context) {
  static_cast<Seen*>(context)->members[std::string(member->name, member->name_length)] = *member;
  return 0;
}

// About 128 KB of repetitive lines. The zip tool stores a member that does not shrink, so the text
// must compress for the method 8 cases to hold.
std::string const TEXT = [] {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a member that compresses well\n";
  return text;
}();

// The member's content, expanded when it is compressed.
std::string content(std::string const& archive, runner::zip_member const& m) {
  std::string out(m.uncompressed_size, '\0');
  // A stored member is a plain slice of the archive at the offset the reader reported, so a wrong
  // data offset shows up as wrong content.
  if (m.method == 0) return archive.substr(m.data_offset, m.compressed_size);
  int success = 0;
  uint64_t n =
      core::deflate_decode(archive.data() + m.data_offset, m.compressed_size, out.data(), out.size(), &success);
  // EXPECT and not ASSERT, because gtest's fatal checks return without a value and this function
  // returns a string.
  EXPECT_EQ(success, 1);
  EXPECT_EQ(n, out.size());
  return out;
}

// Opens the archive and compares each member's size, content and checksum with what was put in.
// The ASSERTs leave only this helper, so a caller's loop goes on with its next case.
void expect_members(std::string const& archive, uint32_t method) {
  Seen seen;
  char message[runner::ZIP_MESSAGE] = "";
  ASSERT_EQ(runner::zip_open(archive.data(), archive.size(), collect, &seen, message), 0) << message;
  ASSERT_EQ(seen.members.size(), 2u);
  for (auto const& [name, want] : std::map<std::string, std::string>{{"x86_64/app.qve", TEXT}, {"qvk.json", "{}\n"}}) {
    ASSERT_TRUE(seen.members.contains(name)) << name;
    auto const& m = seen.members[name];
    // The three bytes of qvk.json gain nothing from DEFLATE, so a tool may store them even when
    // asked to compress; the method is checked for the large member alone.
    if (name != "qvk.json") EXPECT_EQ(m.method, method);
    EXPECT_EQ(m.uncompressed_size, want.size());
    EXPECT_EQ(content(archive, m), want) << name;
    EXPECT_EQ(m.crc32, core::crc32_compute(0, want.data(), want.size()));
  }
}

class ToolArchives : public testing::Test {
 protected:
  Scratch scratch;
  // The folder has to exist before app.qve is written, since opening a file for writing does not
  // create its directory. Commands run inside the scratch folder, so the relative paths become the
  // member names.
  void SetUp() override {
    std::filesystem::create_directory(scratch.dir / "x86_64");
    write_file(scratch.dir / "x86_64/app.qve", TEXT);
    write_file(scratch.dir / "qvk.json", "{}\n");
  }
};

TEST_F(ToolArchives, ZipToolStoredCompressedAndZip64) {
  // -0 stores and -9 compresses; -fz forces ZIP64 structures although these small files do not
  // need them.
  for (auto const& [flags, method] : {std::pair{"-0", 0u}, {"-9", 8u}, {"-9 -fz", 8u}, {"-0 -fz", 0u}}) {
    SCOPED_TRACE(flags);
    // zip updates an archive that already exists, so without this the members of the previous
    // round would carry over.
    std::filesystem::remove(scratch.dir / "a.zip");
    ASSERT_TRUE(scratch.run(std::string("zip -X ") + flags + " a.zip x86_64/app.qve qvk.json"));
    expect_members(read_file(scratch.dir / "a.zip"), method);
  }
}

// Written to a pipe, zipfile cannot seek back: every member is followed by
// a data descriptor, and force_zip64 gives the ZIP64 blocks.
TEST_F(ToolArchives, PythonZipfileDataDescriptorsAndZip64) {
  for (auto const& [mode, method] : {std::pair{"ZIP_STORED", 0u}, {"ZIP_DEFLATED", 8u}}) {
    SCOPED_TRACE(mode);
    std::string const script = std::string("import sys, zipfile\n") +
                               "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile." + mode + ")\n" +
                               "for n in ['x86_64/app.qve', 'qvk.json']:\n"
                               "    with z.open(n, 'w', force_zip64=True) as f: f.write(open(n, 'rb').read())\n"
                               "z.close()\n";
    write_file(scratch.dir / "make.py", script);
    ASSERT_TRUE(scratch.run("python3 make.py | cat > a.zip"));
    std::string const archive = read_file(scratch.dir / "a.zip");
    // Byte 6 is the low byte of the flags in the first local header, and bit 3 (value 8) announces
    // a data descriptor. Without this check the test could pass on an archive that lacks the
    // feature it is about.
    ASSERT_NE(archive[6] & 8, 0) << "no data descriptor";
    expect_members(archive, method);
  }
}

TEST(ZipReader, FindsNamesExactly) {
  // Near misses come first: a longer name and one that differs in case. Of the two exact matches
  // the first must win, hence the content "b".
  std::string const archive = make_zip({{"qvk.json/", ""}, {"QVK.json", "a"}, {"qvk.json", "b"}, {"qvk.json", "c"}});
  runner::zip_member m{};
  char message[runner::ZIP_MESSAGE];
  ASSERT_EQ(runner::zip_find_member(archive.data(), archive.size(), "qvk.json", &m, message), 0);
  EXPECT_EQ(archive.substr(m.data_offset, m.compressed_size), "b");
  // A mere prefix of a name is not a match. The result 1 means not found, as distinct from 0 for
  // found and -1 for a malformed archive.
  EXPECT_EQ(runner::zip_find_member(archive.data(), archive.size(), "qvk.jso", &m, message), 1);

  std::string const empty = make_zip({});
  // With no entries and no comment only the end record's fixed 22 bytes remain, and that is still
  // a valid archive.
  EXPECT_EQ(empty.size(), 22u);
  EXPECT_EQ(runner::zip_open(empty.data(), empty.size(), collect, nullptr, message), 0);
  EXPECT_EQ(runner::zip_find_member(empty.data(), empty.size(), "qvk.json", &m, message), 1);
}

TEST(ZipReader, CommentsUpToTheirLimit) {
  // 65535 is the largest comment its 16-bit length can state, so the end record lies as far from
  // the end of the archive as the format allows.
  std::string archive = make_zip({{"a", "1"}}, std::string(65535, 'c'));
  runner::zip_member m{};
  char message[runner::ZIP_MESSAGE];
  EXPECT_EQ(runner::zip_find_member(archive.data(), archive.size(), "a", &m, message), 0);
  // One byte after the comment puts the record past that distance, and the stated comment length
  // no longer reaches the end of the data.
  archive += 'x';
  EXPECT_EQ(runner::zip_find_member(archive.data(), archive.size(), "a", &m, message), -1);
  EXPECT_STREQ(message, "not a ZIP archive: no end of central directory record");
}

TEST(ZipReader, StopsAtTheCallbacksResult) {
  std::string const archive = make_zip({{"a", "1"}, {"b", "2"}});
  int calls = 0;
  // Returns 7 on the first call and 0 afterwards. A non-zero result must end the walk and come
  // back unchanged from zip_open, so the second member is not reported.
  auto stop = [](runner::zip_member const*, void* context) { return ++*static_cast<int*>(context) == 1 ? 7 : 0; };
  EXPECT_EQ(runner::zip_open(archive.data(), archive.size(), stop, &calls, nullptr), 7);
  EXPECT_EQ(calls, 1);
}

struct Damage {
  char const* what;
  // A plain function pointer, which the table's lambdas convert to because they capture nothing.
  // Each row builds its own archive, so damage does not leak into another row.
  std::string (*make)();
  char const* text;
};

std::string two() { return make_zip({{"a", "12345"}, {"qvk.json", "{}"}}); }
// Layout of two(): "a" local header at 0, data at 31; "qvk.json" local
// header at 36; the directory at 76, its second entry at 123; end at 177.
constexpr uint64_t DIR = 76, END = 177;

// An entry whose sizes are both saturated with a ZIP64 block of one value.
std::string zip64_short_block() {
  std::string a = make_zip({{"a", "12345"}});
  uint64_t const dir = 36, end = a.size() - 22;
  // The end record is cut off so that the block can follow the entry directly as its extra field;
  // a new end record is written after it.
  a = a.substr(0, end);
  set32(a, dir + 20, 0xFFFFFFFF);
  set32(a, dir + 24, 0xFFFFFFFF);
  // The extra field is 12 bytes: 2 of tag, 2 of length and one 8-byte value, written below as two
  // halves that make 5. ZIP64 values come in a fixed order with the uncompressed size first, so
  // the compressed size is left without one.
  set16(a, dir + 30, 12);
  std::string block;
  put16(block, 1);
  put16(block, 8);
  put32(block, 5);
  put32(block, 0);
  a += block;
  put32(a, 0x06054b50);
  put32(a, 0);
  put16(a, 1);
  put16(a, 1);
  // The directory has grown by the block, from 47 to 59 bytes, and the end record must state the
  // new size.
  put32(a, 47 + 12);
  put32(a, dir);
  put16(a, 0);
  return a;
}

// An archive whose end record says its count is in ZIP64 structures. A target of 0 writes no
// locator; any other value is written as the offset of the ZIP64 end record, which does not exist
// here.
std::string saturated_end(uint64_t locator_target) {
  std::string a = make_zip({{"a", "1"}});
  uint64_t const end = a.size() - 22;
  // The end record is set aside first because the locator belongs directly in front of it.
  std::string tail = a.substr(end);
  a.resize(end);
  if (locator_target != 0) {
    put32(a, 0x07064b50);
    put32(a, 0);
    put32(a, locator_target & 0xFFFFFFFF);
    put32(a, locator_target >> 32);
    put32(a, 1);
  }
  set16(tail, 10, 0xFFFF);
  return a + tail;
}

TEST(ZipReader, RefusesDamagedArchives) {
  Damage const table[] = {
      {"21 bytes", [] { return std::string(21, 'P'); }, "not a ZIP archive: no end of central directory record"},
      {"count saturated, no locator", [] { return saturated_end(0); }, "a ZIP64 archive without its locator"},
      {"locator points at data", [] { return saturated_end(1); },
       "the ZIP64 end of central directory record is not where its locator says"},
      {"locator points past the end", [] { return saturated_end(~uint64_t{0} - 8); },
       "the ZIP64 end of central directory record is not where its locator says"},
      {"directory size too large",
       [] {
         std::string a = two();
         // Just below 0xFFFFFFFF, which would mean that the value is in a ZIP64 record; this one
         // has to be taken literally and found too large.
         set32(a, END + 12, 0xFFFFFFF0);
         return a;
       },
       "the central directory lies beyond the archive"},
      {"directory offset past the end",
       [] {
         std::string a = two();
         set32(a, END + 16, 0xFFFFFFF0);
         return a;
       },
       "the central directory lies beyond the archive"},
      {"entry signature",
       [] {
         std::string a = two();
         a[DIR + 47] = 'X';
         return a;
       },
       "a central directory entry is malformed"},
      {"more entries than the directory holds",
       [] {
         std::string a = two();
         // After the two real entries the reader stands at 177, where the directory ends, and has
         // no third to read.
         set16(a, END + 10, 3);
         return a;
       },
       "a central directory entry is malformed"},
      {"name past the directory",
       [] {
         std::string a = two();
         set16(a, DIR + 47 + 32, 0xFFFF);
         return a;
       },
       "a central directory entry extends beyond the directory"},
      {"first entry encrypted",
       [] {
         std::string a = two();
         set16(a, DIR + 8, 1);
         return a;
       },
       "an encrypted member: qvk members are not encrypted"},
      {"local header offset wrong",
       [] {
         std::string a = two();
         // Offset 1 is inside the archive but in the middle of the first local header, so the
         // signature is not found there.
         set32(a, DIR + 47 + 42, 1);
         return a;
       },
       "a member's local header is not where the directory says"},
      {"local header offset near 2^32",
       [] {
         std::string a = two();
         // Adding the 30 bytes of a local header to this offset gives 2^32 + 14, which 32-bit
         // arithmetic would wrap to 14, a place inside the archive.
         set32(a, DIR + 47 + 42, 0xFFFFFFF0);
         return a;
       },
       "a member's local header is not where the directory says"},
      {"compressed size past the end",
       [] {
         std::string a = two();
         set32(a, DIR + 47 + 20, 0xFFFFFFF0);
         return a;
       },
       "a member's bytes extend beyond the archive"},
      {"local extra length past the end",
       [] {
         std::string a = two();
         // This patches the local header at 36 and leaves the directory alone. The data would
         // start at 36 + 30 + 8 + 65535 = 65609 in an archive of 199 bytes, so the reader must use
         // the local extra length.
         set16(a, 36 + 28, 0xFFFF);
         return a;
       },
       "a member's bytes extend beyond the archive"},
      {"ZIP64 block of one value", zip64_short_block, "a member's bytes extend beyond the archive"},
  };
  for (auto const& row : table) {
    SCOPED_TRACE(row.what);
    std::string const archive = row.make();
    char message[runner::ZIP_MESSAGE] = "";
    // With no callback zip_open still checks the entries, so the refusal does not depend on anyone
    // receiving the members.
    EXPECT_EQ(runner::zip_open(archive.data(), archive.size(), nullptr, nullptr, message), -1);
    EXPECT_STREQ(message, row.text);
  }
  // A search fails on a bad entry before the one it is after.
  std::string archive = two();
  set16(archive, DIR + 8, 1);
  runner::zip_member m{};
  EXPECT_EQ(runner::zip_find_member(archive.data(), archive.size(), "qvk.json", &m, nullptr), -1);
}

TEST(ZipReader, Zip64BlockValuesReplaceSaturatedFields) {
  std::string const archive = zip64_short_block();
  runner::zip_member seen{};
  // Copies the member out and returns 1, which stops the walk; a result of 1 below therefore means
  // that a member was accepted and reported.
  auto keep = [](runner::zip_member const* m, void* c) {
    *static_cast<runner::zip_member*>(c) = *m;
    return 1;
  };
  // Saturated compressed size kept: refused. With only the uncompressed
  // size saturated, the one value is taken for it.
  EXPECT_EQ(runner::zip_open(archive.data(), archive.size(), keep, &seen, nullptr), -1);
  std::string sound = archive;
  // Offset 36 is the directory, and 20 in its entry is the compressed size. With 5 stated there,
  // the block's single value belongs to the uncompressed size, and both sizes come out as 5.
  set32(sound, 36 + 20, 5);
  ASSERT_EQ(runner::zip_open(sound.data(), sound.size(), keep, &seen, nullptr), 1);
  EXPECT_EQ(seen.uncompressed_size, 5u);
  EXPECT_EQ(seen.compressed_size, 5u);
}

}  // namespace
