// The ELF reading primitives and the facts of an image.
#include "runner/image/elf.h"

#include "runner/image/text.h"

namespace runner {

namespace {

// Note names and descriptors are padded to four bytes: 5 becomes 8 and 8 stays 8. Callers pass
// values read from 32 bits, so the sum cannot wrap.
uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The message may be null with capacity 0, as placement_note_facts and touch_ranges pass it.
bool refuse(char* message, uint64_t capacity, char const* text) {
  text_compose(message, capacity, text, nullptr, nullptr);
  return false;
}

// The dynamic table's entries: its file range, clamped to nothing when it
// does not lie in the file.
bool dynamic_table(ElfImage const& view, uint64_t* offset, uint64_t* count) {
  if (view.dynamic_header == nullptr) return false;
  ProgramHeader dyn = read_program_header(view.dynamic_header);
  // On false the outputs are left alone, so callers set them first or read them only after true.
  // The division below drops an incomplete last entry.
  if (!fits(view.size, dyn.offset, dyn.filesz)) return false;
  *offset = dyn.offset;
  *count = dyn.filesz / DYN_SIZE;
  return true;
}

// The file bytes at a virtual address, when [address, + length) is in the file.
uint8_t const* at_address(ElfImage const& view, uint64_t address, uint64_t length) {
  uint64_t offset = 0;
  if (!elf_offset_of(view, address, &offset) || !fits(view.size, offset, length)) return nullptr;
  return view.bytes + offset;
}

// The caller must have made sure of 20 bytes: the 12-byte note header and the 8 bytes of name,
// whose closing NUL is compared too.
bool is_quarvel_note(uint8_t const* note) {
  static constexpr char NAME[8] = {'Q', 'U', 'A', 'R', 'V', 'E', 'L', 0};
  if (load32(note) != 8) return false;
  for (int i = 0; i < 8; ++i)
    if (note[12 + i] != static_cast<uint8_t>(NAME[i])) return false;
  return true;
}

}  // namespace

// The physical address at offset 24 is skipped, so the reads jump from 16 to 32.
ProgramHeader read_program_header(uint8_t const* p) {
  return {load32(p), load32(p + 4), load64(p + 8), load64(p + 16), load64(p + 32), load64(p + 40), load64(p + 48)};
}

SectionHeader read_section_header(uint8_t const* p) {
  return {load32(p),      load32(p + 4),  load64(p + 8),  load64(p + 16), load64(p + 24),
          load64(p + 32), load32(p + 40), load32(p + 44), load64(p + 48), load64(p + 56)};
}

ElfSymbol read_symbol(uint8_t const* p) {
  return {load32(p), p[4], p[5], load16(p + 6), load64(p + 8), load64(p + 16)};
}

// A full symbol table wins wherever it stands, and the first dynamic one is only the fallback:
// with a dynamic table at 3 and a full one at 20 the result is 20. A type that cannot be read
// gives -1 even when a dynamic table was already found.
int64_t symbol_table_index(uint32_t count, SectionTypeReader type_of, void const* context) {
  int64_t dynamic = -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0;
    if (!type_of(i, &type, context)) return -1;
    if (type == SHT_SYMTAB) return i;
    if (type == SHT_DYNSYM && dynamic < 0) dynamic = i;
  }
  return dynamic;
}

// The view's pointers into the header are set only after every check has passed, so a refused
// image leaves them null. The view refers to bytes and copies nothing, so bytes must outlive it.
bool elf_view(void const* bytes, uint64_t size, ElfImage* view, char* message, uint64_t capacity) {
  auto const* b = static_cast<uint8_t const*>(bytes);
  *view = {b, size, nullptr, nullptr, nullptr};
  if (b == nullptr || size < EHDR_SIZE) return refuse(message, capacity, "shorter than an ELF header");
  if (b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F')
    return refuse(message, capacity, "not ELF: an image is ELF (SPEC 12.2)");
  if (b[4] != 2 || b[5] != 1) return refuse(message, capacity, "not 64-bit little-endian ELF (SPEC 12.2)");
  if (load16(b + 16) != ET_DYN) return refuse(message, capacity, "not position-independent (ET_DYN; SPEC 12.2)");
  uint16_t machine = load16(b + 18);
  if (machine != EM_X86_64 && machine != EM_AARCH64) {
    TextBuffer text = text_start(message, capacity);
    text_add(&text, "the architecture ");
    text_add_decimal(&text, machine);
    text_add(&text, " has no fixed convention (SPEC 12.2)");
    return false;
  }
  if (load16(b + 54) != PHDR_SIZE) return refuse(message, capacity, "program headers of an unexpected size");
  uint64_t phoff = elf_phoff(b);
  uint16_t phnum = elf_phnum(b);
  // Dividing the room that is left avoids a product or sum that could overflow, and testing phoff
  // first keeps the subtraction from wrapping.
  if (phoff > size || (size - phoff) / PHDR_SIZE < phnum)
    return refuse(message, capacity, "program headers beyond the file");
  view->header = b;
  view->program_headers = b + phoff;
  // The loop does not stop at a match, so the last dynamic header counts if there are several.
  for (uint64_t i = 0; i < phnum; ++i)
    if (load32(view->program_headers + PHDR_SIZE * i) == PT_DYNAMIC)
      view->dynamic_header = view->program_headers + PHDR_SIZE * i;
  // Success leaves an empty text, so an old message cannot be taken for a new one.
  if (capacity != 0 && message != nullptr) message[0] = 0;
  return true;
}

// The first loadable segment that holds the address decides: with vaddr 0x2000 at file offset
// 0x1000, address 0x2010 gives 0x1010. The match is against the size in memory, so the offset may
// lie past the file's end and callers must check it.
bool elf_offset_of(ElfImage const& view, uint64_t address, uint64_t* offset) {
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    // Comparing the distance with memsz avoids computing vaddr + memsz, which could wrap.
    if (ph.type != PT_LOAD || address < ph.vaddr || address - ph.vaddr >= ph.memsz) continue;
    uint64_t delta = address - ph.vaddr;
    if (ph.offset > UINT64_MAX - delta) return false;
    *offset = ph.offset + delta;
    return true;
  }
  return false;
}

