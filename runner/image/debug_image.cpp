// Building the debugger's object: every section header checked against the
// file first, then the file copied, compressed debug sections inflated
// behind it, and the copy's addresses, symbols and relocations rewritten.
#include "runner/image/debug_image.h"

#include "core/deflate.h"
#include "runner/image/elf.h"
#include "runner/image/text.h"

namespace runner {

namespace {

constexpr uint32_t ELFCOMPRESS_ZLIB = 1;
// A compressed section starts with this 24-byte header: the compression type at 0, a reserved word
// at 4, the inflated size at 8 and its alignment at 16. The zlib stream follows it.
constexpr uint64_t CHDR_SIZE = 24;

bool refuse(char* message, char const* text) {
  text_compose(message, LOADER_MESSAGE, "debugger image: ", text, nullptr);
  return false;
}

// The field a relocation type writes, in bytes; -1 when none is known.
int relocation_width(bool x86_64, uint32_t type) {
  // Width 0 marks types that write no field, which relate_to_sections exempts from its bounds
  // check; -1 makes it refuse the image. The bound on type keeps the lookup inside the 43 entries.
  if (x86_64) {
    // The x86-64 psABI's types 0 to 42; COPY (5) names no field here.
    static constexpr int8_t WIDTHS[43] = {0, 8, 4, 4, 4, -1, 8, 8, 8, 4, 4, 4, 2, 2, 1,  1, 8, 8, 8, 4, 4, 4,
                                          4, 4, 8, 8, 4, 8,  8, 8, 8, 8, 4, 8, 4, 0, 16, 8, 8, 4, 4, 4, 4};
    return type < 43 ? WIDTHS[type] : -1;
  }
  // The AArch64 numbers from here on: 0 and 256 both mean no relocation, the low 25x and 26x types
  // are 8, 4 or 2 byte data, and 1031 fills a descriptor of two words, so it is kept out of the
  // 8-byte range above it. The two ranges of width 4 patch single instructions or words.
  if (type == 0 || type == 256) return 0;
  if (type == 257 || type == 260 || (type >= 1025 && type <= 1032 && type != 1031)) return 8;
  if (type == 258 || type == 261) return 4;
  if (type == 259 || type == 262) return 2;
  if (type == 1031) return 16;
  if ((type >= 263 && type <= 313) || (type >= 512 && type <= 573)) return 4;
  return -1;
}

// A section's name read from the name table, or null when it does not end
// inside it.
char const* section_name(uint8_t const* bytes, SectionHeader const& names, uint32_t offset) {
  // The range of names must already lie in the file; debug_image_build checks that before the
  // first call.
  return name_in(reinterpret_cast<char const*>(bytes + names.offset), names.size, offset);
}

// value aligned up to a power of two; false on overflow.
bool align_to(uint64_t value, uint64_t alignment, uint64_t* out) {
  // The alignment must be a nonzero power of two, or the mask is wrong: 1000 aligned to 16 gives
  // 1015 with the low four bits cleared, 1008.
  if (value > UINT64_MAX - (alignment - 1)) return false;
  *out = (value + alignment - 1) & ~(alignment - 1);
  return true;
}

// ELF lets 0 stand for no alignment. It becomes 1 here because align_to subtracts 1 from it, and 0
// would wrap to a huge value.
uint64_t chdr_alignment(uint8_t const* chdr) {
  uint64_t a = load64(chdr + 16);
  return a == 0 ? 1 : a;
}

// Both sums are reduced once per run instead of once per byte. The single byte 97 gives a = 98 and
// b = 98, so 0x00620062; empty input gives 1.
uint32_t adler32(uint8_t const* data, uint64_t length) {
  uint32_t a = 1, b = 0;
  while (length != 0) {
    uint64_t run = length < 5552 ? length : 5552;  // the longest run before b can overflow
    for (uint64_t i = 0; i < run; ++i) {
      a += data[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    data += run;
    length -= run;
  }
  return (b << 16) | a;
}

// A zlib stream (RFC 1950) inflated into exactly expected bytes.
bool inflate_zlib(uint8_t const* stream, uint64_t length, uint8_t* out, uint64_t expected) {
  // Two header bytes and a four-byte checksum are the least a stream can have, and the length - 6
  // below would wrap without this.
  if (length < 6) return false;
  uint32_t cmf = stream[0], flg = stream[1];
  // The method must be deflate with a window of at most 32 KiB and no preset dictionary, and the
  // two bytes read as one big-endian number must divide by 31: 0x78 0x9c is 30876, which is 996 *
  // 31.
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0) return false;
  int ok = 0;
  uint64_t written = core::deflate_decode(stream + 2, length - 6, out, expected, &ok);
  // A short result is refused like a failed one, since the section header will promise exactly
  // expected bytes.
  if (ok != 1 || written != expected) return false;
  uint8_t const* t = stream + length - 4;
  // The checksum is stored big-endian, unlike the ELF fields around it, so it is put together byte
  // by byte.
  uint32_t trailer = (uint32_t{t[0]} << 24) | (uint32_t{t[1]} << 16) | (uint32_t{t[2]} << 8) | t[3];
  return adler32(out, expected) == trailer;
}

// Every header checked against the file; the object's size and whether the
// image carries debug information and relocations for it.
bool check_sections(uint8_t const* bytes, uint64_t size, uint64_t base, uint64_t* object_size, char* message) {
  uint64_t shoff = elf_shoff(bytes);
  uint16_t shnum = elf_shnum(bytes);
  auto header = [&](uint64_t index) { return read_section_header(bytes + shoff + SHDR_SIZE * index); };
  SectionHeader names = header(elf_shstrndx(bytes));
  bool debug_info = false, debug_relocations = false;
  // The inflated sections are laid out behind the file, and inflate_sections walks the same order
  // with the same alignment to land in this size. A 1000-byte file with one section of 500 bytes
  // aligned to 16 puts it at 1008 and gives a total of 1508.
  uint64_t total = size;
  for (uint64_t i = 0; i < shnum; ++i) {
    SectionHeader s = header(i);
    char const* name = section_name(bytes, names, s.name);
    // A NOBITS section takes no bytes in the file, so its offset and size are not held against the
    // file size.
    if (name == nullptr || (s.type != SHT_NOBITS && !fits(size, s.offset, s.size)))
      return refuse(message, "section extends outside the file");
    // With this proved, debug_image_build can add the load base to each allocated address without
    // a check of its own. The first test keeps the subtraction in the second from wrapping.
    if ((s.flags & SHF_ALLOC) && (s.addr > UINT64_MAX - base || s.size > UINT64_MAX - base - s.addr))
      return refuse(message, "placed section address overflow");
    if (text_starts_with(name, ".zdebug_"))
      return refuse(message, "legacy GNU compressed debug sections are unsupported");
    if (s.size != 0 && (text_equal(name, ".debug_info") || text_equal(name, ".debug_line"))) debug_info = true;
    if (s.type == SHT_RELA) {
      bool linked = s.link < shnum;
      // The link is read as an index only once it is known to be below shnum; otherwise the header
      // would be read from outside the table.
      if (linked) {
        uint32_t type = header(s.link).type;
        linked = type == SHT_SYMTAB || type == SHT_DYNSYM;
      }
      if (s.size % RELA_SIZE != 0 || s.entsize != RELA_SIZE || s.offset % 8 != 0 || !linked || s.info >= shnum)
        return refuse(message, "invalid relocation table");
      // Info 0 names no target section, as in dynamic relocation tables; relate_to_sections later
      // turns such a table into plain data.
      if (s.info != 0) {
        char const* target = section_name(bytes, names, header(s.info).name);
        if (target == nullptr) return refuse(message, "invalid relocation target name");
        if (s.size != 0 && text_starts_with(target, ".debug_")) debug_relocations = true;
      }
    }
    if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) {
      bool linked = s.link < shnum && header(s.link).type == SHT_STRTAB;
      if (s.entsize != SYM_SIZE || s.size % SYM_SIZE != 0 || s.offset % 8 != 0 || !linked)
        return refuse(message, "invalid symbol table");
    }
    if (s.flags & SHF_COMPRESSED) {
      // The inflated copy is never loaded, so an allocated section cannot be compressed. The size
      // and NOBITS tests also guarantee that the 24 header bytes read next are in the file.
      if ((s.flags & SHF_ALLOC) || !text_starts_with(name, ".debug_") || s.size < CHDR_SIZE || s.type == SHT_NOBITS)
        return refuse(message, "unsupported compressed section");
      uint8_t const* chdr = bytes + s.offset;
      uint64_t alignment = load64(chdr + 16);
      uint64_t inflated = load64(chdr + 8);
      uint64_t at = 0;
      // The power-of-two test lets 0 through, which chdr_alignment then takes as 1. The last test
      // keeps the total from wrapping, which would make the allocation too small for
      // inflate_sections.
      if (load32(chdr) != ELFCOMPRESS_ZLIB || load32(chdr + 4) != 0 || (alignment & (alignment - 1)) != 0 ||
          !align_to(total, chdr_alignment(chdr), &at) || inflated > UINT64_MAX - at)
        return refuse(message, "unsupported compression or inflated size overflow");
      total = at + inflated;
    }
  }
  // Debug sections keep link-time addresses unless relocations tell the debugger which fields to
  // move with the sections, so debug data without them is refused rather than shown at wrong
  // addresses.
  if (debug_info && !debug_relocations)
    return refuse(message, "source debugging needs retained link relocations; rebuild with --emit-relocs");
  *object_size = total;
  return true;
}

// The copy's compressed sections inflated behind the file's bytes.
bool inflate_sections(uint8_t const* bytes, uint64_t size, uint8_t* object, char* message) {
  uint64_t shoff = elf_shoff(bytes);
  uint16_t shnum = elf_shnum(bytes);
  uint64_t at = size;
  for (uint64_t i = 0; i < shnum; ++i) {
    uint8_t* header = object + shoff + SHDR_SIZE * i;
    SectionHeader s = read_section_header(bytes + shoff + SHDR_SIZE * i);
    // Sections that are not compressed stay at their file offsets; only the compressed ones move.
    if ((s.flags & SHF_COMPRESSED) == 0) continue;
    uint8_t const* chdr = bytes + s.offset;
    uint64_t alignment = chdr_alignment(chdr);
    uint64_t inflated = load64(chdr + 8);
    if (!align_to(at, alignment, &at)) return refuse(message, "invalid inflated alignment");
    if (!inflate_zlib(chdr + CHDR_SIZE, s.size - CHDR_SIZE, object + at, inflated))
      return refuse(message, "invalid compressed debug data");
    // The copy's header now describes the inflated bytes: flags at 8, offset at 24, size at 32 and
    // alignment at 48. The compressed bytes stay in the object, but no header points at them as
    // this section any more.
    store64(header + 8, s.flags & ~SHF_COMPRESSED);
    store64(header + 24, at);
    store64(header + 32, inflated);
    store64(header + 48, alignment);
    at += inflated;
  }
  return true;
}

// Symbols and relocations made relative to their sections, against the
// link-time addresses the file's own headers give.
bool relate_to_sections(uint8_t const* bytes, uint64_t base, uint8_t* object, uint64_t total, bool x86_64,
                        char* message) {
  uint64_t shoff = elf_shoff(bytes);
  uint16_t shnum = elf_shnum(bytes);
  // The copy's headers already carry load_base in their addresses, while symbol values and
  // relocation offsets are still link-time ones, so both are subtracted from the file's addresses.
  auto link_time = [&](uint64_t index) { return read_section_header(bytes + shoff + SHDR_SIZE * index); };
  for (uint64_t i = 0; i < shnum; ++i) {
    uint8_t* header = object + shoff + SHDR_SIZE * i;
    // Kinds and links from the checked headers; places and sizes from the
    // copy, where inflation moved them.
    SectionHeader s = link_time(i);
    SectionHeader now = read_section_header(header);
    s.offset = now.offset;
    s.size = now.size;
    bool rewritten = s.type == SHT_SYMTAB || s.type == SHT_DYNSYM || (s.type == SHT_RELA && s.info != 0);
    // Tables that overlap the section headers may have changed them:
    // nothing is rewritten outside the object.
    if (rewritten && !fits(total, s.offset, s.size)) return refuse(message, "section extends outside the file");
    if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) {
      for (uint64_t k = 0; k < s.size / SYM_SIZE; ++k) {
        uint8_t* symbol = object + s.offset + SYM_SIZE * k;
        ElfSymbol read = read_symbol(symbol);
        uint16_t index = read.section;
        // These two have no section to be relative to and keep their value. As this comes first,
        // only a defined thread-local symbol is refused below.
        if (index == SHN_UNDEF || index == SHN_ABS) continue;
        // Reserved indexes such as the one for common symbols also fail the first test, as they
        // name no header.
        if (index >= shnum || symbol_type(read) == STT_TLS)
          return refuse(message, "unsupported symbol section or address");
        SectionHeader target = link_time(index);
        uint64_t value = read.value;
        // With a section at 0x1000, a value of 0x1040 becomes 0x40, and the debugger adds the
        // section's loaded address again. A symbol at or past the section's end passes too.
        if (value >= target.addr) {
          store64(symbol + 8, value - target.addr);
          continue;
        }
        // Linker-defined symbols before their section (the ELF header's
        // start, say) keep their loaded address.
        if ((target.flags & SHF_ALLOC) == 0 || value > UINT64_MAX - base)
          return refuse(message, "invalid linker-defined symbol address");
        // The value becomes a final address that no section moves: value 0 at a load base of
        // 0x400000 becomes 0x400000, marked absolute.
        store64(symbol + 8, value + base);
        store16(symbol + 6, SHN_ABS);
      }
    }
    if (s.type != SHT_RELA) continue;
    // A relocatable object's relocation table must name the section it applies to. One that names
    // none is made plain data, with its link and entry size cleared, so that a debugger does not
    // try to apply it.
    if (s.info == 0) {
      store32(header + 4, SHT_PROGBITS);
      store32(header + 40, 0);
      store64(header + 56, 0);
      continue;
    }
    uint64_t target_addr = link_time(s.info).addr;
    // The size comes from the copy because relocation offsets count in the inflated bytes, and a
    // compressed target's size in the file would be too small.
    uint64_t target_size = read_section_header(object + shoff + SHDR_SIZE * s.info).size;
    uint64_t symbols = read_section_header(object + shoff + SHDR_SIZE * s.link).size / SYM_SIZE;
    for (uint64_t k = 0; k < s.size / RELA_SIZE; ++k) {
      uint8_t* entry = object + s.offset + RELA_SIZE * k;
      uint64_t offset = load64(entry);
      uint64_t info = load64(entry + 8);
      int width = relocation_width(x86_64, static_cast<uint32_t>(info));
      if (width != 0) {
        // This wraps when offset is below the section, which the test on offset then refuses. For
        // a target of 16 bytes, an 8-byte field may start at 8 but not at 9.
        uint64_t within = offset - target_addr;
        if (width < 0 || (info >> 32) >= symbols || offset < target_addr || within > target_size ||
            static_cast<uint64_t>(width) > target_size - within)
          return refuse(message, "relocation is outside its target section");
      }
      store64(entry, offset - target_addr);
    }
  }
  return true;
}

}  // namespace

