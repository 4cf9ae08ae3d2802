// Symbolisation from loaded images, from their files and from the runner's
// own modules, and the fault report that names them.
#include "runner/bindings.h"
#include "runner/windows/prof.h"
#include "runtime/interface/qrv.h"
#include "tests/runner/windows/elf_image.h"
#include "tests/runner/windows/helpers.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_windows;

namespace {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string symbol_at(uint64_t address, uint64_t* start = nullptr) {
  char name[1024];
  int64_t length = qrv_debug_symbolize(address, name, sizeof name, start);
  return length < 0 ? "<" + std::to_string(length) + ">" : std::string(name, static_cast<size_t>(length));
}

TEST(Symbols, loaded_images_answer_from_their_own_table) {
  EXPECT_EQ(qrv_debug_props(), 1u);
  uint64_t base = elf_load(ElfImage(), "symbols-in-memory", "");
  ASSERT_NE(base, 0u);
  uint64_t start = 0;
  EXPECT_EQ(symbol_at(base + ElfLayout::inner + 4, &start), "inner");
  EXPECT_EQ(start, base + ElfLayout::inner);
  EXPECT_EQ(symbol_at(base + ElfLayout::outer), "outer");
  EXPECT_EQ(symbol_at(base + ElfLayout::open + 0x50), "open") << "a symbol of size 0 reaches to the next";
  EXPECT_EQ(symbol_at(base + ElfLayout::answer + 8), "<-9>") << "past the end of a sized symbol";
  EXPECT_EQ(symbol_at(base + 0x10), "<-9>") << "below every symbol";

  char cut[3];
  EXPECT_EQ(qrv_debug_symbolize(base + ElfLayout::inner, cut, sizeof cut, nullptr), 5);
  EXPECT_EQ(std::string(cut, 3), "inn");
  EXPECT_EQ(qrv_debug_symbolize(base + ElfLayout::inner, nullptr, 10, nullptr), 5);
  EXPECT_EQ(symbol_at(0), "<-9>");
}

TEST(Symbols, the_runners_own_code_is_named_from_its_coff_symbols) {
  auto address = reinterpret_cast<uint64_t>(&qrv_fs_open);
  uint64_t start = 0;
  EXPECT_EQ(symbol_at(address + 1, &start), "qrv_fs_open");
  EXPECT_EQ(start, address);
}

WINDOWS_CHILD(fault_in_an_image) {
  TempDir dir;
  dir.write(L"fault.elf", ElfImage());
  std::string path = narrow(dir.path_of(L"fault.elf"));
  uint64_t base = elf_load(ElfImage(), "fault-image", path);
  CHILD_EXPECT(base != 0);
  uint64_t start = 0;
  CHILD_EXPECT(symbol_at(base + ElfLayout::inner + 2, &start) == "inner");
  child_say("base " + hex(base) + " path " + path);
  runner::call_image(reinterpret_cast<void const*>(base + ElfLayout::outer));
  return 1;
}

TEST(Faults, a_fault_in_an_image_names_its_symbols_and_the_runners) {
  ChildResult r = run_child("fault_in_an_image");
  EXPECT_EQ(r.exit_code, static_cast<DWORD>(EXCEPTION_INT_DIVIDE_BY_ZERO)) << r.output;
  size_t at = r.output.find("base ");
  ASSERT_NE(at, std::string::npos) << r.output;
  size_t space = r.output.find(' ', at + 5);
  uint64_t base = std::stoull(r.output.substr(at + 5, space - at - 5), nullptr, 16);
  std::string path = r.output.substr(space + 6, r.output.find('\n', space) - space - 6);
  while (!path.empty() && (path.back() == '\r' || path.back() == '\n')) path.pop_back();
  uint64_t divide = base + ElfLayout::inner + 11;
  EXPECT_NE(
      r.output.find("quarvel: fault: an arithmetic fault (EXCEPTION_INT_DIVIDE_BY_ZERO) at 0x" + hex(divide) + "\n"),
      std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("quarvel:   #0 0x" + hex(divide) + " " + path + "+0x" + hex(ElfLayout::inner + 11) +
                          " inner+0xb\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("quarvel:   #1 0x" + hex(base + ElfLayout::outer + 9) + " " + path + "+0x" +
                          hex(ElfLayout::outer + 8) + " outer+0x8\n"),
            std::string::npos)
      << r.output;
  size_t runner_frame = r.output.find("quarvel:   #2 0x");
  ASSERT_NE(runner_frame, std::string::npos) << r.output;
  std::string line = r.output.substr(runner_frame, r.output.find('\n', runner_frame) - runner_frame);
  EXPECT_NE(line.find(".exe+0x"), std::string::npos) << line;
  EXPECT_NE(line.find(" runner_image_call+0x"), std::string::npos) << line;
}

}  // namespace
