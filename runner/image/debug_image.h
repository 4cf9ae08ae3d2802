// The debugger's view of a loaded image: the image file made a relocatable
// ELF object whose allocated sections carry their load addresses and whose
// symbols and relocations are relative to their sections, with compressed
// debug sections inflated, so that a debugger finds the image's functions
// and resolves its DWARF where the image was loaded.
#pragma once

#include "runner/image/loader.h"

#include <cstdint>

namespace runner {

// The object of an image loaded at load_base, allocated through the host's
// alloc (and given back with its free at object_size). False with a text in
// message (LOADER_MESSAGE bytes) that starts with "debugger image: ".
bool debug_image_build(void const* bytes, uint64_t size, uint64_t load_base, LoaderHost const* host, void** object,
                       uint64_t* object_size, char* message);

}  // namespace runner
