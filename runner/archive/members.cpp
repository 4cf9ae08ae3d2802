/*
 * Checks archive members against what the archive or its manifest states about them. A stored
 * member passes stored_member_check, then a CRC-32 when there is no manifest, or else a SHA-256:
 * verify_stored_member reads the manifest once to count the member's chunk digests, then either
 * runs workers over them or falls back to member_digest_check. A compressed member is judged by
 * expansion_allowed from its stated numbers alone, then expanded and hashed by expand_member. The
 * checks that return int give 0 for a pass and -1 for a refusal.
 */
#include "runner/archive/members.h"

#include "core/crc32.h"
#include "core/deflate.h"
#include "core/sha256.h"
#include "runner/archive/manifest.h"
#include "runner/image/text.h"

#include <cstring>

namespace runner {
namespace {

// The name in the archive is counted and not terminated. This copy serves messages only: suffix
// tests and digest lookups use the member's full name, so a cut cannot change their outcome.
void member_name(zip_member const& member, char* name) {
  uint64_t const n = member.name_length < MEMBER_MESSAGE - 1 ? member.name_length : MEMBER_MESSAGE - 1;
  std::memcpy(name, member.name, n);
  name[n] = 0;
}

bool ends_with(zip_member const& member, char const* suffix) {
  uint64_t const n = std::strlen(suffix);
  return member.name_length >= n && std::memcmp(member.name + member.name_length - n, suffix, n) == 0;
}

// The result is -1 in every case, so callers that return bool write refuse(...) == 0 to set the
// message and give false in one statement.
int refuse(char* message, char const* name, char const* reason) {
  text_compose(message, MEMBER_MESSAGE, name, reason, nullptr);
  return -1;
}

// The whole-member digest the manifest states for the member, in stated.
int stated_digest(zip_member const& member, char const* name, void const* manifest, uint64_t manifest_size,
                  uint8_t* stated, char* message) {
  int const found = manifest_digest(manifest, manifest_size, member.name, member.name_length, stated);
  if (found < 0) return refuse(message, "qvk.json cannot be read", nullptr);
  if (found == 0) return refuse(message, name, ": qvk.json states no digest for it");
  return 0;
}

// The manifest's whole-member digest check of data.
int manifest_digest_check(zip_member const& member, char const* name, void const* manifest, uint64_t manifest_size,
                          void const* data, uint64_t size, char* message) {
  uint8_t stated[32];
  if (stated_digest(member, name, manifest, manifest_size, stated, message) != 0) return -1;
  uint8_t digest[32];
  core::sha256_digest(data, size, digest);
  if (std::memcmp(digest, stated, 32) != 0)
    return refuse(message, name, ": its content is not the one qvk.json states (sha256)");
  return 0;
}

// Shared by the workers without a lock: they only read the other fields, and each writes results
// at its own index. It lives in the frame of verify_stored_member, so the runner must not return
// before the last worker has ended.
struct chunk_check {
  uint8_t const* data;
  uint64_t size;
  uint64_t chunk_size;
  void const* manifest;
  uint64_t manifest_size;
  zip_member const* member;
  uint64_t workers;
  uint64_t results[CHUNK_WORKERS];  // 0, or 1 + the first chunk that failed
};

struct chunk_count {
  uint64_t count;
};

int count_chunk(uint64_t, uint8_t const*, void* context) {
  ++static_cast<chunk_count*>(context)->count;
  return 0;
}

struct worker_view {
  chunk_check* check;
  uint64_t worker;
};

int check_chunk(uint64_t index, uint8_t const* digest, void* context) {
  auto* view = static_cast<worker_view*>(context);
  chunk_check* c = view->check;
  // Chunks are dealt out by remainder: with 8 workers, worker 3 takes chunks 3, 11, 19 and so on,
  // and passes over the digests in between without hashing.
  if (index % c->workers != view->worker) return 0;
  uint64_t const start = index * c->chunk_size;
  // The index is held against the last valid one before start is used, because the product can
  // wrap for a huge index. For 10 bytes in chunks of 4 the last index is 2, with start 8 and a
  // length of 2.
  bool bad = index > (c->size - 1) / c->chunk_size || start >= c->size;
  if (!bad) {
    uint64_t const length = c->size - start < c->chunk_size ? c->size - start : c->chunk_size;
    uint8_t actual[32];
    core::sha256_digest(c->data + start, length, actual);
    bad = std::memcmp(actual, digest, 32) != 0;
  }
  if (!bad) return 0;
  // The index plus one, so that a failure of chunk 0 differs from no failure. The 1 returned ends
  // the visits of this worker only; the others go on.
  c->results[view->worker] = index + 1;
  return 1;
}

// One worker: its own reading of the manifest, every W-th chunk.
void chunk_worker(uint64_t worker, void* context) {
  auto* c = static_cast<chunk_check*>(context);
  worker_view view{c, worker};
  json_reader_state state;
  json_reader_start(&state, c->manifest, c->manifest_size);
  state.chunk_member = c->member->name;
  state.chunk_member_length = c->member->name_length;
  state.chunk_visit = check_chunk;
  state.chunk_context = &view;
  // A reading that fails here failed the counting reading before.
  json_read_document(&state);
}

}  // namespace

bool stored_member_check(uint64_t, zip_member const& member, char* name, char* message) {
  member_name(member, name);
  if (member.method != 0 || member.compressed_size != member.uncompressed_size)
    return refuse(message, name, ": not stored; it is expanded before it is admitted (docs/qvk.md)") == 0;
  // The low 16 bits of the offset must be zero: 0x30000 passes, 0x30200 does not. Members with
  // other endings may begin anywhere.
  if ((ends_with(member, ".qve") || ends_with(member, ".qvso")) && (member.data_offset & 0xFFFF) != 0)
    return refuse(message, name, ": its bytes do not begin at a multiple of 64 KiB (docs/qvk.md)") == 0;
  return true;
}

int stored_member_valid(uint64_t archive_size, zip_member const& member, char* message) {
  char name[MEMBER_MESSAGE];
  return stored_member_check(archive_size, member, name, message) ? 0 : -1;
}

int member_digest_check(void const* archive, uint64_t archive_size, zip_member const& member, void const* manifest,
                        uint64_t manifest_size, char* message) {
  char name[MEMBER_MESSAGE];
  if (!stored_member_check(archive_size, member, name, message)) return -1;
  uint8_t const* data = static_cast<uint8_t const*>(archive) + member.data_offset;
  if (manifest == nullptr) {
    if (core::crc32_compute(0, data, member.uncompressed_size) != member.crc32)
      return refuse(message, name, ": its content does not match its CRC-32");
    return 0;
  }
  return manifest_digest_check(member, name, manifest, manifest_size, data, member.uncompressed_size, message);
}

int verify_stored_member(void const* archive, uint64_t archive_size, zip_member const& member, void const* manifest,
                         uint64_t manifest_size, worker_runner run, char* message) {
  if (manifest == nullptr) return member_digest_check(archive, archive_size, member, nullptr, 0, message);
  char name[MEMBER_MESSAGE];
  if (!stored_member_check(archive_size, member, name, message)) return -1;
  chunk_count counted{};
  uint64_t chunk_size = 0;
  json_reader_state state;
  json_reader_start(&state, manifest, manifest_size);
  state.chunk_member = member.name;
  state.chunk_member_length = member.name_length;
  state.chunk_size = &chunk_size;
  state.chunk_visit = count_chunk;
  state.chunk_context = &counted;
  // This first reading settles both errors in the text and the number of chunks. The workers read
  // the same bytes again and do not report a failed reading.
  if (!json_read_document(&state)) return refuse(message, "qvk.json cannot be read", nullptr);
  if (!state.chunks_seen) return member_digest_check(archive, archive_size, member, manifest, manifest_size, message);
  uint64_t const size = member.uncompressed_size;
  // ceil(size / chunk size), without the sum that could wrap.
  uint64_t const needed = chunk_size == 0 ? 0 : size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
  // For 10 bytes and chunks of 4, 10 / 4 + 1 = 3 digests are needed; with fewer, some bytes would
  // go unhashed. An empty member with a stated chunk size needs none, and then no worker runs.
  if (chunk_size == 0 || counted.count != needed)
    return refuse(message, name, ": qvk.json states chunks that do not cover it");
  chunk_check check{};
  check.data = static_cast<uint8_t const*>(archive) + member.data_offset;
  check.size = size;
  check.chunk_size = chunk_size;
  check.manifest = manifest;
  check.manifest_size = manifest_size;
  check.member = &member;
  check.workers = counted.count < CHUNK_WORKERS ? counted.count : CHUNK_WORKERS;
  run(chunk_worker, check.workers, &check);
  for (uint64_t w = 0; w < check.workers; ++w)
    if (check.results[w] != 0)
      return refuse(message, name, ": its content is not the one qvk.json states (sha256 of a chunk)");
  return 0;
}

bool expansion_allowed(zip_member const& member, void const* manifest, uint64_t manifest_size, char* message) {
  char name[MEMBER_MESSAGE];
  member_name(member, name);
  // The bound is compressed_size * 1032 + 1032, held to the limit; the size is compared with a
  // quotient first so that the product cannot wrap. 100 compressed bytes may give 104,232, and
  // above 4,161,789 the limit itself applies.
  uint64_t const most = member.compressed_size > (EXPANSION_LIMIT - DEFLATE_MOST_RATIO) / DEFLATE_MOST_RATIO
                            ? EXPANSION_LIMIT
                            : member.compressed_size * DEFLATE_MOST_RATIO + DEFLATE_MOST_RATIO;
  if (member.uncompressed_size > EXPANSION_LIMIT)
    return refuse(message, name, ": it would expand to more than 4 GiB, more than the runner expands (docs/qvk.md)") ==
           0;
  if (member.uncompressed_size > most)
    return refuse(message, name, ": its compressed bytes do not expand to its size") == 0;
  if (manifest == nullptr) return true;
  uint8_t stated[32];
  // Only the presence of a digest matters here; expand_member looks it up again to compare it.
  return stated_digest(member, name, manifest, manifest_size, stated, message) == 0;
}

// The output receives bytes before the digest of the whole is known, so a caller must discard what
// was written when the result is -1.
int expand_member(void const* archive, uint64_t, zip_member const& member, void const* manifest, uint64_t manifest_size,
                  member_output output, char* message) {
  message[0] = 0;
  char name[MEMBER_MESSAGE];
  member_name(member, name);
  uint8_t stated[32];
  if (stated_digest(member, name, manifest, manifest_size, stated, message) != 0) return -1;
  struct hashed {
    core::sha256_context digest;
    member_output output;
    bool refused;  // the output gave up
  } expansion{{}, output, false};
  core::sha256_init(&expansion.digest);
  auto sink = [](void* context, uint8_t const* bytes, uint64_t length) {
    auto* e = static_cast<hashed*>(context);
    core::sha256_update(&e->digest, bytes, length);
    // Kept apart from a decoding failure because both end the stream early: when the output gave
    // up, message stays empty, while damaged bytes get a reason.
    e->refused = !e->output.write(e->output.context, bytes, length);
    return !e->refused;
  };
  int success = 0;
  uint8_t const* data = static_cast<uint8_t const*>(archive) + member.data_offset;
  uint64_t const produced =
      core::deflate_stream(data, member.compressed_size, member.uncompressed_size, sink, &expansion, &success);
  if (expansion.refused) return -1;
  if (success != 1 || produced != member.uncompressed_size)
    return refuse(message, name, ": its compressed bytes do not expand to its size");
  uint8_t digest[32];
  core::sha256_final(&expansion.digest, digest);
  if (std::memcmp(digest, stated, 32) != 0)
    return refuse(message, name, ": its content is not the one qvk.json states (sha256)");
  return 0;
}

}  // namespace runner
