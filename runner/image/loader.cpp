// Loading, the loaded list, initialisers and finalisers, lookups.
#include "runner/image/loader.h"

#include "runner/image/jit.h"
#include "runner/image/prepared.h"
#include "runner/image/text.h"
#include "runner/images.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace runner {

namespace {

// The loaded list, newest first, and the one spin flag that guards it (and
// the debugger list): other threads (the profiler, the fault reporter) read
// the list while images load.
MappedImage* loaded_list = nullptr;
std::atomic<uint32_t> list_flag{0};

uint64_t align_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }
uint64_t align_down(uint64_t value, uint64_t unit) { return value / unit * unit; }

void copy_bytes(uint8_t* to, uint8_t const* from, uint64_t length) {
  if (length != 0) std::memcpy(to, from, length);
}

int fail(char* message, char const* a, char const* b, char const* c) {
  text_compose(message, LOADER_MESSAGE, a, b, c);
  return -1;
}

uint64_t host_granularity(LoaderHost const* host) {
  uint64_t g = host->granularity != nullptr ? host->granularity(host->context) : 0;
  return g == 0 ? 4096 : g;
}

struct FirstViolation {
  char* text;
  bool taken;
};
void keep_first(char const* text, void* context) {
  auto* first = static_cast<FirstViolation*>(context);
  if (first->taken) return;
  first->taken = true;
  text_compose(first->text, LOADER_MESSAGE, text, nullptr, nullptr);
}
bool any_name(char const*, void*) { return true; }

void free_record(MappedImage* image) {
  LoaderHost const* host = image->host;
  if (image->heap_program_headers != nullptr)
    host->free(image->heap_program_headers, image->program_header_count * PHDR_SIZE, host->context);
  if (image->base != nullptr) host->release(image->base, image->size, host->context);
  if (image->arena != nullptr) host->release(image->arena, image->arena_size, host->context);
  host->free(image, sizeof(MappedImage), host->context);
}

// The touched 64 KiB pieces of the image file, when the prefetch mode asks
// for them.
struct TouchMap {
  TouchRange ranges[NOTE_TOUCH_RANGES];
  uint32_t count;
  bool touched(uint64_t piece) const {
    for (uint32_t i = 0; i < count; ++i)
      if (piece >= ranges[i].first && piece - ranges[i].first < ranges[i].count) return true;
    return false;
  }
};

// Places a read-only segment's span from the file in runs of 64 KiB pieces,
// touched and untouched apart so that the host reads the touched ones
// ahead; a run the host cannot map is copied (and made executable when it
// holds instructions). False when a copied run cannot be made executable.
bool place_read_only(MappedImage* image, uint8_t const* bytes, ProgramHeader const& ph, bool mappable,
                     TouchMap const& touches, bool* mapped) {
  LoaderHost const* host = image->host;
  uint64_t g = host_granularity(host);
  uint64_t start = align_down(ph.vaddr, IMAGE_PAGE);
  uint64_t end = align_up(ph.vaddr + ph.filesz, g);
  uint64_t file_start = ph.offset - (ph.vaddr - start);
  bool const executable = (ph.flags & PF_X) != 0;
  if (!mappable || host->map_file == nullptr || end > image->size) {
    copy_bytes(image->base + ph.vaddr, bytes + ph.offset, ph.filesz);
    return true;
  }
  for (uint64_t run = start; run < end;) {
    bool const touched = touches.count != 0 && touches.touched((file_start + (run - start)) / IMAGE_PAGE);
    uint64_t run_end = run;
    while (run_end < end &&
           (touches.count == 0 || touches.touched((file_start + (run_end - start)) / IMAGE_PAGE) == touched))
      run_end = run_end + IMAGE_PAGE < end ? run_end + IMAGE_PAGE : end;
    uint32_t flags = (executable ? uint32_t{MAP_EXECUTABLE} : 0u) | (touched ? uint32_t{MAP_PREFETCH} : 0u);
    if (host->map_file(image->base, run, run_end - run, bytes, file_start + (run - start), flags, host->context) != 0) {
      uint64_t from = run > ph.vaddr ? run : ph.vaddr;
      uint64_t to = run_end < ph.vaddr + ph.filesz ? run_end : ph.vaddr + ph.filesz;
      if (to > from) copy_bytes(image->base + from, bytes + ph.offset + (from - ph.vaddr), to - from);
      if (executable &&
          host->publish(image->base, align_down(run, g), run_end - align_down(run, g), host->context) != 0)
        return false;
    }
    run = run_end;
  }
  *mapped = true;
  return true;
}

