// The prepared-copy format: writer, reader, placement copies and loading
// from a copy.
#include "runner/image/prepared.h"

#include "runner/image/text.h"

#include <initializer_list>
#include <utility>

namespace runner {

namespace {

// Builds and parses files that hold ready-made bytes for an image's segments. A writer lays out
// the blocks, fills in the header and asks a callback for each block's bytes; the reader checks
// the header and bounds before handing anything back. Placement copies join the two: the image's
// writable segments are copied unrelocated, the result is read back, and relocations are then
// applied in the output. The source image is not modified, and writers can be called first without
// output to learn the size.
constexpr uint64_t DESCRIPTOR_FIXED = 120;
constexpr char OWNER[8] = {'Q', 'U', 'A', 'R', 'V', 'E', 'L', 0};

// Writes the low byte first whatever the host's byte order, and needs no alignment; fields such as
// the one at offset 12 + 8 follow the note's layout, not a struct's.
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where each block's bytes go, and the file's size; false when the layout
// does not fit in 64 bits.
bool layout(PreparedBlock* blocks, uint32_t count, uint64_t named_values_length, uint64_t* named_at, uint64_t* total) {
  uint64_t cursor = PREPARED_HEADER + PREPARED_BLOCK * count;
  for (uint32_t i = 0; i < count; ++i) {
    // The gap makes file offset and target agree modulo IMAGE_PAGE. With one block the cursor
    // starts at 164; a target ending in 0x2340 (9024) gives a gap of 8860 and the file offset
    // 9024. A target below the cursor wraps, which does no harm because the page size divides
    // 2^64.
    uint64_t gap = (blocks[i].target - cursor) % IMAGE_PAGE;
    if (gap > UINT64_MAX - cursor || blocks[i].byte_count > UINT64_MAX - cursor - gap) return false;
    blocks[i].file_offset = cursor + gap;
    cursor = blocks[i].file_offset + blocks[i].byte_count;
  }
  *named_at = 0;
  if (named_values_length != 0) {
    if (cursor > UINT64_MAX - 7) return false;
    // Named values start at the next multiple of 8: a cursor of 9125 becomes 9128. Without named
    // values their offset stays 0.
    uint64_t at = (cursor + 7) / 8 * 8;
    if (named_values_length > UINT64_MAX - at) return false;
    *named_at = at;
    cursor = at + named_values_length;
  }
  *total = cursor;
  return true;
}

// The writable segment whose copy a placement block is, by its address.
bool writable_segment(ElfImage const& view, uint64_t vaddr, ProgramHeader* out) {
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    // These conditions must match the filter in placement_copy_write; a segment accepted there but
    // not here would have no source bytes, and the whole write would fail.
    if (ph.type == PT_LOAD && (ph.flags & PF_W) != 0 && ph.filesz != 0 && ph.vaddr == vaddr) {
      *out = ph;
      return true;
    }
  }
  return false;
}

struct PlacementSource {
  ElfImage const* view;
  uint64_t base;
};

// Turns a block's target back into a segment address by taking off the base. The returned pointer
// goes straight into the image, so the segment's file range must have been checked first, as
// placement_copy_write does. A null makes prepared_copy_write return 0.
uint8_t const* segment_bytes(uint64_t target, uint64_t byte_count, void* context) {
  auto const* source = static_cast<PlacementSource const*>(context);
  ProgramHeader ph;
  if (!writable_segment(*source->view, target - source->base, &ph) || ph.filesz != byte_count) return nullptr;
  return source->view->bytes + ph.offset;
}

// Returns 0 so that a caller can set the message and fail in one statement.
uint64_t refuse(char* message, char const* text) {
  text_compose(message, LOADER_MESSAGE, text, nullptr, nullptr);
  return 0;
}

}  // namespace

