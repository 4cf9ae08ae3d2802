// Symbolisation: a code address to the name of the symbol that holds it.
//
// Two sources are asked in turn: the symbol tables of the images the runner
// loaded (read once per image, then searched by binary search), and the
// files of everything else, read again on every lookup: image files mapped
// into code regions (ELF) and Windows modules (their COFF symbol table).
#include "runner/windows/symbols.h"

#include "runner/image/elf.h"
#include "runner/images.h"
#include "runner/invocation.h"
#include "runner/windows/internal.h"
#include "runner/windows/prof.h"
#include "runtime/interface/qrv.h"

#include <psapi.h>

#include <cstring>

namespace runner::windows {
namespace {

constexpr uint64_t MAP_UNIT = 0x10000;
constexpr uint32_t MAX_SECTIONS = 96;
constexpr uint64_t MODULE_NAME_BYTES = 1024;

int64_t copy_name(char const* name, uint64_t length, char* buffer, uint64_t capacity) {
  if (buffer != nullptr && capacity != 0) std::memcpy(buffer, name, length < capacity ? length : capacity);
  return static_cast<int64_t>(length);
}

// ---- The loaded images' own tables

struct Collect {
  uint64_t count;
  uint64_t bytes;
  SymbolEntry* entries;
  uint64_t capacity;
  char* pool;
  uint64_t pool_capacity;
  uint64_t pool_used;
};

void count_symbol(uint64_t, uint64_t, char const* name, void* context) {
  auto* c = static_cast<Collect*>(context);
  c->count += 1;
  c->bytes += std::strlen(name) + 1;
}

void keep_symbol(uint64_t value, uint64_t size, char const* name, void* context) {
  auto* c = static_cast<Collect*>(context);
  uint64_t length = std::strlen(name) + 1;
  if (c->count == c->capacity || c->pool_used + length > c->pool_capacity) return;
  c->entries[c->count++] = SymbolEntry{value, size, static_cast<uint32_t>(c->pool_used)};
  std::memcpy(c->pool + c->pool_used, name, length);
  c->pool_used += length;
}

void sift(SymbolEntry* entries, uint64_t root, uint64_t count) {
  for (;;) {
    uint64_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && entries[child + 1].value > entries[child].value) ++child;
    if (entries[root].value >= entries[child].value) return;
    SymbolEntry t = entries[root];
    entries[root] = entries[child];
    entries[child] = t;
    root = child;
  }
}

void heap_sort(SymbolEntry* entries, uint64_t count) {
  for (uint64_t i = count / 2; i-- > 0;) sift(entries, i, count);
  for (uint64_t end = count; end > 1; --end) {
    SymbolEntry t = entries[0];
    entries[0] = entries[end - 1];
    entries[end - 1] = t;
    sift(entries, 0, end - 1);
  }
}

void read_symbols_from_file(ProfImage* record) {
  uint64_t directory = 0;
  char const* rest = nullptr;
  if (!resolve_preopened_path(record->path, &directory, &rest)) return;
  qrv_file file = 0;
  if (qrv_fs_open(directory, rest, std::strlen(rest), QRV_OPEN_READ, &file) != QRV_OK) return;
  uint64_t start = record->file_offset / MAP_UNIT * MAP_UNIT;
  uint64_t length = record->file_offset - start + record->size;
  void* mapped = nullptr;
  qrv_status status = qrv_map_file(file, start, length, QRV_MAP_READ, &mapped);
  qrv_fs_close_file(file);
  if (status != QRV_OK) return;
  prof_collect_symbols(record, static_cast<char const*>(mapped) + (record->file_offset - start), record->size);
  qrv_map_release(mapped, length);
}

// ---- Module files

bool read_at(HANDLE file, uint64_t offset, void* out, uint64_t length) {
  auto* at = static_cast<char*>(out);
  while (length > 0) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    DWORD want = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    if (!ReadFile(file, at, want, &got, &where) || got == 0) return false;
    at += got;
    offset += got;
    length -= got;
  }
  return true;
}

// Reads a zero-terminated name byte by byte, at most capacity - 1 bytes.
uint64_t read_name(HANDLE file, uint64_t offset, char* name, uint64_t capacity) {
  uint64_t n = 0;
  while (n + 1 < capacity) {
    char c = 0;
    if (!read_at(file, offset + n, &c, 1) || c == 0) break;
    name[n++] = c;
  }
  if (capacity > 0) name[n] = 0;
  return n;
}

struct SectionTable {
  HANDLE file;
  uint64_t offset;
};

bool read_section(HANDLE file, uint64_t table, uint64_t index, SectionHeader* out) {
  uint8_t bytes[SHDR_SIZE];
  if (!read_at(file, table + SHDR_SIZE * index, bytes, sizeof bytes)) return false;
  *out = read_section_header(bytes);
  return true;
}

