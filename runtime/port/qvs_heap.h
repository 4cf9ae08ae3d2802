/* How the image's heap, mimalloc, is built: its own sources are compiled
 * with this header forced in first, and the port's sources that reach into
 * the heap include it before mimalloc's headers, so both see the same
 * records. No assertions; musl's thread pointer is not the heap's thread
 * identity (the address of a thread-local variable is); a static library. */
#ifndef QVS_HEAP_H
#define QVS_HEAP_H

#define MI_DEBUG 0
#define MI_LIBC_MUSL 1
#define MI_STATIC_LIB 1

#endif