// The first entry with the tag wins, and DT_NULL ends the search. The caller picks a fallback that
// means absent to it: UINT64_MAX for the hash tables, 0 for the string table's size.
uint64_t dynamic_value(ElfImage const& view, uint64_t tag, uint64_t fallback) {
  uint64_t offset = 0, count = 0;
  if (!dynamic_table(view, &offset, &count)) return fallback;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t const* entry = view.bytes + offset + DYN_SIZE * i;
    uint64_t t = load64(entry);
    if (t == DT_NULL) break;
    if (t == tag) return load64(entry + 8);
  }
  return fallback;
}

uint64_t dynamic_symbol_count(ElfImage const& view) {
  uint64_t hash = dynamic_value(view, DT_HASH, UINT64_MAX);
  if (hash != UINT64_MAX) {
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols.
    // If the table is not in the file, the GNU one is tried.
    if (uint8_t const* table = at_address(view, hash, 8)) return load32(table + 4);
  }
  uint64_t gnu = dynamic_value(view, DT_GNU_HASH, UINT64_MAX);
  if (gnu == UINT64_MAX) return 0;
  uint64_t offset = 0;
  if (!elf_offset_of(view, gnu, &offset) || !fits(view.size, offset, 16)) return 0;
  uint8_t const* header = view.bytes + offset;
  // A GNU hash table has no symbol count, so it is derived: the highest symbol that starts a
  // bucket is found, and its chain is followed to the end.
  uint64_t buckets = load32(header), symoffset = load32(header + 4), bloom = load32(header + 8);
  uint64_t rest = view.size - offset - 16;
  // The bloom filter's words are 8 bytes and the buckets 4. Each count is held against the room
  // left before it is used, so the offsets below stay within the file.
  if (bloom > rest / 8) return 0;
  uint64_t buckets_at = offset + 16 + bloom * 8;
  if (buckets > (view.size - buckets_at) / 4) return 0;
  uint64_t highest = 0;
  for (uint64_t i = 0; i < buckets; ++i) {
    uint64_t value = load32(view.bytes + buckets_at + 4 * i);
    if (value > highest) highest = value;
  }
  // No bucket leads to a hashed symbol, so the table holds just the symoffset symbols that come
  // before the hashed ones.
  if (highest < symoffset) return symoffset;
  uint64_t chains_at = buckets_at + buckets * 4;
  // The low bit of a chain word marks the chain's last symbol. With symoffset 1 and highest 5, an
  // even word at chain 4 and an odd one at chain 5 end at symbol 6, so the count is 7. A chain
  // that never ends is stopped at the file's end and gives 0.
  for (uint64_t index = highest;; ++index) {
    uint64_t chain = index - symoffset;
    if (chain >= (view.size - chains_at) / 4) return 0;
    if (load32(view.bytes + chains_at + chain * 4) & 1) return index + 1;
  }
}

// Null means no symbols or a table that does not lie wholly in the file; otherwise all
// dynamic_symbol_count entries can be read from the result.
uint8_t const* dynamic_symbols(ElfImage const& view) {
  uint64_t count = dynamic_symbol_count(view);
  uint64_t symtab = dynamic_value(view, DT_SYMTAB, 0);
  uint64_t offset = 0;
  if (count == 0 || !elf_offset_of(view, symtab, &offset)) return nullptr;
  if (offset > view.size || count > (view.size - offset) / SYM_SIZE) return nullptr;
  return view.bytes + offset;
}

