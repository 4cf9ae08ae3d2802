/* The entry points of an image over the C library's own allocator, the
 * heap benchmark's baseline: each passes straight to the library's. */
#include <stddef.h>

void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
void __real_free(void* pointer);

void* __wrap_malloc(size_t size) { return __real_malloc(size); }
void* __wrap_calloc(size_t count, size_t size) { return __real_calloc(count, size); }
void* __wrap_realloc(void* pointer, size_t size) { return __real_realloc(pointer, size); }
void* __wrap_aligned_alloc(size_t alignment, size_t size) { return __real_aligned_alloc(alignment, size); }
void __wrap_free(void* pointer) { __real_free(pointer); }
