/* Emulated thread-local storage. Images carry no thread-local segment, so
 * the compiler turns each thread_local variable into a control block and
 * asks __emutls_get_address for the calling thread's object.
 *
 * Every variable gets a number the first time it is used, and each thread
 * keeps its objects in one array behind one thread-specific key. One key
 * for all variables, not one each, so a program with more thread-local
 * variables than the library has keys still runs.
 *
 * The objects come from the runtime's own heap (qrv_alloc), not from
 * malloc: the image's heap keeps its thread state in thread-local
 * variables, so it cannot be asked for their storage. An object that came
 * with a restored prepared copy is never given back. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_internal.h"

/* The compiler's layout of a variable's control block. */
typedef struct {
  uint64_t size;
  uint64_t alignment;
  uint64_t index; /* 0 until first used, then the variable's number + 1 */
  void const* initial;
} emutls_control;

/* Before each object, in the header area. */
typedef struct {
  void* block;
  uint64_t index;
  uint64_t size;      /* of the block */
  uint64_t alignment; /* it was asked with, which giving it back needs */
} object_header;

/* A thread's objects. The array survives the key destructor's first three
 * passes, so the destructors of other keys that run after it still find the
 * thread's objects; the fourth pass frees them. */
typedef struct {
  uint32_t passes;
  uint64_t capacity;
  void* objects[];
} thread_objects;

enum { DESTRUCTOR_PASSES = 3 };

static pthread_mutex_t g_emutls_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t g_key;
static uint64_t g_numbered; /* variables numbered so far */
static int g_key_made;

static void* take(uint64_t size, uint64_t alignment) { return (void*)(uintptr_t)qrv_alloc(size, alignment); }

static void give_back(void* block, uint64_t size, uint64_t alignment) {
  if (block && !qvs_in_snapshot(block)) qrv_free(block, size, alignment);
}

static uint64_t objects_size(uint64_t capacity) { return sizeof(thread_objects) + capacity * sizeof(void*); }

static void tls_release(void* value) {
  thread_objects* mine = value;
  if (mine->passes > 0) {
    --mine->passes;
    pthread_setspecific(g_key, mine);
    return;
  }
  for (uint64_t i = 0; i < mine->capacity; ++i)
    if (mine->objects[i]) {
      object_header const* header = (object_header*)mine->objects[i] - 1;
      give_back(header->block, header->size, header->alignment);
    }
  give_back(mine, objects_size(mine->capacity), 8);
}

static uint64_t number(emutls_control* control) {
  uint64_t index = __atomic_load_n(&control->index, __ATOMIC_ACQUIRE);
  if (index) return index;
  pthread_mutex_lock(&g_emutls_lock);
  index = control->index;
  if (!index) {
    if (!g_key_made) {
      if (pthread_key_create(&g_key, tls_release)) abort();
      g_key_made = 1;
    }
    index = ++g_numbered;
    __atomic_store_n(&control->index, index, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&g_emutls_lock);
  return index;
}

/* The calling thread's array, with room for the variable's slot. */
static thread_objects* objects_for(uint64_t index) {
  thread_objects* mine = pthread_getspecific(g_key);
  if (mine && index <= mine->capacity) return mine;
  uint64_t capacity = mine ? mine->capacity : 0;
  uint64_t wanted = capacity < 16 ? 16 : capacity;
  while (wanted < index) wanted *= 2;
  thread_objects* bigger = take(objects_size(wanted), 8);
  if (!bigger) abort();
  if (mine) {
    memcpy(bigger, mine, objects_size(capacity));
    give_back(mine, objects_size(capacity), 8);
  } else {
    bigger->passes = DESTRUCTOR_PASSES;
  }
  memset(bigger->objects + capacity, 0, (wanted - capacity) * sizeof(void*));
  bigger->capacity = wanted;
  if (pthread_setspecific(g_key, bigger)) abort();
  return bigger;
}

void* __emutls_get_address(emutls_control* control) {
  uint64_t index = number(control);
  thread_objects* mine = objects_for(index);
  void* object = mine->objects[index - 1];
  if (object) return object;

  uint64_t alignment = control->alignment > 8 ? control->alignment : 8;
  uint64_t header = (sizeof(object_header) + alignment - 1) & ~(alignment - 1);
  uint64_t total = (control->size + header + alignment - 1) & ~(alignment - 1);
  char* block = take(total, alignment);
  if (!block) abort();
  object = block + header;
  ((object_header*)object - 1)->block = block;
  ((object_header*)object - 1)->index = index;
  ((object_header*)object - 1)->size = total;
  ((object_header*)object - 1)->alignment = alignment;
  if (control->initial)
    memcpy(object, control->initial, control->size);
  else
    memset(object, 0, control->size);
  mine->objects[index - 1] = object;
  return object;
}