// Places one block of prepared data into region (the image or a snapshot's
// arena): the head up to the first 64 KiB boundary and the tail after the
// last one are copied, the whole pieces between are mapped copy-on-write
// from the file the source bytes come from, or copied when the host cannot.
// The tail is never mapped: the file bytes after a block may be another
// block's, which would show in the memory after it.
void place_block(MappedImage* image, uint8_t* region, uint8_t const* source, PreparedBlock const& block,
                 bool prefetch) {
  LoaderHost const* host = image->host;
  uint8_t* to = reinterpret_cast<uint8_t*>(block.target);
  uint8_t const* from = source + block.file_offset;
  uint64_t const head = (IMAGE_PAGE - block.target % IMAGE_PAGE) % IMAGE_PAGE;
  if (head >= block.byte_count) {
    copy_bytes(to, from, block.byte_count);
    return;
  }
  copy_bytes(to, from, head);
  uint64_t const whole = (block.byte_count - head) / IMAGE_PAGE * IMAGE_PAGE;
  uint64_t const offset = static_cast<uint64_t>(to + head - region);
  uint32_t const flags = MAP_PRIVATE_WRITABLE | (prefetch ? uint32_t{MAP_PREFETCH} : 0u);
  if (whole != 0 && (host->map_file == nullptr || host->map_file(region, offset, whole, source,
                                                                 block.file_offset + head, flags, host->context) != 0))
    copy_bytes(to + head, from + head, whole);
  copy_bytes(to + head + whole, from + head + whole, block.byte_count - head - whole);
}

// The address lies in a segment of instructions the image cannot write,
// among the bytes its file gave it (past them it holds zeros).
bool in_instructions(MappedImage const* image, uint64_t address) {
  uint64_t const base = image_base(image);
  if (address < base || address - base >= image->size) return false;
  for (uint64_t i = 0; i < image->program_header_count; ++i) {
    ProgramHeader ph = read_program_header(image->program_headers + PHDR_SIZE * i);
    if (ph.type == PT_LOAD && (ph.flags & PF_X) != 0 && (ph.flags & PF_W) == 0 && address - base >= ph.vaddr &&
        address - base - ph.vaddr < ph.filesz)
      return true;
  }
  return false;
}

// Every initialiser and finaliser the image names, as relocated, lies in
// instructions of the image or of an image it needs: the runner calls them.
bool initialisers_in_instructions(MappedImage const* image) {
  auto in_code = [image](uint64_t address) {
    if (in_instructions(image, address)) return true;
    for (uint64_t i = 0; i < image->needed_count; ++i)
      if (in_instructions(image->needed[i], address)) return true;
    return false;
  };
  uint64_t const base = image_base(image);
  if (image->init != 0 && !in_code(base + image->init)) return false;
  if (image->fini != 0 && !in_code(base + image->fini)) return false;
  for (auto const& array :
       {std::pair{image->init_array, image->init_array_size}, std::pair{image->fini_array, image->fini_array_size}})
    for (uint64_t i = 0; i < array.second / 8; ++i) {
      uint64_t entry = load64(image->base + array.first + 8 * i);
      if (entry != 0 && entry != UINT64_MAX && !in_code(entry)) return false;
    }
  return true;
}

}  // namespace

void loader_list_lock() {
  while (list_flag.exchange(1, std::memory_order_acquire) != 0) {
  }
}
void loader_list_unlock() { list_flag.store(0, std::memory_order_release); }

