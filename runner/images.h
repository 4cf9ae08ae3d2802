// The list of images loaded into this process, as the runtime layer reads
// it (the profiler, the symbolisation and the fault report), and the reading
// of an ELF image's symbols.
//
// The loader enters every image it has placed with loaded_image_add and
// takes it out with loaded_image_remove before its mapping goes; the list is
// fixed in size and guarded by a spin flag, so the fault report can read it
// without allocating and without waiting.
#pragma once

#include <cstdint>

namespace runner {

struct LoadedImage;

inline constexpr uint32_t MAX_LOADED_IMAGES = 64;

// Enters an image: where ELF virtual address 0 is mapped, the length of the
// mapping, its program header table as mapped (56 bytes each) and its name
// (zero-terminated, kept up to 255 bytes). False when the list is full.
bool loaded_image_add(uint64_t base, uint64_t mapped_size, void const* program_headers, uint32_t header_count,
                      char const* name);
// Takes out the image entered at base, keeping the others in their order.
// False when no image was entered there.
bool loaded_image_remove(uint64_t base);

using ImageCallback = int (*)(uint64_t base, void const* program_headers, uint32_t header_count, char const* name,
                              void* context);
// The first non-zero answer of callback over the loaded images in order, or
// 0; the callback runs on a copy of the list, so it may call the list again.
int loader_each_image(ImageCallback callback, void* context);
// The image whose mapping holds address, or null.
LoadedImage const* loader_image_at(uint64_t address);
// The same without waiting: null also when the list is busy.
LoadedImage const* loader_image_at_now(uint64_t address);
uint64_t image_base(LoadedImage const* image);
char const* image_name(LoadedImage const* image);
void const* image_program_headers(LoadedImage const* image, uint32_t* count);

// Calls callback(value, size, name, context) for every named object or
// function symbol with a value of an ELF image held in bytes: the section
// symbol table when there is one, else the dynamic one. Answers the number
// of calls; 0 when the bytes are no readable ELF image.
using SymbolCallback = void (*)(uint64_t value, uint64_t size, char const* name, void* context);
uint64_t elf_each_symbol(void const* bytes, uint64_t size, SymbolCallback callback, void* context);

// An ELF64 program header as the image maps it.
struct ElfProgramHeader {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};
static_assert(sizeof(ElfProgramHeader) == 56);
inline constexpr uint32_t ELF_PT_LOAD = 1;
inline constexpr uint32_t ELF_PF_X = 1;

}  // namespace runner