bool file_section_type(uint32_t index, uint32_t* type, void const* context) {
  auto const* table = static_cast<SectionTable const*>(context);
  SectionHeader s;
  if (!read_section(table->file, table->offset, index, &s)) return false;
  *type = s.type;
  return true;
}

bool elf_file_symbol(HANDLE file, uint64_t file_offset, char* name, uint64_t capacity, uint64_t* name_length,
                     uint64_t* offset) {
  uint8_t header[EHDR_SIZE];
  if (!read_at(file, 0, header, sizeof header)) return false;
  uint16_t phnum = elf_phnum(header);
  if (header[0] != 0x7F || header[1] != 'E' || header[4] != 2 || phnum == 0) return false;
  uint64_t v = 0;
  bool mapped = false;
  for (uint32_t i = 0; i < phnum && !mapped; ++i) {
    uint8_t bytes[PHDR_SIZE];
    if (!read_at(file, elf_phoff(header) + PHDR_SIZE * i, bytes, sizeof bytes)) return false;
    ProgramHeader ph = read_program_header(bytes);
    if (ph.type == PT_LOAD && file_offset >= ph.offset && file_offset - ph.offset < ph.filesz) {
      v = file_offset - ph.offset + ph.vaddr;
      mapped = true;
    }
  }
  uint16_t shnum = elf_shnum(header);
  if (!mapped || shnum == 0) return false;
  SectionTable sections{file, elf_shoff(header)};
  int64_t index = symbol_table_index(shnum, file_section_type, &sections);
  SectionHeader table;
  if (index < 0 || !read_section(file, sections.offset, static_cast<uint64_t>(index), &table)) return false;
  if (table.entsize != SYM_SIZE || table.size < SYM_SIZE) return false;
  SectionHeader strings;
  if (!read_section(file, sections.offset, table.link, &strings)) return false;
  bool have = false;
  ElfSymbol best{};
  uint64_t count = table.size / SYM_SIZE;
  uint8_t chunk[64 * SYM_SIZE];
  for (uint64_t at = 0; at < count; at += 64) {
    uint64_t n = count - at < 64 ? count - at : 64;
    if (!read_at(file, table.offset + at * SYM_SIZE, chunk, n * SYM_SIZE)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      ElfSymbol s = read_symbol(chunk + SYM_SIZE * i);
      if (!names_object_or_function(s) || s.value > v) continue;
      if (s.size != 0 && v >= s.value + s.size) continue;
      if (!have || s.value > best.value) {
        best = s;
        have = true;
      }
    }
  }
  if (!have) return false;
  uint64_t length = read_name(file, strings.offset + best.name, name, capacity);
  if (length == 0) return false;
  *name_length = length;
  *offset = v - best.value;
  return true;
}

#pragma pack(push, 1)
struct CoffSymbol {
  unsigned char name[8];
  uint32_t value;
  int16_t section;
  uint16_t type;
  uint8_t storage;
  uint8_t aux;
};
#pragma pack(pop)
static_assert(sizeof(CoffSymbol) == 18);

bool coff_file_symbol(HANDLE file, uint64_t rva, char* name, uint64_t capacity, uint64_t* name_length,
                      uint64_t* offset) {
  uint32_t nt = 0;
  IMAGE_FILE_HEADER header;
  if (!read_at(file, 0x3C, &nt, 4) || !read_at(file, uint64_t{nt} + 4, &header, sizeof header)) return false;
  if (header.PointerToSymbolTable == 0 || header.NumberOfSymbols == 0 || header.NumberOfSections == 0) return false;
  uint64_t sections_at = uint64_t{nt} + 4 + sizeof header + header.SizeOfOptionalHeader;
  uint32_t sections = header.NumberOfSections < MAX_SECTIONS ? header.NumberOfSections : MAX_SECTIONS;
  int16_t number = 0;
  uint64_t in_section = 0;
  for (uint32_t i = 0; i < sections && number == 0; ++i) {
    IMAGE_SECTION_HEADER s;
    if (!read_at(file, sections_at + uint64_t{i} * 40, &s, sizeof s)) return false;
    if (rva >= s.VirtualAddress && rva < uint64_t{s.VirtualAddress} + s.Misc.VirtualSize) {
      number = static_cast<int16_t>(i + 1);
      in_section = rva - s.VirtualAddress;
    }
  }
  if (number == 0) return false;
  bool have = false;
  CoffSymbol best{};
  CoffSymbol chunk[64];
  uint64_t total = header.NumberOfSymbols;
  uint64_t skip = 0;
  for (uint64_t at = 0; at < total; at += 64) {
    uint64_t n = total - at < 64 ? total - at : 64;
    if (!read_at(file, header.PointerToSymbolTable + at * 18, chunk, n * 18)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (skip > 0) {
        --skip;
        continue;
      }
      CoffSymbol const& s = chunk[i];
      skip = s.aux;
      if (s.section != number || (s.storage != 2 && s.storage != 3) || s.value > in_section) continue;
      if ((s.type & 0x30) != 0x20 && s.storage != 2) continue;
      if (!have || s.value > best.value) {
        best = s;
        have = true;
      }
    }
  }
  if (!have) return false;
  uint64_t length = 0;
  uint32_t head = 0;
  std::memcpy(&head, best.name, 4);
  if (head == 0) {
    uint32_t at = 0;
    std::memcpy(&at, best.name + 4, 4);
    length = read_name(file, header.PointerToSymbolTable + total * 18 + at, name, capacity);
  } else {
    while (length < 8 && length + 1 < capacity && best.name[length] != 0) {
      name[length] = static_cast<char>(best.name[length]);
      ++length;
    }
    if (capacity > 0) name[length] = 0;
  }
  if (length == 0) return false;
  *name_length = length;
  *offset = in_section - best.value;
  return true;
}

