// What the runner keeps of archive members between runs: compressed
// members expanded once into qvrun/expanded and mapped from there, and
// markers in qvrun/admitted of members already checked, bound to the
// manifest's digest, the member's name and the archive file's identity, so
// that a later run of the same unchanged archive hashes nothing.
#pragma once

#include "runner/archive/run_archive.h"

#include <cstdint>

namespace runner {

inline constexpr uint64_t MARKER_NAME = 82;  // 81 characters and the NUL
inline constexpr uint64_t EXPANDED_NAME = 71;

// The folders stay bounded: the oldest files go beyond these.
inline constexpr uint64_t EXPANDED_MOST_FILES = 256;
inline constexpr uint64_t EXPANDED_MOST_BYTES = uint64_t{2} << 30;
inline constexpr uint64_t ADMITTED_MOST_FILES = 4096;

// What binds a marker to one file as it is now: its stamp (cache.h); false
// when the path's file cannot tell all of it.
bool file_stamp(char const* path, uint8_t const* bytes, uint64_t size, char* out, uint64_t capacity);

// Once per archive: the admission key (manifest digest, archive stamp)
// and the admitted folder; markers stay unusable when any step fails.
void admission_prepare(ArchiveState* state);
void admitted_marker_name(ArchiveState const* state, char const* member, char* out);
bool admitted_marker_matches(ArchiveState* state, char const* member);
void admitted_marker_write(ArchiveState* state, char const* member);
// Writes a marker into the admitted folder, which stays bounded.
void admitted_write(qrv_dir admitted, char const* name, char const* content);

// Markers of a qvk.sig that held over this manifest in this unchanged
// archive file, named by the manifest's digest and the signature's bytes.
inline constexpr uint64_t SIGNATURE_MARKER_MEMBER = 8 + 2 * 96 + 1;
bool manifest_signature_held_before(ArchiveState* state, uint8_t const* signature);
void manifest_signature_held(ArchiveState* state, uint8_t const* signature);

// The expanded cache file's name for a member of this manifest.
void expanded_file_name(ArchiveState const* state, char const* member, char* out);
// Opens and maps the expanded file into the slot; false when it is not
// there or not of the member's size.
bool map_expanded_member(qrv_dir expanded, char const* file, ZipMember const& member, ArchiveState* state, int slot);

// The bytes of a compressed member: its expanded file when the marker
// vouches for it (for this archive file and this expanded file as it was
// written), else expanded now (checked against the manifest) and written
// to the cache. Null with state->detail set on failure.
uint8_t const* expanded_member_image(ArchiveState* state, ZipMember const& member, char const* name, uint64_t* size);

}  // namespace runner
