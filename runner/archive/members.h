// The checks an archive member passes before the runner uses it: a stored
// member is really stored and, when it is an image, starts at a multiple of
// 64 KiB of the archive; its content matches its CRC-32 (no manifest) or
// the SHA-256 that qvk.json states, whole or chunk by chunk on up to eight
// workers; a compressed member is expanded and its expansion checked.
// Every refusal is the member's name followed by the reason.
#pragma once

#include "runner/archive/parallel.h"
#include "runner/archive/zip.h"

#include <cstdint>

namespace runner {

inline constexpr uint64_t MEMBER_MESSAGE = 256;
inline constexpr uint64_t CHUNK_WORKERS = 8;
// The most a compressed member may expand to, and the most DEFLATE can
// expand one byte to (258 bytes from a few bits, with slack for the
// block headers).
inline constexpr uint64_t EXPANSION_LIMIT = uint64_t{4} << 30;
inline constexpr uint64_t DEFLATE_MOST_RATIO = 1032;

using WorkerRunner = void (*)(ParallelFunction function, uint64_t count, void* context);

// name (MEMBER_MESSAGE bytes) receives the member's name, cut to 255.
bool stored_member_check(uint64_t archive_size, ZipMember const& member, char* name, char* message);
int stored_member_valid(uint64_t archive_size, ZipMember const& member, char* message);
// The stored rules, then the CRC-32 (manifest null) or the manifest's
// whole-member SHA-256.
int member_digest_check(void const* archive, uint64_t archive_size, ZipMember const& member, void const* manifest,
                        uint64_t manifest_size, char* message);
// As member_digest_check, with the manifest's chunk digests when it states
// them for the member, hashed through run (parallel_for).
int verify_stored_member(void const* archive, uint64_t archive_size, ZipMember const& member, void const* manifest,
                         uint64_t manifest_size, WorkerRunner run, char* message);
// Where an expansion goes, piece by piece; write returns false to give it
// up.
struct MemberOutput {
  bool (*write)(void* context, uint8_t const* bytes, uint64_t length);
  void* context;
};

// Whether a compressed member may be expanded at all, decided from what it
// states alone: not beyond EXPANSION_LIMIT, nor beyond what its compressed
// bytes can give, and (given a manifest) with a whole-member digest that
// qvk.json states. Checked before anything is expanded or written.
bool expansion_allowed(ZipMember const& member, void const* manifest, uint64_t manifest_size, char* message);
// Expands a DEFLATE member into output, hashing it on the way, and checks
// it against the manifest's whole-member digest: at most its stated size
// is expanded, the first byte past it refusing the member, and only a
// 64 KiB window is held. -1 with message empty when output gave up.
int expand_member(void const* archive, uint64_t archive_size, ZipMember const& member, void const* manifest,
                  uint64_t manifest_size, MemberOutput output, char* message);

}  // namespace runner
