// Where image bytes come from: a path given to the runner, placed under one
// of the preopened directories; the image files a run holds (mapped
// copy-on-write where the runtime can map them, else read into the heap);
// and the search for an image that another image needs.
#pragma once

#include "runtime/interface/qrv.h"

#include <cstdint>

namespace runner {

struct ImageFile {
  uint8_t* data;
  uint64_t size;
  uint64_t heap_capacity;  // 0: data is a file mapping
  qrv_file handle;
  uint8_t owned;  // the handle is open and belongs to the record
};

// How a file is opened for running. The runner's own open keeps writers
// out for as long as the file is held; null opens it for plain reading.
using ImageOpen = qrv_status (*)(qrv_dir directory, char const* name, uint64_t length, qrv_file* file);
void set_image_open(ImageOpen open);

bool resolve_preopened_path(char const* path, uint64_t* directory, char const** rest);
bool read_image_file(char const* path, ImageFile* file, char* message, uint64_t capacity);
void release_image_file(ImageFile* file);
// The non-empty parts joined with "/" (none added after a part ending in a
// separator); false when the result and its NUL do not fit.
bool join_path(char* buffer, uint64_t capacity, char const* first, char const* second, char const* third);
// The directory of a path: cut before its last separator, "/" kept when it
// is the first byte, "." without one.
void directory_of(char const* path, char* out, uint64_t capacity);
// Whether the runtime names the host system `name` (exactly).
bool host_is(char const* name);
// Finds a needed image: in the search directory (and its lib/x86_64 and
// lib folders), then along QVRUN_PATH.
bool search_image_path(char const* search_directory, char const* name, ImageFile* file, char* found, uint64_t capacity);

}  // namespace runner