bool debug_image_build(void const* bytes, uint64_t size, uint64_t load_base, LoaderHost const* host, void** object,
                       uint64_t* object_size, char* message) {
  *object = nullptr;
  *object_size = 0;
  // The 64 bytes are the ELF header, which is read before its magic is tested. The free callback
  // is required up front because every failure after the allocation needs it.
  if (bytes == nullptr || host == nullptr || host->alloc == nullptr || host->free == nullptr || size < 64)
    return refuse(message, "missing ELF bytes or allocation callbacks");
  if (reinterpret_cast<uintptr_t>(bytes) % 8 != 0) return refuse(message, "unaligned ELF storage");
  auto const* b = static_cast<uint8_t const*>(bytes);
  uint16_t machine = load16(b + 18);
  uint64_t shoff = elf_shoff(b);
  uint16_t shnum = elf_shnum(b);
  uint16_t shstrndx = elf_shstrndx(b);
  // The section count must be nonzero and the name table's index below it, as check_sections
  // follows both without further tests. A 16-bit count times the header size cannot overflow.
  if (b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[4] != 2 || b[5] != 1 || load16(b + 16) != ET_DYN ||
      (machine != EM_X86_64 && machine != EM_AARCH64) || shoff % 8 != 0 || elf_shentsize(b) != SHDR_SIZE ||
      shnum == 0 || shstrndx >= shnum || !fits(size, shoff, SHDR_SIZE * shnum))
    return refuse(message, "invalid ELF64 section table");
  SectionHeader names = read_section_header(b + shoff + SHDR_SIZE * shstrndx);
  if (names.type != SHT_STRTAB || !fits(size, names.offset, names.size))
    return refuse(message, "invalid section names");

  uint64_t total = 0;
  // Everything is checked before memory is asked for, so a refusal here has nothing to give back.
  if (!check_sections(b, size, load_base, &total, message)) return false;
  auto* out = static_cast<uint8_t*>(host->alloc(total, host->context));
  if (out == nullptr) return refuse(message, "no memory for the debugger object");
  auto fail = [&] {
    host->free(out, total, host->context);
    return false;
  };
  if (reinterpret_cast<uintptr_t>(out) % 8 != 0) {
    refuse(message, "allocator returned unaligned ELF storage");
    return fail();
  }
  for (uint64_t i = 0; i < size; ++i) out[i] = b[i];
  // Zeroes fill the alignment gaps between inflated sections as well as the room they will be
  // written to.
  for (uint64_t i = size; i < total; ++i) out[i] = 0;
  for (uint64_t i = 0; i < shnum; ++i) {
    uint8_t* header = out + shoff + SHDR_SIZE * i;
    // Only allocated sections move. Debug sections have no loaded address and keep theirs.
    if (load64(header + 8) & SHF_ALLOC) store64(header + 16, load64(header + 16) + load_base);
  }
  // Inflation comes first because the relocation checks need the inflated sizes it stores in the
  // copy's headers.
  if (!inflate_sections(b, size, out, message) ||
      !relate_to_sections(b, load_base, out, total, machine == EM_X86_64, message))
    return fail();
  // The copy becomes a relocatable object, which has no entry point and no program headers: the
  // entry, the table's offset, its entry size and its count are all cleared.
  store16(out + 16, ET_REL);
  store64(out + 24, 0);
  store64(out + 32, 0);
  store16(out + 54, 0);
  store16(out + 56, 0);
  *object = out;
  *object_size = total;
  return true;
}

}  // namespace runner
