// Reading an image as plain bytes: the ELF header view, the program and
// section headers and the symbols decoded, dynamic-table lookups, the
// dynamic symbols and their names, the walk over the image's notes, and the
// facts the runner decides by. Everything points into the caller's bytes;
// nothing is copied, allocated or changed. The debugger's object, the symbol
// reading of the loaded images and the Windows symbolisation of image files
// decode their headers and symbols here too.
//
// Every read is tested against the byte count first, and every test of an
// offset and a length read from the image compares by subtraction against
// what remains, so no sum of hostile values can wrap around.
#pragma once

#include <cstdint>

namespace runner {

// ELF constants the image rules use.
enum : uint32_t {
  PT_LOAD = 1,
  PT_DYNAMIC = 2,
  PT_INTERP = 3,
  PT_NOTE = 4,
  PT_TLS = 7,
  PT_GNU_STACK = 0x6474e551,
  PT_GNU_RELRO = 0x6474e552,
  PF_X = 1,
  PF_W = 2,
  PF_R = 4,
};
enum : uint64_t {
  DT_NULL = 0,
  DT_NEEDED = 1,
  DT_PLTRELSZ = 2,
  DT_HASH = 4,
  DT_STRTAB = 5,
  DT_SYMTAB = 6,
  DT_RELA = 7,
  DT_RELASZ = 8,
  DT_STRSZ = 10,
  DT_INIT = 12,
  DT_FINI = 13,
  DT_REL = 17,
  DT_TEXTREL = 22,
  DT_JMPREL = 23,
  DT_INIT_ARRAY = 25,
  DT_FINI_ARRAY = 26,
  DT_INIT_ARRAYSZ = 27,
  DT_FINI_ARRAYSZ = 28,
  DT_FLAGS = 30,
  DT_RELRSZ = 35,
  DT_RELR = 36,
  DT_GNU_HASH = 0x6ffffef5,
  DF_TEXTREL = 4,
};
enum : uint32_t { EM_X86_64 = 62, EM_AARCH64 = 183 };
enum : uint16_t { ET_REL = 1, ET_DYN = 3 };
enum : uint32_t { SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOBITS = 8, SHT_DYNSYM = 11 };
enum : uint64_t { SHF_ALLOC = 2, SHF_COMPRESSED = 0x800 };
enum : uint16_t { SHN_UNDEF = 0, SHN_ABS = 0xfff1 };
enum : uint8_t { STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STT_OBJECT = 1, STT_FUNC = 2, STT_TLS = 6 };
// The image notes' owner and types.
enum : uint32_t {
  NOTE_REQUIREMENTS = 1,
  NOTE_SIGNATURE = 2,
  NOTE_PLACEMENT = 3,
  NOTE_TOUCH = 4,
  NOTE_PREPARED = 5,
};
inline constexpr uint64_t NOTE_PLACEMENT_SLOTS = 8;
inline constexpr uint64_t NOTE_TOUCH_RANGES = 512;
inline constexpr uint64_t IMAGE_PAGE = 65536;

inline constexpr uint64_t EHDR_SIZE = 64;
inline constexpr uint64_t PHDR_SIZE = 56;
inline constexpr uint64_t SHDR_SIZE = 64;
inline constexpr uint64_t DYN_SIZE = 16;
inline constexpr uint64_t SYM_SIZE = 24;
inline constexpr uint64_t RELA_SIZE = 24;

// Little-endian reads from memory that may be unaligned.
inline uint16_t load16(uint8_t const* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load32(uint8_t const* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load64(uint8_t const* p) { return load32(p) | (static_cast<uint64_t>(load32(p + 4)) << 32); }
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// [offset, offset + length) lies inside size bytes; written so that no sum
// can wrap.
inline bool fits(uint64_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// One program header, decoded.
struct ProgramHeader {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};
ProgramHeader read_program_header(uint8_t const* p);

// One section header, decoded.
struct SectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t align;
  uint64_t entsize;
};
SectionHeader read_section_header(uint8_t const* p);

// One symbol table entry, decoded.
struct ElfSymbol {
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint16_t section;
  uint64_t value;
  uint64_t size;
};
ElfSymbol read_symbol(uint8_t const* p);
inline uint8_t symbol_type(ElfSymbol const& symbol) { return symbol.info & 15; }
// A defined object or function: what names a code or data address.
inline bool names_object_or_function(ElfSymbol const& symbol) {
  uint8_t type = symbol_type(symbol);
  return (type == STT_OBJECT || type == STT_FUNC) && symbol.section != SHN_UNDEF;
}

// The fields of the ELF header at header (EHDR_SIZE bytes) that place its
// tables.
inline uint64_t elf_phoff(uint8_t const* header) { return load64(header + 32); }
inline uint16_t elf_phnum(uint8_t const* header) { return load16(header + 56); }
inline uint64_t elf_shoff(uint8_t const* header) { return load64(header + 40); }
inline uint16_t elf_shentsize(uint8_t const* header) { return load16(header + 58); }
inline uint16_t elf_shnum(uint8_t const* header) { return load16(header + 60); }
inline uint16_t elf_shstrndx(uint8_t const* header) { return load16(header + 62); }

// The section whose symbols name an image's addresses: the first symbol
// table, else the first dynamic symbol table, of count sections whose types
// type_of answers in turn (false when one cannot be read). -1 when there is
// neither or a type could not be read.
using SectionTypeReader = bool (*)(uint32_t index, uint32_t* type, void const* context);
int64_t symbol_table_index(uint32_t count, SectionTypeReader type_of, void const* context);

struct ElfImage {
  uint8_t const* bytes;
  uint64_t size;
  uint8_t const* header;
  uint8_t const* program_headers;
  uint8_t const* dynamic_header;  // the last PT_DYNAMIC, or null
};

inline uint16_t elf_machine(ElfImage const& view) { return load16(view.header + 18); }
inline uint64_t elf_entry(ElfImage const& view) { return load64(view.header + 24); }
inline uint64_t elf_phoff(ElfImage const& view) { return elf_phoff(view.header); }
inline uint16_t elf_phnum(ElfImage const& view) { return elf_phnum(view.header); }
inline ProgramHeader elf_phdr(ElfImage const& view, uint64_t index) {
  return read_program_header(view.program_headers + PHDR_SIZE * index);
}

struct ImageSummary {
  uint32_t machine;
  uint32_t format_major;
  uint32_t format_minor;
  uint32_t has_requirements;
  uint64_t required_interfaces;
  bool is_signed;
  uint64_t extent;
  uint64_t entry;
  uint64_t needed_count;
};

struct PlacementSegment {
  uint64_t address;
  uint64_t prepared_offset;
  uint64_t byte_count;
};
struct placement {
  uint64_t sealed_base;
  uint32_t count;
  uint32_t reserved;
  PlacementSegment segments[NOTE_PLACEMENT_SLOTS];
};

struct TouchRange {
  uint32_t first;  // 64 KiB piece of the file
  uint32_t count;
};

bool elf_view(void const* bytes, uint64_t size, ElfImage* view, char* message, uint64_t capacity);
// A virtual address as a file offset through the first PT_LOAD that covers it.
bool elf_offset_of(ElfImage const& view, uint64_t address, uint64_t* offset);
uint64_t dynamic_value(ElfImage const& view, uint64_t tag, uint64_t fallback);
uint64_t dynamic_symbol_count(ElfImage const& view);
uint8_t const* dynamic_symbols(ElfImage const& view);
char const* dynamic_name(ElfImage const& view, uint64_t offset);
// The dynamic string table as the file holds it; false when it has none.
bool dynamic_strings(ElfImage const& view, char const** table, uint64_t* size);
// Whether the table's name at offset is exactly name, comparing only as far
// as the two agree.
bool dynamic_name_is(char const* table, uint64_t size, uint64_t offset, char const* name);
// The name at offset in a string table of size bytes, or null when the
// offset is past the table or its name does not end inside it.
char const* name_in(char const* table, uint64_t size, uint64_t offset);
uint8_t const* find_note(ElfImage const& view, uint8_t const* base, uint32_t type, uint64_t* descsz);
int image_facts(void const* bytes, uint64_t size, ImageSummary* summary, char* message);
bool relocation_needs_symbol(ElfImage const& view, uint32_t type);
bool placement_note_check(ElfImage const& view, placement* out);
bool placement_note_facts(void const* bytes, uint64_t size, uint64_t* sealed_base, uint32_t* count);
uint32_t touch_ranges(void const* bytes, uint64_t size, TouchRange* ranges, uint32_t capacity);

// The format rules: the number of violations, each reported in turn.
using NameQuestion = bool (*)(char const* name, void* context);
using ViolationReport = void (*)(char const* text, void* context);
int elf_validate(void const* bytes, uint64_t size, NameQuestion is_declared, NameQuestion is_exported,
                 ViolationReport report, void* context);

}  // namespace runner