// An image the loader copied into plain pages, whose file the profiler's
// list names: its frames are read from that file like a mapped image file.
bool locate_copied_image(uint64_t address, ModuleLocation* location) {
  LoadedImage const* image = loader_image_at_now(address);
  if (image == nullptr || !prof_try_lock()) return false;
  ProfTables const& t = prof_tables();
  char const* path = nullptr;
  for (uint32_t i = 0; i < t.image_count && path == nullptr; ++i)
    if (t.images[i].path[0] != 0 && t.images[i].file_offset == 0 &&
        std::strcmp(t.images[i].name, image_name(image)) == 0)
      path = t.images[i].path;
  int units = path == nullptr ? 0
                              : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, location->wide,
                                                    static_cast<int>(sizeof location->wide / sizeof(wchar_t)));
  prof_unlock();
  if (units <= 1) return false;
  uint32_t count = 0;
  auto const* headers = static_cast<ElfProgramHeader const*>(image_program_headers(image, &count));
  uint64_t v = address - image_base(image);
  for (uint32_t i = 0; i < count; ++i) {
    ElfProgramHeader const& ph = headers[i];
    if (ph.type != ELF_PT_LOAD || v < ph.vaddr || v - ph.vaddr >= ph.filesz) continue;
    location->kind = MODULE_IMAGE_FILE;
    location->file_offset = v - ph.vaddr + ph.offset;
    location->wide_length = static_cast<uint64_t>(units - 1);
    return true;
  }
  return false;
}

bool locate_windows_module(uint64_t address, ModuleLocation* location) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == 0 || info.Type != MEM_IMAGE) return false;
  auto base = reinterpret_cast<uint64_t>(info.AllocationBase);
  DWORD units = GetModuleFileNameW(static_cast<HMODULE>(info.AllocationBase), location->wide, 599);
  if (units == 0 || units >= 599) return false;
  HANDLE self = GetCurrentProcess();
  auto read = [&](uint64_t at, void* out, SIZE_T length) {
    SIZE_T got = 0;
    return ReadProcessMemory(self, reinterpret_cast<void*>(at), out, length, &got) && got == length;
  };
  uint32_t nt = 0;
  IMAGE_FILE_HEADER header;
  if (!read(base + 0x3C, &nt, 4) || !read(base + nt + 4, &header, sizeof header)) return false;
  uint64_t rva = address - base;
  uint64_t file_offset = rva;
  uint64_t sections_at = base + nt + 4 + sizeof header + header.SizeOfOptionalHeader;
  uint32_t sections = header.NumberOfSections < MAX_SECTIONS ? header.NumberOfSections : MAX_SECTIONS;
  for (uint32_t i = 0; i < sections; ++i) {
    IMAGE_SECTION_HEADER s;
    if (!read(sections_at + uint64_t{i} * 40, &s, sizeof s)) break;
    if (rva >= s.VirtualAddress && rva < uint64_t{s.VirtualAddress} + s.Misc.VirtualSize) {
      file_offset = rva - s.VirtualAddress + s.PointerToRawData;
      break;
    }
  }
  location->kind = MODULE_WINDOWS;
  location->base = base;
  location->file_offset = file_offset;
  location->wide_length = units;
  return true;
}

}  // namespace

