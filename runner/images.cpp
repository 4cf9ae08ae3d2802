// The loaded-image list and the reading of ELF symbol tables.
#include "runner/images.h"

#include "runner/image/elf.h"
#include "runtime/interface/qrv.h"

#include <atomic>
#include <cstring>

namespace runner {

struct LoadedImage {
  uint64_t base;
  uint64_t size;
  void const* headers;
  uint32_t header_count;
  char name[256];
};

namespace {

LoadedImage g_images[MAX_LOADED_IMAGES];
uint32_t g_image_count = 0;
std::atomic<uint32_t> g_flag{0};

void take() {
  while (g_flag.exchange(1, std::memory_order_acquire) == 1) {
  }
}

void give() { g_flag.store(0, std::memory_order_release); }

LoadedImage const* find(uint64_t address) {
  for (uint32_t i = 0; i < g_image_count; ++i)
    if (address >= g_images[i].base && address - g_images[i].base < g_images[i].size) return &g_images[i];
  return nullptr;
}

// The type of section index of the image whose headers begin at context.
bool section_type(uint32_t index, uint32_t* type, void const* context) {
  *type = read_section_header(static_cast<uint8_t const*>(context) + SHDR_SIZE * index).type;
  return true;
}

}  // namespace

bool loaded_image_add(uint64_t base, uint64_t mapped_size, void const* program_headers, uint32_t header_count,
                      char const* name) {
  take();
  bool added = g_image_count < MAX_LOADED_IMAGES;
  if (added) {
    LoadedImage& image = g_images[g_image_count];
    image.base = base;
    image.size = mapped_size;
    image.headers = program_headers;
    image.header_count = header_count;
    uint64_t n = 0;
    if (name != nullptr)
      for (; n < sizeof image.name - 1 && name[n] != 0; ++n) image.name[n] = name[n];
    image.name[n] = 0;
    ++g_image_count;
  }
  give();
  return added;
}

bool loaded_image_remove(uint64_t base) {
  take();
  uint32_t at = 0;
  while (at < g_image_count && g_images[at].base != base) ++at;
  bool found = at < g_image_count;
  if (found) {
    std::memmove(&g_images[at], &g_images[at + 1], sizeof(LoadedImage) * (g_image_count - at - 1));
    --g_image_count;
  }
  give();
  return found;
}

int loader_each_image(ImageCallback callback, void* context) {
  static LoadedImage copy[MAX_LOADED_IMAGES];
  take();
  uint32_t count = g_image_count;
  std::memcpy(copy, g_images, sizeof(LoadedImage) * count);
  give();
  for (uint32_t i = 0; i < count; ++i) {
    int answer = callback(copy[i].base, copy[i].headers, copy[i].header_count, copy[i].name, context);
    if (answer != 0) return answer;
  }
  return 0;
}

LoadedImage const* loader_image_at(uint64_t address) {
  take();
  LoadedImage const* image = find(address);
  give();
  return image;
}

LoadedImage const* loader_image_at_now(uint64_t address) {
  if (g_flag.exchange(1, std::memory_order_acquire) == 1) return nullptr;
  LoadedImage const* image = find(address);
  give();
  return image;
}

uint64_t image_base(LoadedImage const* image) { return image->base; }
char const* image_name(LoadedImage const* image) { return image->name; }
void const* image_program_headers(LoadedImage const* image, uint32_t* count) {
  *count = image->header_count;
  return image->headers;
}

uint64_t elf_each_symbol(void const* bytes, uint64_t size, SymbolCallback callback, void* context) {
  auto const* data = static_cast<uint8_t const*>(bytes);
  if (data == nullptr || callback == nullptr || size < EHDR_SIZE) return 0;
  uint64_t shoff = elf_shoff(data);
  uint16_t shnum = elf_shnum(data);
  if (data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 2 ||
      elf_shentsize(data) != SHDR_SIZE || !fits(size, shoff, uint64_t{shnum} * SHDR_SIZE))
    return 0;
  uint8_t const* headers = data + shoff;
  int64_t table = symbol_table_index(shnum, section_type, headers);
  if (table < 0) return 0;
  SectionHeader symbols = read_section_header(headers + SHDR_SIZE * static_cast<uint64_t>(table));
  if (symbols.link >= shnum || !fits(size, symbols.offset, symbols.size)) return 0;
  SectionHeader strings = read_section_header(headers + SHDR_SIZE * symbols.link);
  if (!fits(size, strings.offset, strings.size)) return 0;
  char const* pool = reinterpret_cast<char const*>(data + strings.offset);
  uint64_t calls = 0;
  for (uint64_t at = 0; at + SYM_SIZE <= symbols.size; at += SYM_SIZE) {
    ElfSymbol symbol = read_symbol(data + symbols.offset + at);
    if (!names_object_or_function(symbol) || symbol.value == 0 || symbol.section == SHN_ABS) continue;
    if (symbol.name >= strings.size || pool[symbol.name] == 0) continue;
    if (std::memchr(pool + symbol.name, 0, strings.size - symbol.name) == nullptr) continue;
    callback(symbol.value, symbol.size, pool + symbol.name, context);
    ++calls;
  }
  return calls;
}

}  // namespace runner
