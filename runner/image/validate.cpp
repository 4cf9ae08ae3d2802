// The format rules an image follows, each violation reported in turn.
#include "runner/image/elf.h"
#include "runner/image/text.h"

namespace runner {

namespace {

struct Violations {
  ViolationReport report;
  void* context;
  int count;
  void say(char const* text) {
    ++count;
    if (report != nullptr) report(text, context);
  }
};

bool dynamic_has(ElfImage const& view, uint64_t tag) {
  return dynamic_value(view, tag, UINT64_MAX) != UINT64_MAX || dynamic_value(view, tag, 0) != 0;
}

bool allowed_type(uint16_t machine, uint32_t type) {
  if (machine == EM_AARCH64) return type == 0 || type == 257 || type == 1025 || type == 1026 || type == 1027;
  return type == 0 || type == 1 || type == 6 || type == 7 || type == 8;
}

void check_relocations(ElfImage const& view, uint64_t table_tag, uint64_t size_tag, Violations& v) {
  uint64_t address = dynamic_value(view, table_tag, UINT64_MAX);
  uint64_t offset = 0;
  if (address == UINT64_MAX || !elf_offset_of(view, address, &offset)) return;
  uint64_t length = dynamic_value(view, size_tag, 0);
  if (!fits(view.size, offset, length)) {
    v.say("relocations beyond the file");
    return;
  }
  for (uint64_t i = 0; i < length / RELA_SIZE; ++i) {
    uint32_t type = load32(view.bytes + offset + RELA_SIZE * i + 8);
    if (allowed_type(elf_machine(view), type)) continue;
    char text[256];
    TextBuffer t = text_start(text, sizeof text);
    text_add(&t, "relocation type ");
    text_add_decimal(&t, type);
    text_add(&t, " is not among those SPEC 12.2 allows");
    v.say(text);
    return;
  }
}

void check_imports(ElfImage const& view, NameQuestion is_declared, NameQuestion is_exported, void* context,
                   Violations& v) {
  uint8_t const* symbols = dynamic_symbols(view);
  if (symbols == nullptr) return;
  uint64_t count = dynamic_symbol_count(view);
  for (uint64_t i = 1; i < count; ++i) {
    uint8_t const* sym = symbols + SYM_SIZE * i;
    if (load16(sym + 6) != SHN_UNDEF) continue;
    char const* name = dynamic_name(view, load32(sym));
    if (name == nullptr || name[0] == 0) continue;
    bool qrv = text_starts_with(name, "qrv_");
    // Without a question for declared names every "qrv_" name counts as
    // declared; any other import needs an image that exports it.
    bool accepted = (qrv && (is_declared == nullptr || is_declared(name, context))) ||
                    (is_exported != nullptr && is_exported(name, context)) || (sym[4] >> 4) == STB_WEAK;
    if (accepted) continue;
    char text[256];
    text_compose(text, sizeof text, "imports '", name,
                 "', which is neither a name quarvel declares nor one another image exports (SPEC 12.2)");
    v.say(text);
  }
}

// The image's entry, when it states one, is where the runner jumps: it
// must lie in a segment of instructions that the image cannot write, among
// the instructions its file holds (past them the segment is zeros).
void check_entry(ElfImage const& view, Violations& v) {
  uint64_t entry = elf_entry(view);
  if (entry == 0) return;
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    uint64_t const span = (ph.flags & PF_X) != 0 ? ph.filesz : ph.memsz;
    if (ph.type != PT_LOAD || entry < ph.vaddr || entry - ph.vaddr >= span) continue;
    if ((ph.flags & PF_X) == 0 || (ph.flags & PF_W) != 0)
      v.say("its entry point is not in an executable, non-writable segment");
    return;
  }
  v.say("its entry point lies outside its loadable segments");
}

}  // namespace

