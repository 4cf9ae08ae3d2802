// The descriptor, the hook and the list's changes.
#include "runner/image/jit.h"

#include "runner/image/debug_image.h"
#include "runner/image/text.h"
#include "runtime/interface/qrv.h"

extern "C" {

// Publishes the debug objects of loaded images through GDB's JIT interface, a descriptor and an
// empty function the debugger stops in. jit_register builds an object, links it at the head of the
// list and calls the hook; jit_unlink takes it out and calls the hook again; jit_release then
// frees the memory. Unlinking must come before releasing, as the debugger may follow the list
// until then.
runner::JitDescriptor __jit_debug_descriptor = {1, runner::JIT_NOACTION, nullptr, nullptr};

// Must stay a real function that does nothing: the debugger sets its
// breakpoint here.
__attribute__((noinline, used)) void __jit_debug_register_code() { __asm__ volatile("" ::: "memory"); }
}

namespace runner {

bool jit_register(MappedImage* image, void const* bytes, uint64_t size, char* message) {
  LoaderHost const* host = image->host;
  if (host->debugger == 0) return true;
  void* object = nullptr;
  uint64_t object_size = 0;
  if (!debug_image_build(bytes, size, image_base(image), host, &object, &object_size, message)) {
    // Only DEBUGGER_WHEN_POSSIBLE turns a failed build into a notice; other settings fail the
    // registration and leave the reason in message.
    if (host->debugger != DEBUGGER_WHEN_POSSIBLE) return false;
    // The image runs without source debugging; whoever traces it is told.
    char line[LOADER_MESSAGE + 320];
    TextBuffer t = text_start(line, sizeof line - 1);
    text_add(&t, "qvrun: ");
    text_add(&t, image->name);
    text_add(&t, " runs without source debugging: ");
    text_add(&t, message);
    text_add(&t, "\n");
    // A line cut short by the buffer would lose its newline, so the last character is replaced.
    if (t.length != 0 && line[t.length - 1] != '\n') line[t.length - 1] = '\n';
    qrv_stream_write(qrv_stderr(), line, t.length);
    // Registration counts as successful here, so no error text may remain for the caller.
    message[0] = 0;
    return true;
  }
  auto* entry = static_cast<JitEntry*>(host->alloc(sizeof(JitEntry), host->context));
  if (entry == nullptr) {
    // The object came from the host's allocator and no image field refers to it yet, so it must be
    // freed here.
    host->free(object, object_size, host->context);
    text_compose(message, LOADER_MESSAGE, "no memory for the debugger registration", nullptr, nullptr);
    return false;
  }
  // Held across the hook call, so relevant and action still describe this entry when the debugger
  // reads them.
  loader_list_lock();
  *entry = {__jit_debug_descriptor.first, nullptr, object, object_size};
  if (entry->next != nullptr) entry->next->previous = entry;
  __jit_debug_descriptor.first = entry;
  __jit_debug_descriptor.relevant = entry;
  __jit_debug_descriptor.action = JIT_REGISTER;
  __jit_debug_register_code();
  loader_list_unlock();
  image->debugger_entry = entry;
  image->debugger_image = object;
  image->debugger_image_size = object_size;
  return true;
}

// Takes no lock itself, so the caller must keep other list changes out. Call it once per entry:
// the image's fields stay set for jit_release.
void jit_unlink(MappedImage* image) {
  auto* entry = static_cast<JitEntry*>(image->debugger_entry);
  if (entry == nullptr) return;
  if (entry->previous != nullptr)
    entry->previous->next = entry->next;
  else
    __jit_debug_descriptor.first = entry->next;
  if (entry->next != nullptr) entry->next->previous = entry->previous;
  __jit_debug_descriptor.relevant = entry;
  __jit_debug_descriptor.action = JIT_UNREGISTER;
  __jit_debug_register_code();
}

void jit_release(MappedImage* image) {
  if (image->debugger_entry == nullptr) return;
  LoaderHost const* host = image->host;
  host->free(image->debugger_image, image->debugger_image_size, host->context);
  host->free(image->debugger_entry, sizeof(JitEntry), host->context);
  // Cleared so that a second release, or a late unlink, finds no entry and does nothing.
  image->debugger_entry = nullptr;
  image->debugger_image = nullptr;
  image->debugger_image_size = 0;
}

JitDescriptor const* jit_list() { return &__jit_debug_descriptor; }

}  // namespace runner
