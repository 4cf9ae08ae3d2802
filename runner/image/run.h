// The run sequence every image goes through, shared by the Windows runner
// and the Linux test loader: read the image named on the command line,
// admit it, load it and the images it needs, run its initialisers, call its
// entry and end the process with the entry's result. What differs between
// the two is the platform record: the loader host's memory and binding
// operations, how image code is called, how the process ends.
#pragma once

#include "runner/image/admit.h"
#include "runner/image/cache.h"
#include "runner/image/loader.h"
#include "runner/image/relaunch.h"
#include "runner/image/sources.h"

#include <cstdint>

namespace runner {

struct ArchiveState;

inline constexpr uint64_t RUN_MESSAGE = 512;
inline constexpr int NEEDED_SLOTS = 16;

struct RunPlatform {
  // Memory, binding and the flags of the loader host; the run sequence adds
  // the needed-image operations and its own context.
  LoaderHost host;
  // Records the image's arguments, from its own path on, for the runtime's
  // argument functions.
  void (*record_invocation)(int32_t count, char const* const* arguments, char const* name, bool embedded);
  ImageCall call;                   // an initialiser or finaliser
  int32_t (*call_entry)(uint64_t);  // the entry, which returns the status
  void (*exit)(int32_t status);     // never returns
  ImageOpen open;                   // null: plain reading
  void (*phase)(char const* name);  // optional: the profiler's phases
  // Optional: tells the profiler an image's bytes and the file they came
  // from (null when none), while the bytes are still held.
  void (*announce)(char const* name, void const* bytes, uint64_t size, char const* path);
  // Optional: the image is loaded and about to start.
  void (*started)();
  // Optional: records one decision of the run for the profile report.
  void (*decision)(char const* name, char const* text, uint64_t value);
  // Optional: why no image may run at all in this process, or null.
  char const* (*refusal)();
  // An image or archive linked into the runner, run instead of the command
  // line's; none when the size is 0.
  uint8_t const* payload;
  uint64_t payload_size;
  char const* payload_name;
  // Optional: the runner's own path, where an embedded payload's needed
  // images are searched and from which the runner starts itself again.
  int64_t (*loader_path)(char* buffer, uint64_t capacity);
  // Optional: maps length bytes of the file at file_offset (a multiple of
  // 64 KiB) to region + offset, with the loader's map flags; 0 ok.
  int (*map_part)(void* region, uint64_t offset, uint64_t length, qrv_file file, uint64_t file_offset, uint32_t flags);
  // Optional: ends the process at once, without the profile report (which
  // belongs to the run of an image); exit when null.
  void (*end)(int32_t status);
  // What the system lets the runner check and set on its cache folders and
  // files (runner/image/cache.h).
  CacheGuard cache;
};

// The held files of a run and what the loader's host reports back.
struct RunnerState {
  SignaturePolicy const* policy;
  RunPlatform* platform;
  char search_directory[1024];
  char detail[LOADER_MESSAGE];  // why a needed image could not be had
  ImageFile command_line_file;
  char command_line_path[1024];
  ArchiveState* archive;  // the archive being run, or null
  struct NeededSlot {
    ImageFile file;
    char name[256];
    char path[1024];
  } needed[NEEDED_SLOTS];
  ImageFile prepared_file;  // the prepared copy a load uses
  RelaunchSource relaunch;  // how the runner starts itself again
};

// Releases the prepared-copy file, the expanded archive members, the
// needed-image files and the command-line file.
void release_image_files(RunnerState* state);

// Ends the process at once with status (the platform's end).
[[noreturn]] void end_process(RunPlatform const* platform, int32_t status);

// Whether QVRUN_PLACE lets images be placed at their sealed base: unless
// it is "0". Each host adds what its system can place.
bool placement_allowed();

// The program's entry: the process status after a failure (2 or 127); a
// run that starts its image never returns.
int runner_main(int argc, char const* const* argv, RunPlatform* platform);

}  // namespace runner
