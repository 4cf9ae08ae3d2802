// Damaged copies of the test images, one per refusal of the image rules,
// admission, loading and binding, each with the text the runner answers
// after the image's name. Shared by the native and the Windows tests, so
// both loaders are held to the same table.
#pragma once

#include "runner/image/elf.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_images {

// Builds a table in which each row is a copy of one of two images with a few bytes changed, paired
// with the text its refusal must end in. The small writers store little-endian fields in a string,
// and the finders parse the copy with the runner's own ELF reader to learn where a header, dynamic
// entry or note lies in the file. The finders answer 0 when nothing matches, so a change relies on
// its base image having the part it edits. Lookups come before any change that would disturb what
// they read.
struct Damaged {
  std::string label;
  std::string bytes;
  std::string after_name;  // the refusal after the image's name
};

// The pointer goes into the string's own buffer, so it does not outlive a resize, and the offset
// is not checked against the size.
inline uint8_t* at(std::string& bytes, uint64_t offset) { return reinterpret_cast<uint8_t*>(bytes.data()) + offset; }

// Low byte first, whatever the order of the host: 183 is stored as b7 00.
inline void put16(std::string& b, uint64_t offset, uint16_t v) {
  b[offset] = static_cast<char>(v);
  b[offset + 1] = static_cast<char>(v >> 8);
}
// The same order over four bytes: 513 becomes 01 02 00 00.
inline void put32(std::string& b, uint64_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<char>(v >> (8 * i));
}
inline void put64(std::string& b, uint64_t offset, uint64_t v) { runner::store64(at(b, offset), v); }

// The result of elf_view is dropped and no message is asked for, so this serves for finding things
// in a copy whose headers still parse, not for judging it.
inline runner::ElfImage view_of(std::string const& b) {
  runner::ElfImage view;
  runner::elf_view(b.data(), b.size(), &view, nullptr, 0);
  return view;
}

// File offset of program header i, of the first header of a type, of the
// dynamic entry with a tag, and of a note's descriptor.
inline uint64_t phdr_at(std::string const& b, uint64_t i) {
  // The ELF64 header holds the table's offset at byte 32, and each program header takes 56 bytes:
  // with the table at 64, header 4 is at 64 + 224 = 288. The const_cast only lets at() be reused;
  // nothing is written.
  return runner::load64(at(const_cast<std::string&>(b), 32)) + 56 * i;
}
// The flags are a minimum, not an exact match: PF_W finds the first header that has at least that
// bit, and the default 0 accepts whatever flags there are.
inline uint64_t phdr_of(std::string const& b, uint32_t type, uint32_t flags = 0) {
  runner::ElfImage v = view_of(b);
  for (uint64_t i = 0; i < runner::elf_phnum(v); ++i) {
    runner::ProgramHeader ph = runner::elf_phdr(v, i);
    if (ph.type == type && (ph.flags & flags) == flags) return phdr_at(b, i);
  }
  return 0;
}
// Answers where the entry itself starts: its tag is at the result and its value 8 bytes on, which
// is why callers add 8 to change the value.
inline uint64_t dynamic_entry(std::string const& b, uint64_t tag) {
  runner::ElfImage v = view_of(b);
  runner::ProgramHeader dyn = runner::read_program_header(v.dynamic_header);
  // An entry is a tag and a value of 8 bytes each; the bound keeps a partial entry at the end from
  // being read.
  for (uint64_t o = dyn.offset; o + 16 <= dyn.offset + dyn.filesz; o += 16)
    if (runner::load64(v.bytes + o) == tag) return o;
  return 0;
}
// Dynamic entries hold addresses, while the changes need places in the file. The answer stays 0 if
// elf_offset_of sets none.
inline uint64_t file_offset(std::string const& b, uint64_t address) {
  uint64_t offset = 0;
  runner::elf_offset_of(view_of(b), address, &offset);
  return offset;
}
// The offset is that of the descriptor. Before it come the 8 bytes of the name QUARVEL with its
// zero, then, going back, the type at -12 and the descriptor's size at -16.
inline uint64_t note_at(std::string const& b, uint32_t type) {
  runner::ElfImage v = view_of(b);
  uint8_t const* desc = runner::find_note(v, nullptr, type, nullptr);
  return desc == nullptr ? 0 : static_cast<uint64_t>(desc - v.bytes);
}
// The name of the first import as the dynamic string table holds it.
inline uint64_t string_at(std::string const& b, std::string const& name) {
  uint64_t strtab = file_offset(b, runner::dynamic_value(view_of(b), runner::DT_STRTAB, 0));
  // The zero on both sides makes the whole name match, not the tail of a longer one; adding 1
  // steps over the leading zero. A name not found gives npos + 1, which is 0.
  return b.find(std::string(1, '\0') + name + std::string(1, '\0'), strtab) + 1;
}