void relocate_segment_copy(ElfImage const& view, ProgramHeader const& ph, uint64_t base, uint8_t* copy) {
  // Eight whole bytes must lie within the part of the segment that the file holds; slots in other
  // segments or in the zero-filled tail are passed over, since copy has no bytes for them.
  auto inside = [&](uint64_t address) { return address >= ph.vaddr && fits(ph.filesz, address - ph.vaddr, 8); };
  // The RELATIVE relocation type is 8 on x86-64 and 1027 on AArch64; an image for any machine but
  // x86-64 is handled with the latter.
  uint32_t const relative = elf_machine(view) == EM_X86_64 ? 8 : 1027;
  for (auto [table, length] : {std::pair<uint64_t, uint64_t>{DT_RELA, DT_RELASZ}, {DT_JMPREL, DT_PLTRELSZ}}) {
    uint64_t address = dynamic_value(view, table, UINT64_MAX);
    uint64_t bytes = dynamic_value(view, length, 0);
    uint64_t offset = 0;
    // A table that is absent or does not lie within the file is skipped, and the other tables are
    // still applied.
    if (address == UINT64_MAX || !elf_offset_of(view, address, &offset) || !fits(view.size, offset, bytes)) continue;
    for (uint64_t i = 0; i < bytes / RELA_SIZE; ++i) {
      uint8_t const* entry = view.bytes + offset + RELA_SIZE * i;
      uint64_t where = load64(entry);
      // The low 32 bits of the info word hold the type. The slot is overwritten with addend plus
      // base, so its old content does not matter, unlike with RELR below.
      if (static_cast<uint32_t>(load64(entry + 8)) == relative && inside(where))
        store64(copy + (where - ph.vaddr), load64(entry + 16) + base);
    }
  }
  uint64_t relr = dynamic_value(view, DT_RELR, UINT64_MAX);
  uint64_t relr_size = dynamic_value(view, DT_RELRSZ, 0);
  uint64_t offset = 0;
  if (relr == UINT64_MAX || !elf_offset_of(view, relr, &offset) || !fits(view.size, offset, relr_size)) return;
  auto add_base = [&](uint64_t address) {
    // RELR has no addend field: the slot itself holds it and the base is added in place. The copy
    // must therefore start as the plain file bytes, and running this twice would add the base
    // twice.
    if (inside(address)) store64(copy + (address - ph.vaddr), load64(copy + (address - ph.vaddr)) + base);
  };
  uint64_t position = 0;
  for (uint64_t i = 0; i < relr_size / 8; ++i) {
    uint64_t word = load64(view.bytes + offset + 8 * i);
    // An even word is an address to relocate; an odd one is a bitmap for the 63 slots that follow.
    // After 0x20000 the position is 0x20008, so a word of 0xB (bits 1 and 3 beside the marker)
    // relocates 0x20008 and 0x20018 and moves the position on to 0x20200.
    if ((word & 1) == 0) {
      add_base(word);
      position = word + 8;
      continue;
    }
    for (int bit = 1; bit < 64; ++bit)
      if ((word >> bit) & 1) add_base(position + 8 * static_cast<uint64_t>(bit - 1));
    position += 63 * 8;
  }
}

uint64_t prepared_copy_write(PreparedDescriptor const* descriptor, PreparedBlock* blocks, BlockSource source,
                             void* context, uint8_t const* named_values, uint64_t named_values_length, uint8_t* output,
                             uint64_t capacity) {
  if (descriptor == nullptr || source == nullptr) return 0;
  uint32_t const count = descriptor->block_count;
  if (count != 0 && blocks == nullptr) return 0;
  if (named_values_length != 0 && named_values == nullptr) return 0;
  uint64_t named_at = 0, total = 0;
  if (!layout(blocks, count, named_values_length, &named_at, &total)) return 0;
  // The total is returned even when the room is too small, so a nonzero result alone does not mean
  // that the file was written; callers compare it with their capacity. The blocks' file offsets
  // are already set by now.
  if (output == nullptr || capacity < total) return total;

  // Zeroing first gives the gaps between blocks and the padding before the named values a fixed
  // content instead of whatever the buffer held.
  for (uint64_t i = 0; i < total; ++i) output[i] = 0;
  put32(output, 8);
  put32(output + 4, static_cast<uint32_t>(DESCRIPTOR_FIXED + PREPARED_BLOCK * count));
  put32(output + 8, NOTE_PREPARED);
  for (int i = 0; i < 8; ++i) output[12 + i] = static_cast<uint8_t>(OWNER[i]);
  put32(output + 20, descriptor->version);
  put32(output + 24, descriptor->flags);
  store64(output + 28, descriptor->image_base);
  for (int i = 0; i < 32; ++i) output[36 + i] = descriptor->digest[i];
  put32(output + 68, count);
  put32(output + 72, descriptor->facts_hash);
  store64(output + 76, descriptor->facts_flags);
  store64(output + 84, descriptor->arena_start);
  store64(output + 92, descriptor->arena_size);
  store64(output + 100, descriptor->context);
  store64(output + 108, descriptor->start_offset);
  store64(output + 116, descriptor->record_offset);
  store64(output + 124, named_at);
  store64(output + 132, named_values_length);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* entry = output + PREPARED_HEADER + PREPARED_BLOCK * i;
    store64(entry, blocks[i].target);
    store64(entry + 8, blocks[i].file_offset);
    store64(entry + 16, blocks[i].byte_count);
    uint8_t const* bytes = source(blocks[i].target, blocks[i].byte_count, context);
    // By this point the header and perhaps earlier blocks are in the output, so after a 0 its
    // content must not be used.
    if (bytes == nullptr) return 0;
    for (uint64_t b = 0; b < blocks[i].byte_count; ++b) output[blocks[i].file_offset + b] = bytes[b];
  }
  for (uint64_t i = 0; i < named_values_length; ++i) output[named_at + i] = named_values[i];
  return total;
}