int load_image(void const* bytes, uint64_t size, char const* name, LoaderHost const* host, PreparedData const* prepared,
               MappedImage** out, char* message) {
  *out = nullptr;
  ElfImage view;
  if (!elf_view(bytes, size, &view, message, LOADER_MESSAGE)) return -1;
  char first_text[LOADER_MESSAGE] = {};
  FirstViolation first{first_text, false};
  if (elf_validate(bytes, size, nullptr, any_name, keep_first, &first) != 0)
    return fail(message, "the image does not follow the format: ", first_text, nullptr);

  if (name != nullptr && name[0] != 0) {
    loader_list_lock();
    for (MappedImage* i = loaded_list; i != nullptr; i = i->next) {
      if (!text_equal(i->name, name)) continue;
      ++i->references;
      loader_list_unlock();
      *out = i;
      return 0;
    }
    loader_list_unlock();
  }

  auto* image = static_cast<MappedImage*>(host->alloc(sizeof(MappedImage), host->context));
  if (image == nullptr) return fail(message, "no memory for the loader's record", nullptr, nullptr);
  {
    auto* raw = reinterpret_cast<uint8_t*>(image);
    for (uint64_t i = 0; i < sizeof(MappedImage); ++i) raw[i] = 0;
  }
  image->host = host;
  image->references = 1;
  if (name != nullptr) text_compose(image->name, sizeof image->name, name, nullptr, nullptr);
  image->x86_64 = elf_machine(view) == EM_X86_64;

  // The images this one needs, loaded first.
  ProgramHeader dyn = view.dynamic_header != nullptr ? read_program_header(view.dynamic_header) : ProgramHeader{};
  if (view.dynamic_header != nullptr && fits(size, dyn.offset, dyn.filesz)) {
    for (uint64_t i = 0; i < dyn.filesz / DYN_SIZE; ++i) {
      uint8_t const* entry = view.bytes + dyn.offset + DYN_SIZE * i;
      uint64_t tag = load64(entry);
      if (tag == DT_NULL) break;
      if (tag != DT_NEEDED) continue;
      char const* needed_name = dynamic_name(view, load64(entry + 8));
      if (needed_name == nullptr) continue;
      if (prepared != nullptr && prepared->snapshot != 0) {
        free_record(image);
        return fail(message, "a snapshot of an image that needs '", needed_name,
                    "' is refused: that image would start without its own");
      }
      if (image->needed_count == MAX_NEEDED) {
        free_record(image);
        return fail(message, "the image needs more than sixteen images", nullptr, nullptr);
      }
      uint64_t needed_size = 0;
      void const* needed_bytes =
          host->open_needed != nullptr ? host->open_needed(needed_name, &needed_size, host->context) : nullptr;
      if (needed_bytes == nullptr) {
        free_record(image);
        return fail(message, "the image needs '", needed_name, "', which is not found");
      }
      MappedImage* needed = nullptr;
      int status = load_image(needed_bytes, needed_size, needed_name, host, nullptr, &needed, message);
      if (host->close_needed != nullptr) host->close_needed(needed_bytes, needed_size, host->context);
      if (status != 0) {
        free_record(image);
        return -1;
      }
      image->needed[image->needed_count++] = needed;
    }
  }

  // The reservation covers every loadable segment.
  uint64_t g = host_granularity(host);
  uint64_t extent = 0;
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type != PT_LOAD) continue;
    if (ph.memsz > UINT64_MAX / 2 - ph.vaddr || ph.vaddr > UINT64_MAX / 2) {
      free_record(image);
      return fail(message, "the address space for the image could not be reserved", nullptr, nullptr);
    }
    if (ph.vaddr + ph.memsz > extent) extent = ph.vaddr + ph.memsz;
  }
  image->size = align_up(extent, g);
  // An image that holds its own copies for its sealed base loads as a
  // prepared load whose source is the image file itself.
  PreparedData sealed;
  if (prepared != nullptr) {
    if (host->reserve_at == nullptr || prepared->image_base % g != 0) {
      free_record(image);
      return fail(message, "the prepared copy's base cannot be reserved here", nullptr, nullptr);
    }
    image->base = static_cast<uint8_t*>(host->reserve_at(prepared->image_base, image->size, host->context));
    if (image->base == nullptr) {
      free_record(image);
      return fail(message, "the prepared copy's base is not free", nullptr, nullptr);
    }
  } else {
    placement note;
    if (host->reserve_at != nullptr && placement_note_check(view, &note) && note.sealed_base % g == 0) {
      image->base = static_cast<uint8_t*>(host->reserve_at(note.sealed_base, image->size, host->context));
      if (image->base != nullptr) {
        sealed.source = view.bytes;
        sealed.source_size = size;
        sealed.image_base = note.sealed_base;
        sealed.block_count = note.count;
        sealed.snapshot = 0;
        sealed.arena_start = sealed.arena_size = 0;
        for (uint32_t b = 0; b < note.count; ++b)
          sealed.blocks[b] = {note.sealed_base + note.segments[b].address, note.segments[b].prepared_offset,
                              note.segments[b].byte_count};
        prepared = &sealed;
      }
    }
    if (image->base == nullptr) image->base = static_cast<uint8_t*>(host->reserve(image->size, host->context));
  }
  if (image->base == nullptr) {
    free_record(image);
    return fail(message, "the address space for the image could not be reserved", nullptr, nullptr);
  }
  bool const placed = prepared != nullptr;
  bool const snapshot = placed && prepared->snapshot != 0;
  TouchMap touches;
  touches.count = 0;
  if (host->prefetch_mode != 0) {
    uint32_t count = touch_ranges(bytes, size, touches.ranges, NOTE_TOUCH_RANGES);
    touches.count = count < NOTE_TOUCH_RANGES ? count : static_cast<uint32_t>(NOTE_TOUCH_RANGES);
  }
  if (snapshot && prepared->arena_size != 0) {
    image->arena =
        host->reserve_at != nullptr
            ? static_cast<uint8_t*>(host->reserve_at(prepared->arena_start, prepared->arena_size, host->context))
            : nullptr;
    if (image->arena == nullptr) {
      free_record(image);
      return fail(message, "the snapshot's arena is not free", nullptr, nullptr);
    }
    image->arena_size = prepared->arena_size;
  }

  // Segments. Memory starts zeroed, so the part beyond a segment's file
  // bytes needs no work.
  WritableRange ranges[MAX_WRITABLE];
  int range_count = 0;
  uint64_t relro_start = 0, relro_end = 0;
  bool mapped[32] = {};
  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type == PT_GNU_RELRO) {
      bool inside = fits(image->size, ph.vaddr, ph.memsz);
      relro_start = inside ? ph.vaddr : 0;
      relro_end = inside ? ph.vaddr + ph.memsz : 0;
    }
    if (ph.type != PT_LOAD) continue;
    if (!fits(size, ph.offset, ph.filesz)) {
      free_record(image);
      return fail(message, "a segment extends beyond the file", nullptr, nullptr);
    }
    if (ph.memsz < ph.filesz) {
      free_record(image);
      return fail(message, "a segment holds more of the file than its size in memory", nullptr, nullptr);
    }
    if (ph.flags & PF_W) {
      if (range_count == MAX_WRITABLE) {
        free_record(image);
        return fail(message, "the image has more than eight writable segments", nullptr, nullptr);
      }
      ranges[range_count++] = {ph.vaddr, ph.vaddr + ph.memsz};
      if (!placed) copy_bytes(image->base + ph.vaddr, view.bytes + ph.offset, ph.filesz);
      continue;
    }
    bool mappable = ph.filesz == ph.memsz && ph.filesz != 0 && i < 32 && (ph.vaddr & 0xFFFF) == (ph.offset & 0xFFFF);
    bool was_mapped = false;
    if (!place_read_only(image, view.bytes, ph, mappable, touches, &was_mapped)) {
      free_record(image);
      return fail(message, "the environment refused to make a copied run of the image's instructions executable",
                  nullptr, nullptr);
    }
    if (i < 32) mapped[i] = was_mapped;
  }

  // A prepared load takes its writable segments (and a snapshot's arena)
  // from the blocks, already relocated for this base.
  if (placed) {
    uint64_t const base_address = reinterpret_cast<uint64_t>(image->base);
    uint64_t const arena_address = reinterpret_cast<uint64_t>(image->arena);
    for (uint32_t b = 0; b < prepared->block_count && b < PREPARED_MOST_BLOCKS; ++b) {
      PreparedBlock const& block = prepared->blocks[b];
      uint8_t* region = nullptr;
      if (image->arena != nullptr && block.target >= arena_address &&
          fits(image->arena_size, block.target - arena_address, block.byte_count))
        region = image->arena;
      for (int r = 0; r < range_count && region == nullptr && block.target >= base_address; ++r) {
        uint64_t offset = block.target - base_address;
        if (offset >= ranges[r].start && offset <= ranges[r].end && block.byte_count <= ranges[r].end - offset)
          region = image->base;
      }
      if (region == nullptr || !fits(prepared->source_size, block.file_offset, block.byte_count)) {
        free_record(image);
        return fail(message, "a block of the prepared data lies outside the image's writable segments", nullptr,
                    nullptr);
      }
      // Mapped pieces of a snapshot are never read ahead: its arena is
      // mostly untouched at a start.
      place_block(image, region, prepared->source, block, host->prefetch_mode == 2 && !snapshot);
    }
  }

  image->entry = elf_entry(view);
  image->program_header_count = elf_phnum(view);
  uint64_t phoff = elf_phoff(view);
  for (uint64_t i = 0; i < elf_phnum(view) && image->program_headers == nullptr; ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type == PT_LOAD && phoff >= ph.offset && phoff - ph.offset <= ph.filesz &&
        ph.filesz - (phoff - ph.offset) >= PHDR_SIZE * image->program_header_count)
      image->program_headers = image->base + ph.vaddr + (phoff - ph.offset);
  }
  if (image->program_headers == nullptr) {
    uint64_t length = PHDR_SIZE * image->program_header_count;
    image->heap_program_headers = static_cast<uint8_t*>(host->alloc(length == 0 ? 1 : length, host->context));
    if (image->heap_program_headers == nullptr) {
      free_record(image);
      return fail(message, "no memory for the image's program headers", nullptr, nullptr);
    }
    copy_bytes(image->heap_program_headers, view.program_headers, length);
    image->program_headers = image->heap_program_headers;
  }

  // The dynamic values, as addresses inside the reservation. A table that
  // does not lie inside it is taken as absent, so nothing later reads
  // outside the image.
  auto address = [&](uint64_t tag, uint64_t length) -> uint8_t const* {
    uint64_t value = dynamic_value(view, tag, UINT64_MAX);
    if (value == UINT64_MAX || !in_image(image, value, length)) return nullptr;
    return image->base + value;
  };
  image->strings_size = dynamic_value(view, DT_STRSZ, 0);
  image->strings = reinterpret_cast<char const*>(address(DT_STRTAB, image->strings_size));
  if (image->strings == nullptr) image->strings_size = 0;
  image->symbol_count = dynamic_symbol_count(view);
  if (image->symbol_count > image->size / SYM_SIZE) image->symbol_count = 0;
  image->symbols = address(DT_SYMTAB, image->symbol_count * SYM_SIZE);
  if (image->symbols == nullptr) image->symbol_count = 0;
  image->hash = address(DT_HASH, 8);
  image->gnu_hash = address(DT_GNU_HASH, 16);
  image->init = dynamic_value(view, DT_INIT, 0);
  image->fini = dynamic_value(view, DT_FINI, 0);
  image->init_array = dynamic_value(view, DT_INIT_ARRAY, 0);
  image->init_array_size = dynamic_value(view, DT_INIT_ARRAYSZ, 0);
  image->fini_array = dynamic_value(view, DT_FINI_ARRAY, 0);
  image->fini_array_size = dynamic_value(view, DT_FINI_ARRAYSZ, 0);
  image->rela = dynamic_value(view, DT_RELA, UINT64_MAX);
  image->rela_size = dynamic_value(view, DT_RELASZ, 0);
  image->plt = dynamic_value(view, DT_JMPREL, UINT64_MAX);
  image->plt_size = dynamic_value(view, DT_PLTRELSZ, 0);
  image->relr = dynamic_value(view, DT_RELR, UINT64_MAX);
  image->relr_size = dynamic_value(view, DT_RELRSZ, 0);
  if (!in_image(image, image->init_array, image->init_array_size)) image->init_array_size = 0;
  if (!in_image(image, image->fini_array, image->fini_array_size)) image->fini_array_size = 0;

  int const mode = snapshot ? RELOCATE_SNAPSHOT : placed ? RELOCATE_PLACED : RELOCATE_PLAIN;
  if (relocate_image(image, view, host, ranges, range_count, mode, message) != 0) {
    free_record(image);
    return -1;
  }
  if (!initialisers_in_instructions(image)) {
    free_record(image);
    return fail(message, "an initialiser or finaliser is not in an executable, non-writable segment", nullptr, nullptr);
  }

  if (host->seal != nullptr && relro_end > relro_start) {
    uint64_t start = align_up(relro_start, g), end = align_down(relro_end, g);
    if (end > start) host->seal(image->base, start, end - start, host->seal_flag, host->context);
  }

  // A snapshot's initialisers ran when it was made.
  if (snapshot) image->initialised = 1;

  for (uint64_t i = 0; i < elf_phnum(view); ++i) {
    ProgramHeader ph = elf_phdr(view, i);
    if (ph.type != PT_LOAD || (ph.flags & PF_X) == 0 || (i < 32 && mapped[i])) continue;
    uint64_t start = align_down(ph.vaddr, g), end = align_up(ph.vaddr + ph.memsz, g);
    if (end > image->size || host->publish(image->base, start, end - start, host->context) != 0) {
      free_record(image);
      return fail(message, "the environment refused to make the image's instructions executable", nullptr, nullptr);
    }
  }

  // A debugger sees the image before anything of it runs; without the
  // object the load fails, and the images loaded for it go again.
  if (!jit_register(image, bytes, size, message)) {
    for (uint64_t i = image->needed_count; i-- > 0;) unload_image(image->needed[i]);
    free_record(image);
    return -1;
  }

  loader_list_lock();
  image->next = loaded_list;
  loaded_list = image;
  loader_list_unlock();
  // A full list only leaves the image out of profiles and fault reports.
  loaded_image_add(image_base(image), image->size, image->program_headers,
                   static_cast<uint32_t>(image->program_header_count), image->name);
  *out = image;
  return 0;
}