// hello is an image with imports, relocations and two writable segments;
// placed is the same with placement and touch notes.
inline std::vector<Damaged> damaged_images(std::string const& hello, std::string const& placed) {
  std::vector<Damaged> out;
  // Each change works on its own copy of the base, so no case sees the damage of another. The
  // changes run here, while the table is built.
  auto add = [&](std::string label, std::string const& base, auto change, std::string after) {
    std::string bytes = base;
    change(bytes);
    out.push_back({std::move(label), std::move(bytes), std::move(after)});
  };
  std::string const format = ": the image does not follow the format: ";
  // One byte less than the 64 of an ELF64 header.
  add("short", hello, [](std::string& b) { b.resize(63); }, ": shorter than an ELF header");
  add("magic", hello, [](std::string& b) { b[1] = 'X'; }, ": not ELF: an image is ELF (SPEC 12.2)");
  // Byte 4 is the file class, where 1 means 32-bit.
  add("class", hello, [](std::string& b) { b[4] = 1; }, ": not 64-bit little-endian ELF (SPEC 12.2)");
  // The file type at byte 16 becomes 2, ET_EXEC, an executable linked for a fixed address.
  add("type", hello, [](std::string& b) { put16(b, 16, 2); }, ": not position-independent (ET_DYN; SPEC 12.2)");
  add(
      "machine", hello, [](std::string& b) { put16(b, 18, 40); },
      ": the architecture 40 has no fixed convention (SPEC 12.2)");
  // Unlike 40 above, 183 is an architecture the runner knows, so the refusal is about the machine
  // it runs on; the text expects that to be x86_64.
  add("aarch64", hello, [](std::string& b) { put16(b, 18, 183); }, ": an image of aarch64, and this machine is x86_64");
  add("phentsize", hello, [](std::string& b) { put16(b, 54, 55); }, ": program headers of an unexpected size");
  // 65535 headers of 56 bytes would take 3669960 bytes, more than the file holds.
  add("phnum", hello, [](std::string& b) { put16(b, 56, 0xffff); }, ": program headers beyond the file");
  // A header's type is its first field, so whatever header 0 described is replaced by the kind
  // under test.
  add(
      "interp", hello, [](std::string& b) { put32(b, phdr_at(b, 0), runner::PT_INTERP); },
      format + "names an interpreter: an image is loaded by its runner (SPEC 12.1)");
  add(
      "tls", hello, [](std::string& b) { put32(b, phdr_at(b, 0), runner::PT_TLS); },
      format + "has a thread-local segment: an image's thread-local storage is emulated (SPEC 12.2)");
  // The alignment is the last field of a program header, at byte 48.
  add(
      "alignment", hello, [](std::string& b) { put64(b, phdr_of(b, runner::PT_LOAD) + 48, 4096); },
      format +
          "a loadable segment at 0x0 is aligned to 0x1000, less than 65536 (SPEC 12.2; link with -z "
          "max-page-size=65536)");
  add(
      "write and execute", hello,
      [](std::string& b) {
        put32(b, phdr_of(b, runner::PT_LOAD, runner::PF_X) + 4, runner::PF_R | runner::PF_W | runner::PF_X);
      },
      format + "a segment is both writable and executable (SPEC 12.2)");
  // The hash table's entry is used as a spare one: only its tag changes, so the dynamic section
  // keeps its size and the other entries stay where they are.
  add(
      "text relocation", hello,
      [](std::string& b) { put64(b, dynamic_entry(b, runner::DT_GNU_HASH), runner::DT_TEXTREL); },
      format + "relocates its text (SPEC 12.2: no text relocation)");
  add(
      "rel", hello, [](std::string& b) { put64(b, dynamic_entry(b, runner::DT_GNU_HASH), runner::DT_REL); },
      format + "uses REL relocations; an image uses RELA (SPEC 12.2)");
  add(
      "relocation type", hello,
      [](std::string& b) {
        // A RELA entry is the offset, the info and the addend, 8 bytes each. The type is the low
        // half of the info, so writing 4 bytes at 8 leaves the symbol in the high half alone.
        uint64_t rela = file_offset(b, runner::dynamic_value(view_of(b), runner::DT_RELA, 0));
        put32(b, rela + 8, 5);
      },
      format + "relocation type 5 is not among those SPEC 12.2 allows");
  add(
      "relocation table beyond the file", hello,
      [](std::string& b) { put64(b, dynamic_entry(b, runner::DT_RELASZ) + 8, uint64_t{1} << 62); },
      format + "relocations beyond the file");
  // The size in the file, at 32, now exceeds the size in memory as well; the text expected is the
  // one about the file, so that check has to answer first.
  add(
      "segment beyond the file", hello,
      [](std::string& b) { put64(b, phdr_of(b, runner::PT_LOAD, runner::PF_W) + 32, uint64_t{1} << 40); },
      ": a segment extends beyond the file");
  // The size in memory, at 40, drops to 8 bytes while the size in the file stays.
  add(
      "memory smaller than file", hello,
      [](std::string& b) { put64(b, phdr_of(b, runner::PT_LOAD, runner::PF_W) + 40, 8); },
      ": a segment holds more of the file than its size in memory");
  add(
      "relocation outside", hello,
      [](std::string& b) {
        uint64_t rela = file_offset(b, runner::dynamic_value(view_of(b), runner::DT_RELA, 0));
        // Address 0x10 lies in the first segment, which starts at 0 and is not writable, so being
        // inside the image is not enough for a target.
        put64(b, rela, 0x10);
      },
      ": a relocation writes outside the image's writable segments (SPEC 12.2)");
  // What the runner jumps to or reads its tables from: each would crash
  // the runner, or run the image unbound, if it were taken.
  add(
      "entry outside the segments", hello, [](std::string& b) { put64(b, 24, 0x400000); },
      format + "its entry point lies outside its loadable segments");
  // The end of a segment is exclusive: vaddr + memsz is the first address no longer in it.
  add(
      "entry past the segment's end", hello,
      [](std::string& b) {
        runner::ProgramHeader text = runner::read_program_header(at(b, phdr_of(b, runner::PT_LOAD, runner::PF_X)));
        put64(b, 24, text.vaddr + text.memsz);
      },
      format + "its entry point lies outside its loadable segments");
  // The zero-filled part of a segment of instructions holds none: its
  // bytes are not the file's.
  auto zeros_after_instructions = [](std::string& b) {
    uint64_t const text = phdr_of(b, runner::PT_LOAD, runner::PF_X);
    runner::ProgramHeader ph = runner::read_program_header(at(b, text));
    // Only the size in memory grows, to 16 bytes more than the file gives. With vaddr 0x10000 and
    // filesz 0x200 the segment ends at 0x10210, and the address returned, 0x10200, is the first
    // zero byte.
    put64(b, text + 40, ph.filesz + 16);
    return ph.vaddr + ph.filesz;
  };
  add(
      "entry in the zero-filled part", hello, [=](std::string& b) { put64(b, 24, zeros_after_instructions(b)); },
      format + "its entry point lies outside its loadable segments");
  add(
      "initialiser in the zero-filled part", hello,
      [=](std::string& b) {
        // The entry is found first, then turned into DT_INIT with the zero-filled address as its
        // value.
        uint64_t const init = dynamic_entry(b, runner::DT_GNU_HASH);
        put64(b, init, runner::DT_INIT);
        put64(b, init + 8, zeros_after_instructions(b));
      },
      ": an initialiser or finaliser is not in an executable, non-writable segment");
  add(
      "init array entry in the zero-filled part", hello,
      [=](std::string& b) {
        uint64_t array = runner::dynamic_value(view_of(b), runner::DT_INIT_ARRAY, 0);
        // Entries are 8 bytes, so array + 16 is the third. The same address as in the case before
        // now arrives through the array instead of DT_INIT.
        put64(b, file_offset(b, array + 16), zeros_after_instructions(b));
      },
      ": an initialiser or finaliser is not in an executable, non-writable segment");
  // The init array's address is inside a loadable segment, so the refusal is about the segment's
  // permissions and not about lying outside.
  add(
      "entry in a writable segment", hello,
      [](std::string& b) { put64(b, 24, runner::dynamic_value(view_of(b), runner::DT_INIT_ARRAY, 0)); },
      format + "its entry point is not in an executable, non-writable segment");
  add(
      "entry in read-only data", hello, [](std::string& b) { put64(b, 24, 0x100); },
      format + "its entry point is not in an executable, non-writable segment");
  add(
      "segment in the pages of another", hello,
      [](std::string& b) {
        // The last writable segment moved into the page of the instructions,
        // which are mapped read-only before it is copied.
        uint64_t text = runner::load64(at(b, phdr_of(b, runner::PT_LOAD, runner::PF_X) + 16));
        // A fixed index: it holds only while the last writable segment of hello is its program
        // header 4.
        uint64_t data = phdr_at(b, 4);
        // The low 16 bits are kept so that the address still agrees with the file offset modulo 64
        // KiB, and only the page changes. With the instructions in the page at 0x10000 and low
        // bits 0x0ab0 the result is the 0x10ab0 of the text; another layout of hello changes that
        // number.
        put64(b, data + 16, (text & ~uint64_t{0xffff}) | (runner::load64(at(b, data + 16)) & 0xffff));
      },
      format + "a loadable segment at 0x10ab0 lies in or below the 64 KiB pages of the one before it");
  add(
      "dynamic section beyond the file", hello,
      [](std::string& b) { put64(b, phdr_of(b, runner::PT_DYNAMIC) + 8, uint64_t{1} << 40); },
      format + "its dynamic section lies beyond the file");
  add(
      "dynamic section running past the file", hello,
      [](std::string& b) {
        uint64_t dyn = phdr_of(b, runner::PT_DYNAMIC);
        // Makes the section end exactly one 16-byte entry past the file: for a file of 1000 bytes
        // and a section at 600, the size becomes 416 and the end 1016.
        put64(b, dyn + 32, b.size() - runner::load64(at(b, dyn + 8)) + 16);
      },
      format + "its dynamic section lies beyond the file");
  // Only the tag changes, so the address of the hash table, which is read-only data, is now taken
  // for the initialiser.
  add(
      "initialiser in read-only data", hello,
      [](std::string& b) { put64(b, dynamic_entry(b, runner::DT_GNU_HASH), runner::DT_INIT); },
      ": an initialiser or finaliser is not in an executable, non-writable segment");
  add(
      "init array entry in read-only data", hello,
      [](std::string& b) {
        // The last init-array entry is relocated by the compact table; its
        // stored value is the offset the base is added to.
        uint64_t array = runner::dynamic_value(view_of(b), runner::DT_INIT_ARRAY, 0);
        put64(b, file_offset(b, array + 16), 0x100);
      },
      ": an initialiser or finaliser is not in an executable, non-writable segment");
  // The last word of the compact table, an address, made one that the first
  // word (an address) or the bitmap after it relocated already.
  for (uint64_t past_first : {uint64_t{0}, uint64_t{16}})
    add(
        "compact relocation twice, " + std::to_string(past_first) + " past the first", hello,
        [past_first](std::string& b) {
          uint64_t relr = file_offset(b, runner::dynamic_value(view_of(b), runner::DT_RELR, 0));
          uint64_t words = runner::dynamic_value(view_of(b), runner::DT_RELRSZ, 0) / 8;
          // Words are 8 bytes, so with three of them the last is at relr + 16. An even word is an
          // address and relocates it; the bitmap that follows covers the words after it. Past 0
          // repeats the first address itself, past 16 one that the bitmap covers.
          put64(b, relr + 8 * (words - 1), runner::load64(at(b, relr)) + past_first);
        },
        ": a compact relocation goes back over addresses already relocated");
  // Index 9 is the last letter of the ten in the name. The length stays, so no other offset into
  // the string table moves.
  add(
      "unbound import", hello, [](std::string& b) { b[string_at(b, "qrv_stdout") + 9] = 'X'; },
      ": the image imports 'qrv_stdouX', which neither the implementation nor an image it needs provides");
  // The size field says 15, one byte short of the 16 that the two 4-byte version fields and the
  // 8-byte interface mask take, and the note then counts as absent.
  add(
      "requirements short", hello, [](std::string& b) { put32(b, note_at(b, 1) - 16, 15); },
      ": no requirements note (SPEC 12.4); not an image");
  add(
      "requirements later", hello, [](std::string& b) { put32(b, note_at(b, 1), 2); },
      ": written to a later version of the format than this runner reads");
  // An older major version is refused like a newer one, but with another text.
  add(
      "requirements version 0", hello, [](std::string& b) { put32(b, note_at(b, 1), 0); },
      format + "its requirements note names another major version of the format (SPEC 12.4)");
  add(
      "space interface", hello, [](std::string& b) { put64(b, note_at(b, 1) + 8, 0x2000); },
      " requires quarvel.space, which this system's quarvel does not provide");
  // Bit 40 is the one no interface has; the refusal names no interface because there is no name to
  // give.
  add(
      "unknown interface", hello, [](std::string& b) { put64(b, note_at(b, 1) + 8, 0x1df | (uint64_t{1} << 40)); },
      " requires an interface this runner does not know, which this system's quarvel does not provide");
  // The second field of the requirements note is the minor version; at 0 the placement note, left
  // as it was, is no longer accepted.
  add(
      "placement in format 1.0", placed, [](std::string& b) { put32(b, note_at(b, 1) + 4, 0); },
      format + "its placement note does not describe its writable segments (SPEC 12.4)");
  // The image has two writable segments, so a count of 1 leaves one undescribed.
  add(
      "placement count", placed, [](std::string& b) { put32(b, note_at(b, 3) + 8, 1); },
      format + "its placement note does not describe its writable segments (SPEC 12.4)");
  add(
      "placement short", placed, [](std::string& b) { put32(b, note_at(b, 3) - 16, 40); },
      format + "its placement note does not describe its writable segments (SPEC 12.4)");
  add(
      "touch count", placed, [](std::string& b) { put32(b, note_at(b, 4), 513); },
      format + "its touch note counts more ranges than it holds (SPEC 12.4)");
  // Turns the touch note's type from 4 into 5 in place; its content is untouched, so the type
  // alone must bring the refusal.
  add(
      "prepared copy", placed, [](std::string& b) { put32(b, note_at(b, 4) - 12, 5); },
      format +
          "carries a loader's prepared copy (QUARVEL, type 5), which an image as distributed does not (SPEC 12.4)");
  return out;
}

}  // namespace test_images
