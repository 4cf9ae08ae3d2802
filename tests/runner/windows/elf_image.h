// A small ELF image made by the tests: one loadable, executable segment with
// a few functions and a section symbol table naming them.
#pragma once

#include <cstdint>
#include <string>

namespace testing_windows {

// Where the functions lie, as image-relative addresses.
struct ElfLayout {
  static constexpr uint64_t inner = 0x100;   // divides its argument by zero; 16 bytes, sized
  static constexpr uint64_t outer = 0x120;   // calls inner; 11 bytes, sized
  static constexpr uint64_t answer = 0x140;  // answers 42; sized 6, followed by a gap
  static constexpr uint64_t open = 0x160;    // answers 7; size 0
  static constexpr uint64_t end = 0x200;     // bytes the segment maps
};

// The bytes of the image file.
std::string ElfImage();

// Copies the image into a fresh code region, publishes it and enters it in
// the loaded-image list and the profiler's list under name (with path as its
// file, or its bytes in memory when path is empty). Answers the base.
uint64_t elf_load(std::string const& bytes, char const* name, std::string const& path);

}  // namespace testing_windows