int load_prepared(void const* image, uint64_t image_size, char const* name, LoaderHost const* host, void const* copy,
                  uint64_t copy_size, MappedImage** out, char* message) {
  *out = nullptr;
  PreparedData data;
  PreparedDescriptor descriptor;
  auto const* bytes = static_cast<uint8_t const*>(copy);
  if (prepared_copy_read(bytes, copy_size, &descriptor, data.blocks, PREPARED_MOST_BLOCKS) != 0 ||
      descriptor.block_count > PREPARED_MOST_BLOCKS) {
    return fail(message, "not a prepared copy of an image (SPEC 12.4, type 5)", nullptr, nullptr);
  }
  data.source = bytes;
  data.source_size = copy_size;
  data.image_base = descriptor.image_base;
  data.block_count = descriptor.block_count;
  data.snapshot = (descriptor.flags & PREPARED_SNAPSHOT) != 0 ? 1 : 0;
  data.arena_start = descriptor.arena_start;
  data.arena_size = descriptor.arena_size;
  return load_image(image, image_size, name, host, &data, out, message);
}

void unload_image(MappedImage* image) {
  if (image == nullptr) return;
  loader_list_lock();
  if (--image->references != 0) {
    loader_list_unlock();
    return;
  }
  for (MappedImage** at = &loaded_list; *at != nullptr; at = &(*at)->next) {
    if (*at != image) continue;
    *at = image->next;
    break;
  }
  jit_unlink(image);
  loader_list_unlock();
  // Out of the profiler's and the fault report's sight before the mapping goes.
  loaded_image_remove(image_base(image));
  jit_release(image);
  for (uint64_t i = 0; i < image->needed_count; ++i) unload_image(image->needed[i]);
  free_record(image);
}

