// Expanded members and admitted markers.
#include "runner/archive/member_cache.h"

#include "core/sha256.h"
#include "runner/archive/members.h"
#include "runner/image/cache.h"
#include "runner/image/text.h"

#include <initializer_list>

namespace runner {

namespace {

// The reason lands in state->detail, which run_archive prints; find_entry_image also takes a
// non-empty detail as a refusal and looks no further.
void set_detail(ArchiveState* state, char const* text) {
  text_compose(state->detail, sizeof state->detail, text, nullptr, nullptr);
}

// Writes 2 * count hex digits and a NUL, so out needs 17 bytes for a count of 8 and 33 for 16. The
// digest is cut to its first count bytes, which must not pass 32.
void name_digest(char const* name, uint64_t count, char* out) {
  uint8_t digest[32];
  core::sha256_digest(name, text_length(name), digest);
  hex_digits(digest, count, out);
}

// The cutoff given to the sweeps. A clock that reads less than TEMPORARY_AGE gives 0, where the
// unsigned subtraction would wrap to a time far ahead.
uint64_t older_than_a_write() {
  uint64_t now = qrv_time_wall();
  return now > TEMPORARY_AGE ? now - TEMPORARY_AGE : 0;
}

struct expansion {
  ArchiveState const* state;
  ZipMember const* member;
  char* message;
};

// Expands the member into the cache file's stream.
bool expand_into(qrv_stream stream, void* context) {
  auto const* e = static_cast<expansion const*>(context);
  MemberOutput output{[](void* to, uint8_t const* bytes, uint64_t length) {
                        return stream_write_all(*static_cast<qrv_stream*>(to), bytes, length);
                      },
                      &stream};
  return expand_member(e->state->bytes, e->state->size, *e->member, e->state->manifest, e->state->manifest_size, output,
                       e->message) == 0;
}

bool ends_with(char const* text, char const* suffix) {
  uint64_t n = text_length(text), m = text_length(suffix);
  return n >= m && text_equal(text + n - m, suffix);
}

}  // namespace

bool file_stamp(char const* path, uint8_t const* bytes, uint64_t size, char* out, uint64_t capacity) {
  qrv_dir directory = 0;
  char const* rest = nullptr;
  if (!resolve_preopened_path(path, &directory, &rest)) return false;
  qrv_file_info info{};
  info.size = sizeof info;
  if (qrv_fs_info(directory, rest, text_length(rest), 0, STAMP_FIELDS, &info) != QRV_OK || !stamp_known(info))
    return false;
  // The ends of the file hold an archive's central directory, with every
  // member's CRC-32: a rewrite that keeps the size and the time still
  // changes the stamp.
  TextBuffer stamp = text_start(out, capacity);
  add_file_stamp(&stamp, info, bytes, size);
  text_add(&stamp, "\n");
  return true;
}

void admission_prepare(ArchiveState* state) {
  ArchiveState::AdmissionKey& key = state->admission;
  if (key.prepared) return;
  // Set before any step can fail, so a failure is not tried again for this state. The manifest
  // must therefore be in the state before the first call; run_archive stores it ahead of the
  // signature check, which may come here.
  key.prepared = 1;
  if (state->path[0] == 0 || state->manifest == nullptr) return;
  if (!file_stamp(state->path, state->bytes, state->size, key.stamp, sizeof key.stamp)) return;
  CacheDir admitted{};
  if (!system_cache_dir("qvrun", "admitted", &admitted)) return;
  // The state takes over the folder handle and the duty to close it, which release_archive_state
  // carries out when owned is set.
  key.directory = admitted.directory;
  key.owned = admitted.owned;
  uint8_t digest[32];
  core::sha256_digest(state->manifest, state->manifest_size, digest);
  hex_digits(digest, 32, key.manifest_digest);
  // Set last, when the stamp, the folder and the manifest's digest are all in place, so that
  // marker_holds and marker_write need to test nothing else.
  key.usable = 1;
}

// The name is 64 digits of the manifest's digest, a dash and 16 digits of the member name's
// digest: 81 characters, which with the NUL fill MARKER_NAME. The archive's stamp is in the
// marker's content and not in its name, so a changed archive with the same manifest replaces its
// old marker instead of adding one.
void admitted_marker_name(ArchiveState const* state, char const* member, char* out) {
  char member_digest[17];
  name_digest(member, 8, member_digest);
  TextBuffer text = text_start(out, MARKER_NAME);
  text_add(&text, state->admission.manifest_digest);
  text_add(&text, "-");
  text_add(&text, member_digest);
}

namespace {

constexpr uint64_t MARKER_TEXT = 2 * sizeof ArchiveState::AdmissionKey::stamp;

// True only when the marker's text equals content; an empty or outdated marker gives false, and
// the caller then does the full check again.
bool marker_holds(ArchiveState* state, char const* member, char const* content) {
  if (!state->admission.usable) return false;
  char name[MARKER_NAME];
  admitted_marker_name(state, member, name);
  char held[MARKER_TEXT];
  int64_t length = read_small_file(state->admission.directory, name, held, sizeof held);
  return length > 0 && text_equal(held, content);
}

void marker_write(ArchiveState* state, char const* member, char const* content) {
  // Without a usable admission key the write is dropped, so callers may record a passed check
  // without asking first. A marker that is not there costs a later run the work again, nothing
  // more.
  if (!state->admission.usable) return;
  char name[MARKER_NAME];
  admitted_marker_name(state, member, name);
  admitted_write(state->admission.directory, name, content);
}

// The marker of an expanded member vouches for the archive and for the
// expanded file as it was written: the archive's stamp, then the file's.
bool expanded_marker(ArchiveState const* state, ImageFile const& file, char* out) {
  qrv_file_info info{};
  info.size = sizeof info;
  if (qrv_fs_file_info(file.handle, STAMP_FIELDS, &info) != QRV_OK || !stamp_known(info)) return false;
  TextBuffer text = text_start(out, MARKER_TEXT);
  text_add(&text, state->admission.stamp);
  add_file_stamp(&text, info, file.data, file.size);
  text_add(&text, "\n");
  return true;
}

}  // namespace

bool admitted_marker_matches(ArchiveState* state, char const* member) {
  return marker_holds(state, member, state->admission.stamp);
}

void admitted_marker_write(ArchiveState* state, char const* member) {
  marker_write(state, member, state->admission.stamp);
}

void admitted_write(qrv_dir admitted, char const* name, char const* content) {
  if (write_file_atomic(admitted, name, content, text_length(content)))
    sweep_cache_dir(admitted, {ADMITTED_MOST_FILES, 0, older_than_a_write(), name});
}

namespace {

// The name a marker of qvk.sig goes by: its bytes, so that another
// signature over the same manifest is verified again.
void signature_marker_member(uint8_t const* signature, char* out) {
  // The 8 characters of the prefix, 192 hex digits and the NUL fill the 201 bytes of
  // SIGNATURE_MARKER_MEMBER. admitted_marker_name hashes this text like a member's name, so the
  // marker's file name stays 81 characters long.
  TextBuffer text = text_start(out, SIGNATURE_MARKER_MEMBER);
  text_add(&text, "qvk.sig:");
  char digits[2 * 96 + 1];
  hex_digits(signature, 96, digits);
  text_add(&text, digits);
}

}  // namespace

bool manifest_signature_held_before(ArchiveState* state, uint8_t const* signature) {
  admission_prepare(state);
  char member[SIGNATURE_MARKER_MEMBER];
  signature_marker_member(signature, member);
  return admitted_marker_matches(state, member);
}

// Call this only once the signature has been verified, and after manifest_signature_held_before,
// which prepares the admission key that the write needs.
void manifest_signature_held(ArchiveState* state, uint8_t const* signature) {
  char member[SIGNATURE_MARKER_MEMBER];
  signature_marker_member(signature, member);
  admitted_marker_write(state, member);
}

void expanded_file_name(ArchiveState const* state, char const* member, char* out) {
  uint8_t digest[32];
  core::sha256_digest(state->manifest, state->manifest_size, digest);
  char manifest_digits[33], member_digits[33];
  hex_digits(digest, 16, manifest_digits);
  name_digest(member, 16, member_digits);
  // 32 digits, a dash, 32 digits, the longer ending of 5 and the NUL make the 71 bytes of
  // EXPANDED_NAME. With the manifest's digest in the name, a member of the same name under another
  // manifest gets a file of its own.
  TextBuffer text = text_start(out, EXPANDED_NAME);
  text_add(&text, manifest_digits);
  text_add(&text, "-");
  text_add(&text, member_digits);
  text_add(&text, text_length(member) > 5 && ends_with(member, ".qvso") ? ".qvso" : ".qve");
}

bool map_expanded_member(qrv_dir expanded, char const* file, ZipMember const& member, ArchiveState* state, int slot) {
  qrv_file handle = 0;
  if (qrv_fs_open(expanded, file, text_length(file), QRV_OPEN_READ, &handle) != QRV_OK) return false;
  qrv_file_info info{};
  info.size = sizeof info;
  void* view = nullptr;
  // The file has to be exactly as long as the member's stated size, because expanded_member_image
  // reports that size for the view. Any other length, and an empty file, is turned down before
  // mapping.
  bool sized = qrv_fs_file_info(handle, QRV_INFO_SIZE, &info) == QRV_OK && (info.valid & QRV_INFO_SIZE) != 0 &&
               info.bytes != 0 && info.bytes == member.uncompressed_size;
  if (!sized || qrv_map_file(handle, 0, info.bytes, QRV_MAP_COPY, &view) != QRV_OK || view == nullptr) {
    qrv_fs_close_file(handle);
    return false;
  }
  // The slot now owns both the view and the handle. The handle stays open because expanded_marker
  // and the check of the modified time read through it later.
  state->slots[slot].file = {static_cast<uint8_t*>(view), info.bytes, 0, handle, 1};
  return true;
}

// The returned bytes belong to a slot of the state. Once the folder has been opened, each way out
// closes it again; the mapped file does not depend on it.
uint8_t const* expanded_member_image(ArchiveState* state, ZipMember const& member, char const* name, uint64_t* size) {
  CacheDir expanded{};
  if (state->manifest == nullptr || !system_cache_dir("qvrun", "expanded", &expanded)) {
    set_detail(state, "a compressed member is expanded into the user's cache, which cannot be had");
    return nullptr;
  }
  int slot = -1;
  for (int i = 0; i < MEMBER_SLOTS && slot < 0; ++i)
    if (state->slots[i].file.data == nullptr) slot = i;
  if (slot < 0) {
    close_cache_dir(&expanded);
    set_detail(state, "more than sixteen files are needed at once");
    return nullptr;
  }
  // What a run killed part-way left behind goes at the next one.
  if (!state->expanded_swept) {
    state->expanded_swept = 1;
    sweep_cache_dir(expanded.directory, {0, 0, older_than_a_write(), nullptr});
  }
  char file[EXPANDED_NAME];
  expanded_file_name(state, name, file);
  uint64_t const file_length = text_length(file);
  char vouched[MARKER_TEXT];
  bool reused = false;
  // The file is mapped before its marker is read, because the marker's text includes a stamp made
  // from the mapped bytes. A file whose marker does not match is released and written anew, even
  // if its content was right.
  if (state->admission.usable && map_expanded_member(expanded.directory, file, member, state, slot)) {
    reused = expanded_marker(state, state->slots[slot].file, vouched) && marker_holds(state, name, vouched);
    if (!reused) release_image_file(&state->slots[slot].file);
  }
  if (reused) {
    // Used again: the sweep removes the files used least recently. The
    // time moves once an hour at most, and the marker with it.
    qrv_file_info info{};
    info.size = sizeof info;
    uint64_t const now = qrv_time_wall();
    // The test modified < now comes before the subtraction, which is unsigned and would wrap for a
    // file dated ahead of the clock. Once the time is set, expanded_marker has to run again: the
    // stamp depends on the file's time, so the old marker would not match on the next run.
    if (qrv_fs_file_info(state->slots[slot].file.handle, QRV_INFO_MODIFIED, &info) == QRV_OK &&
        (info.valid & QRV_INFO_MODIFIED) != 0 && info.modified < now && now - info.modified > TEMPORARY_AGE &&
        qrv_fs_set_modified_at(expanded.directory, file, file_length, now) == QRV_OK &&
        expanded_marker(state, state->slots[slot].file, vouched))
      marker_write(state, name, vouched);
  } else {
    // Every refusal that needs no expansion comes first; the expansion
    // then streams into the cache file, never held whole in memory.
    char text[MEMBER_MESSAGE] = {};
    if (!expansion_allowed(member, state->manifest, state->manifest_size, text)) {
      close_cache_dir(&expanded);
      set_detail(state, text);
      return nullptr;
    }
    // The digest is checked on a first expansion that writes nothing, so
    // that what does not match never takes room on the disk; the second
    // one, written, is checked again (the archive's bytes are a mapping).
    MemberOutput discard{[](void*, uint8_t const*, uint64_t) { return true; }, nullptr};
    if (expand_member(state->bytes, state->size, member, state->manifest, state->manifest_size, discard, text) != 0) {
      close_cache_dir(&expanded);
      set_detail(state, text[0] != 0 ? text : "a compressed member could not be expanded");
      return nullptr;
    }
    expansion into_file{state, &member, text};
    if (!write_file_atomic_by(expanded.directory, file, expand_into, &into_file)) {
      close_cache_dir(&expanded);
      // An empty text means that the writing failed and not the member: expand_member leaves the
      // message empty when its output gave up.
      set_detail(state, text[0] != 0 ? text : "a compressed member could not be expanded");
      return nullptr;
    }
    if (!map_expanded_member(expanded.directory, file, member, state, slot)) {
      close_cache_dir(&expanded);
      return nullptr;
    }
    if (expanded_marker(state, state->slots[slot].file, vouched)) marker_write(state, name, vouched);
    if (state->decision != nullptr)
      state->decision("qvk", "a compressed member expanded into the cache", member.uncompressed_size);
    sweep_cache_dir(expanded.directory, {EXPANDED_MOST_FILES, EXPANDED_MOST_BYTES, older_than_a_write(), file});
  }
  ArchiveState::MemberSlot& held = state->slots[slot];
  char resolved[1024];
  int64_t length = qrv_fs_resolved_name(expanded.directory, ".", 1, resolved, sizeof resolved);
  TextBuffer path = text_start(held.cache_path, sizeof held.cache_path);
  if (length > 0 && static_cast<uint64_t>(length) < sizeof resolved) {
    text_add_bytes(&path, resolved, static_cast<uint64_t>(length));
    text_add(&path, "/");
  }
  text_add(&path, file);
  text_compose(held.member, sizeof held.member, name, nullptr, nullptr);
  close_cache_dir(&expanded);
  *size = member.uncompressed_size;
  return held.file.data;
}

// Bytes returned by expanded_member_image must not be used after this call. The prepared flag
// stays set, so the same state does not open the admitted folder again.
void release_archive_state(ArchiveState* state) {
  for (auto& slot : state->slots) {
    if (slot.file.data != nullptr) release_image_file(&slot.file);
    slot.member[0] = 0;
    slot.cache_path[0] = 0;
  }
  if (state->admission.owned) qrv_fs_close_dir(state->admission.directory);
  state->admission.owned = 0;
  state->admission.usable = 0;
}

char const* archive_member_path(ArchiveState const* state, void const* bytes) {
  // Only the start address of an expanded member matches, not one inside it; a stored member lies
  // in the archive itself and gives null. Testing the member name first keeps a null address from
  // matching an unused slot.
  for (auto const& slot : state->slots)
    if (slot.member[0] != 0 && slot.file.data == bytes) return slot.cache_path;
  return nullptr;
}

}  // namespace runner
