// The debugger image and its registration: objects built from small ELF
// files made here (one section at a time, to reach each refusal) and from a
// test image, read back as a debugger would read them; the JIT list as
// images are loaded and unloaded.
#include "runner/image/debug_image.h"
#include "runner/image/jit.h"
#include "runner/linux/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks the object made for a debugger and the list that announces it. The first tests assemble
// tiny ELF files from section descriptions, pass them through build() with an allocator that
// counts, and compare the message or the bytes that come back. Later ones do the same with ready
// test images. The last two load images through the loader with the debugger switch off and on,
// and follow the process-wide JIT list, so there the order of loads and unloads matters.
std::string const IMAGES = MARNEL_TEST_IMAGES;
// A load address with high bits set. Its complement is the largest address that can still be
// placed: BASE + ~BASE is 2^64 - 1.
constexpr uint64_t BASE = 0x7f0000000000;

// A file that cannot be opened gives an empty string and no error here; the failure shows in the
// test that uses it.
std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Stores the low bytes of the value, lowest first, and drops the rest: 0x1234 in 2 bytes is 34 12.
// The string must already reach that far.
void put(std::string& b, uint64_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[offset + i] = static_cast<char>(value >> (8 * i));
}
// Goes from the highest byte down, shifting as it goes: 34 12 gives 0x12, then 0x1234.
uint64_t get(uint8_t const* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Describes one section header and its bytes. Link and info are section numbers in the finished
// file, where 0 is the null section, so the first section of a list is number 1. The size in the
// header is taken from data.
struct Section {
  std::string name;
  uint32_t type = 1;  // SHT_PROGBITS
  uint64_t flags = 0;
  uint64_t addr = 0;
  std::string data;
  uint32_t link = 0, info = 0;
  uint64_t align = 8, entsize = 0;
};

// An ET_DYN x86-64 file: the header, each section's bytes 8-aligned, the
// name table, then the section headers (index 0 the null one, the name
// table last).
std::string small_elf(std::vector<Section> sections) {
  // Offset 0 must be the empty name, since that is what the null section's name field holds.
  std::string names(1, '\0');
  std::vector<uint64_t> name_at;
  // Added with no data, since its content includes its own name and is complete only after the
  // loop.
  sections.push_back({.name = ".shstrtab", .type = 3, .data = ""});
  for (Section const& s : sections) {
    name_at.push_back(names.size());
    names += s.name + '\0';
  }
  // Has to happen before the layout below, which takes each section's size from data.
  sections.back().data = names;
  std::string b(64, '\0');
  // After the magic come class 2 for 64-bit, data 1 for little-endian and version 1.
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
  put(b, 16, 3, 2);
  put(b, 18, 62, 2);
  std::vector<uint64_t> offsets;
  for (Section const& s : sections) {
    // Rounds up to a multiple of 8, so 65 becomes 72; resize fills the gap with zeros.
    b.resize((b.size() + 7) / 8 * 8);
    // Type 8 is SHT_NOBITS, a section without bytes in the file.
    offsets.push_back(s.type == 8 ? 0 : b.size());
    if (s.type != 8) b += s.data;
  }
  b.resize((b.size() + 7) / 8 * 8);
  put(b, 40, b.size(), 8);
  put(b, 58, 64, 2);
  // One more than the list, for the null header. The name table is last in the list, so its number
  // equals the list's length, which is the value stored next at 62.
  put(b, 60, sections.size() + 1, 2);
  put(b, 62, sections.size(), 2);
  b += std::string(64, '\0');
  for (size_t i = 0; i < sections.size(); ++i) {
    Section const& s = sections[i];
    std::string h(64, '\0');
    put(h, 0, name_at[i], 4);
    put(h, 4, s.type, 4);
    put(h, 8, s.flags, 8);
    put(h, 16, s.addr, 8);
    put(h, 24, offsets[i], 8);
    put(h, 32, s.data.size(), 8);
    put(h, 40, s.link, 4);
    put(h, 44, s.info, 4);
    put(h, 48, s.align, 8);
    put(h, 56, s.entsize, 8);
    b += h;
  }
  return b;
}

// The name stays 0, the empty one, and so does the size. The low four bits of info are the type: 2
// is a function, 6 a thread-local symbol.
std::string symbol(uint8_t info, uint16_t section, uint64_t value) {
  std::string s(24, '\0');
  s[4] = static_cast<char>(info);
  put(s, 6, section, 2);
  put(s, 8, value, 8);
  return s;
}
// The info field has the symbol in its high half and the type in its low half; the addend stays 0.
std::string rela(uint64_t offset, uint32_t type, uint32_t sym) {
  std::string r(24, '\0');
  put(r, 0, offset, 8);
  put(r, 8, (uint64_t{sym} << 32) | type, 8);
  return r;
}

// A compressed section's bytes: the ELF64 header, then a zlib stream of
// one stored DEFLATE block holding content.
std::string compressed(std::string const& content, uint64_t claimed, uint64_t alignment = 8) {
  // The claimed size and the alignment go into the header as given, whatever the content is, so a
  // test can make the header disagree with the stream.
  std::string c(24, '\0');
  put(c, 0, 1, 4);
  put(c, 8, claimed, 8);
  put(c, 16, alignment, 8);
  // The two bytes of the zlib header; read as one big-endian number they must be a multiple of 31,
  // and 0x7801 is 31 * 991. The next byte marks the last block, of the stored kind.
  c += "\x78\x01";
  c += '\x01';
  // A stored block gives its length and then the complement, 2 bytes each: for 3 bytes, 03 00 fc
  // ff. That limits the content to 65535 bytes.
  std::string lengths(4, '\0');
  put(lengths, 0, content.size(), 2);
  put(lengths, 2, ~content.size() & 0xffff, 2);
  c += lengths + content;
  uint32_t a = 1, s = 0;
  // Adler-32, which ends a zlib stream. For "abc" a goes 98, 196, 295 and s goes 98, 294, 589, so
  // the checksum is 0x024d0127.
  for (unsigned char ch : content) a = (a + ch) % 65521, s = (s + a) % 65521;
  uint32_t adler = (s << 16) | a;
  // The checksum is stored highest byte first, unlike the ELF fields.
  for (int i = 3; i >= 0; --i) c += static_cast<char>(adler >> (8 * i));
  return c;
}

// Memory from malloc, counted, so that every refusal can be seen to give
// back what it took.
struct Counting {
  runner::LoaderHost host{};
  int live = 0;
  // With fail set, alloc answers null; with misalign set, it answers memory 4 bytes off. The
  // second must not change while memory is out, since free uses it to find the start again.
  bool fail = false, misalign = false;
  Counting() {
    // The callbacks reach the counter through this pointer, so the object has to stay where it was
    // made; a copy would still count in the first one.
    host.context = this;
    host.alloc = [](uint64_t size, void* context) -> void* {
      auto* self = static_cast<Counting*>(context);
      // Returns before counting, so a failed allocation leaves nothing to give back.
      if (self->fail) return nullptr;
      ++self->live;
      // The 8 extra bytes leave the full size usable after the start has moved by 4.
      auto* p = static_cast<char*>(std::malloc(size + 8));
      return self->misalign ? p + 4 : p;
    };
    host.free = [](void* memory, uint64_t, void* context) {
      auto* self = static_cast<Counting*>(context);
      --self->live;
      std::free(static_cast<char*>(memory) - (self->misalign ? 4 : 0));
    };
  }
};

struct Built {
  bool ok;
  std::string message;
  std::string object;
};

// Runs the builder once on a private copy of the file and turns the result into values. The object
// is copied out and freed here, so the counter must be back at 0 whether the build succeeded or
// was refused.
Built build(std::string const& file, Counting& memory, uint64_t skew = 0) {
  // A vector of 64-bit words gives a start aligned to 8, which a string does not promise; skew
  // then moves off it on purpose. The two extra words leave at least 9 spare bytes: a file of 65
  // bytes gets 80.
  std::vector<uint64_t> words(file.size() / 8 + 2);
  auto* aligned = reinterpret_cast<char*>(words.data()) + skew;
  std::memcpy(aligned, file.data(), file.size());
  void* object = nullptr;
  uint64_t size = 0;
  char message[runner::LOADER_MESSAGE] = {};
  bool ok = runner::debug_image_build(aligned, file.size(), BASE, &memory.host, &object, &size, message);
  Built out{ok, message, {}};
  if (ok) {
    out.object.assign(static_cast<char const*>(object), size);
    // Freed with the size the builder reported, through the same host that allocated it.
    memory.host.free(object, size, memory.host.context);
  }
  EXPECT_EQ(memory.live, 0) << "memory left behind";
  return out;
}

// Section header i of a built object, as bytes.
uint8_t const* header(std::string const& object, uint64_t i) {
  auto const* b = reinterpret_cast<uint8_t const*>(object.data());
  return b + get(b + 40, 8) + 64 * i;
}

// Flags 6 are allocated and executable, so the section is placed; its 32 bytes cover 0x1000 up to
// but not including 0x1020, the bounds the relocation cases are measured against.
Section const TEXT{.name = ".text", .flags = 6, .addr = 0x1000, .data = std::string(32, '\xc3')};
// Has no allocated flag, so it has no place in memory and its address is not moved by the base.
Section const DEBUG_INFO{.name = ".debug_info", .data = std::string(16, '\0'), .align = 1};
Section const STRINGS{.name = ".strtab", .type = 3, .data = std::string(1, '\0'), .align = 1};
// A symbol table (index 2 in the files below) naming offset 0x10 of .text.
Section symbols(std::string extra = {}) {
  // The first symbol is the required null one, so the function at 0x1010 is symbol 1 and extra
  // ones start at 2. Link 3 means the string table must be the third section of the list.
  return {
      .name = ".symtab", .type = 2, .data = symbol(0, 0, 0) + symbol(2, 1, 0x1010) + extra, .link = 3, .entsize = 24};
}

// Each case differs from a file that would be accepted in the point it names. Boundaries come in
// pairs, the last accepted value and the first refused one, so a check that is off by one shows.
TEST(DebugImage, refusals) {
  std::string const long_name(3000, 'n');
  struct Case {
    char const* what;
    std::vector<Section> sections;
    char const* text;  // null: built
  };
  // Some numbers behind the cases: a section at ~BASE with no bytes ends at 2^64 - 1 once placed,
  // and one byte more wraps. A relocation of type 1 has an 8-byte field: at 0x1018 it ends at
  // 0x1020, exactly the end of .text, and at 0x101c it would end at 0x1024. The symbol table has
  // symbols 0 and 1, so a relocation naming 2 is past it. Streams of 999 and 1001 bytes stand on
  // either side of a claimed 1000.
  std::vector<Case> const cases = {
      {"no symbols and no debug information", {TEXT}, nullptr},
      {"a section name of 3000 bytes", {{.name = long_name, .data = ""}}, nullptr},
      {"the whole address space below the base", {{.name = ".hi", .flags = 2, .addr = ~BASE, .data = ""}}, nullptr},
      {"a section that ends past 64 bits when placed",
       {{.name = ".hi", .flags = 2, .addr = ~BASE, .data = "x"}},
       "placed section address overflow"},
      {"a legacy compressed section",
       {{.name = ".zdebug_info", .data = ""}},
       "legacy GNU compressed debug sections are unsupported"},
      {"debug information without its relocations",
       {TEXT, symbols(), STRINGS, DEBUG_INFO},
       "source debugging needs retained link relocations; rebuild with --emit-relocs"},
      {"an empty .debug_info needs nothing", {{.name = ".debug_info", .data = ""}}, nullptr},
      {"a relocation table of 16-byte entries",
       {TEXT,
        symbols(),
        STRINGS,
        {.name = ".rela.text", .type = 4, .data = std::string(24, '\0'), .link = 2, .info = 1, .entsize = 16}},
       "invalid relocation table"},
      {"a relocation table linked to the string table",
       {TEXT, symbols(), STRINGS, {.name = ".rela.text", .type = 4, .data = "", .link = 3, .info = 1, .entsize = 24}},
       "invalid relocation table"},
      {"a symbol table of 16-byte entries",
       {TEXT, {.name = ".symtab", .type = 2, .data = std::string(48, '\0'), .link = 3, .entsize = 16}, STRINGS},
       "invalid symbol table"},
      {"a thread-local symbol",
       {TEXT, symbols(symbol(6, 1, 0x1000)), STRINGS},
       "unsupported symbol section or address"},
      {"a symbol in a section that does not exist",
       {TEXT, symbols(symbol(1, 40, 0)), STRINGS},
       "unsupported symbol section or address"},
      {"a symbol before a section that is not placed",
       {TEXT, symbols(symbol(1, 3, 0)), {.name = ".strtab", .type = 3, .addr = 0x10, .data = std::string(1, '\0')}},
       "invalid linker-defined symbol address"},
      {"a relocation whose field runs past its section",
       {TEXT,
        symbols(),
        STRINGS,
        {.name = ".rela.text", .type = 4, .data = rela(0x101c, 1, 1), .link = 2, .info = 1, .entsize = 24}},
       "relocation is outside its target section"},
      {"a relocation naming a symbol past the table",
       {TEXT,
        symbols(),
        STRINGS,
        {.name = ".rela.text", .type = 4, .data = rela(0x1000, 1, 2), .link = 2, .info = 1, .entsize = 24}},
       "relocation is outside its target section"},
      {"a relocation of a type without a known field",
       {TEXT,
        symbols(),
        STRINGS,
        {.name = ".rela.text", .type = 4, .data = rela(0x1000, 5, 1), .link = 2, .info = 1, .entsize = 24}},
       "relocation is outside its target section"},
      {"a field that ends exactly at its section's end",
       {TEXT,
        symbols(),
        STRINGS,
        {.name = ".rela.text", .type = 4, .data = rela(0x1018, 1, 1), .link = 2, .info = 1, .entsize = 24}},
       nullptr},
      {"a compressed section that is placed",
       {{.name = ".debug_str", .flags = 0x802, .data = compressed("abc", 3)}},
       "unsupported compressed section"},
      {"a compressed section shorter than its header",
       {{.name = ".debug_str", .flags = 0x800, .data = std::string(23, '\0')}},
       "unsupported compressed section"},
      {"a compressed section that is not debug information",
       {{.name = ".data", .flags = 0x800, .data = compressed("abc", 3)}},
       "unsupported compressed section"},
      {"an alignment that is not a power of two",
       {{.name = ".debug_str", .flags = 0x800, .data = compressed("abc", 3, 24)}},
       "unsupported compression or inflated size overflow"},
      {"an inflated size past 64 bits",
       {{.name = ".debug_str", .flags = 0x800, .data = compressed("abc", ~uint64_t{0} - 100)}},
       "unsupported compression or inflated size overflow"},
      {"a stream shorter than its header says",
       {TEXT,
        symbols(),
        STRINGS,
        {.name = ".debug_line", .flags = 0x800, .data = compressed(std::string(999, 'x'), 1000)},
        {.name = ".rela.debug_line", .type = 4, .data = rela(0, 10, 1), .link = 2, .info = 4, .entsize = 24}},
       "invalid compressed debug data"},
      {"a stream longer than its header says",
       {{.name = ".debug_str", .flags = 0x800, .data = compressed(std::string(1001, 'x'), 1000)}},
       "invalid compressed debug data"},
  };
  for (Case const& c : cases) {
    // A new counter for each case, so memory left by one cannot hide in the next.
    Counting memory;
    Built built = build(small_elf(c.sections), memory);
    if (c.text == nullptr) {
      EXPECT_TRUE(built.ok) << c.what << ": " << built.message;
    } else {
      EXPECT_FALSE(built.ok) << c.what;
      // The builder puts this prefix before its messages; the table holds only what follows.
      EXPECT_EQ(built.message, std::string("debugger image: ") + c.text) << c.what;
    }
  }
}

TEST(DebugImage, the_file_and_its_memory) {
  std::string file = small_elf({TEXT});
  Counting memory;
  // With a skew of 4 the bytes are intact but start off the 8-byte boundary, so only the alignment
  // can be the reason.
  EXPECT_EQ(build(file, memory, 4).message, "debugger image: unaligned ELF storage");
  EXPECT_EQ(build(file.substr(0, 63), memory).message, "debugger image: missing ELF bytes or allocation callbacks");
  std::string executable = file;
  put(executable, 16, 2, 2);  // ET_EXEC
  EXPECT_EQ(build(executable, memory).message, "debugger image: invalid ELF64 section table");
  // The section headers are the last thing in the file, so losing one byte cuts the last header
  // short.
  std::string cut = file.substr(0, file.size() - 1);
  EXPECT_EQ(build(cut, memory).message, "debugger image: invalid ELF64 section table");
  std::string bad_name = file;
  // Section 1's name offset past the name table.
  put(bad_name, get(reinterpret_cast<uint8_t const*>(file.data()) + 40, 8) + 64 * 1, 0xffff, 4);
  EXPECT_EQ(build(bad_name, memory).message, "debugger image: section extends outside the file");
  // The file is good in this case and the next, so the refusal comes from the allocator alone.
  memory.fail = true;
  EXPECT_EQ(build(file, memory).message, "debugger image: no memory for the debugger object");
  memory.fail = false;
  // The misaligned block was really allocated, so the builder has to free it before refusing;
  // build() checks that.
  memory.misalign = true;
  EXPECT_EQ(build(file, memory).message, "debugger image: allocator returned unaligned ELF storage");
}

// The inflated bytes go after the original file, at the alignment the compression header asks for,
// and the section header is changed to point there.
TEST(DebugImage, compressed_sections_are_inflated_behind_the_file) {
  std::string content(300, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string file = small_elf({{.name = ".comment", .data = "abc", .align = 1},
                                {.name = ".debug_str", .flags = 0x800, .data = compressed(content, 300, 64)}});
  Counting memory;
  Built built = build(file, memory);
  ASSERT_TRUE(built.ok) << built.message;
  // The file's size rounded up to 64: 700 would give 704.
  uint64_t at = (file.size() + 63) / 64 * 64;
  ASSERT_EQ(built.object.size(), at + 300);
  EXPECT_EQ(built.object.substr(at), content);
  // The gap between file and inflated data must be zeros, not whatever the allocator's memory
  // held.
  EXPECT_EQ(built.object.substr(file.size(), at - file.size()), std::string(at - file.size(), '\0'));
  uint8_t const* h = header(built.object, 2);
  EXPECT_EQ(get(h + 8, 8), 0u);  // no longer compressed
  EXPECT_EQ(get(h + 24, 8), at);
  EXPECT_EQ(get(h + 32, 8), 300u);
  // The 64 comes from the compression header; the section's own alignment was 8.
  EXPECT_EQ(get(h + 48, 8), 64u);
}

// The symbols under test are 1, a function inside .text; 2, an address before the start of its
// section; and 3, an absolute one. Of the two relocation tables the first applies to section 1 and
// the second names no target.
TEST(DebugImage, symbols_and_relocations_relative_to_their_sections) {
  std::string file =
      small_elf({TEXT,
                 symbols(symbol(0, 1, 0x40) + symbol(0, 0xfff1, 0x1234)),
                 STRINGS,
                 {.name = ".rela.text", .type = 4, .data = rela(0x1008, 2, 1), .link = 2, .info = 1, .entsize = 24},
                 {.name = ".rela.dyn", .type = 4, .data = rela(0x1008, 8, 0), .link = 2, .entsize = 24}});
  Counting memory;
  Built built = build(file, memory);
  ASSERT_TRUE(built.ok) << built.message;
  auto const* o = reinterpret_cast<uint8_t const*>(built.object.data());
  EXPECT_EQ(get(o + 16, 2), 1u);  // ET_REL
  // The program header count is 0: a relocatable object is described by its sections only.
  EXPECT_EQ(get(o + 56, 2), 0u);
  EXPECT_EQ(get(header(built.object, 1) + 16, 8), BASE + 0x1000);
  uint8_t const* table = o + get(header(built.object, 2) + 24, 8);
  // Symbol entries are 24 bytes with the value at 8, and 0x1010 - 0x1000 is 0x10. The section's
  // address already carries the base, so a debugger adding the two gets the loaded address.
  EXPECT_EQ(get(table + 24 + 8, 8), 0x10u);  // section-relative
  // Before its (placed) section: an absolute loaded address.
  EXPECT_EQ(get(table + 48 + 6, 2), 0xfff1u);
  // 0x40 lies below .text at 0x1000 and has no offset in it, so the symbol becomes absolute and
  // carries the base itself.
  EXPECT_EQ(get(table + 48 + 8, 8), BASE + 0x40);
  EXPECT_EQ(get(table + 72 + 8, 8), 0x1234u);  // absolute stays
  // The relocation's place becomes an offset in its target section: 0x1008 - 0x1000.
  EXPECT_EQ(get(o + get(header(built.object, 4) + 24, 8), 8), 8u);
  // A table aimed at no section is plain data now.
  EXPECT_EQ(get(header(built.object, 5) + 4, 4), 1u);
  // The link to the symbol table goes too, since plain data has no use for it.
  EXPECT_EQ(get(header(built.object, 5) + 40, 4), 0u);
}

// The pointer is good only while the string lives and is not changed.
uint8_t const* bytes_of(std::string const& text) { return reinterpret_cast<uint8_t const*>(text.data()); }

// A test image's object, with the image file itself.
Built build_test_image(char const* name, std::string* file) {
  *file = read_file(IMAGES + "/" + name);
  Counting memory;
  return build(*file, memory);
}

// Compares the object with the image header by header, then follows one known function, qv_main,
// to the address a debugger would compute for it.
TEST(DebugImage, a_test_image_at_its_load_address) {
  std::string file;
  Built built = build_test_image("hello.qve", &file);
  ASSERT_TRUE(built.ok) << built.message;
  // No debug sections: exactly the file's size.
  ASSERT_EQ(built.object.size(), file.size());
  uint8_t const* f = bytes_of(file);
  uint8_t const* o = bytes_of(built.object);
  uint64_t count = get(f + 60, 2);
  bool found = false;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t const* before = header(file, i);
    uint8_t const* after = header(built.object, i);
    // Flag 2 is SHF_ALLOC: only sections that occupy memory move with the base.
    bool placed = get(before + 8, 8) & 2;
    EXPECT_EQ(get(after + 16, 8), get(before + 16, 8) + (placed ? BASE : 0));
    if (get(before + 4, 4) != 2) continue;  // the symbol table
    // The symbol table's link names its string table. Names are read from the original file,
    // values from the object, so the two are checked against each other.
    uint64_t strings = get(header(file, get(before + 40, 4)) + 24, 8);
    for (uint64_t k = 0; k < get(before + 32, 8) / 24; ++k) {
      uint8_t const* s = o + get(after + 24, 8) + 24 * k;
      if (std::string(reinterpret_cast<char const*>(f + strings + get(s, 4))) != "qv_main") continue;
      uint64_t section = get(s + 6, 2);
      uint64_t original = get(f + get(before + 24, 8) + 24 * k + 8, 8);
      // The debugger's address: the section's loaded address plus the value.
      EXPECT_EQ(get(header(built.object, section) + 16, 8) + get(s + 8, 8), BASE + original);
      found = true;
    }
  }
  // Without this the test would pass on an image that had no symbol of that name.
  EXPECT_TRUE(found);
}

TEST(DebugImage, compressed_dwarf_with_link_relocations) {
  std::string file;
  Built built = build_test_image("hello_debug.qve", &file);
  ASSERT_TRUE(built.ok) << built.message;
  // The inflated sections are put behind the file's own bytes, so the object has to be longer.
  EXPECT_GT(built.object.size(), file.size());
  uint8_t const* o = bytes_of(built.object);
  // The header's field at 62 is the number of the section that holds the section names.
  uint64_t names = get(header(built.object, get(o + 62, 2)) + 24, 8);
  bool info = false;
  for (uint64_t i = 0; i < get(o + 60, 2); ++i) {
    uint8_t const* h = header(built.object, i);
    EXPECT_EQ(get(h + 8, 8) & 0x800, 0u) << "still compressed: section " << i;
    if (std::string(reinterpret_cast<char const*>(o + names + get(h, 4))) != ".debug_info") continue;
    // A DWARF unit whose length is the section's, less the length field.
    EXPECT_EQ(get(o + get(h + 24, 8), 4) + 4, get(h + 32, 8));
    // The comparison above holds for a section of exactly one unit, whose 4-byte length does not
    // count itself: a section of 100 bytes starts with 96. Garbled or unfinished inflation would
    // hardly give that.
    info = true;
  }
  EXPECT_TRUE(info);
}

// Loads without a name. A failure is recorded and null returned rather than the test stopped,
// since ASSERT macros need a function returning void; callers check the pointer before using it.
runner::MappedImage* load(std::string const& bytes, runner::LoaderHost const* host) {
  runner::MappedImage* image = nullptr;
  char text[runner::LOADER_MESSAGE] = {};
  EXPECT_EQ(runner::load_image(bytes.data(), bytes.size(), nullptr, host, nullptr, &image, text), 0) << text;
  return image;
}

// The list belongs to the process, so the test measures against the head it finds and does not
// expect an empty list.
TEST(DebuggerList, newest_first_and_unlinked_on_unload) {
  runner::RunPlatform platform;
  runner::linux_platform(&platform);
  platform.host.reserve_at = nullptr;
  std::string hello = read_file(IMAGES + "/hello.qve");
  std::string status = read_file(IMAGES + "/status.qve");
  runner::JitDescriptor const* list = runner::jit_list();
  EXPECT_EQ(list->version, 1u);

  // The switch off: nothing is built.
  platform.host.debugger = 0;
  runner::MappedImage* plain = load(hello, &platform.host);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->debugger_entry, nullptr);
  runner::unload_image(plain);

  platform.host.debugger = 1;
  // Taken before either load: it must be what follows the first entry, and the head again at the
  // end.
  runner::JitEntry const* before = list->first;
  runner::MappedImage* first = load(hello, &platform.host);
  runner::MappedImage* second = load(status, &platform.host);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto const* a = static_cast<runner::JitEntry const*>(first->debugger_entry);
  auto const* b = static_cast<runner::JitEntry const*>(second->debugger_entry);
  // A new entry goes to the front. The debugger learns what happened from two further fields: the
  // entry concerned and the action.
  EXPECT_EQ(list->first, b);
  EXPECT_EQ(list->relevant, b);
  EXPECT_EQ(list->action, runner::JIT_REGISTER);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(a->previous, b);
  EXPECT_EQ(a->next, before);
  EXPECT_EQ(a->object, first->debugger_image);
  // hello has no debug sections to inflate, so its object is as long as the file.
  EXPECT_EQ(a->size, hello.size());
  runner::unload_image(second);
  EXPECT_EQ(list->first, a);
  // Removing the head has to clear the back link of the entry that takes its place, or it would
  // point to freed memory.
  EXPECT_EQ(a->previous, nullptr);
  EXPECT_EQ(list->action, runner::JIT_UNREGISTER);
  runner::unload_image(first);
  EXPECT_EQ(list->first, before);
}

