// The qvk manifest "qvk.json": the archive's name, version, the entry image
// and directory of each architecture, and the SHA-256 digests of members
// (whole, or per chunk for large stored members). Its reader keeps no
// document tree: it walks the text once, knows the path of keys at every
// value and acts only on the paths a reading asks about, so each reading
// allocates nothing and callers read again rather than keep a tree.
#pragma once

#include <cstdint>

namespace runner {

inline constexpr uint64_t MANIFEST_MESSAGE = 256;
inline constexpr int MANIFEST_ARCHITECTURES = 8;
inline constexpr int MANIFEST_DEPTH = 8;
inline constexpr uint64_t MANIFEST_KEY = 192;  // a key's room, its NUL included

struct QvkArchitecture {
  char name[16];
  char dir[64];
  char entry[128];
};

struct QvkManifest {
  uint32_t format_version;
  char name[128];
  char version[64];
  char entry[128];
  QvkArchitecture architectures[MANIFEST_ARCHITECTURES];
  uint32_t architecture_count;
};

// Called with each chunk digest of the member asked about, in document
// order; a non-zero result stops further calls (the reading goes on).
using ManifestChunkVisit = int (*)(uint64_t index, uint8_t const* digest, void* context);

struct JsonReaderState {
  char const* cursor;
  char const* end;
  struct KeySlot {
    char text[MANIFEST_KEY];
    uint64_t length;
  } keys[MANIFEST_DEPTH];
  int depth;
  bool failed;
  char const* error;
  QvkManifest* manifest;
  // The member whose whole-member digest is sought.
  char const* digest_member;
  uint64_t digest_member_length;
  uint8_t* digest;
  bool digest_found;
  // The member whose chunks are sought.
  char const* chunk_member;
  uint64_t chunk_member_length;
  uint64_t* chunk_size;
  ManifestChunkVisit chunk_visit;
  void* chunk_context;
  uint64_t chunk_index;
  bool chunks_seen;
  int chunk_status;
};

// A state over the text with nothing asked of it.
void json_reader_start(JsonReaderState* state, void const* bytes, uint64_t size);
// Reads the whole text as one object; false after the first error, whose
// text is state->error.
bool json_read_document(JsonReaderState* state);

// Reads and checks the manifest; -1 with "qvk.json: " and the reason in
// message (MANIFEST_MESSAGE bytes).
int manifest_read(void const* bytes, uint64_t size, QvkManifest* out, char* message);

// 1 with the member's 32-byte "sha256" in digest, 0 when none is stated,
// -1 when the text cannot be read.
int manifest_digest(void const* bytes, uint64_t size, char const* member, uint64_t member_length, uint8_t* digest);

}  // namespace runner
