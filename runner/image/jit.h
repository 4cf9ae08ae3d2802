// Registration of debugger images through the debugger's JIT interface: a
// process-wide descriptor with a list of entries, newest first, and an
// empty hook the runner calls after every change, on which an attached
// debugger stops to read the list. The list changes only under the
// loader's list flag, and the hook is called while it is held, so a
// debugger stopped there sees a consistent list.
#pragma once

#include "runner/image/loader.h"

#include <cstdint>

namespace runner {

struct JitEntry {
  JitEntry* next;
  JitEntry* previous;
  void const* object;
  uint64_t size;
};
static_assert(sizeof(JitEntry) == 32);

enum : uint32_t { JIT_NOACTION = 0, JIT_REGISTER = 1, JIT_UNREGISTER = 2 };

struct JitDescriptor {
  uint32_t version;
  uint32_t action;
  JitEntry* relevant;
  JitEntry* first;
};

// Nothing when the host's debugger switch is 0; otherwise the image's
// debugger object built from its bytes, registered and kept in the record.
// False with a text in message (LOADER_MESSAGE bytes).
bool jit_register(MappedImage* image, void const* bytes, uint64_t size, char* message);
// Under the list flag: the image's entry leaves the list with the
// unregister notice.
void jit_unlink(MappedImage* image);
// After the flag is released: the entry and the object are freed.
void jit_release(MappedImage* image);

// The descriptor, for tests.
JitDescriptor const* jit_list();

}  // namespace runner

// The names the debugger looks for in the process.
extern "C" {
extern runner::JitDescriptor __jit_debug_descriptor;
void __jit_debug_register_code();
}
