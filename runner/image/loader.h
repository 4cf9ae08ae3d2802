// The image loader: turns admitted image bytes into a running image inside
// this process. It reserves the address space, loads the images it needs
// first (found and admitted by its host), places the segments, relocates and
// binds (relocate.cpp), protects the result and links the image into the
// process-wide list. It does no system call itself: everything that touches
// memory, files or names is a question to its host, so the same loader runs
// in the Windows runner and in the Linux test loader.
//
// Every image placed is also entered in the process's list of loaded images
// (runner/images.h), which the profiler, symbolisation and the fault report
// walk.
#pragma once

#include "runner/image/elf.h"

#include <cstdint>

namespace runner {

// The host's operations; each takes the context as its last argument.
constexpr uint32_t DEBUGGER_REQUIRED = 1;
constexpr uint32_t DEBUGGER_WHEN_POSSIBLE = 2;

struct LoaderHost {
  void* (*reserve)(uint64_t size, void* context);                                 // zeroed read-write memory
  int (*publish)(void* region, uint64_t offset, uint64_t length, void* context);  // make executable; 0 ok
  void (*release)(void* region, uint64_t size, void* context);
  uint64_t (*granularity)(void* context);
  // The implementation of an import, or 0.
  uint64_t (*resolve)(char const* name, void* context);
  // A needed image found and admitted by name, or null.
  void const* (*open_needed)(char const* name, uint64_t* size, void* context);
  void (*close_needed)(void const* bytes, uint64_t size, void* context);
  void* (*alloc)(uint64_t size, void* context);
  void (*free)(void* memory, uint64_t size, void* context);
  // Optional: maps part of the file the source bytes come from; 0 ok.
  int (*map_file)(void* region, uint64_t offset, uint64_t length, void const* source, uint64_t source_offset,
                  uint32_t flags, void* context);
  // Debugger images: 0 none; DEBUGGER_REQUIRED, one for every image or
  // the load fails; DEBUGGER_WHEN_POSSIBLE, one for every image that can
  // have one (a tracer that is no debugger, such as strace, is ordinary).
  uint32_t debugger;
  void* context;
  // Optional: zeroed read-write memory exactly at address.
  void* (*reserve_at)(uint64_t address, uint64_t size, void* context);
  // Optional: make a part read-only.
  int (*seal)(void* region, uint64_t offset, uint64_t length, uint32_t flag, void* context);
  uint8_t seal_flag;
  uint32_t prefetch_mode;
};

enum : uint32_t { MAP_EXECUTABLE = 1, MAP_PREFETCH = 2, MAP_PRIVATE_WRITABLE = 4 };

inline constexpr int MAX_NEEDED = 16;
inline constexpr int MAX_WRITABLE = 8;
inline constexpr uint64_t LOADER_MESSAGE = 256;

struct MappedImage {
  MappedImage* next;
  LoaderHost const* host;
  uint8_t* base;
  uint64_t size;
  uint8_t const* program_headers;
  uint8_t* heap_program_headers;
  uint64_t program_header_count;
  uint64_t entry;
  char name[256];
  MappedImage* needed[MAX_NEEDED];
  uint64_t needed_count;
  uint32_t references;
  uint8_t initialised;
  uint8_t finalised;
  uint8_t const* symbols;
  uint64_t symbol_count;
  char const* strings;
  uint64_t strings_size;
  uint8_t const* hash;
  uint8_t const* gnu_hash;
  uint64_t init, fini;
  uint64_t init_array, init_array_size;
  uint64_t fini_array, fini_array_size;
  uint64_t rela, rela_size;
  uint64_t plt, plt_size;
  uint64_t relr, relr_size;
  bool x86_64;
  void* debugger_entry;
  void* debugger_image;
  uint64_t debugger_image_size;
  uint8_t* arena;  // a snapshot's allocator arena, reserved with the image
  uint64_t arena_size;
};

// One block of prepared data: bytes at file_offset of the source that go
// to the absolute address target.
struct PreparedBlock {
  uint64_t target;
  uint64_t file_offset;
  uint64_t byte_count;
};

inline constexpr uint32_t PREPARED_MOST_BLOCKS = 256;

// The loader's view of a prepared copy (or of an image file that holds its
// own copies for its sealed base): the image goes exactly to image_base and
// its writable segments (and a snapshot's arena) are filled from blocks.
struct PreparedData {
  uint8_t const* source;
  uint64_t source_size;
  uint64_t image_base;
  PreparedBlock blocks[PREPARED_MOST_BLOCKS];
  uint32_t block_count;
  uint32_t snapshot;
  uint64_t arena_start;
  uint64_t arena_size;
};

// The one process-wide flag that guards the loaded list and the debugger
// list (jit.h); held only briefly, never across a host operation.
void loader_list_lock();
void loader_list_unlock();

// How image code is called: with the image's floating-point settings, in
// the image's calling convention.
using ImageCall = void (*)(uint64_t function, void* argument);

// 0 with the record (new, or one already loaded under name with one more
// reference), or -1 with a text in message (LOADER_MESSAGE bytes). With
// prepared data (null: none) the image goes to its base and takes its
// writable bytes from the blocks.
int load_image(void const* bytes, uint64_t size, char const* name, LoaderHost const* host, PreparedData const* prepared,
               MappedImage** out, char* message);
// Loads the image from a prepared copy of it (prepared.h); 0, or -1 with a
// text.
int load_prepared(void const* image, uint64_t image_size, char const* name, LoaderHost const* host, void const* copy,
                  uint64_t copy_size, MappedImage** out, char* message);
void unload_image(MappedImage* image);
void run_initialisers(MappedImage* image, ImageCall call, void* argument);
void run_finalisers(MappedImage* image, ImageCall call, void* argument);
uint64_t image_symbol(MappedImage const* image, char const* name);
uint64_t image_entry(MappedImage const* image);
uint64_t image_base(MappedImage const* image);
char const* image_name(MappedImage const* image);

// Relocation and binding (relocate.cpp).
struct WritableRange {
  uint64_t start, end;  // relative to the base
};
enum : int { RELOCATE_PLAIN = 0, RELOCATE_PLACED = 1, RELOCATE_SNAPSHOT = 2 };
int relocate_image(MappedImage* image, ElfImage const& view, LoaderHost const* host, WritableRange const* ranges,
                   int range_count, int mode, char* message);
uint64_t image_export(MappedImage const* image, char const* name);
using BindingVisit = int (*)(uint64_t slot, uint64_t value, char const* name, void* argument);
int each_binding(MappedImage const* image, BindingVisit fn, void* argument);

// [offset, offset + length) lies inside the image's reservation.
inline bool in_image(MappedImage const* image, uint64_t offset, uint64_t length) {
  return fits(image->size, offset, length);
}

}  // namespace runner