bool locate_module(uint64_t address, ModuleLocation* location) {
  uint64_t part_start = 0, part_offset = 0;
  bool found = false;
  if (code_part_at(address, &part_start, &part_offset)) {
    constexpr wchar_t PREFIX[] = L"\\\\?\\GLOBALROOT";
    constexpr uint64_t PREFIX_UNITS = 14;
    std::memcpy(location->wide, PREFIX, sizeof(wchar_t) * PREFIX_UNITS);
    DWORD units = K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<void*>(address),
                                        location->wide + PREFIX_UNITS, 585);
    if (units == 0) return false;
    location->kind = MODULE_IMAGE_FILE;
    location->file_offset = address - part_start + part_offset;
    location->wide_length = PREFIX_UNITS + units;
    location->wide[location->wide_length] = 0;
    found = true;
  } else {
    found = locate_copied_image(address, location) || locate_windows_module(address, location);
  }
  if (!found) return false;
  location->path_length =
      win_wide_to_utf8(location->wide, location->wide_length, location->path, sizeof location->path, false);
  return true;
}

bool module_symbol(ModuleLocation const* location, uint64_t address, char* name, uint64_t capacity,
                   uint64_t* name_length, uint64_t* offset) {
  HANDLE file = CreateFileW(location->wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool found = location->kind == MODULE_IMAGE_FILE
                   ? elf_file_symbol(file, location->file_offset, name, capacity, name_length, offset)
                   : coff_file_symbol(file, address - location->base, name, capacity, name_length, offset);
  CloseHandle(file);
  return found;
}

void prof_collect_symbols(ProfImage* record, void const* bytes, uint64_t size) {
  Collect c{};
  elf_each_symbol(bytes, size, count_symbol, &c);
  if (c.count == 0) return;
  c.capacity = c.count;
  c.pool_capacity = c.bytes;
  c.entries = reinterpret_cast<SymbolEntry*>(qrv_alloc(sizeof(SymbolEntry) * c.capacity, 16));
  c.pool = reinterpret_cast<char*>(qrv_alloc(c.pool_capacity, 16));
  if (c.entries == nullptr || c.pool == nullptr) {
    if (c.entries != nullptr) qrv_free(c.entries, sizeof(SymbolEntry) * c.capacity, 16);
    if (c.pool != nullptr) qrv_free(c.pool, c.pool_capacity, 16);
    return;
  }
  c.count = 0;
  elf_each_symbol(bytes, size, keep_symbol, &c);
  heap_sort(c.entries, c.count);
  record->symbols = c.entries;
  record->symbol_count = c.count;
  record->pool = c.pool;
  record->pool_size = c.pool_capacity;
}

int64_t symbolize_address(uint64_t address, char* buffer, uint64_t capacity, uint64_t* start) {
  LoadedImage const* image = loader_image_at(address);
  if (image == nullptr) return -QRV_ENOENT;
  char const* name = image_name(image);
  uint64_t base = image_base(image);
  prof_lock();
  ProfTables& t = prof_tables();
  ProfImage* record = nullptr;
  for (uint32_t i = 0; i < t.image_count && record == nullptr && name[0] != 0; ++i)
    if (std::strcmp(t.images[i].name, name) == 0) record = &t.images[i];
  int64_t answer = -QRV_ENOENT;
  if (record != nullptr) {
    if (!record->symbols_loaded) {
      record->symbols_loaded = true;
      if (record->memory != nullptr)
        prof_collect_symbols(record, record->memory, record->size);
      else if (record->path[0] != 0)
        read_symbols_from_file(record);
    }
    uint64_t v = address - base;
    uint64_t low = 0, high = record->symbol_count;
    while (low < high) {  // the first entry above v
      uint64_t mid = low + (high - low) / 2;
      if (record->symbols[mid].value <= v)
        low = mid + 1;
      else
        high = mid;
    }
    if (low > 0) {
      SymbolEntry const& entry = record->symbols[low - 1];
      if (entry.size == 0 || v < entry.value + entry.size) {
        char const* text = record->pool + entry.name;
        answer = copy_name(text, std::strlen(text), buffer, capacity);
        if (start != nullptr) *start = base + entry.value;
      }
    }
  }
  prof_unlock();
  return answer;
}

int64_t symbolize_module_address(uint64_t address, char* buffer, uint64_t capacity, uint64_t* start) {
  if (address == 0) return -QRV_ENOENT;
  ModuleLocation location{};
  if (!locate_module(address, &location)) return -QRV_ENOENT;
  char name[MODULE_NAME_BYTES];
  uint64_t length = 0, offset = 0;
  if (!module_symbol(&location, address, name, sizeof name, &length, &offset)) return -QRV_ENOENT;
  if (start != nullptr) *start = address - offset;
  return copy_name(name, length, buffer, capacity);
}

}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

uint64_t qrv_debug_props(void) { return 1; }

int64_t qrv_debug_symbolize(uint64_t address, char* buffer, uint64_t capacity, uint64_t* symbol_start) {
  int64_t length = symbolize_address(address, buffer, capacity, symbol_start);
  if (length >= 0) return length;
  return symbolize_module_address(address, buffer, capacity, symbol_start);
}

}  // extern "C"
