// Runs a qvk archive: finds its manifest and checks its signature under the
// run's policy, picks this runner's architecture and its entry, checks the
// entry member and hands its bytes to the image run. Stored members are
// used where they lie in the archive's bytes.
#pragma once

#include "runner/archive/zip.h"
#include "runner/image/admit.h"
#include "runner/image/sources.h"

#include <cstdint>

namespace runner {

inline constexpr int MEMBER_SLOTS = 16;

// Runs one member image; returns only after a failure, with message filled.
using MemberRun = void (*)(uint8_t const* bytes, uint64_t size, char const* name, int32_t argc, char const* const* argv,
                           char* message, uint64_t capacity, void* context);

struct ArchiveState {
  SignaturePolicy const* policy;
  uint8_t const* bytes;
  uint64_t size;
  uint8_t const* manifest;  // the bytes of qvk.json; null without one
  uint64_t manifest_size;
  char architecture_directory[64];
  char detail[256];  // why a member was found but cannot be used
  char last_member[512];
  char path[1024];  // where the archive was read from; empty when embedded
  // Optional: records one decision of the run for the profile report.
  void (*decision)(char const* name, char const* text, uint64_t value);
  // Expanded members in use, mapped from the expanded cache.
  struct MemberSlot {
    ImageFile file;
    char cache_path[1024];
    char member[256];  // not empty exactly while the slot holds a member
  } slots[MEMBER_SLOTS];
  uint8_t expanded_swept;  // the expanded folder's dead temporaries are gone
  // What binds the admitted markers to this archive file: prepared on the
  // first member asked for.
  struct AdmissionKey {
    uint8_t prepared;
    uint8_t usable;
    qrv_dir directory;  // qvrun/admitted
    uint8_t owned;
    char manifest_digest[65];
    char stamp[128];
  } admission;
};

// Releases the expanded members and the admitted folder.
void release_archive_state(ArchiveState* state);
// The path of the expanded cache file the bytes were mapped from, or null.
char const* archive_member_path(ArchiveState const* state, void const* bytes);

// "x86_64" for 62, "aarch64" for 183, else null.
char const* architecture_name(uint32_t machine);

// The manifest's signature under the policy: a qvk.sig that is there must
// hold, whatever the policy (an earlier run's marker vouches for one that
// held in the same unchanged archive); one is needed when the policy asks
// for signatures, and its key must be trusted. True, or false with a
// refusal after name.
bool archive_signature_check(ArchiveState* state, char const* name, char* message, uint64_t capacity);

// The usable bytes of one member, by exact name; null with state->detail
// set when it is there but cannot be used.
uint8_t const* archive_member_image(ArchiveState* state, char const* member, uint64_t* size);
// A member image by name: under the architecture directory, then at the
// archive's root when it is absent there.
uint8_t const* find_entry_image(ArchiveState* state, char const* name, uint64_t* size);

// entry overrides the manifest's (null: none). Returns only when no member
// ran: with the refusal in message.
void run_archive(ArchiveState* state, char const* entry, char const* name, int32_t argc, char const* const* argv,
                 char* message, uint64_t capacity, MemberRun run, void* context);

}  // namespace runner