int prepared_copy_read(uint8_t const* bytes, uint64_t size, PreparedDescriptor* descriptor, PreparedBlock* blocks,
                       uint32_t capacity) {
  if (bytes == nullptr || descriptor == nullptr || size < PREPARED_HEADER) return -1;
  if (load32(bytes) != 8 || load32(bytes + 8) != NOTE_PREPARED) return -1;
  for (int i = 0; i < 8; ++i)
    if (bytes[12 + i] != static_cast<uint8_t>(OWNER[i])) return -1;
  uint64_t const descriptor_size = load32(bytes + 4);
  // The descriptor starts after 20 bytes of note header and owner, and has to lie wholly within
  // the file. Its size also bounds the block table, which the count is checked against below.
  if (descriptor_size < DESCRIPTOR_FIXED || !fits(size, 20, descriptor_size)) return -1;
  PreparedDescriptor d{};
  d.version = load32(bytes + 20);
  if (d.version != PREPARED_VERSION) return -1;
  d.flags = load32(bytes + 24);
  d.image_base = load64(bytes + 28);
  for (int i = 0; i < 32; ++i) d.digest[i] = bytes[36 + i];
  d.block_count = load32(bytes + 68);
  // Compared by subtraction: the count times 24 never overflows 64 bits.
  if ((descriptor_size - DESCRIPTOR_FIXED) / PREPARED_BLOCK < d.block_count) return -1;
  d.facts_hash = load32(bytes + 72);
  d.facts_flags = load64(bytes + 76);
  d.arena_start = load64(bytes + 84);
  d.arena_size = load64(bytes + 92);
  d.context = load64(bytes + 100);
  d.start_offset = load64(bytes + 108);
  d.record_offset = load64(bytes + 116);
  d.named_values_offset = load64(bytes + 124);
  d.named_values_length = load64(bytes + 132);
  if (d.named_values_length != 0 && !fits(size, d.named_values_offset, d.named_values_length)) return -1;
  // The descriptor keeps the full block count even if fewer entries fit, so a caller must bound
  // its loop by both the count and its own capacity. Only the entries taken are checked against
  // the file size.
  uint32_t const taken = d.block_count < capacity ? d.block_count : capacity;
  if (taken != 0 && blocks == nullptr) return -1;
  for (uint32_t i = 0; i < taken; ++i) {
    uint8_t const* entry = bytes + PREPARED_HEADER + PREPARED_BLOCK * i;
    PreparedBlock block{load64(entry), load64(entry + 8), load64(entry + 16)};
    if (!fits(size, block.file_offset, block.byte_count)) return -1;
    // Blocks are filled as they pass, while the descriptor is assigned only at the end; on -1 the
    // array may be partly changed.
    blocks[i] = block;
  }
  *descriptor = d;
  return 0;
}

uint64_t placement_copy_write(uint8_t const* image, uint64_t image_size, uint64_t base, uint8_t const* digest,
                              uint8_t* output, uint64_t capacity, char* message) {
  ElfImage view;
  if (!elf_view(image, image_size, &view, message, LOADER_MESSAGE)) return 0;
  if (base == 0 || base % IMAGE_PAGE != 0) return refuse(message, "a base that is not a multiple of 65536");
  PreparedDescriptor descriptor{};
  descriptor.version = PREPARED_VERSION;
  descriptor.image_base = base;
  if (digest != nullptr)
    for (int i = 0; i < 32; ++i) descriptor.digest[i] = digest[i];
  PreparedBlock blocks[MAX_WRITABLE];
  uint32_t count = 0;
  for (uint64_t i = 0; i < elf_phnum(view) && count < MAX_WRITABLE; ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type != PT_LOAD || (ph.flags & PF_W) == 0 || ph.filesz == 0) continue;
    // Checked here because segment_bytes later hands out a pointer to these bytes without a check
    // of its own.
    if (!fits(image_size, ph.offset, ph.filesz)) return refuse(message, "a segment extends beyond the file");
    if (ph.vaddr > UINT64_MAX - base) return refuse(message, "a base that is not a multiple of 65536");
    blocks[count++] = {base + ph.vaddr, 0, ph.filesz};
  }
  if (count == 0) return refuse(message, "the image has no writable segment with bytes in the file");
  descriptor.block_count = count;
  PlacementSource source{&view, base};
  uint64_t total = prepared_copy_write(&descriptor, blocks, segment_bytes, &source, nullptr, 0, output, capacity);
  if (total == 0) return refuse(message, "the image's writable segments cannot be copied");
  if (output == nullptr || capacity < total) return total;

  PreparedDescriptor written;
  PreparedBlock placed[MAX_WRITABLE];
  // Reading the copy back supplies each block's file offset as the reader sees it. Relocation
  // waits until now because it works on the bytes already in the output, which leaves the image as
  // it was.
  if (prepared_copy_read(output, total, &written, placed, MAX_WRITABLE) != 0) return 0;
  for (uint32_t i = 0; i < written.block_count && i < MAX_WRITABLE; ++i) {
    ProgramHeader ph;
    if (writable_segment(view, placed[i].target - base, &ph))
      relocate_segment_copy(view, ph, base, output + placed[i].file_offset);
  }
  return total;
}

}  // namespace runner