bool dynamic_strings(ElfImage const& view, char const** table, uint64_t* size) {
  uint64_t strsz = dynamic_value(view, DT_STRSZ, 0);
  uint64_t offset = 0;
  if (strsz == 0 || !elf_offset_of(view, dynamic_value(view, DT_STRTAB, 0), &offset)) return false;
  if (!fits(view.size, offset, strsz)) return false;
  *table = reinterpret_cast<char const*>(view.bytes + offset);
  *size = strsz;
  return true;
}

// The string table is looked up again at each call; dynamic_name_is takes the table instead, for a
// caller that already has it.
char const* dynamic_name(ElfImage const& view, uint64_t offset) {
  char const* table = nullptr;
  uint64_t strsz = 0;
  if (!dynamic_strings(view, &table, &strsz)) return nullptr;
  return name_in(table, strsz, offset);
}

// The name is handed out only once its NUL is found inside the table, so callers can read it as an
// ordinary string.
char const* name_in(char const* table, uint64_t size, uint64_t offset) {
  if (table == nullptr || offset >= size) return nullptr;
  for (uint64_t i = offset; i < size; ++i)
    if (table[i] == 0) return table + offset;
  return nullptr;
}

// The end is tested before each byte is read, so the table needs no closing NUL. The NULs must
// match too: "foo" does not equal an entry "foobar".
bool dynamic_name_is(char const* table, uint64_t size, uint64_t offset, char const* name) {
  for (uint64_t i = offset;; ++i, ++name) {
    if (i >= size) return false;
    if (table[i] != *name) return false;
    if (*name == 0) return true;
  }
}

// With a base, the result is base plus the note's file offset, so it is right only where the image
// has the note at that same distance from base. Without one it points into the file's bytes.
uint8_t const* find_note(ElfImage const& view, uint8_t const* base, uint32_t type, uint64_t* descsz) {
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type != PT_NOTE || ph.offset > view.size) continue;
    // The segment, as far as the file holds it.
    uint64_t end = ph.filesz <= view.size - ph.offset ? ph.offset + ph.filesz : view.size;
    uint64_t at = ph.offset;
    while (end - at >= 12) {
      uint8_t const* note = view.bytes + at;
      uint64_t namesz = load32(note), size = load32(note + 4);
      // The sum is done in 64 bits, so two sizes near the 32-bit limit cannot wrap it. A name of 8
      // and a descriptor of 16 bytes make 36.
      uint64_t total = 12 + align4(namesz) + align4(size);
      // A note that overruns its segment ends the search there, as the next one cannot be located,
      // but later segments are still searched.
      if (total > end - at) break;
      if (namesz == 8 && is_quarvel_note(note) && load32(note + 8) == type) {
        if (descsz != nullptr) *descsz = size;
        uint64_t desc = at + 12 + 8;
        return base != nullptr ? base + desc : view.bytes + desc;
      }
      at += total;
    }
  }
  if (descsz != nullptr) *descsz = 0;
  return nullptr;
}

// The message must hold 256 bytes. The summary is cleared first, so a refused image leaves it
// zeroed.
int image_facts(void const* bytes, uint64_t size, ImageSummary* summary, char* message) {
  ElfImage view;
  *summary = {};
  if (!elf_view(bytes, size, &view, message, 256)) return -1;
  summary->machine = elf_machine(view);
  summary->entry = elf_entry(view);
  uint64_t descsz = 0;
  if (uint8_t const* req = find_note(view, nullptr, NOTE_REQUIREMENTS, &descsz); req != nullptr && descsz >= 16) {
    summary->has_requirements = 1;
    summary->format_major = load32(req);
    summary->format_minor = load32(req + 4);
    summary->required_interfaces = load64(req + 8);
  }
  if (uint8_t const* sig = find_note(view, nullptr, NOTE_SIGNATURE, &descsz); sig != nullptr && descsz >= 96) {
    // Any nonzero byte among the 96 sets is_signed; nothing is verified here, so it tells only
    // that the note was filled in.
    for (int i = 0; i < 96 && !summary->is_signed; ++i) summary->is_signed = sig[i] != 0;
  }
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type != PT_LOAD) continue;
    // The end stops at UINT64_MAX instead of wrapping to a small number that would hide the
    // segment from the extent.
    uint64_t end = ph.memsz > UINT64_MAX - ph.vaddr ? UINT64_MAX : ph.vaddr + ph.memsz;
    if (end > summary->extent) summary->extent = end;
  }
  uint64_t offset = 0, count = 0;
  if (dynamic_table(view, &offset, &count)) {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t tag = load64(view.bytes + offset + DYN_SIZE * i);
      if (tag == DT_NULL) break;
      if (tag == DT_NEEDED) ++summary->needed_count;
    }
  }
  return 0;
}