int elf_validate(void const* bytes, uint64_t size, NameQuestion is_declared, NameQuestion is_exported,
                 ViolationReport report, void* context) {
  Violations v{report, context, 0};
  char text[256];
  ElfImage view;
  if (!elf_view(bytes, size, &view, text, sizeof text)) {
    v.say(text);
    return v.count;
  }
  bool any_load = false;
  // The end of the last loadable segment's 64 KiB pages: each segment lies
  // in pages of its own, above the one before it, so that no segment's
  // bytes or protection reach into another's.
  uint64_t pages_end = 0;
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type == PT_INTERP) v.say("names an interpreter: an image is loaded by its runner (SPEC 12.1)");
    if (ph.type == PT_TLS) v.say("has a thread-local segment: an image's thread-local storage is emulated (SPEC 12.2)");
    if (ph.type != PT_LOAD) continue;
    any_load = true;
    if (ph.align < IMAGE_PAGE || (ph.offset & 0xFFFF) != (ph.vaddr & 0xFFFF)) {
      TextBuffer t = text_start(text, sizeof text);
      text_add(&t, "a loadable segment at ");
      text_add_hex(&t, ph.vaddr);
      text_add(&t, " is aligned to ");
      text_add_hex(&t, ph.align);
      text_add(&t, ", less than 65536 (SPEC 12.2; link with -z max-page-size=65536)");
      v.say(text);
    }
    if ((ph.flags & PF_W) && (ph.flags & PF_X)) v.say("a segment is both writable and executable (SPEC 12.2)");
    if (ph.memsz == 0) continue;
    if (ph.vaddr / IMAGE_PAGE < pages_end || ph.memsz > UINT64_MAX - ph.vaddr) {
      TextBuffer t = text_start(text, sizeof text);
      text_add(&t, "a loadable segment at ");
      text_add_hex(&t, ph.vaddr);
      text_add(&t, " lies in or below the 64 KiB pages of the one before it");
      v.say(text);
      continue;
    }
    pages_end = (ph.vaddr + ph.memsz - 1) / IMAGE_PAGE + 1;
  }
  // Without a loadable segment the entry has nowhere to be: one text says it.
  if (!any_load)
    v.say("has no loadable segment");
  else
    check_entry(view, v);
  ProgramHeader dyn = view.dynamic_header != nullptr ? read_program_header(view.dynamic_header) : ProgramHeader{};
  if (view.dynamic_header == nullptr) {
    v.say("has no dynamic section: an image is linked -shared or -pie");
  } else if (!fits(view.size, dyn.offset, dyn.filesz)) {
    // Read as absent, it would leave every import unbound.
    v.say("its dynamic section lies beyond the file");
  } else {
    if (dynamic_has(view, DT_TEXTREL) || (dynamic_value(view, DT_FLAGS, 0) & DF_TEXTREL))
      v.say("relocates its text (SPEC 12.2: no text relocation)");
    if (dynamic_has(view, DT_REL)) v.say("uses REL relocations; an image uses RELA (SPEC 12.2)");
    check_relocations(view, DT_RELA, DT_RELASZ, v);
    check_relocations(view, DT_JMPREL, DT_PLTRELSZ, v);
    check_imports(view, is_declared, is_exported, context, v);
  }
  uint64_t descsz = 0;
  if (uint8_t const* note = find_note(view, nullptr, NOTE_PLACEMENT, &descsz);
      note != nullptr && descsz >= 16 && load32(note + 8) != 0 && !placement_note_check(view, nullptr))
    v.say("its placement note does not describe its writable segments (SPEC 12.4)");
  if (uint8_t const* note = find_note(view, nullptr, NOTE_TOUCH, &descsz);
      note != nullptr && descsz >= 8 && (descsz - 8) / 8 < load32(note))
    v.say("its touch note counts more ranges than it holds (SPEC 12.4)");
  if (find_note(view, nullptr, NOTE_PREPARED, nullptr) != nullptr)
    v.say("carries a loader's prepared copy (QUARVEL, type 5), which an image as distributed does not (SPEC 12.4)");
  uint8_t const* requirements = find_note(view, nullptr, NOTE_REQUIREMENTS, &descsz);
  if (requirements == nullptr || descsz < 16)
    v.say("has no requirements note (QUARVEL, type 1; SPEC 12.4)");
  else if (load32(requirements) != 1)
    v.say("its requirements note names another major version of the format (SPEC 12.4)");
  return v.count;
}

}  // namespace runner