void run_initialisers(MappedImage* image, ImageCall call, void* argument) {
  if (image->initialised) return;
  image->initialised = 1;
  for (uint64_t i = 0; i < image->needed_count; ++i) run_initialisers(image->needed[i], call, argument);
  if (image->init != 0 && image->init < image->size)
    call(reinterpret_cast<uint64_t>(image->base + image->init), argument);
  for (uint64_t i = 0; i < image->init_array_size / 8; ++i) {
    uint64_t entry = load64(image->base + image->init_array + 8 * i);
    if (entry != 0 && entry != UINT64_MAX) call(entry, argument);
  }
}

void run_finalisers(MappedImage* image, ImageCall call, void* argument) {
  if (!image->initialised || image->finalised) return;
  image->finalised = 1;
  for (uint64_t i = image->fini_array_size / 8; i-- > 0;) {
    uint64_t entry = load64(image->base + image->fini_array + 8 * i);
    if (entry != 0 && entry != UINT64_MAX) call(entry, argument);
  }
  if (image->fini != 0 && image->fini < image->size)
    call(reinterpret_cast<uint64_t>(image->base + image->fini), argument);
  for (uint64_t i = image->needed_count; i-- > 0;) run_finalisers(image->needed[i], call, argument);
}

uint64_t image_symbol(MappedImage const* image, char const* name) { return image_export(image, name); }

uint64_t image_entry(MappedImage const* image) {
  return image->entry == 0 ? 0 : reinterpret_cast<uint64_t>(image->base) + image->entry;
}

uint64_t image_base(MappedImage const* image) { return reinterpret_cast<uint64_t>(image->base); }

char const* image_name(MappedImage const* image) { return image->name; }

}  // namespace runner