TEST(DebuggerList, a_refused_object_fails_the_load_and_gives_back_its_needed_images) {
  runner::RunPlatform platform;
  runner::linux_platform(&platform);
  platform.host.reserve_at = nullptr;
  // Static, so that the callback below can use it without a capture: a lambda with captures does
  // not convert to a function pointer. It also keeps the bytes alive after the callback returns
  // them.
  static std::string const greet = read_file(IMAGES + "/greet.qvso");
  platform.host.open_needed = [](char const*, uint64_t* size, void*) -> void const* {
    *size = greet.size();
    return greet.data();
  };
  std::string uses = read_file(IMAGES + "/uses_greet.qve");
  // Sets the index of the name table to the section count. With 30 sections the valid indexes are
  // 0 to 29, so 30 is the first that is out of range.
  put(uses, 62, get(bytes_of(uses) + 60, 2), 2);  // e_shstrndx out of range

  // Without the switch the section table is never read.
  platform.host.debugger = 0;
  // The same damaged bytes load here, which shows that the failure below comes from building the
  // debugger object and not from the image.
  runner::MappedImage* image = load(uses, &platform.host);
  ASSERT_NE(image, nullptr);
  runner::unload_image(image);

  platform.host.debugger = 1;
  image = nullptr;
  char text[runner::LOADER_MESSAGE] = {};
  EXPECT_EQ(runner::load_image(uses.data(), uses.size(), nullptr, &platform.host, nullptr, &image, text), -1);
  EXPECT_STREQ(text, "debugger image: invalid ELF64 section table");
  // greet was loaded for it and is gone again: a new load is its first.
  runner::MappedImage* named = nullptr;
  ASSERT_EQ(runner::load_image(greet.data(), greet.size(), "greet.qvso", &platform.host, nullptr, &named, text), 0)
      << text;
  // Had the failed load kept its reference to greet, this load would have found that image and the
  // count would be 2.
  EXPECT_EQ(named->references, 1u);
  runner::unload_image(named);
}

}  // namespace
