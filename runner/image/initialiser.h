// Initialiser mode: while a snapshot is made, the image's imports bind to
// the initialiser table instead of the runtime. Only what a snapshot can
// carry works there: memory from the arena (a bump allocator at fixed
// addresses above the image, which the snapshot saves and a later start
// finds in the same place), the runtime's constant answers, and environment
// variables, which are recorded as named values and compared at use. Every
// other function ends the making with a refusal.
//
// All of it exists once per process and only in a process that makes a
// snapshot; nothing is released, since that process ends after making.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
// Image code calls with the System V convention on every platform.
#define IMAGE_CALL __attribute__((sysv_abi))
#else
#define IMAGE_CALL
#endif

namespace runner {

// What initialiser mode needs of the process around it.
struct InitialiserHost {
  // Zeroed read-write memory exactly at address, or null.
  void* (*reserve_at)(uint64_t address, uint64_t size, void* context);
  void* context;
  // Ends the making with the text; never returns.
  void (*refuse)(char const* text);
  // Whether the platform has the extra binding table (the space interface).
  bool extra_table;
};

// Sets what the mode asks of its process; before any other call.
void initialiser_setup(InitialiserHost const& host);

// Builds the table on its first call; later calls do nothing.
void initialiser_table_build();
// The table's function for exactly this name, or 0. The loader host's name
// resolution while a snapshot is made.
uint64_t initialiser_lookup(char const* name);
uint64_t initialiser_lookup(char const* name, void* context);
// Whether value is the address of one of the table's functions.
bool is_initialiser_function(uint64_t value);

// Places the arena above an image that ends at image_end; returns its low
// limit (image_end rounded up to 64 KiB).
uint64_t arena_setup(uint64_t image_end);
// Memory of the arena; refuses when it cannot serve.
uint64_t arena_alloc(uint64_t size, uint64_t alignment);
void arena_bounds(uint64_t* low, uint64_t* high);

enum : uint64_t { ANSWER_PARALLELISM = 1, ANSWER_CORES = 2, ANSWER_RESOURCES = 4 };
// The optional runtime answers the initialisers asked for.
uint64_t answer_flags();

// One environment variable the initialisers read, with the answer it had.
inline constexpr uint32_t NAMED_VALUES_MAX = 128;
inline constexpr uint32_t NAMED_VALUE_NAME_MAX = 127;
struct NamedValue {
  char name[NAMED_VALUE_NAME_MAX];
  uint32_t name_length;
  int64_t value_length;  // the length, or the negative status of an absent one
  uint64_t hash;         // FNV-1a 64 of the value
};
NamedValue const* named_values(uint32_t* count);

// FNV-1a 64 over the bytes, from the offset basis.
uint64_t fnv1a64(void const* bytes, uint64_t length);

// Ends the making: the initialisers asked for name.
[[noreturn]] void initialiser_refusal(char const* name);

}  // namespace runner
