// The tests' ELF image and its loading into plain code memory.
#include "tests/runner/windows/elf_image.h"

#include "runner/images.h"
#include "runner/windows/prof.h"
#include "runtime/interface/qrv.h"

#include <cstring>

namespace testing_windows {
namespace {

template <class T>
void put(std::string& out, uint64_t at, T const& value) {
  if (out.size() < at + sizeof value) out.resize(at + sizeof value, '\0');
  std::memcpy(out.data() + at, &value, sizeof value);
}

void put_bytes(std::string& out, uint64_t at, std::initializer_list<uint8_t> bytes) {
  uint64_t i = at;
  for (uint8_t b : bytes) put(out, i++, b);
}

struct Section {
  uint32_t name, type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t addralign, entsize;
};

struct Symbol {
  uint32_t name;
  uint8_t info, other;
  uint16_t shndx;
  uint64_t value, size;
};

}  // namespace

std::string ElfImage() {
  std::string out;
  // ELF header: 64-bit, little-endian, a shared object for x86-64.
  put_bytes(out, 0, {0x7F, 'E', 'L', 'F', 2, 1, 1});
  put<uint16_t>(out, 16, 3);
  put<uint16_t>(out, 18, 62);
  put<uint32_t>(out, 20, 1);
  put<uint64_t>(out, 32, 64);  // program headers
  put<uint16_t>(out, 52, 64);
  put<uint16_t>(out, 54, 56);
  put<uint16_t>(out, 56, 1);
  put<uint16_t>(out, 58, 64);
  runner::ElfProgramHeader load{runner::ELF_PT_LOAD, 5, 0, 0, 0, ElfLayout::end, ElfLayout::end, 0x1000};
  put(out, 64, load);
  // inner: push rbp; mov rbp, rsp; mov rax, rdi; xor edx, edx; xor ecx, ecx; div rcx; pop rbp; ret
  put_bytes(out, ElfLayout::inner,
            {0x55, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xF8, 0x31, 0xD2, 0x31, 0xC9, 0x48, 0xF7, 0xF1, 0x5D, 0xC3});
  // outer: push rbp; mov rbp, rsp; call inner; pop rbp; ret
  int32_t call = static_cast<int32_t>(ElfLayout::inner) - static_cast<int32_t>(ElfLayout::outer + 9);
  put_bytes(out, ElfLayout::outer, {0x55, 0x48, 0x89, 0xE5, 0xE8});
  put(out, ElfLayout::outer + 5, call);
  put_bytes(out, ElfLayout::outer + 9, {0x5D, 0xC3});
  put_bytes(out, ElfLayout::answer, {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});
  put_bytes(out, ElfLayout::open, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  out.resize(ElfLayout::end, '\xCC');

  std::string const strings = std::string("\0inner\0outer\0answer\0open\0", 26);
  Symbol const symbols[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 0x12, 0, 1, ElfLayout::inner, 16},
      {7, 0x12, 0, 1, ElfLayout::outer, 11},
      {13, 0x12, 0, 1, ElfLayout::answer, 6},
      {20, 0x12, 0, 1, ElfLayout::open, 0},
  };
  uint64_t symbols_at = out.size();
  for (Symbol const& s : symbols) put(out, out.size(), s);
  uint64_t strings_at = out.size();
  out += strings;
  while (out.size() % 8 != 0) out += '\0';
  uint64_t sections_at = out.size();
  Section const sections[] = {
      {},
      {0, 1, 6, ElfLayout::inner, ElfLayout::inner, ElfLayout::end - ElfLayout::inner, 0, 0, 16, 0},
      {0, 2, 0, 0, symbols_at, sizeof symbols, 3, 1, 8, 24},
      {0, 3, 0, 0, strings_at, strings.size(), 0, 0, 1, 0},
  };
  for (Section const& s : sections) put(out, out.size(), s);
  put<uint64_t>(out, 40, sections_at);
  put<uint16_t>(out, 60, 4);
  return out;
}

uint64_t elf_load(std::string const& bytes, char const* name, std::string const& path) {
  auto* region = reinterpret_cast<uint8_t*>(qrv_exec_alloc(0x1000));
  if (region == nullptr) return 0;
  std::memcpy(region, bytes.data(), ElfLayout::end);
  if (qrv_exec_publish(region, 0x1000) != QRV_OK) return 0;
  auto base = reinterpret_cast<uint64_t>(region);
  runner::loaded_image_add(base, 0x1000, region + 64, 1, name);
  // The profiler keeps a pointer to the bytes of an image without a file.
  auto* kept = new std::string(bytes);
  runner::windows::prof_add_image(name, kept->data(), kept->size(), path.empty() ? nullptr : path.c_str(), 0);
  return base;
}

}  // namespace testing_windows
