/*
 * Picks the image to run out of an archive and hands it to the caller's run callback. run_archive
 * checks and reads qvk.json, has its signature judged under the policy, settles the directory and
 * the entry, and then fetches the image through find_entry_image and archive_member_image.
 * ArchiveState carries the manifest, the admission key and the detail of a refusal from step to
 * step. run_archive returns nothing: its own failures are told only by the text in message.
 */
#include "runner/archive/run_archive.h"

#include "runner/archive/manifest.h"
#include "runner/archive/member_cache.h"
#include "runner/archive/members.h"
#include "runner/archive/parallel.h"
#include "runner/image/text.h"
#include "runner/signature/ed25519.h"
#include "runner/signature/policy.h"

#include <cstring>

namespace runner {
namespace {

constexpr char const* OWN_ARCHITECTURE = "x86_64";

void refuse(char* message, uint64_t capacity, char const* name, char const* a, char const* b) {
  TextBuffer t = text_start(message, capacity);
  text_add(&t, name);
  text_add(&t, a);
  text_add(&t, b);
}

}  // namespace

char const* architecture_name(uint32_t machine) {
  if (machine == 62) return "x86_64";
  if (machine == 183) return "aarch64";
  return nullptr;
}

// True lets the run go on; false comes with message filled. Without any qvk.sig the answer depends
// on the policy alone: true when no signature is required, false when one is.
bool archive_signature_check(ArchiveState* state, char const* name, char* message, uint64_t capacity) {
  bool const required = policy_checks_signatures(state->policy);
  ZipMember sig{};
  char check[MEMBER_MESSAGE];
  bool const found = zip_find_member(state->bytes, state->size, "qvk.sig", &sig, nullptr) == 0;
  bool const present = found && sig.compressed_size == 96 && stored_member_valid(state->size, sig, check) == 0;
  // A signature that is present is verified under every policy; its bytes
  // failing their CRC-32 are a signature that does not hold, unless one is
  // required, which such a qvk.sig does not give. A qvk.sig of another size
  // or kind (an empty one, say) is a signature too, and not one that holds.
  if (!present || (required && member_digest_check(state->bytes, state->size, sig, nullptr, 0, check) != 0)) {
    if (!required && found) {
      refuse(message, capacity, name, ": the signature of its qvk.json does not hold", nullptr);
      return false;
    }
    if (!required) return true;
    refuse(message, capacity, name, ": its qvk.json is not signed (qvk.sig), and a signature is required", nullptr);
    return false;
  }
  // The 96 bytes are the 32-byte public key followed by the 64-byte Ed25519 signature, which is
  // why the same pointer serves as the key below.
  uint8_t const* signature = state->bytes + sig.data_offset;
  if (!manifest_signature_held_before(state, signature)) {
    if (ed25519_verify(signature, state->manifest, state->manifest_size, signature + 32) != 1) {
      refuse(message, capacity, name, ": the signature of its qvk.json does not hold", nullptr);
      return false;
    }
    // Only a signature that held is recorded; one that failed is verified again on the next run.
    manifest_signature_held(state, signature);
  }
  // Asked on every run, marker or not: the marker says that the signature fits the manifest, while
  // the trusted keys belong to the policy, which may differ between runs.
  if (!key_is_trusted(state->policy, signature)) {
    refuse(message, capacity, name, ": its qvk.json is signed by a key that is not trusted", nullptr);
    return false;
  }
  return true;
}

// Null has two meanings that callers tell apart by state->detail: a member that is not found
// leaves it as it was, while a refused one has its reason there. For that, detail must be empty
// before the first call.
uint8_t const* archive_member_image(ArchiveState* state, char const* member_name, uint64_t* size) {
  ZipMember member{};
  if (zip_find_member(state->bytes, state->size, member_name, &member, nullptr) != 0) return nullptr;
  text_compose(state->last_member, sizeof state->last_member, member_name, nullptr, nullptr);
  admission_prepare(state);
  if (member.method == 8) return expanded_member_image(state, member, member_name, size);
  if (admitted_marker_matches(state, member_name)) {
    // Checked by an earlier run of this very archive: only the rules that
    // cost no hashing.
    char name[MEMBER_MESSAGE];
    if (!stored_member_check(state->size, member, name, state->detail)) return nullptr;
  } else {
    if (verify_stored_member(state->bytes, state->size, member, state->manifest, state->manifest_size, parallel_for,
                             state->detail) != 0)
      return nullptr;
    // Written only after the full check has passed, since a later run that finds this marker does
    // no hashing.
    admitted_marker_write(state, member_name);
  }
  *size = member.uncompressed_size;
  return state->bytes + member.data_offset;
}

uint8_t const* find_entry_image(ArchiveState* state, char const* name, uint64_t* size) {
  char const* dir = state->architecture_directory;
  if (dir[0] != 0) {
    char path[512];
    uint64_t const dir_length = std::strlen(dir);
    bool const separated = dir[dir_length - 1] == '/' || dir[dir_length - 1] == '\\';
    // One byte is counted for a separator even when dir already ends in one, and 511 leaves room
    // for the NUL. A longer path is not tried, and the search goes on at the root.
    if (dir_length + 1 + std::strlen(name) <= 511) {
      text_compose(path, sizeof path, dir, separated ? "" : "/", name);
      if (uint8_t const* found = archive_member_image(state, path, size)) return found;
    }
  }
  // A member that was found but refused ends the search here; otherwise one of the same name at
  // the root could run in its place.
  if (state->detail[0] != 0) return nullptr;
  return archive_member_image(state, name, size);
}

void run_archive(ArchiveState* state, char const* entry_name, char const* name, int32_t argc, char const* const* argv,
                 char* message, uint64_t capacity, MemberRun run, void* context) {
  char zip_text[ZIP_MESSAGE];
  ZipMember manifest{};
  int const found = zip_find_member(state->bytes, state->size, "qvk.json", &manifest, zip_text);
  if (found < 0) return refuse(message, capacity, name, ": ", zip_text);
  char const* entry = entry_name != nullptr ? entry_name : "";
  QvkManifest record;
  if (found == 1) {
    text_compose(state->architecture_directory, sizeof state->architecture_directory, OWN_ARCHITECTURE, nullptr,
                 nullptr);
  } else {
    char text[MANIFEST_MESSAGE];
    if (member_digest_check(state->bytes, state->size, manifest, nullptr, 0, text) != 0)
      return refuse(message, capacity, name, ": ", text);
    // Both fields must be set before archive_signature_check, which verifies these bytes and
    // builds the admission key from them.
    state->manifest = state->bytes + manifest.data_offset;
    state->manifest_size = manifest.uncompressed_size;
    if (manifest_read(state->manifest, state->manifest_size, &record, text) != 0)
      return refuse(message, capacity, name, ": ", text);
    if (!archive_signature_check(state, name, message, capacity)) return;
    QvkArchitecture const* own = nullptr;
    for (uint32_t i = 0; i < record.architecture_count && own == nullptr; ++i)
      if (std::strcmp(record.architectures[i].name, OWN_ARCHITECTURE) == 0) own = &record.architectures[i];
    if (own == nullptr) {
      TextBuffer t = text_start(message, capacity);
      text_add(&t, name);
      text_add(&t, " holds no image for x86_64 (it holds");
      for (uint32_t i = 0; i < record.architecture_count; ++i) {
        text_add(&t, " ");
        text_add(&t, record.architectures[i].name);
      }
      text_add(&t, ")");
      return;
    }
    text_compose(state->architecture_directory, sizeof state->architecture_directory, own->dir, nullptr, nullptr);
    // An entry named by the caller wins; the manifest's entry for this architecture only fills the
    // gap.
    if (entry[0] == 0) entry = own->entry;
  }
  if (entry[0] == 0)
    return refuse(message, capacity, name, ": no entry is named, and it has no qvk.json that names one", nullptr);
  // A reason left from earlier would keep find_entry_image from trying the root and would be
  // printed as the cause.
  state->detail[0] = 0;
  uint64_t size = 0;
  if (uint8_t const* image = find_entry_image(state, entry, &size)) {
    bool const embedded = state->policy != nullptr && state->policy->embedded != 0;
    run(image, size, embedded ? entry : name, argc, argv, message, capacity, context);
    return;
  }
  TextBuffer t = text_start(message, capacity);
  if (!text_equal(name, entry)) {
    text_add(&t, name);
    text_add(&t, ": ");
  }
  if (state->detail[0] != 0) {
    text_add(&t, state->detail);
    return;
  }
  text_add(&t, "no member ");
  text_add(&t, entry);
  text_add(&t, " (in ");
  text_add(&t, state->architecture_directory);
  text_add(&t, "/ or at the root)");
}

}  // namespace runner