// Type 0 does nothing, and the relative relocation (1027 on AArch64, 8 on x86-64) uses only the
// load base and its addend; other types are taken to need a symbol.
bool relocation_needs_symbol(ElfImage const& view, uint32_t type) {
  if (type == 0) return false;
  if (elf_machine(view) == EM_AARCH64) return type != 1027;
  return type != 8;
}

bool placement_note_check(ElfImage const& view, placement* out) {
  if (out != nullptr) *out = {};
  uint64_t descsz = 0;
  uint8_t const* req = find_note(view, nullptr, NOTE_REQUIREMENTS, &descsz);
  if (req == nullptr || descsz < 8) return false;
  uint32_t major = load32(req), minor = load32(req + 4);
  // The placement note counts only from format 1.1 on.
  if (major == 0 || (major == 1 && minor == 0)) return false;
  uint8_t const* note = find_note(view, nullptr, NOTE_PLACEMENT, &descsz);
  if (note == nullptr || descsz < 16) return false;
  uint64_t base = load64(note);
  uint32_t count = load32(note + 8);
  // The records of 24 bytes follow a 16-byte head, so a count of 2 needs 64 bytes. The upper limit
  // also keeps the loop below inside the result's segments.
  if (count < 1 || count > NOTE_PLACEMENT_SLOTS || descsz < 16 + 24 * uint64_t{count}) return false;
  if (base == 0 || base % IMAGE_PAGE != 0) return false;
  uint32_t writable = 0;
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    // Writable segments without file bytes have nothing prepared for them, so they neither count
    // nor need a record.
    if (ph.type == PT_LOAD && (ph.flags & PF_W) && ph.filesz != 0) ++writable;
  }
  if (writable != count) return false;
  placement result{base, count, 0, {}};
  uint64_t previous = 0;
  for (uint32_t r = 0; r < count; ++r) {
    uint8_t const* record = note + 16 + 24 * r;
    PlacementSegment segment{load64(record), load64(record + 8), load64(record + 16)};
    // Strictly rising addresses rule out two records for one segment, so the equal counts above
    // are not met by a duplicate.
    if (r > 0 && segment.address <= previous) return false;
    previous = segment.address;
    bool matched = false;
    for (uint64_t i = 0; i < elf_phnum(view) && !matched; ++i) {
      ProgramHeader ph = elf_phdr(view, i);
      matched = ph.type == PT_LOAD && (ph.flags & PF_W) && ph.filesz != 0 && ph.vaddr == segment.address;
      if (matched && ph.filesz != segment.byte_count) return false;
    }
    if (!matched) return false;
    // A file can be mapped only where offset and address agree within a page; comparing the low 16
    // bits covers pages up to 64 KiB. Address 0x23000 and offset 0x53000 agree, both ending in
    // 0x3000.
    if ((segment.address & 0xFFFF) != (segment.prepared_offset & 0xFFFF)) return false;
    if (!fits(view.size, segment.prepared_offset, segment.byte_count)) return false;
    result.segments[r] = segment;
  }
  // The result is handed over only after every record has passed, so on false the caller sees an
  // empty one.
  if (out != nullptr) *out = result;
  return true;
}

bool placement_note_facts(void const* bytes, uint64_t size, uint64_t* sealed_base, uint32_t* count) {
  ElfImage view;
  placement note;
  *sealed_base = 0;
  *count = 0;
  if (!elf_view(bytes, size, &view, nullptr, 0) || !placement_note_check(view, &note)) return false;
  *sealed_base = note.sealed_base;
  *count = note.count;
  return true;
}

// The count returned is the note's own, even above capacity, so a caller can pass null to learn it
// first and must not read more than capacity ranges. 0 stands for a missing or malformed note as
// well as an empty one.
uint32_t touch_ranges(void const* bytes, uint64_t size, TouchRange* ranges, uint32_t capacity) {
  ElfImage view;
  if (!elf_view(bytes, size, &view, nullptr, 0)) return 0;
  uint64_t descsz = 0;
  uint8_t const* note = find_note(view, nullptr, NOTE_TOUCH, &descsz);
  if (note == nullptr || descsz < 8) return 0;
  uint32_t count = load32(note);
  // Each range takes 8 bytes behind an 8-byte head: 3 ranges need 32. Dividing avoids a product
  // that could overflow.
  if ((descsz - 8) / 8 < count) return 0;
  if (ranges != nullptr)
    for (uint32_t i = 0; i < count && i < capacity; ++i)
      ranges[i] = {load32(note + 8 + 8 * i), load32(note + 12 + 8 * i)};
  return count;
}

}  // namespace runner
