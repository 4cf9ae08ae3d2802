// The loaded-image list and the reading of ELF symbol tables.
#include "runner/images.h"

#include "runtime/interface/qrv.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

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

struct ElfHeader {
  unsigned char ident[16];
  uint16_t type, machine;
  uint32_t version;
  uint64_t entry, phoff, shoff;
  uint32_t flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(ElfHeader) == 64);

struct SectionHeader {
  uint32_t name, type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t addralign, entsize;
};
static_assert(sizeof(SectionHeader) == 64);

struct Symbol {
  uint32_t name;
  unsigned char info, other;
  uint16_t shndx;
  uint64_t value, size;
};
static_assert(sizeof(Symbol) == 24);

bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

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
  auto const* data = static_cast<unsigned char const*>(bytes);
  if (data == nullptr || callback == nullptr || size < sizeof(ElfHeader)) return 0;
  ElfHeader header;
  std::memcpy(&header, data, sizeof header);
  if (std::memcmp(header.ident,
                  "\x7F"
                  "ELF",
                  4) != 0 ||
      header.ident[4] != 2 || header.shentsize != 64 || !inside(header.shoff, uint64_t{header.shnum} * 64, size))
    return 0;
  auto section = [&](uint32_t index) {
    SectionHeader s;
    std::memcpy(&s, data + header.shoff + uint64_t{index} * 64, sizeof s);
    return s;
  };
  int32_t table = -1;
  for (uint32_t wanted : {2u, 11u}) {  // the symbol table, else the dynamic symbols
    for (uint32_t i = 0; i < header.shnum && table < 0; ++i)
      if (section(i).type == wanted) table = static_cast<int32_t>(i);
    if (table >= 0) break;
  }
  if (table < 0) return 0;
  SectionHeader symbols = section(static_cast<uint32_t>(table));
  if (symbols.link >= header.shnum || !inside(symbols.offset, symbols.size, size)) return 0;
  SectionHeader strings = section(symbols.link);
  if (!inside(strings.offset, strings.size, size)) return 0;
  char const* pool = reinterpret_cast<char const*>(data + strings.offset);
  uint64_t calls = 0;
  for (uint64_t at = 0; at + sizeof(Symbol) <= symbols.size; at += sizeof(Symbol)) {
    Symbol symbol;
    std::memcpy(&symbol, data + symbols.offset + at, sizeof symbol);
    unsigned type = symbol.info & 0xF;
    if ((type != 1 && type != 2) || symbol.value == 0 || symbol.shndx == 0 || symbol.shndx == 0xFFF1) continue;
    if (symbol.name >= strings.size || pool[symbol.name] == 0) continue;
    if (std::memchr(pool + symbol.name, 0, strings.size - symbol.name) == nullptr) continue;
    callback(symbol.value, symbol.size, pool + symbol.name, context);
    ++calls;
  }
  return calls;
}

}  // namespace runner
